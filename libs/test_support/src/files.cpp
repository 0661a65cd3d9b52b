/*
 * Binary read and write helpers for tests; writing also sets the mode with chmod, and mode_of
 * reads it through lstat.
 */
#include "test_support/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace test_support {

void write_file(std::filesystem::path const& path, std::string const& contents, mode_t mode) {
    std::ofstream{path, std::ios::binary} << contents;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string read_file(std::filesystem::path const& path) {
    std::ifstream in{path, std::ios::binary};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

mode_t mode_of(std::filesystem::path const& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // Masking drops the file-type bits: a regular file's st_mode 0100644 gives 0644. A failed
    // lstat leaves st zeroed, so the result is 0.
    return st.st_mode & 07777;
}

}  // namespace test_support
