#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "util/error.hpp"

struct evp_md_ctx_st;  // OpenSSL's digest context; OpenSSL stays out of this header

namespace fs {

/// Incremental SHA-1 (FIPS 180-4), the digest of file contents. Move-only; one thread at a time.
/// A failure inside the crypto library is a broken invariant and throws util::FatalError.
class Sha1 {
public:
    using Digest = std::array<std::uint8_t, 20>;

    Sha1();
    ~Sha1();
    Sha1(Sha1&& other) noexcept;
    Sha1& operator=(Sha1&& other) noexcept;
    Sha1(Sha1 const&) = delete;
    Sha1& operator=(Sha1 const&) = delete;

    /// Adds `bytes` to the digested input.
    void update(std::span<std::byte const> bytes);
    /// The digest of everything added; the object starts over afterwards.
    [[nodiscard]] Digest finish();

    /// The digest of `bytes` alone.
    [[nodiscard]] static Digest of(std::span<std::byte const> bytes);

private:
    evp_md_ctx_st* ctx_;
};

/// The digest of what `fd` holds from its current position to its end, read 8192 bytes at a time
/// (interrupted reads are repeated); the position ends at the end. Errors: the read error, without
/// context. Blocking.
[[nodiscard]] util::Result<Sha1::Digest> sha1_of_fd(int fd);

}  // namespace fs
