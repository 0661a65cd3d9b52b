// Processes through the daemon: "exec" with pipes and with a terminal, the control stream, the
// process listings and "kill".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs_support.hpp"
#include "support/process_figures.hpp"
#include "support/server_process.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// The service name passed to every daemon call in this file; only the file-service listing near
// the end uses e2e::kFsApi instead.
constexpr char const* kService = "zelko.api.ExecApi";

// Decodes each base64 item and appends it in stream order. An empty list gives an empty string.
// Every item must be a JSON string, because as_string throws on any other kind.
std::string joined(std::vector<json::value> const& items) {
    std::string out;
    for (auto const& item : items) out += e2e::unbase64(item.as_string());
    return out;
}

// True while `pid` runs (neither ended nor a zombie).
bool alive(pid_t pid) {
    // A state of '\0' is what `gone` waits for as ended-and-reaped, and 'Z' is a zombie. Both
    // count as not running.
    auto const state = e2e::process_state(pid);
    return state != '\0' && state != 'Z';
}

// True once `pid` has ended and been reaped (a zombie keeps its entry in /proc).
bool gone(pid_t pid) { return e2e::wait_for_state(pid, '\0'); }

// Reads /proc files through the same helper that process_state and status_line use.
std::string read_file(std::string const& path) { return e2e::read_proc(path); }

// Waits until `pid` runs `program` (its command line starts with it): it has been executed, so
// whatever the child did before (closing descriptors, resetting signals) is done.
bool executed(pid_t pid, std::string const& program) {
    // Polls every 5 ms for up to 10 s and gives false after that. Matching `program` followed by
    // '\0' requires the whole first argument to equal it. For example, "sh\0-c\0read x\0" matches
    // "sh", but a first argument "shell" would not.
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto const cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmdline.starts_with(program + '\0')) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The line of /proc/PID/status that starts with `field` (for example "SigIgn:\t...").
std::string status_line(pid_t pid, std::string const& field) {
    // Returns an empty string when no line begins with `field`, and signal_set then treats that as
    // a missing value.
    std::istringstream in{e2e::read_proc("/proc/" + std::to_string(pid) + "/status")};
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field)) return line;
    }
    return {};
}

// A signal set of /proc/PID/status ("SigIgn:", "SigBlk:"): bit n - 1 stands for signal n.
std::uint64_t signal_set(pid_t pid, std::string const& field) {
    auto const line = status_line(pid, field);
    // With no line, or nothing after the field name, all bits are returned. A test that expects
    // zero then fails instead of passing on a missing value.
    if (line.size() <= field.size()) return ~0ULL;
    // Parses the hex mask after the tab, which stoull skips as leading whitespace. For example,
    // "SigIgn:\t0000000180000000" gives 0x180000000: bits 31 and 32 are set, so signals 32 and 33
    // are ignored.
    return std::stoull(line.substr(field.size()), nullptr, 16);
}

// Each entry name under /proc/PID/fd is a descriptor number as text. directory_iterator throws
// filesystem_error if the directory cannot be opened, for example once the process is gone.
std::set<std::string> open_descriptors(pid_t pid) {
    std::set<std::string> out;
    for (auto const& entry :
         std::filesystem::directory_iterator{"/proc/" + std::to_string(pid) + "/fd"}) {
        out.insert(entry.path().filename().string());
    }
    return out;
}

// The environment that keeps the daemon's own variables. It is the default of `exec`, and the
// environment tests list it as the "Inherit" case.
json::object inherit() { return {{"type", "Inherit"}}; }
// A "pty" value that asks for a terminal, where null asks for pipes. It defaults to 24 rows by 80
// columns with echo on.
json::object terminal(int rows = 24, int cols = 80, bool echo = true) {
    return {{"rows", rows}, {"cols", cols}, {"echo", echo}};
}

// One started process: the call's answer and the names of its streams.
struct Child {
    // Holds either a result or a failure; the pid and exit stream are filled in only from a
    // result.
    e2e::CallReply reply;
    // The client picks these stream names and the daemon uses them for the child's standard
    // streams and its control commands.
    std::string in, control, out, err;
    // Stays -1 when the exec call failed.
    pid_t pid = -1;
    std::string exit_stream;  // the deferred "exitCode"
};

class ExecApi : public ::testing::Test {
protected:
    // Each test starts its own daemon. Trace logging for the exec modules lets wait_for_stdout
    // match the daemon's per-child lines. VEK_E2E_MARK=daemon in its environment shows which
    // variables a child inherited.
    void SetUp() override {
        server_ = e2e::ServerProcess::start(
            {.log_level = "apis::exec_api=trace,exec=trace", .env = {{"VEK_E2E_MARK", "daemon"}}});
        rpc_ = std::make_unique<e2e::RpcClient>(e2e::WsClient::connect(server_->port()));
    }

    // Sends one "exec" call. A null `pty` means three pipes; a terminal object means one terminal
    // for all output. A null `directory` leaves the working directory out.
    Child exec(std::string const& program, std::vector<std::string> const& arguments,
               json::value pty = nullptr, json::object environment = inherit(),
               json::value directory = nullptr) {
        // Pre-increment numbers the first child 1. Its streams are "in1", "ctl1", "out1", "err1",
        // so every child of one test has names no other child uses.
        auto const n = std::to_string(++children_);
        Child child{{}, "in" + n, "ctl" + n, "out" + n, "err" + n};
        json::array args;
        for (auto const& a : arguments) args.emplace_back(a);
        child.reply = rpc_->invoke(kService, "exec",
                                   {{"executablePath", program},
                                    {"arguments", args},
                                    {"workingDirectoryPath", directory},
                                    {"environment", environment},
                                    {"stdin", child.in},
                                    {"control", child.control},
                                    {"stdout", child.out},
                                    {"stderr", child.err},
                                    {"pty", pty}});
        // On failure nothing is parsed, so pid stays -1 and exit_stream stays empty.
        if (child.reply.result) {
            auto const& result = child.reply.result->as_object();
            child.pid = static_cast<pid_t>(result.at("pid").as_int64());
            child.exit_stream = std::string{result.at("exitCode").as_string()};
        }
        return child;
    }

    // The "exitCode" of the deferred exit status, or the failure's "requestError".
    json::value exit_code(Child const& child) {
        // Waits for the deferred exit stream to end and expects it to have closed. A normal end
        // carries exactly one item holding the code.
        auto status = rpc_->collect(child.exit_stream);
        EXPECT_TRUE(status.closed);
        if (status.failure) return (*status.failure)["requestError"];
        // Any other item count becomes a text value that matches no expected code, so the caller's
        // EXPECT_EQ fails and shows it.
        if (status.items.size() != 1) return json::value("no exit status");
        return status.items[0].as_object().at("exitCode");
    }

    // The decoded text of a stream that must end; the stream name is printed if it did not close.
    std::string output(std::string const& stream) {
        auto contents = rpc_->collect(stream);
        EXPECT_TRUE(contents.closed) << stream;
        return joined(contents.items);
    }

    // Reads `stream` until its text so far contains `needle`; that text.
    std::string output_until(std::string const& stream, std::string const& needle) {
        // `seen` keeps the last text even if `needle` never arrives before collect_until gives up.
        // Callers then check the returned text with find.
        std::string seen;
        // collect_until passes the contents so far on each check. The whole text is decoded again
        // each time, so a needle split across two chunks is still found.
        auto enough = [&](e2e::StreamContents const& contents) {
            seen = joined(contents.items);
            return seen.find(needle) != std::string::npos;
        };
        (void)rpc_->collect_until(stream, enough);
        return seen;
    }

    // Waits for the daemon's "stream_closed" of stream `id`, which the client feeds.
    bool daemon_closed(std::string const& id) {
        // Each wait for the next message lasts up to 5 s. Messages of any other type or stream are
        // passed over, and false comes once no message arrives in time.
        while (auto message = rpc_->next(5000ms)) {
            auto const* type = message->if_contains("type");
            auto const* stream = message->if_contains("streamId");
            if (type != nullptr && *type == "stream_closed" && stream != nullptr &&
                *stream == json::value(id)) {
                return true;
            }
        }
        return false;
    }

    void command(Child const& child, json::object item) {
        // False keeps the control stream open for later commands. The two-argument feed in the
        // first test must end its stream, since `wc -c` prints only at end of input.
        rpc_->feed(child.control, {json::value(std::move(item))}, false);
    }

    std::unique_ptr<e2e::ServerProcess> server_;
    std::unique_ptr<e2e::RpcClient> rpc_;
    // Counts exec calls to number each child's stream names.
    int children_ = 0;
};

TEST_F(ExecApi, PipesCarryInputOutputErrorAndTheExitCode) {
    // The shell hands all of its input to `wc -c`, then writes to standard error and exits with 3,
    // so all four streams are checked at once.
    auto child = exec("sh", {"-c", "wc -c; echo oops >&2; exit 3"});
    ASSERT_FALSE(child.reply.failure) << child.reply.request_error();
    // More than a pipe holds, delivered in full to a child that keeps reading.
    std::vector<json::value> chunks;
    // 25 chunks of 8000 bytes, letters 'a' to 'y', make 200000 bytes, which is what wc must print.
    for (int i = 0; i < 25; ++i) chunks.emplace_back(e2e::base64(std::string(8000, 'a' + i % 26)));
    rpc_->feed(child.in, chunks);
    EXPECT_EQ(output(child.out), "200000\n");
    EXPECT_EQ(output(child.err), "oops\n");
    EXPECT_EQ(exit_code(child), json::value(3));
    // The pid is in brackets because the daemon prefixes each child's trace lines with it.
    EXPECT_TRUE(server_->wait_for_stdout("[" + std::to_string(child.pid) + "] STDOUT is closed"));
    EXPECT_TRUE(server_->wait_for_stdout("Child is terminated ExitStatus { exit_code: Some(3) }"));
    // Standard input's Trace lines show sizes, not what was typed.
    EXPECT_TRUE(server_->wait_for_stdout("STDIN[" + std::to_string(child.pid) + "] 8000 bytes"));
}

TEST_F(ExecApi, LongOutputArrivesInOrderInChunksOfAtMost8192Bytes) {
    // `seq 1 30000` prints 9×2 + 90×3 + 900×4 + 9000×5 + 20001×6 = 168894 bytes.
    auto child = exec("seq", {"1", "30000"});
    ASSERT_FALSE(child.reply.failure) << child.reply.request_error();
    auto contents = rpc_->collect(child.out);
    ASSERT_TRUE(contents.closed);
    std::string expected;
    for (int i = 1; i <= 30000; ++i) expected += std::to_string(i) + "\n";
    EXPECT_EQ(joined(contents.items), expected);
    // 168894 / 8192 + 1 = 21: chunks of at most 8192 bytes need at least that many items.
    EXPECT_GE(contents.items.size(), expected.size() / 8192 + 1);
    for (auto const& item : contents.items) {
        EXPECT_LE(e2e::unbase64(item.as_string()).size(), 8192u);
    }
    EXPECT_EQ(output(child.err), "");
    EXPECT_EQ(exit_code(child), json::value(0));
}

// The daemon gives up a child's input once nothing can read it: a client that never closes
// "stdin" leaves nothing of an ended child behind.
TEST_F(ExecApi, TheInputStreamOfAnEndedChildCloses) {
    // Runs once with pipes and once with a terminal.
    for (json::value pty : {json::value(nullptr), json::value(terminal())}) {
        auto child = exec("true", {}, pty);
        ASSERT_FALSE(child.reply.failure) << child.reply.request_error();
        // `true` ends at once, and the client never feeds or closes its "stdin".
        EXPECT_EQ(exit_code(child), json::value(0));
        (void)output(child.out);
        // The output stream has been read to its end first. daemon_closed then passes over any
        // later messages until the daemon's close of the input stream.
        EXPECT_TRUE(daemon_closed(child.in)) << pty;
        EXPECT_TRUE(
            server_->wait_for_stdout("[" + std::to_string(child.pid) + "] STDIN is closed"));
    }
}

TEST_F(ExecApi, ATerminalCarriesAllOutputWithoutEchoAndFollowsResizes) {
    // The shell writes to both outputs, prints the terminal size, then waits in `read` so a resize
    // can come before the second `stty size`.
    auto child = exec("sh", {"-c", "echo out; echo err >&2; stty size; read x; stty size; exit 3"},
                      terminal(30, 100, false));
    ASSERT_FALSE(child.reply.failure) << child.reply.request_error();
    // With a terminal, everything goes to "stdout", so the error stream ends at once with no
    // items.
    auto err = rpc_->collect(child.err);  // closed at once
    EXPECT_TRUE(err.closed);
    EXPECT_TRUE(err.items.empty());
    // `stty size` prints rows then columns, so "30 100" shows the requested size was applied at
    // start.
    auto const first = output_until(child.out, "30 100");
    EXPECT_NE(first.find("out"), std::string::npos);
    EXPECT_NE(first.find("err"), std::string::npos);
    // The test waits for the daemon's trace line before feeding input. This makes the resize land
    // before `read` returns and the second `stty size` runs.
    command(child, {{"type", "Resize"}, {"rows", 40}, {"cols", 120}});
    ASSERT_TRUE(server_->wait_for_stdout("Received resize request 40x120"));
    // "typed\n" ends the `read`. Because echo was turned off, these characters must not come back
    // on the output.
    rpc_->feed(child.in, {json::value(e2e::base64("typed\n"))}, false);
    auto const rest = output(child.out);
    EXPECT_NE(rest.find("40 120"), std::string::npos) << rest;
    EXPECT_EQ(rest.find("typed"), std::string::npos) << "echo is off: " << rest;
    EXPECT_EQ(exit_code(child), json::value(3));
}

// Each case fails in the child after the fork, before the program runs. The reason is written to
// the terminal, read here from "out", and the child ends with 127.
TEST_F(ExecApi, ATerminalChildThatCannotStartEndsWith127AndSaysWhy) {
    struct Case {
        std::string program;
        json::value directory;
        json::object environment;
        std::string shown;
    };
    // In the third case, "Merge" names a variable containing '='. unsetenv rejects such a name
    // with EINVAL.
    std::vector<Case> const cases = {
        {"no-such-program-here", nullptr, inherit(),
         "Failed to execute execvp for no-such-program-here: No such file or directory"},
        {"true", json::value("/no/such/dir"), inherit(),
         "Failed to change current dir to [/no/such/dir]: No such file or directory"},
        {"true",
         nullptr,
         {{"type", "Merge"}, {"value", json::object{{"A=B", "x"}}}},
         "Error on unsetenv: Invalid argument"},
    };
    for (auto const& c : cases) {
        // Every case asks for a terminal, since the error text is expected on the terminal's
        // output.
        auto child = exec(c.program, {}, terminal(), c.environment, c.directory);
        ASSERT_FALSE(child.reply.failure) << child.reply.request_error();
        auto const shown = output(child.out);
        EXPECT_TRUE(shown.starts_with(c.shown)) << shown;
        EXPECT_EQ(exit_code(child), json::value(127)) << c.program;
    }
}

TEST_F(ExecApi, ARelativeProgramRunsFromTheWorkingDirectoryInBothVariants) {
    test_support::TempDir dir;
    auto const script = dir.path() / "run.sh";
    // The script prints the directory it runs in.
    std::ofstream{script} << "#!/bin/sh\necho ran in \"$(pwd)\"\n";
    // owner_all gives mode 0700, so the script is executable by the owner.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    for (json::value pty : {json::value(nullptr), json::value(terminal())}) {
        // "./run.sh" names no file in the test's own directory, so it only resolves when the
        // daemon applies the working directory first.
        auto child = exec("./run.sh", {}, pty, inherit(), json::value(dir.path().string()));
        ASSERT_FALSE(child.reply.failure) << child.reply.request_error();
        EXPECT_NE(output(child.out).find("ran in " + dir.path().string()), std::string::npos);
        EXPECT_EQ(exit_code(child), json::value(0));
    }
    // An empty working directory is the daemon's own.
    auto child = exec("pwd", {}, nullptr, inherit(), json::value(""));
    // The daemon's working directory equals the test's own, as the process-info test also checks
    // through "cwd".
    EXPECT_EQ(output(child.out), std::filesystem::current_path().string() + "\n");
}

TEST_F(ExecApi, KillEndsWithoutAnExitCodeAndInterruptCanBeIgnored) {
    // The shell ignores TERM and then blocks in `read`. "ready" is printed only after the trap is
    // set, so waiting for it orders the interrupt after it.
    auto child = exec("sh", {"-c", "trap '' TERM; echo ready; read x"});
    ASSERT_FALSE(child.reply.failure) << child.reply.request_error();
    (void)output_until(child.out, "ready");
    // The test waits for the daemon's trace line so the signal has been sent before checking that
    // the child still runs.
    command(child, {{"type", "Interrupt"}});
    ASSERT_TRUE(
        server_->wait_for_stdout("[" + std::to_string(child.pid) + "] Received INTERRUPT request"));
    EXPECT_TRUE(alive(child.pid));  // an ignored signal is dropped when it is sent
    // A resize on a pipe child is only logged as having no terminal, and the child is left alone.
    command(child, {{"type", "Resize"}, {"rows", 1}, {"cols", 1}});
    EXPECT_TRUE(server_->wait_for_stdout("[" + std::to_string(child.pid) +
                                         "] This process has not pty attached"));
    EXPECT_TRUE(alive(child.pid));
    command(child, {{"type", "Kill"}});
    // A child ended by Kill reports a null exit code, not a number.
    EXPECT_EQ(exit_code(child), json::value(nullptr));
    EXPECT_TRUE(gone(child.pid));
}

TEST_F(ExecApi, ClosingTheControlStreamLeavesTheChildRunningAndItIsReapedLater) {
    for (json::value pty : {json::value(nullptr), json::value(terminal())}) {
        auto child = exec("sh", {"-c", "read x"}, pty);
        ASSERT_FALSE(child.reply.failure) << child.reply.request_error();
        // Only the control stream is closed. The exit stream then ends with the "Sudden death"
        // failure even though the child still runs.
        rpc_->close_stream(child.control);
        EXPECT_EQ(exit_code(child), json::value("Sudden death"));
        EXPECT_TRUE(alive(child.pid));
        // The newline ends `read`, so the child exits afterwards. It must still be reaped with no
        // control stream left.
        rpc_->feed(child.in, {json::value(e2e::base64("x\n"))}, false);
        EXPECT_TRUE(gone(child.pid)) << "the ended child is reaped, not left a zombie";
    }
}

TEST_F(ExecApi, EnvironmentVariants) {
    struct Case {
        json::object environment;
        // Lines that must appear in `env` output.
        std::vector<std::string> present;
        // When true, `env` must print exactly the listed lines and nothing else.
        bool only_those;
    };
    // VEK_E2E_MARK here overrides the daemon's value "daemon" in the Replace and Merge cases.
    json::object const vars{{"A", "1"}, {"VEK_E2E_MARK", "mine"}};
    std::vector<Case> const cases = {
        {{{"type", "Clear"}}, {}, true},
        {inherit(), {"VEK_E2E_MARK=daemon"}, false},
        {{{"type", "Replace"}, {"value", json::object{}}}, {}, true},
        {{{"type", "Replace"}, {"value", vars}}, {"A=1", "VEK_E2E_MARK=mine"}, true},
        {{{"type", "Merge"}, {"value", json::object{{"A", "1"}}}},
         {"A=1", "VEK_E2E_MARK=daemon"},
         false},
        {{{"type", "Merge"}, {"value", vars}}, {"A=1", "VEK_E2E_MARK=mine"}, false},
    };
    for (auto const& c : cases) {
        // `env` with no arguments prints one NAME=value line per variable.
        auto child = exec("/usr/bin/env", {}, nullptr, c.environment);
        ASSERT_FALSE(child.reply.failure) << child.reply.request_error();
        auto const shown = output(child.out);
        std::set<std::string> lines;
        std::istringstream in{shown};
        // Lines go into a set, so a repeated line counts once in the size check.
        for (std::string line; std::getline(in, line);) lines.insert(line);
        for (auto const& p : c.present) EXPECT_TRUE(lines.contains(p)) << p << " in " << shown;
        if (c.only_those) {
            EXPECT_EQ(lines.size(), c.present.size()) << shown;
        }
    }
    // The unknown "Keep" variant is refused for the whole call, with no stream names given.
    auto bad = rpc_->invoke(kService, "exec",
                            {{"executablePath", "true"},
                             {"arguments", json::array{}},
                             {"environment", json::object{{"type", "Keep"}}}});
    EXPECT_EQ(bad.request_error(),
              "unknown variant `Keep`, expected one of `Clear`, `Inherit`, `Replace`, `Merge`");
}

TEST_F(ExecApi, KillChecksThePidAndTheSignal) {
    // The test process forks a child of its own. The daemon did not start it, so this checks that
    // "kill" also accepts any existing pid.
    pid_t const sleeper = ::fork();
    if (sleeper == 0) {
        ::pause();
        ::_exit(0);
    }
    struct Case {
        std::int64_t pid;
        std::int64_t signal;
        std::string failure;  // "" for a result of true
    };
    // Cases run in order: every refused request comes before the one that kills `sleeper`, so it
    // is still there to test against. Pids 0 and -1 are refused as not found. kill(2) would treat
    // them as the caller's process group and as every process.
    std::vector<Case> const cases = {
        {sleeper, 16, "unsupported signal 16"},
        {sleeper, 0, "unsupported signal 0"},
        {sleeper, 32, "unsupported signal 32"},
        {2147483000, 9, "No process with pid 2147483000 found"},
        {0, 9, "No process with pid 0 found"},
        {-1, 15, "No process with pid -1 found"},
        {sleeper, 9, ""},
    };
    for (auto const& c : cases) {
        auto reply = rpc_->invoke(kService, "kill", {{"pid", c.pid}, {"signal", c.signal}});
        if (c.failure.empty()) {
            ASSERT_TRUE(reply.result) << reply.request_error();
            EXPECT_EQ(*reply.result, json::value(true));
        } else {
            EXPECT_EQ(reply.request_error(), c.failure);
        }
    }
    int status = 0;
    // The test process is the parent, so it reaps the child and checks it died from signal 9,
    // SIGKILL.
    ASSERT_EQ(::waitpid(sleeper, &status, 0), sleeper);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(ExecApi, PlatformEnvironmentAndProcessListings) {
    EXPECT_EQ(*rpc_->invoke(kService, "getPlatform").result,
              (json::object{{"os", "linux"}, {"arch", "x86_64"}}));
    // Besides "os", the answer carries the daemon's variables, so the mark set at start is
    // visible.
    auto environment = rpc_->invoke(kService, "getEnvironmentInternal").result->as_object();
    EXPECT_EQ(environment.at("os"), json::value("linux"));
    EXPECT_EQ(environment.at("environment").as_object().at("VEK_E2E_MARK"), json::value("daemon"));

    auto child = exec("sh", {"-c", "read x"});
    ASSERT_FALSE(child.reply.failure);
    // The test waits until the child runs `sh` and sleeps in `read`, so the listing shows its
    // final command line and a "Sleep" status.
    ASSERT_TRUE(executed(child.pid, "sh"));
    ASSERT_TRUE(e2e::wait_for_state(child.pid, 'S'));
    auto info = rpc_->invoke(kService, "getProcessInfo", {{"pid", server_->pid()}});
    ASSERT_TRUE(info.result && info.result->is_object()) << info.request_error();
    auto const& daemon = info.result->as_object();
    EXPECT_EQ(daemon.at("pid"), json::value(server_->pid()));
    // The test process started the daemon, so it is the daemon's parent.
    EXPECT_EQ(daemon.at("parent"), json::value(::getpid()));
    EXPECT_EQ(daemon.at("status").as_object().size(), 1u);
    EXPECT_EQ(daemon.at("cwd"), json::value(std::filesystem::current_path().string()));
    bool listed = false;
    for (auto const& c : daemon.at("children").as_array()) {
        auto const& process = c.as_object();
        // Other children of the daemon may be listed too; only the one started here is checked.
        if (process.at("pid") != json::value(child.pid)) continue;
        listed = true;
        EXPECT_EQ(process.at("cmd"), (json::array{"sh", "-c", "read x"}));
        EXPECT_EQ(process.at("name"), json::value("sh"));
        EXPECT_EQ(process.at("status"), (json::object{{"type", "Sleep"}}));
        EXPECT_TRUE(process.at("children").as_array().empty());
    }
    EXPECT_TRUE(listed);
    // An unknown pid gives a null result rather than a failure.
    EXPECT_TRUE(rpc_->invoke(kService, "getProcessInfo", {{"pid", 2147483000}}).result->is_null());

    // The full list is flat: every entry's "children" is empty, and the daemon itself must be
    // among the entries.
    auto list = rpc_->invoke(kService, "getProcessList").result->as_array();
    bool daemon_listed = false;
    for (auto const& p : list) {
        EXPECT_TRUE(p.as_object().at("children").as_array().empty());
        if (p.as_object().at("pid") == json::value(server_->pid())) daemon_listed = true;
    }
    EXPECT_TRUE(daemon_listed);
    command(child, {{"type", "Kill"}});
    EXPECT_EQ(exit_code(child), json::value(nullptr));
}

// A child gets descriptors 0 to 2 only and default signals, whatever else the daemon holds.
TEST_F(ExecApi, ChildrenStartCleanInBothVariants) {
    // A second open connection and a terminal child stay held during the checks. Their descriptors
    // must not leak into the children started below.
    auto other_client = std::make_unique<e2e::RpcClient>(e2e::WsClient::connect(server_->port()));
    auto other_terminal = exec("sh", {"-c", "read x"}, terminal());
    ASSERT_FALSE(other_terminal.reply.failure);
    for (json::value pty : {json::value(nullptr), json::value(terminal())}) {
        // Once it is ready the shell has finished starting up (which opens a descriptor for a
        // moment).
        auto child = exec("sh", {"-c", "echo ready; read x"}, pty);
        ASSERT_FALSE(child.reply.failure);
        // After "ready" the shell is past its startup, so the descriptor set is final.
        ASSERT_NE(output_until(child.out, "ready").find("ready"), std::string::npos);
        ASSERT_TRUE(e2e::wait_for_state(child.pid, 'S'));
        EXPECT_EQ(open_descriptors(child.pid), (std::set<std::string>{"0", "1", "2"})) << pty;
        // The C library's spawn ignores its own internal signals 32 and 33 in the children it
        // starts; applications never see them (their real-time signals begin at 34).
        constexpr std::uint64_t kLibraryInternal = 3ULL << 31;
        // The mask 3ULL << 31 is 0x180000000: bits 31 and 32, signals 32 and 33. Those are left
        // out, and no other signal may be ignored.
        EXPECT_EQ(signal_set(child.pid, "SigIgn:") & ~kLibraryInternal, 0u);
        // No signal may be blocked either.
        EXPECT_EQ(signal_set(child.pid, "SigBlk:"), 0u);
        command(child, {{"type", "Kill"}});
        EXPECT_EQ(exit_code(child), json::value(nullptr));
    }
    // And what the daemon ignores reaches a child at its default action: `yes` ends quietly.
    auto piped = exec("sh", {"-c", "yes | head -1"});
    // When `head` exits, `yes` gets SIGPIPE. With the default action it dies silently, so stderr
    // stays empty, and the shell's status is that of `head`, 0.
    EXPECT_EQ(output(piped.out), "y\n");
    EXPECT_EQ(output(piped.err), "");
    EXPECT_EQ(exit_code(piped), json::value(0));
}

TEST_F(ExecApi, ANulByteRunsNothingInEitherVariant) {
    test_support::TempDir dir;
    auto const marker = dir.path() / "marker";
    for (json::value pty : {json::value(nullptr), json::value(terminal())}) {
        // The length-5 constructor keeps the NUL byte, so the argument holds "\0/sub" after the
        // marker path.
        auto child = exec("touch", {marker.string() + std::string{"\0/sub", 5}}, pty);
        // The call itself fails, so no child or streams are made in either variant.
        ASSERT_TRUE(child.reply.failure);
        EXPECT_NE(child.reply.request_error().find("Argument string cannot contain 0 byte"),
                  std::string::npos)
            << child.reply.request_error();
        EXPECT_TRUE(output(child.out).empty());
    }
    // `touch` never ran: the marker path would have been created otherwise.
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ExecApi, ClosingATerminalsStreamsEndsItsShellAndNotAnother) {
    // Both shells read from their terminals, so only the first one's streams are closed below.
    auto first = exec("sh", {}, terminal());
    auto second = exec("sh", {}, terminal());
    ASSERT_FALSE(first.reply.failure || second.reply.failure);
    // Input and control are closed first; output is closed after the error stream has ended.
    for (auto const& stream : {first.in, first.control}) rpc_->close_stream(stream);
    (void)rpc_->collect(first.err);
    rpc_->close_stream(first.out);  // the client closes the stream it was reading
    EXPECT_TRUE(gone(first.pid)) << "the hang-up ends the shell, which is then reaped";
    EXPECT_TRUE(alive(second.pid));
    // The echoed command holds "40 + 2", not "42", so finding "42" shows the second shell ran it.
    rpc_->feed(second.in, {json::value(e2e::base64("echo $((40 + 2))\n"))}, false);
    EXPECT_NE(output_until(second.out, "42").find("42"), std::string::npos);
}

TEST_F(ExecApi, IdleTerminalsHoldNoThreadOfTheFileService) {
    std::vector<Child> terminals;
    // Twenty `cat` children, each waiting on its own terminal for input.
    for (int i = 0; i < 20; ++i) {
        terminals.push_back(exec("cat", {}, terminal()));
        ASSERT_FALSE(terminals.back().reply.failure) << terminals.back().reply.request_error();
    }
    test_support::TempDir dir;
    for (int i = 0; i < 20; ++i) {
        // The listings run while all twenty terminals sit idle, and each must still succeed.
        auto reply = rpc_->invoke(e2e::kFsApi, "listDirectory",
                                  {{"path", e2e::path_json(dir.path())}, {"withAttrs", true}});
        EXPECT_TRUE(reply.result) << reply.request_error();
    }
    for (auto const& t : terminals) command(t, {{"type", "Kill"}});
    // Every terminal must end and be reaped after Kill.
    for (auto const& t : terminals) EXPECT_TRUE(gone(t.pid));
}

}  // namespace
