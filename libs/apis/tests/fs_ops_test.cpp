/*
 * Tests the filesystem operations against real files in a temporary directory. It covers how
 * errors map to IOError, attributes built from stat results, directory listing, links, same-file
 * checks, execute bits, SHA-1 hashing, directory creation, deletion, moving and copying under each
 * open mode, and charset detection. Failures go through io_error_of, which turns them into the
 * type and message a client would see. Messages join the OS error text with context such as "path:
 * ..." or "source: ..., target: ...", and many cases compare that exact text.
 */
#include "apis/fs_ops.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "apis/io_error.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"
#include "util/fs_util.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::mode_of;
using test_support::read_file;
using test_support::write_file;

// Writes each digest byte as two lowercase hex digits, matching the form of the expected digests.
std::string hex(apis::Sha1::Digest const& digest) {
    std::string out;
    for (auto b : digest) out += fmt::format("{:02x}", b);
    return out;
}

// The platform's text for an errno value, so the expected messages do not depend on the locale or
// the libc wording.
std::string os_text(int error) { return util::os_error_text(error); }

// The IOError a failed outcome becomes; fails the test when the outcome is not an I/O failure.
template <class T>
apis::IOError io_error_of(util::Result<T> const& outcome) {
    EXPECT_FALSE(outcome);
    if (outcome) return {};
    auto mapped = apis::to_io_error(outcome.error());
    EXPECT_TRUE(mapped) << outcome.error().report();
    return mapped.value_or(apis::IOError{});
}

// Goes through to_local_path so that protocol paths can be compared with std::filesystem strings.
std::string paths(apis::ProtocolPath const& p) { return apis::to_local_path(p).string(); }

// The type comes from the innermost cause, and the message is that cause's text, ", " and the
// outermost context. Middle contexts are dropped ("inner" never appears), and an error with no
// context repeats its own text, as in ENOENT, ENOENT. EISDIR maps to Other.
TEST(IoError, InnermostCauseDecidesTheTypeAndMessageAddsTheOutermost) {
    struct Case {
        util::Error error;
        apis::IOErrorType type;
        std::string message;
    };
    Case const cases[] = {
        {util::Error::from_os(ENOENT), apis::IOErrorType::FileNotFound,
         os_text(ENOENT) + ", " + os_text(ENOENT)},
        {util::Error::from_os(EACCES).context("path: /x"), apis::IOErrorType::PermissionDenied,
         os_text(EACCES) + ", path: /x"},
        {util::Error::from_os(EPERM).context("inner").context("outer"),
         apis::IOErrorType::PermissionDenied, os_text(EPERM) + ", outer"},
        {util::Error::io_kind(EEXIST, "entity already exists").context("ctx"),
         apis::IOErrorType::FileAlreadyExists, "entity already exists, ctx"},
        {util::Error::from_os(EISDIR), apis::IOErrorType::Other,
         os_text(EISDIR) + ", " + os_text(EISDIR)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        auto mapped = apis::to_io_error(c.error);
        ASSERT_TRUE(mapped);
        EXPECT_EQ(mapped->type, c.type);
        EXPECT_EQ(mapped->message, c.message);
        EXPECT_FALSE(mapped->actual_hash);
    }
    // Only the innermost cause counts: an OS error wrapped in a plain one is still I/O, a plain
    // error is not, whatever wraps it.
    EXPECT_FALSE(apis::to_io_error(util::Error{"Protocol paths must be absolute: x"}));
    // Wrapping a plain error in a context does not make it an I/O error.
    EXPECT_FALSE(apis::to_io_error(util::Error{"plain"}.context("path: /x")));
}

// A 0444 mode makes the file read-only. The modification time is converted to milliseconds by
// truncation: 1,700,000,000 s plus 999,999,999 ns gives 1,700,000,000,999 ms.
TEST(FileAttributes, ComputedFromTheStatusAndThePath) {
    struct stat st {};
    st.st_mode = S_IFREG | 0444;
    st.st_size = 1234;
    st.st_mtim = {1'700'000'000, 999'999'999};
    auto attrs = apis::file_attributes_from_stat(st, "/a/file");
    EXPECT_EQ(attrs, (apis::FileAttributes{
                         .is_readonly = true, .length = 1234, .last_modified = 1'700'000'000'999}));
    // With the owner's write bit set (0200) the file is no longer read-only, and a negative
    // modification time comes out as 0.
    st.st_mode = S_IFREG | 0200;
    st.st_mtim = {-5, 0};
    attrs = apis::file_attributes_from_stat(st, "/a/file");
    EXPECT_FALSE(attrs.is_readonly);
    EXPECT_EQ(attrs.last_modified, 0u);

    struct Hidden {
        char const* path;
        bool hidden;
    };
    // Hidden means that the last real component starts with '.', where a trailing slash or a
    // trailing "." does not count as that component. So ".config/." is hidden, while "..", "/" and
    // a dot inside a directory name are not. A name that is not valid UTF-8 is not reported as
    // hidden.
    Hidden const cases[] = {
        {"/", false},     {"/a/.profile", true}, {"/a/.config/", true}, {"/a/.config/.", true},
        {"/a/..", false}, {"/a/visible", false}, {"/.x\xFF", false},    {"/a.b/c", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(util::to_utf8_lossy(c.path));
        EXPECT_EQ(apis::file_attributes_from_stat(st, c.path).is_hidden, c.hidden);
    }
}

// With following on, attributes describe the link's target; with it off, they describe the link
// itself, as for lstat. A followed dangling link fails with ENOENT, and the message carries the
// path.
TEST(FileAttributes, FileTypesAndLinks) {
    test_support::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    write_file(dir / "file", "12345");
    fs::create_symlink("file", dir / "link");
    fs::create_symlink("nowhere", dir / "dangling");

    // A FIFO counts as special and not as a directory.
    auto fifo = apis::file_attributes(dir / "fifo", true);
    ASSERT_TRUE(fifo);
    EXPECT_TRUE(fifo->is_special);
    EXPECT_FALSE(fifo->is_directory);

    auto followed = apis::file_attributes(dir / "link", true);
    ASSERT_TRUE(followed);
    EXPECT_FALSE(followed->is_symlink);
    EXPECT_EQ(followed->length, 5u);
    auto own = apis::file_attributes(dir / "link", false);
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->is_symlink);
    EXPECT_EQ(own->length, 4u);  // the link's own size: its target text

    // The root directory is a directory, is not hidden and reports case sensitivity as true.
    auto root = apis::file_attributes("/", false);
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->is_directory);
    EXPECT_FALSE(root->is_hidden);
    EXPECT_TRUE(root->case_sensitivity);

    auto dangling = apis::file_attributes(dir / "dangling", true);
    auto error = io_error_of(dangling);
    EXPECT_EQ(error.type, apis::IOErrorType::FileNotFound);
    EXPECT_EQ(error.message, os_text(ENOENT) + ", path: " + (dir / "dangling").string());
}

// open_for_reading follows the link, so the status is the target's: five bytes and read-only.
// Hidden-ness comes from the ".link" path that was passed in.
TEST(FileAttributes, OfAnOpenFileFollowLinksAndKeepTheGivenName) {
    test_support::TempDir dir;
    write_file(dir / "file", "12345", 0444);
    fs::create_symlink("file", dir / ".link");
    auto file = apis::open_for_reading(dir / ".link");
    ASSERT_TRUE(file);
    auto attrs = apis::attributes_of_open_file(file->get(), dir / ".link");
    ASSERT_TRUE(attrs);
    EXPECT_FALSE(attrs->is_symlink);
    EXPECT_EQ(attrs->length, 5u);
    EXPECT_TRUE(attrs->is_readonly);
    EXPECT_TRUE(attrs->is_hidden);  // named after the path given, not the file opened

    // Opening a missing file fails with ENOENT, and the message names the path.
    auto missing = io_error_of(apis::open_for_reading(dir / "missing"));
    EXPECT_EQ(missing.type, apis::IOErrorType::FileNotFound);
    EXPECT_EQ(missing.message, os_text(ENOENT) + ", path: " + (dir / "missing").string());
}

// Taking all permissions from the directory makes its entries unreachable. The superuser is
// skipped because its checks always succeed.
TEST(FileAttributes, PermissionDeniedForAnUnreachablePath) {
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser passes every permission check";
    test_support::TempDir dir;
    fs::create_directory(dir / "closed");
    write_file(dir / "closed" / "f", "x");
    ASSERT_EQ(::chmod((dir / "closed").c_str(), 0), 0);
    auto error = io_error_of(apis::file_attributes(dir / "closed" / "f", true));
    EXPECT_EQ(error.type, apis::IOErrorType::PermissionDenied);
    // Search and write permission are restored at the end; without them the file inside could not
    // be removed afterwards.
    ASSERT_EQ(::chmod((dir / "closed").c_str(), 0700), 0);
}

// Listing order is not fixed, so entries are sorted by name. is_directory reflects each entry's
// own type, so a link to a directory reports false. Attributes appear only when asked for and do
// not follow links: the link's length 3 is the length of its target text "sub". content_sha1 is
// never filled by a listing.
TEST(ListDirectory, ReportsEntriesWithTheirOwnTypes) {
    test_support::TempDir dir;
    fs::create_directory(dir / "sub");
    write_file(dir / ".profile", "abc", 0444);
    fs::create_directory_symlink("sub", dir / "link-to-sub");

    for (bool with_attrs : {false, true}) {
        SCOPED_TRACE(with_attrs);
        auto listed = apis::list_directory(dir.path(), with_attrs);
        ASSERT_TRUE(listed) << listed.error().report();
        auto entries = *listed;
        std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].name, ".profile");
        EXPECT_FALSE(entries[0].is_directory);
        EXPECT_EQ(entries[1].name, "link-to-sub");
        EXPECT_FALSE(entries[1].is_directory);
        EXPECT_EQ(entries[2].name, "sub");
        EXPECT_TRUE(entries[2].is_directory);
        for (auto const& e : entries) {
            EXPECT_EQ(e.attributes.has_value(), with_attrs);
            EXPECT_FALSE(e.content_sha1);
        }
        if (with_attrs) {
            EXPECT_TRUE(entries[0].attributes->is_hidden);
            EXPECT_TRUE(entries[0].attributes->is_readonly);
            EXPECT_EQ(entries[0].attributes->length, 3u);
            EXPECT_TRUE(entries[1].attributes->is_symlink);
            EXPECT_FALSE(entries[1].attributes->is_directory);
            EXPECT_EQ(entries[1].attributes->length, 3u);  // "sub"
            EXPECT_TRUE(entries[2].attributes->is_directory);
        }
    }
    // An empty directory lists as an empty vector, not as an error.
    auto empty = apis::list_directory(dir / "sub", true);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// A regular file gives ENOTDIR, mapped to Other; a missing path gives ENOENT, mapped to
// FileNotFound. Both messages append the path.
TEST(ListDirectory, ErrorsCarryThePath) {
    test_support::TempDir dir;
    write_file(dir / "file", "x");
    struct Case {
        fs::path path;
        apis::IOErrorType type;
        int error;
    };
    Case const cases[] = {
        {dir / "file", apis::IOErrorType::Other, ENOTDIR},
        {dir / "missing", apis::IOErrorType::FileNotFound, ENOENT},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto error = io_error_of(apis::list_directory(c.path, false));
        EXPECT_EQ(error.type, c.type);
        EXPECT_EQ(error.message, os_text(c.error) + ", path: " + c.path.string());
    }
}

// Runs the test body with the working directory set to `dir`.
struct ChangeDir {
    // Restores the old working directory in the destructor, which also runs when an ASSERT returns
    // early from the test body.
    explicit ChangeDir(fs::path const& dir) : old(fs::current_path()) { fs::current_path(dir); }
    ~ChangeDir() { fs::current_path(old); }
    fs::path old;
};

// canonicalize resolves both ".." and links to the file's real path. read_symlink joins a relative
// target to the link's directory without normalising it, so "../b" read from a/rel becomes a/../b.
// An absolute target is kept as it is.
TEST(Links, CanonicalizeAndReadSymlink) {
    test_support::TempDir dir;
    fs::create_directories(dir / "a");
    write_file(dir / "b", "b");
    fs::create_symlink("../b", dir / "a" / "rel");
    fs::create_symlink(dir / "b", dir / "a" / "abs");

    auto canonical = apis::canonicalize(dir / "a" / ".." / "a" / "rel");
    ASSERT_TRUE(canonical) << canonical.error().report();
    EXPECT_EQ(paths(*canonical), fs::canonical(dir / "b").string());

    auto rel = apis::read_symlink(dir / "a" / "rel");
    ASSERT_TRUE(rel);
    EXPECT_EQ(paths(*rel), (dir / "a" / ".." / "b").string());  // no normalisation
    ASSERT_GE(rel->components.size(), 3u);
    EXPECT_EQ(rel->components[rel->components.size() - 2], "..");
    auto abs = apis::read_symlink(dir / "a" / "abs");
    ASSERT_TRUE(abs);
    EXPECT_EQ(paths(*abs), (dir / "b").string());

    // A path that is not a link gives EINVAL, mapped to Other.
    auto not_link = io_error_of(apis::read_symlink(dir / "b"));
    EXPECT_EQ(not_link.type, apis::IOErrorType::Other);
    EXPECT_EQ(not_link.message, os_text(EINVAL) + ", path: " + (dir / "b").string());
    EXPECT_EQ(io_error_of(apis::canonicalize(dir / "missing")).type,
              apis::IOErrorType::FileNotFound);

    // A relative link path (only a Windows root gives one) with a relative target fails cleanly.
    ChangeDir cwd{dir / "a"};
    // With the working directory at a, the relative link name plus its relative target gives
    // "../b", which is not absolute. The result is a plain error, not an IOError.
    auto relative = apis::read_symlink("rel");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().message(), "Protocol paths must be absolute: ../b");
}

// A hard link and a followed symlink name the same file, while a copy is a different file. A
// missing side fails with ENOENT, and the message carries both paths as source and target.
TEST(SameFile, ComparesDeviceAndInode) {
    test_support::TempDir dir;
    write_file(dir / "a", "same");
    fs::create_hard_link(dir / "a", dir / "hard");
    fs::create_symlink(dir / "a", dir / "soft");
    fs::copy_file(dir / "a", dir / "copy");
    auto same = [](fs::path const& a, fs::path const& b) -> std::optional<bool> {
        auto r = apis::same_file(a, b);
        if (!r) return std::nullopt;
        return *r;
    };
    EXPECT_EQ(same(dir / "a", dir / "hard"), true);
    EXPECT_EQ(same(dir / "soft", dir / "a"), true);
    EXPECT_EQ(same(dir / "a", dir / "copy"), false);
    auto missing = io_error_of(apis::same_file(dir / "a", dir / "missing"));
    EXPECT_EQ(missing.type, apis::IOErrorType::FileNotFound);
    EXPECT_EQ(missing.message, os_text(ENOENT) + ", source: " + (dir / "a").string() +
                                   ", target: " + (dir / "missing").string());
}

// Starting from 04755, clearing leaves mode 0644, and setting afterwards gives 0755. A missing
// file maps to FileNotFound.
TEST(SetExecutable, SetsOrClearsTheExecuteBits) {
    test_support::TempDir dir;
    write_file(dir / "f", "x", 04755);
    ASSERT_TRUE(apis::set_executable(dir / "f", false));
    EXPECT_EQ(mode_of(dir / "f"), 0644u);
    ASSERT_TRUE(apis::set_executable(dir / "f", true));
    EXPECT_EQ(mode_of(dir / "f"), 0755u);
    EXPECT_EQ(io_error_of(apis::set_executable(dir / "missing", true)).type,
              apis::IOErrorType::FileNotFound);
}

// The three contents have fixed SHA-1 digests: empty, "abc" and one million 'a's. The largest
// spans many read buffers.
TEST(HashFile, DigestsWholeContentsAcrossReadBuffers) {
    test_support::TempDir dir;
    struct Case {
        std::string contents;
        char const* sha1;
    };
    Case const cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.sha1);
        write_file(dir / "f", c.contents);
        auto digest = apis::hash_file(dir / "f");
        ASSERT_TRUE(digest);
        EXPECT_EQ(hex(*digest), c.sha1);
        // Incremental updates in uneven pieces give the same digest.
        apis::Sha1 sha;
        auto bytes = std::as_bytes(std::span{c.contents});
        // Piece sizes grow 1, 4, 13, 40, …, each one three times the last plus one, and the final
        // piece is clipped to what remains. For "abc" the pieces are "a" and then "bc"; for empty
        // contents the loop never runs.
        for (std::size_t pos = 0, step = 1; pos < bytes.size(); pos += step, step = step * 3 + 1) {
            sha.update(bytes.subspan(pos, std::min(step, bytes.size() - pos)));
        }
        EXPECT_EQ(hex(sha.finish()), c.sha1);
    }
    // A missing file fails with ENOENT, and the message carries the path.
    auto missing = io_error_of(apis::hash_file(dir / "missing"));
    EXPECT_EQ(missing.message, os_text(ENOENT) + ", path: " + (dir / "missing").string());
}

// Missing levels are created and an existing directory is accepted. An existing file fails as
// FileAlreadyExists, and a path below a file fails with ENOTDIR, mapped to Other.
TEST(CreateDirectoryAll, CreatesMissingLevelsAndAcceptsExistingDirectories) {
    test_support::TempDir dir;
    ASSERT_TRUE(apis::create_directory_all(dir / "a" / "b" / "c"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
    EXPECT_TRUE(apis::create_directory_all(dir / "a" / "b"));
    EXPECT_TRUE(apis::create_directory_all(dir.path()));
    write_file(dir / "file", "x");
    EXPECT_EQ(io_error_of(apis::create_directory_all(dir / "file")).type,
              apis::IOErrorType::FileAlreadyExists);
    auto below_file = io_error_of(apis::create_directory_all(dir / "file" / "x"));
    EXPECT_EQ(below_file.type, apis::IOErrorType::Other);
    EXPECT_EQ(below_file.message, os_text(ENOTDIR) + ", path: " + (dir / "file" / "x").string());
}

// A missing path counts as deleted. A directory link is removed as a link, and its target's
// contents stay. Without the flag, a non-empty directory fails with ENOTEMPTY; with it, the whole
// tree goes without following the link inside it.
TEST(DeletePath, RemovesWhatIsThereAndNeverFollowsLinks) {
    test_support::TempDir dir;
    fs::create_directories(dir / "target" / "inner");
    write_file(dir / "target" / "inner" / "kept", "kept");
    fs::create_directory_symlink(dir / "target", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    write_file(dir / "file", "x");
    fs::create_directories(dir / "tree" / "a");
    write_file(dir / "tree" / "a" / "f", "x");
    fs::create_directory_symlink(dir / "target", dir / "tree" / "link");

    EXPECT_TRUE(apis::delete_path(dir / "missing", false));
    EXPECT_TRUE(apis::delete_path(dir / "dangling", true));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));  // nothing is done for a dangling link

    EXPECT_TRUE(apis::delete_path(dir / "link", true));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
    EXPECT_EQ(read_file(dir / "target" / "inner" / "kept"), "kept");

    auto not_empty = io_error_of(apis::delete_path(dir / "tree", false));
    EXPECT_EQ(not_empty.type, apis::IOErrorType::Other);
    EXPECT_EQ(not_empty.message, os_text(ENOTEMPTY) + ", path: " + (dir / "tree").string());
    EXPECT_TRUE(apis::delete_path(dir / "tree", true));
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_EQ(read_file(dir / "target" / "inner" / "kept"), "kept");

    EXPECT_TRUE(apis::delete_path(dir / "file", false));
    EXPECT_FALSE(fs::exists(dir / "file"));
}

// "New" refuses an existing target and "Existing" refuses a missing one, using the fixed texts
// "entity already exists" and "entity not found". "Create" replaces the target. Every message
// carries the source, the target and the mode name.
TEST(MoveFile, OpenModesDecideAboutTheTarget) {
    test_support::TempDir dir;
    auto context = [&](char const* s, char const* t, char const* mode) {
        return fmt::format("source: {}, target: {}, open_mode: {}", (dir / s).string(),
                           (dir / t).string(), mode);
    };
    write_file(dir / "a", "a");
    write_file(dir / "b", "b");

    auto exists = io_error_of(apis::move_file(dir / "a", dir / "b", apis::OpenMode::New));
    EXPECT_EQ(exists.type, apis::IOErrorType::FileAlreadyExists);
    EXPECT_EQ(exists.message, "entity already exists, " + context("a", "b", "New"));

    auto missing = io_error_of(apis::move_file(dir / "a", dir / "c", apis::OpenMode::Existing));
    EXPECT_EQ(missing.type, apis::IOErrorType::FileNotFound);
    EXPECT_EQ(missing.message, "entity not found, " + context("a", "c", "Existing"));

    ASSERT_TRUE(apis::move_file(dir / "a", dir / "b", apis::OpenMode::Create));
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(read_file(dir / "b"), "a");

    // Two names of one file: "New" does not object to the target being the source itself.
    fs::create_hard_link(dir / "b", dir / "hard");
    // The target is another name for the source file, so "New" does not refuse it.
    EXPECT_TRUE(apis::move_file(dir / "hard", dir / "b", apis::OpenMode::New));
    EXPECT_TRUE(apis::move_file(dir / "b", dir / "new", apis::OpenMode::New));
    EXPECT_EQ(read_file(dir / "new"), "a");

    // A missing source fails with the OS's ENOENT text rather than the fixed "entity not found"
    // text.
    auto no_source = io_error_of(apis::move_file(dir / "gone", dir / "x", apis::OpenMode::Create));
    EXPECT_EQ(no_source.type, apis::IOErrorType::FileNotFound);
    EXPECT_EQ(no_source.message, os_text(ENOENT) + ", " + context("gone", "x", "Create"));
}

// Copying over the longer "old old old old" leaves exactly the source bytes, so the target is not
// left with old bytes at the end. The source's 0750 mode replaces the target's 0600 and is also
// given to a new file.
TEST(CopyFile, OpenModesAndPermissionBits) {
    test_support::TempDir dir;
    auto context = [&](char const* s, char const* t, char const* mode) {
        return fmt::format("copy from {} to {}, open_mode: {}", (dir / s).string(),
                           (dir / t).string(), mode);
    };
    write_file(dir / "src", "source bytes", 0750);
    write_file(dir / "old", "old old old old", 0600);

    auto missing =
        io_error_of(apis::copy_file(dir / "src", dir / "none", apis::OpenMode::Existing));
    EXPECT_EQ(missing.message, "entity not found, " + context("src", "none", "Existing"));
    auto exists = io_error_of(apis::copy_file(dir / "src", dir / "old", apis::OpenMode::New));
    EXPECT_EQ(exists.type, apis::IOErrorType::FileAlreadyExists);
    // A refused "New" copy leaves the existing target's contents untouched.
    EXPECT_EQ(read_file(dir / "old"), "old old old old");

    ASSERT_TRUE(apis::copy_file(dir / "src", dir / "old", apis::OpenMode::Existing));
    EXPECT_EQ(read_file(dir / "old"), "source bytes");
    EXPECT_EQ(mode_of(dir / "old"), 0750u);
    ASSERT_TRUE(apis::copy_file(dir / "src", dir / "fresh", apis::OpenMode::New));
    EXPECT_EQ(mode_of(dir / "fresh"), 0750u);

    // A directory source fails with the not-a-regular-file text, mapped to Other.
    auto from_dir = io_error_of(apis::copy_file(dir.path(), dir / "x", apis::OpenMode::Create));
    EXPECT_EQ(from_dir.type, apis::IOErrorType::Other);
    EXPECT_EQ(from_dir.message, std::string{util::kNotRegularFileText} + ", " +
                                    fmt::format("copy from {} to {}, open_mode: Create",
                                                dir.path().string(), (dir / "x").string()));
}

// kChunk is 64 KiB. The four-byte sequence starts at offset kChunk-2, so two of its bytes lie in
// each of the first two chunks. Breaking its last byte at kChunk+1 gives Unknown with the UTF-8
// fallback, a zero byte at kChunk+10 gives Binary, and empty contents count as UTF-8.
TEST(DetectCharsetOfFile, ScansInChunksAndStopsEarly) {
    test_support::TempDir dir;
    constexpr std::size_t kChunk = 64 * 1024;
    using DC = util::DetectedCharset;
    struct Case {
        char const* name;
        std::string contents;
        DC expected;
    };
    std::string split(kChunk - 2, 'a');
    split += "\xF0\x9F\x98\x80 end";  // a four-byte character across the chunk border
    std::string late_zero(3 * kChunk, 'x');
    late_zero[kChunk + 10] = '\0';
    std::string late_invalid = split;
    late_invalid[kChunk + 1] = 'z';  // the last continuation byte, in the second chunk, broken
    Case const cases[] = {
        {"empty", "", DC{DC::Charset{"UTF-8"}}},
        {"UTF-16LE mark", "\xFF\xFE", DC{DC::Charset{"UTF-16LE"}}},
        {"sequence across chunks", split, DC{DC::Charset{"UTF-8"}}},
        {"zero byte in the second chunk", late_zero, DC{DC::Binary{}}},
        {"broken sequence across chunks", late_invalid, DC{DC::Unknown{"UTF-8"}}},
        {"Latin-1", "caf\xE9s", DC{DC::Unknown{"UTF-8"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "f", c.contents);
        auto detected = apis::detect_charset_of_file(dir / "f");
        ASSERT_TRUE(detected);
        EXPECT_EQ(*detected, c.expected);
    }
    // A directory fails with EISDIR. With no context added, the text appears twice, and the type
    // is Other.
    auto directory = io_error_of(apis::detect_charset_of_file(dir.path()));
    EXPECT_EQ(directory.type, apis::IOErrorType::Other);
    EXPECT_EQ(directory.message, os_text(EISDIR) + ", " + os_text(EISDIR));
    EXPECT_EQ(io_error_of(apis::detect_charset_of_file(dir / "missing")).type,
              apis::IOErrorType::FileNotFound);
}

}  // namespace
