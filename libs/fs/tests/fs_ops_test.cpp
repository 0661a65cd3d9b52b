/*
 * Exercises the fs operations on a real temporary directory. Each test builds files, links, FIFOs
 * or directories with std::filesystem and POSIX calls, runs one fs function, and checks either the
 * returned value or the IOError its failure maps to. Failures go through io_error_of, which
 * converts the util::Error with fs::to_io_error. Expected messages are the innermost cause's text,
 * a comma, then the outermost context, with paths built from the test's own directory. Tests that
 * change process-wide state, such as the working directory or permission bits, restore it through
 * a scope guard or a closing call.
 */
#include "fs/fs_ops.hpp"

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

#include "fs/fs_util.hpp"
#include "fs/io_error.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"
#include "util/utf8.hpp"

namespace stdfs = std::filesystem;

namespace {

using test_support::mode_of;
using test_support::read_file;
using test_support::write_file;

// Expected texts come from util::os_error_text, so the assertions don't hard-code the platform's
// wording for an errno value.
std::string os_text(int error) { return util::os_error_text(error); }

// The IOError a failed outcome becomes; fails the test when the outcome is not an I/O failure.
template <class T>
fs::IOError io_error_of(util::Result<T> const& outcome) {
    EXPECT_FALSE(outcome);
    // On an unexpected success this returns a default IOError, so the caller's field checks fail
    // instead of reading error() from a success.
    if (outcome) return {};
    auto mapped = fs::to_io_error(outcome.error());
    EXPECT_TRUE(mapped) << outcome.error().report();
    // A non-I/O error has already been recorded by the EXPECT above with its full report, and
    // value_or keeps the helper returning a value either way.
    return mapped.value_or(fs::IOError{});
}

// Turns a ProtocolPath back into a local string so it can be compared with std::filesystem
// results.
std::string paths(fs::ProtocolPath const& p) { return fs::to_local_path(p).string(); }

TEST(IoError, InnermostCauseDecidesTheTypeAndMessageAddsTheOutermost) {
    struct Case {
        util::Error error;
        fs::IOErrorType type;
        std::string message;
    };
    // With no context layer the error is its own outermost, so ENOENT's text appears twice. With
    // two layers only the outermost is kept: "inner" is dropped. io_kind supplies its own text in
    // place of the OS text, and EISDIR has no dedicated type, so it falls to Other.
    Case const cases[] = {
        {util::Error::from_os(ENOENT), fs::IOErrorType::FileNotFound,
         os_text(ENOENT) + ", " + os_text(ENOENT)},
        {util::Error::from_os(EACCES).context("path: /x"), fs::IOErrorType::PermissionDenied,
         os_text(EACCES) + ", path: /x"},
        {util::Error::from_os(EPERM).context("inner").context("outer"),
         fs::IOErrorType::PermissionDenied, os_text(EPERM) + ", outer"},
        {util::Error::io_kind(EEXIST, "entity already exists").context("ctx"),
         fs::IOErrorType::FileAlreadyExists, "entity already exists, ctx"},
        {util::Error::from_os(EISDIR), fs::IOErrorType::Other,
         os_text(EISDIR) + ", " + os_text(EISDIR)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        auto mapped = fs::to_io_error(c.error);
        ASSERT_TRUE(mapped);
        EXPECT_EQ(mapped->type, c.type);
        EXPECT_EQ(mapped->message, c.message);
        // No case here carries a hash, so the mapped error never has actual_hash set.
        EXPECT_FALSE(mapped->actual_hash);
    }
    // Only the innermost cause counts: an OS error wrapped in a plain one is still I/O, a plain
    // error is not, whatever wraps it.
    EXPECT_FALSE(fs::to_io_error(util::Error{"Protocol paths must be absolute: x"}));
    EXPECT_FALSE(fs::to_io_error(util::Error{"plain"}.context("path: /x")));
}

TEST(FileAttributes, ComputedFromTheStatusAndThePath) {
    struct stat st {};
    st.st_mode = S_IFREG | 0444;
    st.st_size = 1234;
    // 1'700'000'000 s and 999'999'999 ns become 1'700'000'000'999 ms: the nanoseconds are
    // truncated to milliseconds, not rounded.
    st.st_mtim = {1'700'000'000, 999'999'999};
    auto attrs = fs::file_attributes_from_stat(st, "/a/file");
    EXPECT_EQ(attrs, (fs::FileAttributes{
                         .is_readonly = true, .length = 1234, .last_modified = 1'700'000'000'999}));
    // Mode 0444 has no write bit and counts as read-only. 0200, with the owner write bit alone,
    // does not.
    st.st_mode = S_IFREG | 0200;
    // A time before the epoch gives last_modified 0 instead of a negative value.
    st.st_mtim = {-5, 0};
    attrs = fs::file_attributes_from_stat(st, "/a/file");
    EXPECT_FALSE(attrs.is_readonly);
    EXPECT_EQ(attrs.last_modified, 0u);

    struct Hidden {
        char const* path;
        bool hidden;
    };
    // Hidden is decided by the last real name. Trailing "/" and "." are skipped, so "/a/.config/."
    // is hidden. "/" and ".." are not hidden, a dot in a parent ("/a.b/c") does not count, and the
    // name with a byte that isn't valid UTF-8 is not hidden despite its leading dot.
    Hidden const cases[] = {
        {"/", false},     {"/a/.profile", true}, {"/a/.config/", true}, {"/a/.config/.", true},
        {"/a/..", false}, {"/a/visible", false}, {"/.x\xFF", false},    {"/a.b/c", false},
    };
    for (auto const& c : cases) {
        // The path goes through to_utf8_lossy so the trace stays printable for the case with the
        // byte that isn't valid UTF-8.
        SCOPED_TRACE(util::to_utf8_lossy(c.path));
        EXPECT_EQ(fs::file_attributes_from_stat(st, c.path).is_hidden, c.hidden);
    }
}

TEST(FileAttributes, FileTypesAndLinks) {
    test_support::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    write_file(dir / "file", "12345");
    stdfs::create_symlink("file", dir / "link");
    stdfs::create_symlink("nowhere", dir / "dangling");

    // The second argument chooses whether a link is followed.
    auto fifo = fs::file_attributes(dir / "fifo", true);
    ASSERT_TRUE(fifo);
    EXPECT_TRUE(fifo->is_special);
    EXPECT_FALSE(fifo->is_directory);

    auto followed = fs::file_attributes(dir / "link", true);
    ASSERT_TRUE(followed);
    EXPECT_FALSE(followed->is_symlink);
    EXPECT_EQ(followed->length, 5u);
    auto own = fs::file_attributes(dir / "link", false);
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->is_symlink);
    EXPECT_EQ(own->length, 4u);  // the link's own size: its target text

    auto root = fs::file_attributes("/", false);
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->is_directory);
    EXPECT_FALSE(root->is_hidden);
    // The root directory reports case_sensitivity as true.
    EXPECT_TRUE(root->case_sensitivity);

    // Following a dangling link fails with ENOENT, and the message names the link path rather than
    // its target.
    auto dangling = fs::file_attributes(dir / "dangling", true);
    auto error = io_error_of(dangling);
    EXPECT_EQ(error.type, fs::IOErrorType::FileNotFound);
    EXPECT_EQ(error.message, os_text(ENOENT) + ", path: " + (dir / "dangling").string());
}

TEST(FileAttributes, OfAnOpenFileFollowLinksAndKeepTheGivenName) {
    test_support::TempDir dir;
    write_file(dir / "file", "12345", 0444);
    stdfs::create_symlink("file", dir / ".link");
    auto file = fs::open_for_reading(dir / ".link");
    ASSERT_TRUE(file);
    // The status comes from the open descriptor, so the link's target gives length 5 and
    // read-only. The hidden flag comes from the name passed in.
    auto attrs = fs::attributes_of_open_file(file->get(), dir / ".link");
    ASSERT_TRUE(attrs);
    EXPECT_FALSE(attrs->is_symlink);
    EXPECT_EQ(attrs->length, 5u);
    EXPECT_TRUE(attrs->is_readonly);
    EXPECT_TRUE(attrs->is_hidden);  // named after the path given, not the file opened

    // A failed open carries the requested path as its context.
    auto missing = io_error_of(fs::open_for_reading(dir / "missing"));
    EXPECT_EQ(missing.type, fs::IOErrorType::FileNotFound);
    EXPECT_EQ(missing.message, os_text(ENOENT) + ", path: " + (dir / "missing").string());
}

TEST(FileAttributes, PermissionDeniedForAnUnreachablePath) {
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser passes every permission check";
    test_support::TempDir dir;
    stdfs::create_directory(dir / "closed");
    write_file(dir / "closed" / "f", "x");
    // With mode 0 the directory can't be searched, so the stat of "f" inside it fails with EACCES,
    // which maps to PermissionDenied.
    ASSERT_EQ(::chmod((dir / "closed").c_str(), 0), 0);
    auto error = io_error_of(fs::file_attributes(dir / "closed" / "f", true));
    EXPECT_EQ(error.type, fs::IOErrorType::PermissionDenied);
    // Restores search permission so TempDir can remove the tree afterwards; io_error_of uses only
    // non-fatal checks, so this line is still reached.
    ASSERT_EQ(::chmod((dir / "closed").c_str(), 0700), 0);
}

TEST(ListDirectory, ReportsEntriesWithTheirOwnTypes) {
    test_support::TempDir dir;
    stdfs::create_directory(dir / "sub");
    write_file(dir / ".profile", "abc", 0444);
    stdfs::create_directory_symlink("sub", dir / "link-to-sub");

    // Names and directory flags must be the same whether or not attributes are gathered.
    for (bool with_attrs : {false, true}) {
        SCOPED_TRACE(with_attrs);
        auto listed = fs::list_directory(dir.path(), with_attrs);
        ASSERT_TRUE(listed) << listed.error().report();
        auto entries = *listed;
        // Directory order is not specified, so entries are sorted by name before indexing.
        std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
        // Three entries means "." and ".." are not listed.
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].name, ".profile");
        EXPECT_FALSE(entries[0].is_directory);
        EXPECT_EQ(entries[1].name, "link-to-sub");
        // An entry's type is its own: the link to a directory is not reported as a directory.
        EXPECT_FALSE(entries[1].is_directory);
        EXPECT_EQ(entries[2].name, "sub");
        EXPECT_TRUE(entries[2].is_directory);
        for (auto const& e : entries) {
            EXPECT_EQ(e.attributes.has_value(), with_attrs);
            // Listing never fills content_sha1.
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
    // An empty directory yields an empty list, not an error.
    auto empty = fs::list_directory(dir / "sub", true);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(ListDirectory, ErrorsCarryThePath) {
    test_support::TempDir dir;
    write_file(dir / "file", "x");
    struct Case {
        stdfs::path path;
        fs::IOErrorType type;
        int error;
    };
    // ENOTDIR has no dedicated type and maps to Other, while ENOENT maps to FileNotFound; both
    // messages end with the path given.
    Case const cases[] = {
        {dir / "file", fs::IOErrorType::Other, ENOTDIR},
        {dir / "missing", fs::IOErrorType::FileNotFound, ENOENT},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto error = io_error_of(fs::list_directory(c.path, false));
        EXPECT_EQ(error.type, c.type);
        EXPECT_EQ(error.message, os_text(c.error) + ", path: " + c.path.string());
    }
}

// Runs the test body with the working directory set to `dir`.
struct ChangeDir {
    // The old working directory is saved before changing, so the destructor can put it back.
    explicit ChangeDir(stdfs::path const& dir) : old(stdfs::current_path()) {
        stdfs::current_path(dir);
    }
    // Runs when the test's scope ends, even if a fatal assertion returns early, so later tests
    // keep the original working directory.
    ~ChangeDir() { stdfs::current_path(old); }
    stdfs::path old;
};

TEST(Links, CanonicalizeAndReadSymlink) {
    test_support::TempDir dir;
    stdfs::create_directories(dir / "a");
    write_file(dir / "b", "b");
    stdfs::create_symlink("../b", dir / "a" / "rel");
    stdfs::create_symlink(dir / "b", dir / "a" / "abs");

    // Compared with stdfs::canonical rather than dir / "b", since the temporary directory's own
    // path could itself contain links.
    auto canonical = fs::canonicalize(dir / "a" / ".." / "a" / "rel");
    ASSERT_TRUE(canonical) << canonical.error().report();
    EXPECT_EQ(paths(*canonical), stdfs::canonical(dir / "b").string());

    auto rel = fs::read_symlink(dir / "a" / "rel");
    ASSERT_TRUE(rel);
    EXPECT_EQ(paths(*rel), (dir / "a" / ".." / "b").string());  // no normalisation
    // The target "../b" is joined to the link's directory dir/a, so the components end in "..",
    // "b" and ".." is second from last.
    ASSERT_GE(rel->components.size(), 3u);
    EXPECT_EQ(rel->components[rel->components.size() - 2], "..");
    auto abs = fs::read_symlink(dir / "a" / "abs");
    ASSERT_TRUE(abs);
    EXPECT_EQ(paths(*abs), (dir / "b").string());

    // readlink on a regular file fails with EINVAL, which maps to Other.
    auto not_link = io_error_of(fs::read_symlink(dir / "b"));
    EXPECT_EQ(not_link.type, fs::IOErrorType::Other);
    EXPECT_EQ(not_link.message, os_text(EINVAL) + ", path: " + (dir / "b").string());
    EXPECT_EQ(io_error_of(fs::canonicalize(dir / "missing")).type, fs::IOErrorType::FileNotFound);

    // A relative link path (only a Windows root gives one) with a relative target fails cleanly.
    ChangeDir cwd{dir / "a"};
    auto relative = fs::read_symlink("rel");
    ASSERT_FALSE(relative);
    // The link "rel" has an empty parent, so the joined target stays "../b". The plain path error
    // reports exactly that text, with no OS cause.
    EXPECT_EQ(relative.error().message(), "Protocol paths must be absolute: ../b");
}

TEST(SameFile, ComparesDeviceAndInode) {
    test_support::TempDir dir;
    write_file(dir / "a", "same");
    stdfs::create_hard_link(dir / "a", dir / "hard");
    stdfs::create_symlink(dir / "a", dir / "soft");
    stdfs::copy_file(dir / "a", dir / "copy");
    // A failed result becomes nullopt, so one EXPECT_EQ can tell apart true, false and failure.
    auto same = [](stdfs::path const& a, stdfs::path const& b) -> std::optional<bool> {
        auto r = fs::same_file(a, b);
        if (!r) return std::nullopt;
        return *r;
    };
    EXPECT_EQ(same(dir / "a", dir / "hard"), true);
    // The symbolic link is followed, so it matches its target.
    EXPECT_EQ(same(dir / "soft", dir / "a"), true);
    // Equal contents in a separate inode still compare as different files.
    EXPECT_EQ(same(dir / "a", dir / "copy"), false);
    // Two-path operations put both paths in the context as "source:" and "target:".
    auto missing = io_error_of(fs::same_file(dir / "a", dir / "missing"));
    EXPECT_EQ(missing.type, fs::IOErrorType::FileNotFound);
    EXPECT_EQ(missing.message, os_text(ENOENT) + ", source: " + (dir / "a").string() +
                                   ", target: " + (dir / "missing").string());
}

TEST(SetExecutable, SetsOrClearsTheExecuteBits) {
    test_support::TempDir dir;
    // Starting from 04755, clearing leaves 0644: every execute bit is removed. Setting again
    // yields 0755.
    write_file(dir / "f", "x", 04755);
    ASSERT_TRUE(fs::set_executable(dir / "f", false));
    EXPECT_EQ(mode_of(dir / "f"), 0644u);
    ASSERT_TRUE(fs::set_executable(dir / "f", true));
    EXPECT_EQ(mode_of(dir / "f"), 0755u);
    EXPECT_EQ(io_error_of(fs::set_executable(dir / "missing", true)).type,
              fs::IOErrorType::FileNotFound);
}

TEST(CreateDirectoryAll, CreatesMissingLevelsAndAcceptsExistingDirectories) {
    test_support::TempDir dir;
    ASSERT_TRUE(fs::create_directory_all(dir / "a" / "b" / "c"));
    EXPECT_TRUE(stdfs::is_directory(dir / "a" / "b" / "c"));
    // Directories that already exist, including the whole path, are accepted.
    EXPECT_TRUE(fs::create_directory_all(dir / "a" / "b"));
    EXPECT_TRUE(fs::create_directory_all(dir.path()));
    write_file(dir / "file", "x");
    // A file at the final path gives FileAlreadyExists.
    EXPECT_EQ(io_error_of(fs::create_directory_all(dir / "file")).type,
              fs::IOErrorType::FileAlreadyExists);
    // A file partway along gives ENOTDIR, mapped to Other, and the message names the full
    // requested path.
    auto below_file = io_error_of(fs::create_directory_all(dir / "file" / "x"));
    EXPECT_EQ(below_file.type, fs::IOErrorType::Other);
    EXPECT_EQ(below_file.message, os_text(ENOTDIR) + ", path: " + (dir / "file" / "x").string());
}

TEST(DeletePath, RemovesWhatIsThereAndNeverFollowsLinks) {
    test_support::TempDir dir;
    stdfs::create_directories(dir / "target" / "inner");
    write_file(dir / "target" / "inner" / "kept", "kept");
    stdfs::create_directory_symlink(dir / "target", dir / "link");
    stdfs::create_symlink(dir / "nowhere", dir / "dangling");
    write_file(dir / "file", "x");
    stdfs::create_directories(dir / "tree" / "a");
    write_file(dir / "tree" / "a" / "f", "x");
    stdfs::create_directory_symlink(dir / "target", dir / "tree" / "link");

    // A missing path counts as already deleted.
    EXPECT_TRUE(fs::delete_path(dir / "missing", false));
    EXPECT_TRUE(fs::delete_path(dir / "dangling", true));
    EXPECT_TRUE(stdfs::is_symlink(dir / "dangling"));  // nothing is done for a dangling link

    // A link to a directory is removed as a link, even when recursive, and the directory it points
    // to keeps its contents.
    EXPECT_TRUE(fs::delete_path(dir / "link", true));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "link")));
    EXPECT_EQ(read_file(dir / "target" / "inner" / "kept"), "kept");

    // A non-recursive delete of a directory that has contents fails with ENOTEMPTY.
    auto not_empty = io_error_of(fs::delete_path(dir / "tree", false));
    EXPECT_EQ(not_empty.type, fs::IOErrorType::Other);
    EXPECT_EQ(not_empty.message, os_text(ENOTEMPTY) + ", path: " + (dir / "tree").string());
    // A recursive delete removes the tree's own link without descending into "target", so "kept"
    // survives.
    EXPECT_TRUE(fs::delete_path(dir / "tree", true));
    EXPECT_FALSE(stdfs::exists(dir / "tree"));
    EXPECT_EQ(read_file(dir / "target" / "inner" / "kept"), "kept");

    EXPECT_TRUE(fs::delete_path(dir / "file", false));
    EXPECT_FALSE(stdfs::exists(dir / "file"));
}

TEST(MoveFile, OpenModesDecideAboutTheTarget) {
    test_support::TempDir dir;
    // Builds the context that move_file failures end with: both paths and the mode's name.
    auto context = [&](char const* s, char const* t, char const* mode) {
        return fmt::format("source: {}, target: {}, open_mode: {}", (dir / s).string(),
                           (dir / t).string(), mode);
    };
    write_file(dir / "a", "a");
    write_file(dir / "b", "b");

    // New refuses an existing target. The message uses the kind text "entity already exists", not
    // OS text.
    auto exists = io_error_of(fs::move_file(dir / "a", dir / "b", fs::OpenMode::New));
    EXPECT_EQ(exists.type, fs::IOErrorType::FileAlreadyExists);
    EXPECT_EQ(exists.message, "entity already exists, " + context("a", "b", "New"));

    // Existing refuses a missing target with the kind text "entity not found".
    auto missing = io_error_of(fs::move_file(dir / "a", dir / "c", fs::OpenMode::Existing));
    EXPECT_EQ(missing.type, fs::IOErrorType::FileNotFound);
    EXPECT_EQ(missing.message, "entity not found, " + context("a", "c", "Existing"));

    // Create replaces the target's contents with the source's.
    ASSERT_TRUE(fs::move_file(dir / "a", dir / "b", fs::OpenMode::Create));
    EXPECT_FALSE(stdfs::exists(dir / "a"));
    EXPECT_EQ(read_file(dir / "b"), "a");

    // Two names of one file: "New" does not object to the target being the source itself.
    stdfs::create_hard_link(dir / "b", dir / "hard");
    EXPECT_TRUE(fs::move_file(dir / "hard", dir / "b", fs::OpenMode::New));
    EXPECT_TRUE(fs::move_file(dir / "b", dir / "new", fs::OpenMode::New));
    EXPECT_EQ(read_file(dir / "new"), "a");

    // A missing source under Create gives the OS ENOENT text rather than a kind text.
    auto no_source = io_error_of(fs::move_file(dir / "gone", dir / "x", fs::OpenMode::Create));
    EXPECT_EQ(no_source.type, fs::IOErrorType::FileNotFound);
    EXPECT_EQ(no_source.message, os_text(ENOENT) + ", " + context("gone", "x", "Create"));
}

TEST(CopyFile, OpenModesAndPermissionBits) {
    test_support::TempDir dir;
    // copy_file words its context as "copy from ... to ...", unlike move_file's "source:/target:"
    // form.
    auto context = [&](char const* s, char const* t, char const* mode) {
        return fmt::format("copy from {} to {}, open_mode: {}", (dir / s).string(),
                           (dir / t).string(), mode);
    };
    write_file(dir / "src", "source bytes", 0750);
    write_file(dir / "old", "old old old old", 0600);

    auto missing = io_error_of(fs::copy_file(dir / "src", dir / "none", fs::OpenMode::Existing));
    EXPECT_EQ(missing.message, "entity not found, " + context("src", "none", "Existing"));
    // New refuses the existing target and leaves its old bytes untouched.
    auto exists = io_error_of(fs::copy_file(dir / "src", dir / "old", fs::OpenMode::New));
    EXPECT_EQ(exists.type, fs::IOErrorType::FileAlreadyExists);
    EXPECT_EQ(read_file(dir / "old"), "old old old old");

    // Existing overwrites in place, and the target takes the source's mode 0750 instead of its own
    // 0600.
    ASSERT_TRUE(fs::copy_file(dir / "src", dir / "old", fs::OpenMode::Existing));
    EXPECT_EQ(read_file(dir / "old"), "source bytes");
    EXPECT_EQ(mode_of(dir / "old"), 0750u);
    ASSERT_TRUE(fs::copy_file(dir / "src", dir / "fresh", fs::OpenMode::New));
    EXPECT_EQ(mode_of(dir / "fresh"), 0750u);

    // A directory source fails with kNotRegularFileText, mapped to Other, followed by the copy
    // context.
    auto from_dir = io_error_of(fs::copy_file(dir.path(), dir / "x", fs::OpenMode::Create));
    EXPECT_EQ(from_dir.type, fs::IOErrorType::Other);
    EXPECT_EQ(from_dir.message, std::string{fs::kNotRegularFileText} + ", " +
                                    fmt::format("copy from {} to {}, open_mode: Create",
                                                dir.path().string(), (dir / "x").string()));
}

}  // namespace
