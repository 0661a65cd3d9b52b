/*
 * Checks the lower-level copy and removal helpers on a real temporary directory, looking at bytes,
 * permission bits and the raw util::Error they return: its message, OS code and innermost cause.
 * Umask pins the process-wide umask so the mode checks in the copy_dir tests don't depend on the
 * environment. copy_dir takes a util::LifetimeRef: most tests pass an empty one, and one test
 * passes a terminated one to check that the copy stops early.
 */
#include "fs/fs_util.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace stdfs = std::filesystem;

namespace {

using test_support::mode_of;
using test_support::read_file;
using test_support::write_file;

// Sets a umask for the test's duration so that created modes are predictable.
struct Umask {
    // ::umask returns the previous mask, which is kept so the destructor can restore it.
    explicit Umask(mode_t mask) : old(::umask(mask)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

TEST(CopyRegularFile, CopiesBytesAndPermissionBitsOverAnExistingTarget) {
    test_support::TempDir dir;
    // 300 KiB of bytes that vary with i (i * 7, truncated to char), so any dropped or reordered
    // byte makes the comparison fail.
    std::string big(300 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    write_file(dir / "src", big, 0751);
    // An existing target with mode 0600 must end with both the source's bytes and its mode 0751.
    write_file(dir / "dst", "old contents that are longer than nothing", 0600);
    ASSERT_TRUE(fs::copy_regular_file(dir / "src", dir / "dst"));
    EXPECT_EQ(read_file(dir / "dst"), big);
    EXPECT_EQ(mode_of(dir / "dst"), 0751u);
}

TEST(CopyRegularFile, FailsForSourcesThatAreNotRegularFiles) {
    test_support::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    stdfs::create_directory(dir / "subdir");
    for (char const* name : {"fifo", "subdir"}) {
        SCOPED_TRACE(name);
        // A FIFO must not block waiting for a writer.
        auto copied = fs::copy_regular_file(dir / name, dir / "dst");
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().message(), fs::kNotRegularFileText);
        // Sources that aren't regular files fail with EINVAL and kNotRegularFileText.
        EXPECT_EQ(copied.error().os_code(), EINVAL);
    }
    auto missing = fs::copy_regular_file(dir / "missing", dir / "dst");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_code(), ENOENT);
}

TEST(CopyRegularFile, RefusesToCopyAFileOntoItselfAndKeepsIt) {
    test_support::TempDir dir;
    write_file(dir / "a", "precious");
    stdfs::create_hard_link(dir / "a", dir / "b");
    // Two names of one inode are refused with EINVAL, and the check below shows the contents were
    // not truncated.
    auto copied = fs::copy_regular_file(dir / "a", dir / "b");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().os_code(), EINVAL);
    EXPECT_EQ(read_file(dir / "a"), "precious");
}

TEST(CopyDir, ReproducesTheTreeWithModesAndFollowsLinks) {
    // With umask 022, new directories would otherwise default to 0755, so the 0750 and 0700
    // results show that modes are copied.
    Umask umask{022};
    test_support::TempDir dir;
    auto const src = dir / "src";
    stdfs::create_directories(src / "a" / "deep");
    stdfs::create_directory(src / "empty");
    write_file(src / "top.txt", "top", 0640);
    write_file(src / "a" / "run.sh", "#!/bin/sh\n", 0755);
    write_file(src / "a" / "deep" / "leaf", "leaf", 0600);
    stdfs::create_directory_symlink("a", src / "link-to-dir");
    stdfs::create_symlink("top.txt", src / "link-to-file");
    ASSERT_EQ(::chmod((src / "a").c_str(), 0750), 0);
    ASSERT_EQ(::chmod((src / "empty").c_str(), 0700), 0);

    ASSERT_TRUE(fs::copy_dir(src, dir / "dst", util::LifetimeRef{}));

    auto const dst = dir / "dst";
    EXPECT_EQ(mode_of(dst), mode_of(src));
    EXPECT_EQ(mode_of(dst / "a"), 0750u);
    EXPECT_EQ(mode_of(dst / "empty"), 0700u);
    EXPECT_EQ(mode_of(dst / "top.txt"), 0640u);
    EXPECT_EQ(mode_of(dst / "a" / "run.sh"), 0755u);
    EXPECT_EQ(read_file(dst / "a" / "deep" / "leaf"), "leaf");
    EXPECT_TRUE(stdfs::is_empty(dst / "empty"));
    // Links are followed: copies of what they point to, not links.
    EXPECT_FALSE(stdfs::is_symlink(dst / "link-to-dir"));
    EXPECT_EQ(read_file(dst / "link-to-dir" / "deep" / "leaf"), "leaf");
    EXPECT_FALSE(stdfs::is_symlink(dst / "link-to-file"));
    EXPECT_EQ(read_file(dst / "link-to-file"), "top");
}

TEST(CopyDir, ErrorsNameTheStepThatFailed) {
    test_support::TempDir dir;
    auto const src = dir / "src";
    stdfs::create_directory(src);
    stdfs::create_directory(dir / "existing");

    auto onto_existing = fs::copy_dir(src, dir / "existing", util::LifetimeRef{});
    ASSERT_FALSE(onto_existing);
    // The outer message names the failing step with the target and a trailing "/"; the EEXIST sits
    // in the innermost cause.
    EXPECT_EQ(onto_existing.error().message(),
              "fs::create_dir " + (dir / "existing").string() + "/");
    EXPECT_EQ(onto_existing.error().innermost().os_code(), EEXIST);

    ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0644), 0);
    auto with_fifo = fs::copy_dir(src, dir / "dst1", util::LifetimeRef{});
    ASSERT_FALSE(with_fifo);
    // A FIFO inside the tree fails at the copy step, with the not-regular-file text as the
    // innermost cause.
    EXPECT_EQ(with_fifo.error().message(),
              "fs::copy " + (src / "fifo").string() + " to " + (dir / "dst1" / "fifo").string());
    EXPECT_EQ(with_fifo.error().innermost().message(), fs::kNotRegularFileText);
    stdfs::remove(src / "fifo");

    stdfs::create_symlink(dir / "nowhere", src / "dangling");
    auto dangling = fs::copy_dir(src, dir / "dst2", util::LifetimeRef{});
    ASSERT_FALSE(dangling);
    // Because links are followed, a dangling link fails while reading its metadata, with ENOENT.
    EXPECT_EQ(dangling.error().message(), "metadata of " + (src / "dangling").string());
    EXPECT_EQ(dangling.error().innermost().os_code(), ENOENT);

    // A relative source fails without an OS code.
    auto relative = fs::copy_dir("src", dir / "dst3", util::LifetimeRef{});
    ASSERT_FALSE(relative);
    EXPECT_FALSE(relative.error().os_code());
}

TEST(CopyDir, EndedLifetimeStopsBeforeTheNextPathWithSuccess) {
    test_support::TempDir dir;
    stdfs::create_directory(dir / "src");
    write_file(dir / "src" / "f", "f");
    util::Lifetime lifetime;
    // Ended before the call, so copy_dir reports success without creating even the top directory.
    lifetime.terminate();
    EXPECT_TRUE(fs::copy_dir(dir / "src", dir / "dst", lifetime.ref()));
    EXPECT_FALSE(stdfs::exists(dir / "dst"));
}

TEST(RemoveTree, RemovesEverythingButNeverFollowsLinks) {
    test_support::TempDir dir;
    stdfs::create_directories(dir / "keep");
    write_file(dir / "keep" / "file", "kept");
    stdfs::create_directories(dir / "gone" / "sub" / "subsub");
    // A 0400 file is still removed, since unlinking depends on the directory's write permission,
    // not the file's.
    write_file(dir / "gone" / "sub" / "f", "x", 0400);
    // The link inside the tree is removed, but "keep" and its file stay.
    stdfs::create_directory_symlink(dir / "keep", dir / "gone" / "link");
    ASSERT_TRUE(fs::remove_tree(dir / "gone"));
    EXPECT_FALSE(stdfs::exists(dir / "gone"));
    EXPECT_EQ(read_file(dir / "keep" / "file"), "kept");

    // Unlike delete_path, removing a tree that is already gone fails with ENOENT.
    auto missing = fs::remove_tree(dir / "gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_code(), ENOENT);
}

}  // namespace
