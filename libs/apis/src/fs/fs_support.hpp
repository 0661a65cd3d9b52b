#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "fs/io_error.hpp"
#include "fs/sha1.hpp"
#include "logging/logging.hpp"
#include "rpc/channels.hpp"
#include "rpc/codec.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

// What the file service's methods and tasks share.

namespace apis {

inline constexpr std::string_view kFsLogTarget = "apis::fs_api";

template <class T>
using FsResult = rpc::RpcResult<T, fs::IOError>;
using ChunkSender = rpc::Sender<FsResult<rpc::Base64>>;
using ChunkReceiver = rpc::Receiver<rpc::Base64>;
/// A read pump's chunks are turned into Base64 on the blocking pool, with the reading.
using ReadSender = rpc::Sender<FsResult<rpc::Base64Text>>;

/// A local path in a log line, converted only when the line is written.
struct Shown {
    std::filesystem::path const& path;
};

/// A file name cannot hold a NUL byte, and the C string of a path would end at the first one: a
/// recursive delete of "/x/scratch\0/sub" would remove /x/scratch. Such a path is refused as the
/// system refuses an invalid name.
inline util::Result<void> check_nul(std::filesystem::path const& local) {
    if (local.native().find('\0') == std::string::npos) return {};
    return util::Error::io_kind(EINVAL, "file name contained an unexpected NUL byte")
        .context("path: " + util::display(local));
}

/// `fn` behind the NUL check of `paths`: the job fails before `fn` touches the file system.
template <class Fn>
auto checked(std::initializer_list<std::filesystem::path> paths, Fn fn) {
    return [paths = std::vector<std::filesystem::path>(paths),
            fn = std::move(fn)]() mutable -> std::invoke_result_t<Fn&> {
        for (auto const& path : paths) {
            if (auto valid = check_nul(path); !valid) return valid.error();
        }
        return fn();
    };
}

/// The method's outcome as a result for the client: operating-system errors become an IOError
/// inside the result, anything else fails the call.
template <class T>
util::Result<FsResult<T>> to_fs_result(util::Result<T> outcome) {
    if (outcome) return FsResult<T>::success(std::move(*outcome));
    if (auto io = fs::to_io_error(outcome.error())) return FsResult<T>::failure(std::move(*io));
    return outcome.error();
}

inline util::Result<FsResult<rpc::Unit>> to_fs_result(util::Result<void> outcome) {
    if (outcome) return FsResult<rpc::Unit>::success(rpc::Unit{});
    if (auto io = fs::to_io_error(outcome.error())) {
        return FsResult<rpc::Unit>::failure(std::move(*io));
    }
    return outcome.error();
}

inline rpc::Base64 to_base64(fs::Sha1::Digest const& digest) {
    return rpc::Base64{std::span<std::uint8_t const>{digest}};
}

inline util::Result<rpc::Base64> to_base64(util::Result<fs::Sha1::Digest> const& digest) {
    if (!digest) return digest.error();
    return to_base64(*digest);
}

}  // namespace apis

template <>
struct fmt::formatter<apis::Shown> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(apis::Shown const& shown, Context& ctx) const {
        std::string text;
        logging::append_outside(text, logging::outside(util::display(shown.path)));
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
