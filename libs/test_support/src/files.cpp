#include "test_support/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace test_support {

void write_file(std::filesystem::path const& path, std::string const& contents, mode_t mode) {
    std::ofstream{path, std::ios::binary} << contents;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string read_file(std::filesystem::path const& path) {
    // Plain system calls: a file of /proc fails its read with ESRCH when its process ends
    // meanwhile, and a standard stream throws from the middle of its buffer then.
    std::string text;
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    while (true) {
        auto const n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

mode_t mode_of(std::filesystem::path const& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace test_support
