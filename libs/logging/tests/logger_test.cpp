/*
 * Tests the level filter, the record layout and the Logger, which writes each record to a log file
 * and to a console descriptor. Each Logger test builds LoggerOptions through options(), points the
 * console at a ConsoleCapture file or a pipe, appends records through the append helper, and reads
 * back what reached the file and the console. When the file opens, it takes every passing level
 * and the console takes only Error. Without a file, the console takes every level. The concurrency
 * test also lets the file roll, and it reads the archives from oldest to newest to check that each
 * thread's records stay in order.
 */
#include "logger.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "level_rules.hpp"
#include "record.hpp"
#include "test_files.hpp"
#include "test_support/temp_dir.hpp"

namespace {
using logging::Level;
using logging::LevelConfig;
using logging::Logger;
using logging::LoggerOptions;
using logging::Record;
using logging_test::ConsoleCapture;
using logging_test::lines_of;
using logging_test::read_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Ordered from least to most verbose; tests match the i-th output line against the level appended
// in the same position.
constexpr std::array kAllLevels = {Level::Error, Level::Warn, Level::Info, Level::Debug,
                                   Level::Trace};

// The record layout: "[<RFC 3339 local time with microseconds and offset> LEVEL target] ".
std::string const kRecordPrefix = R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}[+-]\d{2}:\d{2} )";

// The message is the single argument of a "{}" format, so text holding braces is written as it
// stands and never parsed as a format string.
void append(Logger& logger, Level level, std::string_view target, std::string_view message) {
    logger.append(Record{level, target, "{}", fmt::make_format_args(message)});
}

// A long payload per thread, longer than a pipe's atomic write size.
std::string thread_payload(std::size_t thread) {
    // Lengths grow by 700 bytes per thread, so the payloads differ in length and in their repeated
    // letter: thread 0 gives 5000 'a's and thread 3 gives 7100 'd's. check_records compares each
    // line against exactly this string.
    return std::string(5000 + thread * 700, static_cast<char>('a' + thread));
}

// Options of a test logger: every level passes, no colour, the console is `console`.
LoggerOptions options(ConsoleCapture const& console,
                      std::optional<std::filesystem::path> logs_dir = std::nullopt) {
    LoggerOptions result;
    // A Trace default lets every record pass the rules, so the Logger tests see only how records
    // are routed between file and console.
    result.levels.default_level = Level::Trace;
    result.logs_dir = std::move(logs_dir);
    // Records go to the capture's file descriptor, which the test reads back with text().
    result.console_fd = console.fd();
    result.console_colour = false;
    return result;
}

// Modules match by whole '::' segments, and the longest matching module sets the level. For
// example, rpc::socket::frames matches both rpc (Trace) and rpc::socket (Warn); the longer one
// wins, so Warn passes and Info does not.
TEST(LevelRules, ModuleLevelCoversItsPathAndBelowAndTheLongestWins) {
    logging::LevelRules const rules{
        LevelConfig{Level::Debug,
                    {{"rpc", Level::Trace}, {"rpc::socket", Level::Warn}, {"apis", Level::Error}}}};
    struct Case {
        Level level;
        std::string_view target;
        bool enabled;
    };
    // rpcx and rp share text with rpc but not a segment boundary, so the Debug default decides for
    // them.
    Case const cases[] = {
        {Level::Trace, "rpc", true},
        {Level::Trace, "rpc::executor", true},
        {Level::Trace, "rpc::socket", false},
        {Level::Warn, "rpc::socket", true},
        {Level::Warn, "rpc::socket::frames", true},
        {Level::Info, "rpc::socket::frames", false},
        {Level::Trace, "rpc::socketx", true},  // a sibling, not below rpc::socket
        {Level::Trace, "rpcx", false},         // not below rpc: the default applies
        {Level::Debug, "rpcx", true},
        {Level::Trace, "rp", false},
        {Level::Warn, "apis::fs_api", false},
        {Level::Error, "apis::fs_api", true},
        {Level::Debug, "server", true},
        {Level::Trace, "server", false},
    };
    for (auto const& c : cases) {
        // Names the failing case in the output, since one test loops over all of them.
        SCOPED_TRACE(std::string{c.target} + " " + std::string{logging::level_name(c.level)});
        EXPECT_EQ(rules.enabled(c.level, c.target), c.enabled);
    }
}

// With no default level, a target outside every module passes nothing, not even Error; an empty
// LevelConfig therefore disables all logging.
TEST(LevelRules, WithoutDefaultLevelOnlyModulesLog) {
    logging::LevelRules const rules{LevelConfig{std::nullopt, {{"rpc", Level::Info}}}};
    EXPECT_FALSE(rules.enabled(Level::Error, "server"));
    EXPECT_TRUE(rules.enabled(Level::Info, "rpc::executor"));
    EXPECT_FALSE(rules.enabled(Level::Debug, "rpc::executor"));
    EXPECT_FALSE(logging::LevelRules{LevelConfig{}}.enabled(Level::Error, "server"));
}

// max_level is the numeric level of the most verbose rule, the default included, and 0 when there
// is no rule. Warn counts 2 and Trace 5, so an Error default with rpc at Trace gives 5, and a
// Debug default with rpc at Warn gives 4.
TEST(LevelRules, MaxLevelIsTheMostVerboseRule) {
    struct Case {
        LevelConfig config;
        std::uint8_t max;
    };
    Case const cases[] = {
        {LevelConfig{}, 0},
        {LevelConfig{Level::Warn, {}}, 2},
        {LevelConfig{Level::Error, {{"rpc", Level::Trace}}}, 5},
        {LevelConfig{Level::Debug, {{"rpc", Level::Warn}}}, 4},
        {LevelConfig{std::nullopt, {{"rpc", Level::Info}}}, 3},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(logging::LevelRules{c.config}.max_level(), c.max);
    }
}

TEST(LevelRules, RejectsMalformedModulePaths) {
    // The empty path, single and triple colons, and a leading or trailing '::' are all rejected
    // with a runtime_error while the rules are built.
    for (std::string_view const path : {"", "rpc:", "rpc:::socket", "::rpc", "rpc::", "a:b"}) {
        SCOPED_TRACE(std::string{path});
        try {
            logging::LevelRules const rules{
                LevelConfig{Level::Error, {{std::string{path}, Level::Info}}}};
            // Reached only if the constructor did not throw.
            ADD_FAILURE() << "accepted";
        } catch (std::runtime_error const& e) {
            EXPECT_THAT(e.what(), StartsWith("Failed to configure logger: invalid module path"));
        }
    }
    // A well-formed nested path is accepted even with no default level.
    EXPECT_NO_THROW(
        logging::LevelRules(LevelConfig{std::nullopt, {{"apis::fs_api", Level::Info}}}));
}

// Sets TZ for one test and restores the previous zone.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(char const* zone) {
        // An unset TZ stays an empty optional, so the destructor unsets it rather than setting it
        // to an empty string.
        if (char const* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

// One instant is shown in three zones. The 123999 nanoseconds are truncated, not rounded, to
// 000123 microseconds, and the offset is written with a colon.
TEST(Record, TimestampIsLocalRfc3339WithMicrosecondsAndOffset) {
    struct Case {
        char const* zone;
        std::string_view expected;
    };
    // POSIX TZ strings give zones east of UTC a negative offset, so '<+0530>-5:30' is five and a
    // half hours ahead and '<-0330>3:30' is three and a half hours behind.
    Case const cases[] = {
        {"UTC0", "2026-06-12T17:19:27.000123+00:00"},
        {"<+0530>-5:30", "2026-06-12T22:49:27.000123+05:30"},
        {"<-0330>3:30", "2026-06-12T13:49:27.000123-03:30"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.zone);
        // The destructor restores TZ at the end of each iteration, before the next case sets its
        // own zone.
        ScopedTimeZone const zone{c.zone};
        fmt::memory_buffer out;
        logging::append_timestamp(out, timespec{1781284767, 123999});
        EXPECT_EQ(fmt::to_string(out), c.expected);
    }
}

TEST(Record, LineHasTimeLevelTargetAndMessage) {
    std::string_view const name = "rpc::socket";
    int const number = 42;
    // Both format arguments are used: the target name doubles as the first placeholder's value.
    Record const record{Level::Warn, name, "peer {} sent {}", fmt::make_format_args(name, number)};
    EXPECT_TRUE(std::regex_match(
        std::string{record.line()},
        std::regex{kRecordPrefix + R"(WARN rpc::socket\] peer rpc::socket sent 42\n)"}))
        << record.line();
    // level_offset locates the level name inside line(), so WARN is found there without parsing
    // the variable prefix.
    EXPECT_EQ(record.line().substr(record.level_offset(), 4), "WARN");
}

// A message with an embedded newline is written unchanged, and the console, with colour off,
// receives byte for byte the same text as the file.
TEST(Logger, WritesTheSameLineToFileAndConsole) {
    test_support::TempDir logs;
    ConsoleCapture console;
    Logger logger{options(console, logs.path())};
    // has_file is true because the log file could be opened in the existing directory.
    ASSERT_TRUE(logger.has_file());
    append(logger, Level::Error, "apis::fs_api", "multi\nline message");
    std::string const file = read_file(logs / "vekhost.log");
    EXPECT_TRUE(std::regex_match(
        file, std::regex{kRecordPrefix + R"(ERROR apis::fs_api\] multi\nline message\n)"}))
        << file;
    EXPECT_EQ(console.text(), file);
}

// Colour codes wrap only the level name and only on the console; the file has no escape bytes even
// when console_colour is set.
TEST(Logger, ColoursTheLevelOnlyOnAColourConsole) {
    test_support::TempDir logs;
    ConsoleCapture console;
    auto colour = options(console, logs.path());
    colour.console_colour = true;
    Logger logger{colour};
    append(logger, Level::Error, "server", "hello");
    std::string const file = read_file(logs / "vekhost.log");
    EXPECT_THAT(file, HasSubstr(" ERROR server] hello\n"));
    EXPECT_EQ(file.find('\x1b'), std::string::npos);
    // Error is red: ESC[31m comes before the name and ESC[0m resets after it.
    EXPECT_TRUE(std::regex_match(
        console.text(), std::regex{kRecordPrefix + "\x1b\\[31mERROR\x1b\\[0m server\\] hello\n"}))
        << console.text();

    ConsoleCapture plain;
    // options() turns colour off and gives no logs directory, so this logger writes everything to
    // a console that has no escapes.
    Logger no_colour{options(plain)};
    append(no_colour, Level::Error, "server", "hello");
    EXPECT_EQ(plain.text().find('\x1b'), std::string::npos);
}

// With the file open, all five levels reach it in order, but only the Error record reaches the
// console.
TEST(Logger, ConsolePassesOnlyErrorWhenTheFileExists) {
    test_support::TempDir logs;
    ConsoleCapture console;
    Logger logger{options(console, logs.path())};
    for (Level const level : kAllLevels) append(logger, level, "server", "message");
    auto const file = lines_of(read_file(logs / "vekhost.log"));
    auto const shown = lines_of(console.text());
    ASSERT_EQ(file.size(), kAllLevels.size());
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_THAT(shown[0], HasSubstr(" ERROR server] message"));
    for (std::size_t i = 0; i < kAllLevels.size(); ++i) {
        EXPECT_THAT(file[i], HasSubstr(fmt::format(" {} server] message",
                                                   logging::level_name(kAllLevels[i]))));
    }
}

// Without logs_dir the console is the only output, and it takes every level.
TEST(Logger, ConsolePassesEveryLevelWithoutFile) {
    ConsoleCapture console;
    Logger logger{options(console)};
    EXPECT_FALSE(logger.has_file());
    for (Level const level : kAllLevels) append(logger, level, "server", "message");
    auto const shown = lines_of(console.text());
    ASSERT_EQ(shown.size(), kAllLevels.size());
    for (std::size_t i = 0; i < kAllLevels.size(); ++i) {
        EXPECT_THAT(shown[i], HasSubstr(fmt::format(" {} server] message",
                                                    logging::level_name(kAllLevels[i]))));
    }
}

// A logs directory that does not exist is not created. The open failure becomes the console's
// first line, with the errno text and number, and the logger then sends every level to the
// console.
TEST(Logger, FileThatCannotBeOpenedIsReportedAndConsoleTakesEveryLevel) {
    test_support::TempDir logs;
    ConsoleCapture console;
    auto const missing = logs / "missing";
    Logger logger{options(console, missing)};
    EXPECT_FALSE(logger.has_file());
    append(logger, Level::Debug, "server", "still shown");
    auto const shown = lines_of(console.text());
    ASSERT_EQ(shown.size(), 2U) << console.text();
    EXPECT_EQ(shown[0], "Failed to create file appender: " + (missing / "vekhost.log").string() +
                            ": No such file or directory (os error 2)");
    EXPECT_THAT(shown[1], HasSubstr(" DEBUG server] still shown"));
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// A path holding the byte 0xff is not valid UTF-8, and the constructor throws instead of using it.
TEST(Logger, RejectsALogsDirectoryThatIsNotUtf8) {
    test_support::TempDir logs;
    ConsoleCapture console;
    try {
        Logger const logger{options(console, logs / "bad\xff")};
        ADD_FAILURE() << "accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_THAT(e.what(), StartsWith("Failed to configure roller"));
    }
}

TEST(Logger, LogFileIsReadableByTheOwnerOnly) {
    test_support::TempDir logs;
    ConsoleCapture console;
    mode_t const old_umask = ::umask(0);  // the mode must not rely on the umask
    {
        // The logger is destroyed in this scope, so the file is written and closed before the
        // umask is restored.
        Logger logger{options(console, logs.path())};
        append(logger, Level::Trace, "server", "secret");
    }
    ::umask(old_umask);
    EXPECT_EQ(logging_test::mode_of(logs / "vekhost.log"), 0600U);
}

// A file left from an earlier run with mode 0644 keeps its contents; the new record is appended
// after them, and the mode ends at 0600.
TEST(Logger, AppendsToAnExistingFileAndNarrowsItsMode) {
    test_support::TempDir logs;
    ConsoleCapture console;
    auto const path = logs / "vekhost.log";
    { std::ofstream{path} << "earlier run\n"; }
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    Logger logger{options(console, logs.path())};
    append(logger, Level::Error, "server", "this run");
    auto const lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "earlier run");
    EXPECT_THAT(lines[1], HasSubstr("ERROR server] this run"));
    EXPECT_EQ(logging_test::mode_of(path), 0600U);
}

// Checks that `text` holds whole records "<prefix>ERROR server] <thread> <index> <payload>", each
// thread's in order, and counts them per thread into `next`.
void check_records(std::string const& text, std::vector<int>& next) {
    // match_continuous anchors the pattern at the start of the line without requiring it to cover
    // the whole line; everything after the index is the payload.
    std::regex const head{kRecordPrefix + R"(ERROR server\] (\d) (\d+) )"};
    for (auto const& line : lines_of(text)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, head, std::regex_constants::match_continuous))
            << line.substr(0, 200);
        // The thread number is captured as a single digit, so the pattern fits at most ten
        // threads.
        auto const t = static_cast<std::size_t>(std::stoi(m[1]));
        ASSERT_LT(t, next.size());
        // next carries each thread's expected index across calls and files, so a lost, duplicated
        // or reordered record fails here.
        EXPECT_EQ(std::stoi(m[2]), next[t]);
        next[t] = std::stoi(m[2]) + 1;
        std::string const payload = m.suffix();
        // A payload that matches exactly shows that no other thread's bytes landed inside the
        // line.
        EXPECT_EQ(payload, thread_payload(t)) << line.substr(0, 200);
    }
}

// Four threads each append 300 Error records of 5000 to 7100 bytes to a pipe console and to a file
// that rolls at 1 MiB. Both outputs must then hold every record whole and in per-thread order.
TEST(Logger, RecordsOfConcurrentThreadsNeverInterleave) {
    test_support::TempDir logs;
    // The console is a pipe: records longer than its atomic write size interleave unless the
    // appender keeps each one whole.
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    std::string console_text;
    // The pipe is drained concurrently because its buffer is finite: without a reader, the
    // logger's console writes would block once it fills.
    std::jthread reader{[&console_text, fd = pipe_fds[0]] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            console_text.append(buffer, n);
        ::close(fd);
    }};
    LoggerOptions small_rolls;
    small_rolls.levels.default_level = Level::Trace;
    small_rolls.logs_dir = logs.path();
    small_rolls.console_fd = pipe_fds[1];
    small_rolls.console_colour = false;
    small_rolls.roll_limit = 1024 * 1024;  // a few rolls while the threads race
    constexpr int kThreads = 4;
    constexpr int kRecords = 300;
    {
        // The threads vector is declared after the logger, so leaving this scope joins every
        // writer before the logger is destroyed.
        Logger logger{small_rolls};
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&logger, t] {
                auto const payload = thread_payload(static_cast<std::size_t>(t));
                for (int i = 0; i < kRecords; ++i) {
                    append(logger, Level::Error, "server", fmt::format("{} {} {}", t, i, payload));
                }
            });
        }
    }
    ::close(pipe_fds[1]);
    // The reader sees end of file only after the write end is closed above, so the join must come
    // after the close.
    reader.join();

    // Oldest first: the archives from the highest index down, then the current file.
    std::vector<std::filesystem::path> files;
    // Archive index 0 is the newest, so walking down from kArchiveCount - 1 lists the archives
    // oldest first.
    for (int i = logging::kArchiveCount - 1; i >= 0; --i) {
        if (std::filesystem::exists(logging::archive_path(logs.path(), i))) {
            files.push_back(logging::archive_path(logs.path(), i));
        }
    }
    files.push_back(logs / "vekhost.log");
    // About 7 MB is written in all, so a 1 MiB limit must have produced at least two archives
    // besides the current file.
    ASSERT_GE(files.size(), 3U) << "expected a few rolls";
    std::vector<int> next(kThreads, 0);
    for (auto const& file : files) check_records(read_file(file), next);
    // The roll limit keeps all records within the 16 archives: none is lost across rolls.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kRecords);

    std::vector<int> shown(kThreads, 0);
    // The console receives the same records in one stream without rolls, and the same per-thread
    // order and completeness must hold.
    check_records(console_text, shown);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(shown[t], kRecords);
}

}  // namespace
