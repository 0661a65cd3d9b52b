#pragma once

#include "exec/process.hpp"
#include "exec_codec.hpp"
#include "rpc/channels.hpp"
#include "rpc/codec.hpp"
#include "rpc/deferred.hpp"
#include "util/task_group.hpp"

// The tasks that connect a started child to its client: its input, its output, its error output
// (pipes only) and its control. They share nothing but the child; each ends on its own, and all
// are tasks of the client's connection, so none outlives it.

namespace apis {

/// The client's streams of one child.
struct ProcessStreams {
    rpc::Receiver<rpc::Base64> stdin_stream;
    rpc::Receiver<ProcessCommand> control;
    rpc::Sender<rpc::Base64Text> stdout_stream;
    rpc::Sender<rpc::Base64Text> stderr_stream;
};

/// Starts the tasks of `child` in `tasks`. A terminal child has no error output: its "stderr" is
/// closed at once. The exit status goes to `exit`; when the control stream ends first, `exit` is
/// dropped ("Sudden death") and the child is left running (and reaped once it ends).
void start_process_tasks(util::TaskGroup const& tasks, exec::ChildProcess child,
                         ProcessStreams streams, rpc::Completer<ExitStatus> exit);

}  // namespace apis
