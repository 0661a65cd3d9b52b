/*
 * Tests fs::WriteTarget and fs::CreateTarget on real files: open with an optional expected SHA-1
 * and an OpenMode, append chunks, then commit or abort. WriteTarget::open returns an error, or a
 * variant holding a ready target, an IOError decided by the write path, or a Busy handle that must
 * be passed to retry until the lock frees. open_ok, open_refused and write_all wrap that sequence.
 * The tests check that a commit rewrites the file in place, keeping its inode, mode and hard
 * links. They also check that nothing reaches the file before commit, that abort or drop keeps old
 * contents or removes a created file, and that concurrent writers take turns on the lock.
 */
#include "fs/write_target.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test_support::mode_of;
using test_support::read_file;
using test_support::write_file;

// lstat describes a symlink itself rather than its target; a failed call is recorded as a test
// failure and a zeroed stat is returned.
struct stat status_of(stdfs::path const& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

std::span<std::byte const> bytes(std::string const& s) { return std::as_bytes(std::span{s}); }

// Copied into a vector because the expected hash and IOError::actual_hash take that form.
std::vector<std::uint8_t> sha1(std::string const& s) {
    auto d = fs::Sha1::of(bytes(s));
    return {d.begin(), d.end()};
}

// Opens and expects a ready target; while the lock is taken, tries again every millisecond (for
// ten seconds at most), counting the attempts that found it taken in `busy`.
fs::WriteTarget open_ok(stdfs::path const& path, std::optional<std::vector<std::uint8_t>> expected,
                        fs::OpenMode mode, std::atomic<int>* busy = nullptr) {
    // The outer result holds an error with context; inside it is a variant of a ready WriteTarget,
    // an IOError or a Busy handle.
    auto opened = fs::WriteTarget::open(path, expected, mode);
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (opened && std::holds_alternative<std::unique_ptr<fs::WriteTarget::Busy>>(*opened)) {
        // Counted before the deadline check, so every attempt that found the lock taken is
        // counted.
        if (busy != nullptr) ++*busy;
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("lock never free");
        std::this_thread::sleep_for(1ms);
        // retry consumes the Busy handle and returns a fresh result of the same shape as open.
        auto attempt = std::move(std::get<std::unique_ptr<fs::WriteTarget::Busy>>(*opened));
        opened = fs::WriteTarget::retry(std::move(attempt));
    }
    // Any outcome but a ready target is thrown, so callers get a target or the test stops with the
    // reason.
    if (!opened) throw std::runtime_error(opened.error().report());
    if (auto* io = std::get_if<fs::IOError>(&*opened)) throw std::runtime_error(io->message);
    return std::move(std::get<fs::WriteTarget>(*opened));
}

// Opens and expects an IOError decided by the write path itself.
fs::IOError open_refused(stdfs::path const& path, std::optional<std::vector<std::uint8_t>> expected,
                         fs::OpenMode mode) {
    auto opened = fs::WriteTarget::open(path, expected, mode);
    if (!opened) throw std::runtime_error(opened.error().report());
    if (auto* io = std::get_if<fs::IOError>(&*opened)) return *io;
    throw std::runtime_error("the target opened");
}

// Taking the target by value consumes it: commit ends it. A failed append is only expected, so the
// loop goes on. The committed digest must equal the SHA-1 of all chunks joined, which are
// returned.
std::string write_all(fs::WriteTarget target, std::vector<std::string> const& chunks) {
    for (auto const& chunk : chunks) {
        auto appended = target.append(bytes(chunk));
        EXPECT_TRUE(appended) << appended.error().report();
    }
    auto digest = target.commit();
    EXPECT_TRUE(digest) << digest.error().report();
    std::string whole;
    for (auto const& chunk : chunks) whole += chunk;
    EXPECT_EQ(std::vector<std::uint8_t>(digest->begin(), digest->end()), sha1(whole));
    return whole;
}

TEST(WriteTarget, MatchingHashReplacesContentsInPlace) {
    test_support::TempDir dir;
    auto const path = dir / "f";
    // Old contents longer than the new ones check that the file is truncated. The hard link checks
    // that the same inode is rewritten.
    write_file(path, "old contents, longer than the new ones", 0640);
    stdfs::create_hard_link(path, dir / "other-name");
    auto const before = status_of(path);

    // 200 KiB plus 17 bytes needs several buffer fills and leaves an uneven last piece.
    std::string big(200 * 1024 + 17, 'q');  // larger than the write buffer
    auto const written = write_all(
        open_ok(path, sha1("old contents, longer than the new ones"), fs::OpenMode::Existing),
        {"first chunk, ", "", "second", big});
    EXPECT_EQ(read_file(path), written);
    auto const after = status_of(path);
    // Same inode and two links show the file was rewritten in place; a renamed replacement would
    // have cut the link to other-name.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(read_file(dir / "other-name"), written);
    // No staging file is left in the directory.
    EXPECT_EQ(std::distance(stdfs::directory_iterator{dir.path()}, stdfs::directory_iterator{}), 2);
}

TEST(WriteTarget, StaleOrMissingHashLeavesTheFileAlone) {
    test_support::TempDir dir;
    auto const path = dir / "f";
    write_file(path, "current");

    // The expected hash differs from the file's, so open refuses and reports the digest it found
    // in actual_hash.
    auto stale = open_refused(path, sha1("what the client saw"), fs::OpenMode::Existing);
    EXPECT_EQ(stale.type, fs::IOErrorType::FileHashMismatch);
    EXPECT_EQ(stale.message, "File changed on disk");
    EXPECT_EQ(stale.actual_hash, sha1("current"));
    // A hash of another length never matches.
    EXPECT_EQ(open_refused(path, std::vector<std::uint8_t>{1, 2, 3}, fs::OpenMode::Create).type,
              fs::IOErrorType::FileHashMismatch);
    EXPECT_EQ(read_file(path), "current");

    // An expected hash for a missing file is FileNotFound even in Create mode, and open creates
    // nothing.
    auto missing = open_refused(dir / "missing", sha1(""), fs::OpenMode::Create);
    EXPECT_EQ(missing,
              (fs::IOError{fs::IOErrorType::FileNotFound, "file not found", std::nullopt}));
    EXPECT_FALSE(stdfs::exists(dir / "missing"));
}

TEST(WriteTarget, OpenModesAndErrorsWithoutContext) {
    test_support::TempDir dir;
    write_file(dir / "exists", "x");

    // Plain OS failures come back with their errno and no wrapped cause.
    auto existing = fs::WriteTarget::open(dir / "absent", std::nullopt, fs::OpenMode::Existing);
    ASSERT_FALSE(existing);
    EXPECT_EQ(existing.error().os_code(), ENOENT);
    EXPECT_EQ(existing.error().cause(), nullptr);

    // New refuses an existing file with EEXIST.
    auto fresh = fs::WriteTarget::open(dir / "exists", std::nullopt, fs::OpenMode::New);
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().os_code(), EEXIST);

    // umask 027 clears group write and every bit for others; the created file must come out 0640.
    auto const old_mask = ::umask(027);
    write_all(open_ok(dir / "created", std::nullopt, fs::OpenMode::Create), {"new"});
    ::umask(old_mask);
    EXPECT_EQ(read_file(dir / "created"), "new");
    EXPECT_EQ(status_of(dir / "created").st_mode & 0777, 0640u);
}

TEST(WriteTarget, WritesThroughARelativeSymlinkAndKeepsTheLink) {
    test_support::TempDir dir;
    stdfs::create_directories(dir / "data");
    stdfs::create_directories(dir / "links");
    write_file(dir / "data" / "real", "old");
    // The link text is relative to the link's own directory.
    stdfs::create_symlink("../data/real", dir / "links" / "link");

    auto target = open_ok(dir / "links" / "link", sha1("old"), fs::OpenMode::Existing);
    // target() joins the link's directory with the link text without normalising, so ".." stays in
    // the path.
    EXPECT_EQ(target.target(), dir / "links" / ".." / "data" / "real");
    write_all(std::move(target), {"through the link"});
    // The link survives, so the write went into the real file rather than replacing the link.
    EXPECT_TRUE(stdfs::is_symlink(dir / "links" / "link"));
    EXPECT_EQ(read_file(dir / "data" / "real"), "through the link");
}

TEST(WriteTarget, EmptyStreamLeavesAnEmptyFile) {
    test_support::TempDir dir;
    write_file(dir / "f", "something");
    // No chunks: commit leaves an empty file, and write_all checks the digest of "".
    write_all(open_ok(dir / "f", std::nullopt, fs::OpenMode::Existing), {});
    EXPECT_EQ(stdfs::file_size(dir / "f"), 0u);
}

TEST(WriteTarget, AbortKeepsTheOldContentsByteForByte) {
    test_support::TempDir dir;
    auto const path = dir / "f";
    // A varying byte pattern, so any overwritten byte would show in the comparison.
    std::string old(100 * 1024, '\0');
    for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>(i * 31 + 7);
    write_file(path, old, 0600);
    auto const before = status_of(path);
    {
        // Create on an existing file keeps the old contents until commit; 300 KiB of appends,
        // beyond the write buffer, must still leave the file untouched.
        auto target = open_ok(path, std::nullopt, fs::OpenMode::Create);
        std::string chunk(150 * 1024, 'n');
        ASSERT_TRUE(target.append(bytes(chunk)));
        ASSERT_TRUE(target.append(bytes(chunk)));
        EXPECT_EQ(read_file(path), old);  // nothing reaches the target before commit
        target.abort();
    }
    {
        // Dropping a target without commit or abort must leave the file as abort does.
        auto dropped = open_ok(path, std::nullopt, fs::OpenMode::Create);
        ASSERT_TRUE(dropped.append(bytes("released without commit")));
    }
    EXPECT_EQ(read_file(path), old);
    auto const after = status_of(path);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // An unchanged mtime shows that no write reached the file.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // The lock was released: another writer gets it at once.
    write_all(open_ok(path, sha1(old), fs::OpenMode::Existing), {"after"});
    EXPECT_EQ(read_file(path), "after");
}

// A target that open created has no old contents to keep: its bytes go straight into it, more
// than the write buffer holds, and an abort removes it with whatever it had received.
TEST(WriteTarget, ACreatedTargetIsFilledDirectlyAndRemovedOnAbort) {
    test_support::TempDir dir;
    std::string big(150 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + 5);
    for (auto mode : {fs::OpenMode::Create, fs::OpenMode::New}) {
        SCOPED_TRACE(fs::to_string(mode));
        // In these modes open itself creates the file, so it exists before any append.
        auto target = open_ok(dir / "new", std::nullopt, mode);
        EXPECT_TRUE(stdfs::exists(dir / "new"));
        ASSERT_TRUE(target.append(bytes("partial")));
        ASSERT_TRUE(target.append(bytes(big)));
        // abort removes the file that open created, with everything appended to it.
        target.abort();
        EXPECT_FALSE(stdfs::exists(dir / "new"));

        // Reopening in the same mode creates the file again; two large chunks exceed the write
        // buffer.
        auto const whole = write_all(open_ok(dir / "new", std::nullopt, mode), {"head", big, big});
        EXPECT_EQ(read_file(dir / "new"), whole);
        // Removed so that New, in the next pass, does not fail with EEXIST.
        stdfs::remove(dir / "new");
    }
}

// Waits (bounded) until the writer found the lock taken at least once, while it has not ended.
template <class T>
void wait_until_busy(std::atomic<int> const& busy, std::future<T>& writer) {
    // ASSERT in a helper returns only from the helper, so callers check HasFatalFailure
    // afterwards.
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (busy == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer never waited";
        // wait_for doubles as the 1 ms pause; a ready future means the writer finished or failed
        // without ever waiting.
        ASSERT_EQ(writer.wait_for(1ms), std::future_status::timeout) << "the writer did not wait";
    }
}

TEST(WriteTarget, ConcurrentWritersSerialiseOnTheLock) {
    test_support::TempDir dir;
    std::atomic<int> busy{0};
    auto const path = dir / "f";
    write_file(path, "v0");
    // Declared first so that on a failed assertion the first writer's lock is released before the
    // future waits for the second writer.
    std::future<std::string> second;
    // first holds the lock from here until its commit in write_all.
    auto first = open_ok(path, sha1("v0"), fs::OpenMode::Existing);

    // The second writer expects the first one's result: it can only match when its hash check
    // runs after the first writer's commit, that is after waiting for the lock.
    second = std::async(std::launch::async, [&] {
        return write_all(
            open_ok(path, sha1("v1 from the first writer"), fs::OpenMode::Existing, &busy),
            {"v2 from the second writer"});
    });
    wait_until_busy(busy, second);
    // Returning here destroys first before second, so the waiting writer can get the lock and the
    // future's destructor does not block for good.
    if (HasFatalFailure()) return;
    // This commit releases the lock; the second writer's retry then finds "v1..." on disk, which
    // matches its expected hash.
    write_all(std::move(first), {"v1 from the first writer"});
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(second.get(), "v2 from the second writer");
    EXPECT_EQ(read_file(path), "v2 from the second writer");
}

TEST(WriteTarget, WriterWaitingOnAFileThatIsRemovedByAbortOpensItAgain) {
    test_support::TempDir dir;
    std::atomic<int> busy{0};
    auto const path = dir / "f";
    std::future<std::string> second;
    // With no file there, Create makes it and takes its lock.
    auto first = open_ok(path, std::nullopt, fs::OpenMode::Create);  // creates the file
    second = std::async(std::launch::async, [&] {
        // The second writer, also in Create mode, finds the lock taken and waits.
        return write_all(open_ok(path, std::nullopt, fs::OpenMode::Create, &busy), {"second"});
    });
    wait_until_busy(busy, second);
    if (HasFatalFailure()) return;
    // The first writer gives up and removes the file it created, while the second one waits for
    // the lock on that very file: the second must not write into the removed file.
    first.abort();
    // After the abort the second writer must create the file again at the path and write into that
    // new file.
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(second.get(), "second");
    EXPECT_EQ(read_file(path), "second");
}

TEST(CreateTarget, CreatesExclusivelyAndRemovesTheFileOnAbort) {
    test_support::TempDir dir;
    write_file(dir / "exists", "keep");
    // CreateTarget refuses an existing path; the error is wrapped with a "path: " context, and the
    // OS error is the innermost one.
    auto refused = fs::CreateTarget::open(dir / "exists");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().innermost().os_code(), EEXIST);
    EXPECT_EQ(refused.error().message(), "path: " + (dir / "exists").string());
    EXPECT_EQ(read_file(dir / "exists"), "keep");

    {
        auto created = fs::CreateTarget::open(dir / "new");
        ASSERT_TRUE(created);
        std::string big(100 * 1024, 'z');
        ASSERT_TRUE(created->append(bytes("head ")));
        ASSERT_TRUE(created->append(bytes(big)));
        ASSERT_TRUE(created->commit());
        EXPECT_EQ(read_file(dir / "new"), "head " + big);
    }
    {
        auto empty = fs::CreateTarget::open(dir / "empty");
        ASSERT_TRUE(empty);
        // A commit with nothing appended leaves an empty file.
        ASSERT_TRUE(empty->commit());
    }
    EXPECT_EQ(stdfs::file_size(dir / "empty"), 0u);
    {
        auto abandoned = fs::CreateTarget::open(dir / "abandoned");
        ASSERT_TRUE(abandoned);
        ASSERT_TRUE(abandoned->append(bytes("partial")));
        abandoned->abort();
    }
    EXPECT_FALSE(stdfs::exists(dir / "abandoned"));
    {
        // Dropped without commit, the created file is removed as on abort.
        auto dropped = fs::CreateTarget::open(dir / "dropped");
        ASSERT_TRUE(dropped);
    }
    EXPECT_FALSE(stdfs::exists(dir / "dropped"));
}

}  // namespace
