#pragma once

#include "util/queue.hpp"

namespace util {

/// One request to stop the daemon in order.
struct TerminationRequest {};

/// Receiving end of the termination channel. Releasing it closes the channel: a watcher that
/// fires afterwards ends the process at once with status 1.
using TerminationReceiver = QueueReceiver<TerminationRequest>;

/// Installs the termination watchers and returns the receiving end of the termination channel.
///
/// - Interrupt watcher: SIGINT is caught from this call on. The first one puts a request into the
///   channel; the second ends the process at once with status 1, whatever the orderly shutdown is
///   doing.
/// - Standard-input watcher (when `watch_stdin`): reads standard input and discards it; at end of
///   file it puts a request into the channel. A read error is logged as the watcher's fatal error
///   and ends only that watcher.
///
/// Both watchers run on threads of their own, not on the runtime, so they keep working while the
/// runtime is busy, wedged or already shut down; they live until the process exits. A request that
/// finds the channel closed is logged at Warn and ends the process at once with status 1.
/// "At once" means `_Exit(1)`: no static destructors and no teardown, while other threads may
/// still be running. Call once, from the main thread, before SIGINT may arrive. Throws
/// util::FatalError when the interrupt handler or a watcher thread cannot be set up.
[[nodiscard]] TerminationReceiver install_termination_watchers(bool watch_stdin);

}  // namespace util
