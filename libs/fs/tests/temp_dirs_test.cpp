/*
 * Tests fs::TempDirs against a real TMPDIR: each test points TMPDIR, and sometimes the working
 * directory, at a scratch directory through TmpdirScope, creates directories with create(), then
 * checks their names and permissions and what dispose() removes. TmpdirScope changes process-wide
 * state, so its destructor must run to put TMPDIR and the working directory back before the next
 * test. TempDirs reads TMPDIR on each create() call, so the scope must already be set when
 * create() runs.
 */
#include "fs/temp_dirs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "test_support/temp_dir.hpp"

namespace stdfs = std::filesystem;

namespace {

// Sets TMPDIR (and optionally the working directory) for one test, restoring both afterwards.
class TmpdirScope {
public:
    TmpdirScope(std::string const& value, std::optional<stdfs::path> cwd = std::nullopt) {
        // A TMPDIR that was set is remembered for the destructor; an unset one leaves old_ empty,
        // so the destructor unsets it again.
        if (char const* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", value.c_str(), 1);
        if (cwd) {
            // Saved before switching, so a relative TMPDIR resolves against the directory the test
            // chose.
            old_cwd_ = stdfs::current_path();
            stdfs::current_path(*cwd);
        }
    }
    ~TmpdirScope() {
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        if (old_cwd_) stdfs::current_path(*old_cwd_);
    }

private:
    // Empty when TMPDIR was unset before the scope.
    std::optional<std::string> old_;
    std::optional<stdfs::path> old_cwd_;
};

TEST(TempDirs, CreatesNamedDirectoriesInTmpdirAndDisposeDeletesThem) {
    test_support::TempDir tmp;
    TmpdirScope scope{tmp.path().string()};
    fs::TempDirs dirs;
    auto first = dirs.create();
    auto second = dirs.create();
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    for (auto const& dir : {*first, *second}) {
        EXPECT_EQ(dir.parent_path(), tmp.path());
        auto const name = dir.filename().string();
        // 26 is the six-byte prefix plus twenty characters; the next check, from index 6 on,
        // limits those characters to lower-case letters and the digits 2 to 7.
        ASSERT_EQ(name.size(), 6u + 20u) << name;
        EXPECT_EQ(name.substr(0, 6), "zelko-");
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 6), std::string::npos);
        EXPECT_TRUE(stdfs::is_directory(dir));
        // Owner only, whatever the umask: other users of a shared /tmp read nothing there.
        EXPECT_EQ(stdfs::status(dir).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
    }
    // Nested contents show that dispose removes a whole tree, not only an empty directory.
    stdfs::create_directories(*first / "a" / "b");
    std::ofstream{*first / "a" / "file"} << "x";
    // A directory the client removed itself is only logged; the others still go.
    stdfs::remove(*second);

    dirs.dispose();
    EXPECT_FALSE(stdfs::exists(*first));
    // An empty tmp shows that the second directory, already gone, did not stop dispose.
    EXPECT_TRUE(stdfs::is_empty(tmp.path()));

    // Disposing twice does nothing; creating afterwards fails and leaves nothing behind.
    dirs.dispose();
    auto late = dirs.create();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "this TempDirs is already disposed");
    EXPECT_TRUE(stdfs::is_empty(tmp.path()));
}

TEST(TempDirs, MkdirErrorIsReturnedUnchanged) {
    test_support::TempDir tmp;
    // TMPDIR names a directory that does not exist, so creating inside it fails with ENOENT. A
    // null cause() shows the error is returned unwrapped.
    TmpdirScope scope{(tmp / "missing").string()};
    fs::TempDirs dirs;
    auto made = dirs.create();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().os_code(), ENOENT);
    EXPECT_EQ(made.error().cause(), nullptr);
}

TEST(TempDirs, RelativeTmpdirIsRelativeToTheWorkingDirectory) {
    test_support::TempDir cwd;
    stdfs::create_directory(cwd / "rel");
    TmpdirScope scope{"rel", cwd.path()};
    fs::TempDirs dirs;
    auto made = dirs.create();
    ASSERT_TRUE(made);
    // The returned path keeps TMPDIR's relative form, so the checks resolve it under the test's
    // working directory.
    EXPECT_TRUE(made->is_relative());
    EXPECT_TRUE(stdfs::is_directory(cwd.path() / *made));
    dirs.dispose();
    EXPECT_TRUE(stdfs::is_empty(cwd / "rel"));
}

}  // namespace
