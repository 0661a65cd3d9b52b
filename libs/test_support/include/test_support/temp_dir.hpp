#pragma once

#include <filesystem>

namespace test_support {

/// A fresh directory under the system's temporary directory, removed with its contents on
/// destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    [[nodiscard]] std::filesystem::path const& path() const noexcept { return path_; }
    [[nodiscard]] std::filesystem::path operator/(std::filesystem::path const& rel) const {
        return path_ / rel;
    }

private:
    std::filesystem::path path_;
};

}  // namespace test_support
