/*
 * Tests the size-based rolling of the log file. Each test builds a Logger with a chosen roll_limit
 * through make_logger, appends Info records whose size record_size computes, and inspects the
 * current file and the numbered archives from archive_path. A record that takes the file above the
 * limit is still written to it; the file then becomes archive 0 and older archives shift up one
 * index. The current file is created again only by the next record.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "appenders.hpp"
#include "logger.hpp"
#include "record.hpp"
#include "test_files.hpp"
#include "test_support/temp_dir.hpp"

namespace {
using logging::Level;
using logging::Logger;
using logging::LoggerOptions;
using logging::Record;
using logging_test::ConsoleCapture;
using logging_test::lines_of;
using logging_test::read_file;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

class Rolling : public ::testing::Test {
protected:
    [[nodiscard]] std::unique_ptr<Logger> make_logger(std::uint64_t roll_limit) {
        LoggerOptions options;
        options.levels.default_level = Level::Trace;
        options.logs_dir = logs_.path();
        options.console_fd = console_.fd();
        options.console_colour = false;
        options.roll_limit = roll_limit;
        return std::make_unique<Logger>(options);
    }
    static void append(Logger& logger, std::string_view message) {
        logger.append(Record{Level::Info, "server", "{}", fmt::make_format_args(message)});
    }
    [[nodiscard]] fs::path current() const { return logs_ / "vekhost.log"; }
    [[nodiscard]] fs::path archive(int index) const {
        return logging::archive_path(logs_.path(), index);
    }
    // Size of one record with the given message: the layout has a fixed width apart from them.
    [[nodiscard]] static std::uint64_t record_size(std::string_view message) {
        // The record is built only to measure its formatted line, newline included.
        return Record{Level::Info, "server", "{}", fmt::make_format_args(message)}.line().size();
    }

    test_support::TempDir logs_;
    ConsoleCapture console_;
};

// With a limit of 3×size, three records land exactly on the limit and stay. The fourth brings the
// file to 4×size, is written, and then the whole file is archived.
TEST_F(Rolling, RollsAfterTheRecordThatCrossesTheLimitAndStartsAFreshFile) {
    // Messages "record 0" to "record 9" all have the same length, so this one size holds for each
    // of them.
    auto const size = record_size("record 0");
    auto logger = make_logger(3 * size);
    for (int i = 0; i < 3; ++i) append(*logger, fmt::format("record {}", i));
    // Exactly at the limit is not above it.
    EXPECT_EQ(fs::file_size(current()), 3 * size);
    EXPECT_FALSE(fs::exists(archive(0)));

    append(*logger, "record 3");
    ASSERT_TRUE(fs::exists(archive(0)));
    EXPECT_EQ(lines_of(read_file(archive(0))).size(), 4U);
    EXPECT_THAT(read_file(archive(0)), HasSubstr("] record 3\n"));
    EXPECT_FALSE(fs::exists(current()));  // the next record starts it

    append(*logger, "record 4");
    auto const fresh = lines_of(read_file(current()));
    ASSERT_EQ(fresh.size(), 1U);
    EXPECT_THAT(fresh[0], HasSubstr("] record 4"));
    EXPECT_EQ(logging_test::mode_of(current()), 0600U);
    EXPECT_EQ(logging_test::mode_of(archive(0)), 0600U);
    // Rolling does not show on the console, which passes only Error here.
    EXPECT_EQ(console_.text(), "");
}

// Bytes present before the logger opens the file count toward the limit: 2×size already there plus
// one record makes 3×size, which is above 2×size, so the first append rolls.
TEST_F(Rolling, CountsWhatTheFileHeldBeforeOpening) {
    auto const size = record_size("first");
    { std::ofstream{current()} << std::string(2 * size, 'x'); }
    auto logger = make_logger(2 * size);
    append(*logger, "first");
    EXPECT_TRUE(fs::exists(archive(0)));
    EXPECT_EQ(fs::file_size(archive(0)), 3 * size);
}

TEST_F(Rolling, ArchivesShiftAndTheSeventeenthRollDeletesTheOldest) {
    auto logger = make_logger(1);  // every record rolls
    // Each record is archived right after it is written, so after 16 records archive i holds
    // record 15 - i.
    for (int i = 0; i < 16; ++i) append(*logger, fmt::format("record {}", i));
    for (int i = 0; i < logging::kArchiveCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_THAT(read_file(archive(i)), HasSubstr(fmt::format("] record {}\n", 15 - i)));
    }

    append(*logger, "record 16");
    for (int i = 0; i < logging::kArchiveCount; ++i) {
        SCOPED_TRACE(i);
        auto const lines = lines_of(read_file(archive(i)));
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_THAT(lines[0], HasSubstr(fmt::format("] record {}", 16 - i)));
    }
    EXPECT_FALSE(fs::exists(archive(16)));
    EXPECT_FALSE(fs::exists(current()));
    std::size_t files = 0;
    // Every entry is counted, so a leftover current file or any stray file would push the count
    // above kArchiveCount.
    for ([[maybe_unused]] auto const& entry : fs::directory_iterator(logs_.path())) ++files;
    EXPECT_EQ(files, static_cast<std::size_t>(logging::kArchiveCount));
}

TEST_F(Rolling, RollsAboveTenMebibytesByDefault) {
    EXPECT_EQ(logging::kRollLimit, 10485760U);
    auto logger = make_logger(logging::kRollLimit);
    std::string const message(1000, 'm');
    auto const size = record_size(message);
    std::uint64_t written = 0;
    // The loop stops while the total is still at or under the limit, so written is the largest
    // multiple of size that does not exceed it, and one more record must cross it.
    while (written + size <= logging::kRollLimit) {
        append(*logger, message);
        written += size;
    }
    EXPECT_EQ(fs::file_size(current()), written);
    EXPECT_FALSE(fs::exists(archive(0)));

    append(*logger, message);  // crosses the limit
    ASSERT_TRUE(fs::exists(archive(0)));
    EXPECT_EQ(fs::file_size(archive(0)), written + size);
    EXPECT_GT(fs::file_size(archive(0)), logging::kRollLimit);
    EXPECT_FALSE(fs::exists(current()));

    append(*logger, message);
    EXPECT_EQ(fs::file_size(current()), size);
}

}  // namespace
