/*
 * Helpers shared by the logging tests for reading output back: splitting text into lines, reading
 * a file's permission bits, and ConsoleCapture, a file in a temporary directory of its own whose
 * descriptor serves as the console.
 */
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace logging_test {

using test_support::read_file;

inline std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in{text};
    // getline drops each '\n' and still keeps a last line that has none; empty text gives no
    // lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline unsigned mode_of(std::filesystem::path const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category());
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
    // results compare directly with 0600 or 0700.
    return st.st_mode & 07777;
}

/// A file standing in for standard output: its descriptor goes to the code under test and its
/// contents are read back.
class ConsoleCapture {
public:
    // dir_ is declared before path_, so the directory exists when path_ is built from it.
    ConsoleCapture() : path_{dir_ / "console.txt"} {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open console");
    }
    ~ConsoleCapture() { ::close(fd_); }
    // Copying is disabled so the descriptor is closed exactly once, by the one owner.
    ConsoleCapture(ConsoleCapture const&) = delete;
    ConsoleCapture& operator=(ConsoleCapture const&) = delete;

    [[nodiscard]] int fd() const noexcept { return fd_; }
    [[nodiscard]] std::string text() const { return read_file(path_); }

private:
    test_support::TempDir dir_;
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace logging_test
