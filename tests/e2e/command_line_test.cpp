// The command line and the failures of start-up, seen from outside: exit statuses and messages.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/server_process.hpp"
#include "support/text.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

// Each row spawns the daemon with bad arguments and expects exit status 1, the parser's message on
// standard error and nothing on standard output.
TEST(CommandLine, InvalidArgumentsExitWithStatusOneAndTheParsersMessage) {
    std::string const long_instance(37, 'a');
    struct Case {
        char const* name;
        std::vector<std::string> args;
        std::string message;  // on standard error
    };
    // The first instance is one character past the 36 allowed and the second holds bytes outside
    // ASCII; --instance-uid is rejected as an unknown option, and --port and --instance are each
    // required.
    Case const cases[] = {
        {"37-character instance",
         {"--port", "1", "--instance", long_instance},
         "Invalid UID format \"" + long_instance + "\": UID should be at most 36 characters long"},
        {"non-ASCII instance",
         {"--port", "1", "--instance", "h\xc3\xa9llo"},
         "UID should be ASCII string"},
        {"port 70000", {"--port", "70000", "--instance", "a"}, "number too large to fit"},
        {"port not a number", {"--port", "0x10", "--instance", "a"}, "invalid digit"},
        {"--instance-uid is not an option",
         {"--port", "1", "--instance", "a", "--instance-uid", "b"},
         "--instance-uid"},
        {"missing --port", {"--instance", "a"}, "--port"},
        {"missing --instance", {"--port", "1"}, "--instance"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = e2e::ServerProcess::spawn({.args = c.args});
        auto status = server->wait_exit();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->is_exit(1)) << status->describe();
        EXPECT_NE(server->stderr_text().find(c.message), std::string::npos)
            << server->stderr_text();
        EXPECT_EQ(server->stdout_text(), "");
    }
}

// Both exit 0 with their text on standard output; the help must list every option and the
// descriptions of --exposed and --instance.
TEST(CommandLine, VersionAndHelpExitWithStatusZero) {
    auto version = e2e::ServerProcess::spawn({.args = {"--version"}});
    auto status = version->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->is_exit(0)) << status->describe();
    EXPECT_EQ(version->stdout_text(), "server 0.1.0\n");

    auto help = e2e::ServerProcess::spawn({.args = {"--help"}});
    status = help->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->is_exit(0)) << status->describe();
    for (auto text :
         {"--port <port>", "--exposed", "Listen on all interfaces", "--logs-path <logs-path>",
          "--instance <instance-uid>", "How vek will introduce himself", "--allow-origin"}) {
        EXPECT_NE(help->stdout_text().find(text), std::string::npos) << text;
    }
}

// A logs path that is an existing regular file makes start-up fail with status 101, the same
// status the bind failure below ends with.
TEST(Startup, LogsPathNamingARegularFileIsFatal) {
    test_support::TempDir dir;
    std::ofstream{dir / "file"} << "not a directory";
    auto server = e2e::ServerProcess::spawn(
        {.args = {"--port", "0", "--instance", "a", "--logs-path", (dir / "file").string()}});
    auto status = server->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->is_exit(101)) << status->describe();
    // The logger does not exist yet, so the message goes to standard error.
    EXPECT_NE(server->stderr_text().find("invalid logs-path"), std::string::npos)
        << server->stderr_text();
}

TEST(Startup, PortInUseIsFatal) {
    // The holder binds loopback port 0, so the kernel picks a free port that getsockname reads
    // back; listening on it keeps it taken when the daemon is told to bind that same port.
    int const holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);

    auto server = e2e::ServerProcess::spawn(
        {.args = {"--port", std::to_string(ntohs(address.sin_port)), "--instance", "a"}});
    // The holder is closed only after the daemon has exited, so the port stays taken for the whole
    // attempt.
    auto status = server->wait_exit();
    ::close(holder);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->is_exit(101)) << status->describe();
    // Logged at Error by the fatal-error hook, so it shows without VEKHOST_LOG.
    auto const out = server->stdout_text();
    // The report must run in order, from the header naming the main thread, through the outer and
    // inner error contexts, to the OS error number.
    EXPECT_TRUE(e2e::in_order(out, {"ERROR logging] thread 'main' ", "failed to start server",
                                    "failed to bind tcp listener", "(os error 98)"}))
        << out;
    // Nothing reaches standard error, since the failure is logged to standard output.
    EXPECT_EQ(server->stderr_text(), "");
}

TEST(Startup, MissingLogsDirectoriesAreCreatedPrivatelyAndTheRelativePathIsLoggedAsGiven) {
    test_support::TempDir dir;
    // The relative logs path is taken from the daemon's working directory, a fresh temporary one
    // in which neither level exists yet.
    auto server = e2e::ServerProcess::start(
        {.args = {"--logs-path", "logs/nested"}, .log_level = "info", .cwd = dir.path()});
    // Closing standard input is enough for the daemon to exit, here with status 0.
    server->close_stdin();
    auto status = server->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->is_exit(0)) << status->describe();

    for (auto sub : {"logs", "logs/nested"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / sub).c_str(), &st), 0) << sub;
        // Only the permission bits are compared; each created directory must be 0700, open to its
        // owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0700) << sub;
    }
    std::ifstream file{dir / "logs/nested/vekhost.log"};
    std::string const text{std::istreambuf_iterator<char>{file}, {}};
    // The start-up line shows the logs path as given on the command line, not resolved, together
    // with the port the daemon actually listens on.
    EXPECT_NE(
        text.find("vekhost-server started with Opts { port: " + std::to_string(server->port()) +
                  ", exposed: false, logs_path: Some(\"logs/nested\"), instance_uid: e2e }"),
        std::string::npos)
        << text;
}

}  // namespace
