// The process-wide logger. `install` works once per process, so every test that installs does so
// in a death-test child (a fork of this process) and checks the child's files afterwards.
#include "logging/logging.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "test_files.hpp"
#include "test_support/temp_dir.hpp"

namespace {
using logging::Level;
using logging_test::lines_of;
using logging_test::read_file;
using ::testing::HasSubstr;
using ::testing::Not;

// In a death-test child: report a failed check on stderr and leave with status 1.
void check(bool ok, std::string_view what) {
    // std::_Exit leaves the child at once with status 1, which fails the parent's
    // ExitedWithCode(0); the stderr message shows which check failed.
    if (!ok) {
        std::fprintf(stderr, "check failed: %.*s\n", static_cast<int>(what.size()), what.data());
        std::_Exit(1);
    }
}

// In a death-test child: standard output goes to `path` from now on.
void redirect_stdout(std::filesystem::path const& path) {
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child also fails here if open returned -1. After dup2, standard output refers to the
    // file, so the original descriptor can be closed.
    check(fd >= 0 && ::dup2(fd, STDOUT_FILENO) == STDOUT_FILENO, "redirect stdout");
    ::close(fd);
}

// Each test gets a logs directory of its own and a separate directory for the redirected stdout,
// so the logs directory holds only what the logger wrote.
class Installed : public ::testing::Test {
protected:
    test_support::TempDir logs_;
    test_support::TempDir out_;
    // out_ is declared earlier, so it is constructed before this path is built from it.
    std::filesystem::path const stdout_path_ = out_ / "stdout.txt";
};

// With the default level config and a logs directory, Error passes and Warn does not. The Error
// line lands in the file and, identically, on stdout, and the file ends with mode 0600.
TEST_F(Installed, WithLogsDirectoryErrorGoesToFileAndStdoutAndDebugNowhere) {
    EXPECT_EXIT(
        {
            redirect_stdout(stdout_path_);
            logging::install(logging::default_level_config(), logs_.path());
            check(logging::enabled(Level::Error, "server"), "Error enabled");
            check(!logging::enabled(Level::Warn, "server"), "Warn disabled");
            logging::error("server", "failed {}", 1);
            logging::debug("server", "hidden {}", 2);
            try {
                // install works once per process, so this second call must throw with the fixed
                // message even with different arguments.
                logging::install(logging::default_level_config(), std::nullopt);
                check(false, "second install accepted");
            } catch (std::runtime_error const& e) {
                check(std::string_view{e.what()} == "failed to configure logger", e.what());
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // This runs in the parent after the child has exited; the child's output stays in the
    // temporary directories.
    auto const file = lines_of(read_file(logs_ / "vekhost.log"));
    ASSERT_EQ(file.size(), 1U);
    EXPECT_THAT(file[0], HasSubstr(" ERROR server] failed 1"));
    EXPECT_EQ(lines_of(read_file(stdout_path_)), file);
    EXPECT_EQ(logging_test::mode_of(logs_ / "vekhost.log"), 0600U);
}

// "debug,rpc=trace" gives a Debug default and Trace for rpc and everything below it. Without a
// logs directory, stdout takes each passing record. write emits a Trace record for server even
// though trace() filters one out.
TEST_F(Installed, WithoutLogsDirectoryEveryPassingRecordGoesToStdout) {
    EXPECT_EXIT(
        {
            redirect_stdout(stdout_path_);
            logging::install(logging::parse_level_config("debug,rpc=trace"), std::nullopt);
            check(!logging::enabled(Level::Trace, "server"), "Trace disabled for server");
            check(logging::enabled(Level::Trace, "rpc::socket"), "Trace enabled below rpc");
            logging::trace("rpc::socket", "frame {}", 7);
            logging::trace("server", "hidden");
            logging::debug("server", "listening on {}", "127.0.0.1");
            logging::write(Level::Trace, "server", "written without a check");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    auto const shown = lines_of(read_file(stdout_path_));
    ASSERT_EQ(shown.size(), 3U);
    EXPECT_THAT(shown[0], HasSubstr(" TRACE rpc::socket] frame 7"));
    EXPECT_THAT(shown[1], HasSubstr(" DEBUG server] listening on 127.0.0.1"));
    EXPECT_THAT(shown[2], HasSubstr(" TRACE server] written without a check"));
}

// An empty level text yields no rules, so neither error nor report_fatal writes anything to the
// file or to stdout.
TEST_F(Installed, EmptyLevelTextLogsNothing) {
    EXPECT_EXIT(
        {
            redirect_stdout(stdout_path_);
            logging::install(logging::parse_level_config(""), logs_.path());
            check(!logging::enabled(Level::Error, "server"), "Error disabled");
            logging::error("server", "hidden");
            logging::report_fatal("main", "hidden too");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(logs_ / "vekhost.log"), "");
    EXPECT_EQ(read_file(stdout_path_), "");
}

// Before install, the Error record goes to standard error and Debug is dropped; the matcher
// inspects the child's stderr.
TEST_F(Installed, BeforeInstallErrorsGoToStandardError) {
    EXPECT_EXIT(
        {
            logging::debug("server", "hidden");
            logging::error("server", "early {}", "failure");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::AllOf(HasSubstr(" ERROR server] early failure\n"), Not(HasSubstr("hidden"))));
}

// Both the direct report_fatal and the exception escaping a thread are logged as Error under the
// logging target, each with its thread name and a stack backtrace. The process then dies by
// SIGABRT with nothing on stderr.
TEST_F(Installed, FatalHookLogsAnEscapingExceptionWithThreadNameAndBacktrace) {
    EXPECT_EXIT(
        {
            redirect_stdout(stdout_path_);
            logging::install(logging::default_level_config(), logs_.path());
            logging::install_fatal_error_hook();
            logging::report_fatal("", "reported directly");
            std::thread{[] {
                ::pthread_setname_np(::pthread_self(), "worker-7");
                // The exception escapes the thread function, so std::terminate runs the installed
                // hook; the join is never reached.
                throw std::runtime_error("boom");
            }}.join();
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), ::testing::IsEmpty());
    std::string const file = read_file(logs_ / "vekhost.log");
    EXPECT_THAT(
        file,
        HasSubstr(" ERROR logging] thread '<unnamed>' reported directly\n stack backtrace:\n"));
    EXPECT_THAT(file,
                HasSubstr(" ERROR logging] thread 'worker-7' terminated by an uncaught exception "
                          "of type std::runtime_error: boom\n stack backtrace:\n    0: "));
    EXPECT_EQ(read_file(stdout_path_), file);
}

// Missing levels are created with mode 0700 even under umask 0, while the existing parent keeps
// its 0755.
TEST(CreatePrivateDirectories, CreatesMissingDirectoriesForTheOwnerOnly) {
    test_support::TempDir root;
    std::filesystem::create_directory(root / "existing");
    std::filesystem::permissions(root / "existing", std::filesystem::perms{0755});
    mode_t const old_umask = ::umask(0);  // the mode must not rely on the umask
    auto const ec = logging::create_private_directories(root / "existing" / "a" / "b");
    ::umask(old_umask);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(logging_test::mode_of(root / "existing"), 0755U);
    EXPECT_EQ(logging_test::mode_of(root / "existing" / "a"), 0700U);
    EXPECT_EQ(logging_test::mode_of(root / "existing" / "a" / "b"), 0700U);
    // Existing directories are fine, also written with a trailing separator.
    EXPECT_FALSE(logging::create_private_directories(root / "existing" / "a" / "b"));
    // A trailing separator gives the path an empty last component, which must also count as an
    // existing directory.
    EXPECT_FALSE(logging::create_private_directories((root / "existing" / "a").string() + "/"));
}

// A regular file where a directory is expected yields not_a_directory, whether it is the last
// component or an earlier one; an empty path yields no_such_file_or_directory.
TEST(CreatePrivateDirectories, ReportsWhatIsInTheWay) {
    test_support::TempDir root;
    { std::ofstream{root / "file"} << "x"; }
    EXPECT_EQ(logging::create_private_directories(root / "file"),
              std::make_error_code(std::errc::not_a_directory));
    EXPECT_EQ(logging::create_private_directories(root / "file" / "below"),
              std::make_error_code(std::errc::not_a_directory));
    EXPECT_EQ(logging::create_private_directories(""),
              std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace
