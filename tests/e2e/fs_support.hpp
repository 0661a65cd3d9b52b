#pragma once

// Helpers of the file-system service tests: paths in their wire form, Base64, files, and views of
// the host that show what the daemon is doing (its flocks in /proc/locks, and a fanotify gate that
// holds an open of a chosen file).

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/rpc_client.hpp"
#include "test_support/files.hpp"

namespace e2e {

namespace fs_json = boost::json;

/// The wire form of an absolute local path: a Unix root and its components.
inline fs_json::value path_json(std::filesystem::path const& path) {
    fs_json::array components;
    for (auto const& part : path.relative_path()) {
        if (!part.empty()) components.emplace_back(part.string());
    }
    return fs_json::object{{"root", fs_json::object{{"type", "/"}}}, {"components", components}};
}

inline std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    auto byte = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t const v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
    }
    if (i < bytes.size()) {
        std::uint32_t v = byte(i) << 16;
        if (i + 1 < bytes.size()) v |= byte(i + 1) << 8;
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

inline std::string unbase64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int const v = value(c);
        if (v < 0) break;
        bits = bits << 6 | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

/// The service these tests talk to.
inline constexpr char const* kFsApi = "zelko.api.FsApi";

/// The result of a call to the file-system service that must not fail as a call.
inline fs_json::value fs_result(RpcClient& rpc, std::string const& method, fs_json::object args) {
    auto reply = rpc.invoke(kFsApi, method, std::move(args));
    if (!reply.result) throw std::runtime_error(method + " failed: " + reply.request_error());
    return *reply.result;
}

/// An item of a read stream: "success" with a chunk, or "failure" with an IOError.
inline std::string chunk_of(fs_json::value const& item) {
    if (item.at("type") != "success") {
        throw std::runtime_error("not a chunk: " + fs_json::serialize(item));
    }
    return unbase64(item.at("value").as_string());
}

inline void write_file(std::filesystem::path const& path, std::string_view contents) {
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

using test_support::read_file;

inline struct stat status_of(std::filesystem::path const& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("no status of " + path.string());
    return st;
}

/// The system's text of an errno value as the daemon reports it.
inline std::string os_error(int code) {
    return std::string{std::strerror(code)} + " (os error " + std::to_string(code) + ")";
}

/// Flocks on the file with inode `inode`, as /proc/locks shows them: held ones, and writers
/// blocked waiting for one ("->" lines).
struct FlockView {
    int held = 0;
    int waiting = 0;
};

inline FlockView flocks_on(ino_t inode) {
    std::ifstream locks{"/proc/locks"};
    std::string line;
    auto const suffix = ":" + std::to_string(inode) + " ";
    FlockView view;
    while (std::getline(locks, line)) {
        if (line.find("FLOCK") == std::string::npos || line.find(suffix) == std::string::npos) {
            continue;
        }
        if (line.find("->") != std::string::npos) {
            ++view.waiting;
        } else {
            ++view.held;
        }
    }
    return view;
}

/// Descriptors that process `pid` holds open on the file with inode `inode`.
inline int descriptors_on(pid_t pid, ino_t inode) {
    int count = 0;
    std::error_code ec;
    for (auto const& entry :
         std::filesystem::directory_iterator{"/proc/" + std::to_string(pid) + "/fd", ec}) {
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0 && st.st_ino == inode) ++count;
    }
    return count;
}

/// Waits (bounded) until `done()` holds; false on timeout.
inline bool eventually(std::function<bool()> const& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

/// Holds every open of one file until `release`, through a fanotify permission event, so a test
/// can stop the daemon in the middle of work at a point it chooses. Needs CAP_SYS_ADMIN;
/// `available()` is false where fanotify cannot be used. Pending opens are let through when the
/// gate is destroyed.
class OpenGate {
public:
    explicit OpenGate(std::filesystem::path const& file) {
        fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return;
        if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~OpenGate() {
        release();
        if (fd_ >= 0) ::close(fd_);  // also lets through whatever is still held
    }
    OpenGate(OpenGate const&) = delete;
    OpenGate& operator=(OpenGate const&) = delete;

    [[nodiscard]] bool available() const noexcept { return fd_ >= 0; }

    /// Waits for an open of the file and holds it; returns the opening process, or nothing.
    std::optional<pid_t> wait_for_open(
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        alignas(fanotify_event_metadata) char buffer[4096];
        auto const n = ::read(fd_, buffer, sizeof buffer);
        if (n < static_cast<ssize_t>(sizeof(fanotify_event_metadata))) return std::nullopt;
        auto const* event = reinterpret_cast<fanotify_event_metadata const*>(buffer);
        held_ = event->fd;
        // One open is held; later ones pass unhindered.
        static_cast<void>(::fanotify_mark(fd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr));
        return event->pid;
    }

    /// Lets the held open go on.
    void release() {
        if (held_ < 0) return;
        fanotify_response response{held_, FAN_ALLOW};
        static_cast<void>(::write(fd_, &response, sizeof response));
        ::close(held_);
        held_ = -1;
    }

private:
    int fd_ = -1;
    int held_ = -1;
};

}  // namespace e2e
