/*
 * Wraps an OpenSSL digest context for SHA-1. The algorithm object is fetched once and shared, and
 * each Sha1 owns one context. update feeds it, and finish reads the digest and re-initialises the
 * context so the object can hash another input. OpenSSL failures throw FatalError.
 */
#include "fs/sha1.hpp"

#include <openssl/evp.h>

#include <new>
#include <utility>

#include "util/unique_fd.hpp"

namespace fs {
namespace {

// Fetched once: implicit fetching on every initialisation costs a provider look-up.
EVP_MD const* sha1_md() {
    // A function-local static is initialised once even with concurrent callers, and the fetched
    // object is never freed. If the fetch throws, the next call tries again.
    static EVP_MD* const md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        if (fetched == nullptr) throw util::FatalError("SHA-1 is not available from OpenSSL");
        return fetched;
    }();
    return md;
}

void init(EVP_MD_CTX* ctx) {
    if (EVP_DigestInit_ex2(ctx, sha1_md(), nullptr) != 1)
        throw util::FatalError("EVP_DigestInit_ex2 failed");
}

}  // namespace

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) throw std::bad_alloc{};
    init(ctx_);
}

Sha1::~Sha1() { EVP_MD_CTX_free(ctx_); }

// The moved-from object keeps a null context, which its destructor can free because
// EVP_MD_CTX_free accepts null.
Sha1::Sha1(Sha1&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha1& Sha1::operator=(Sha1&& other) noexcept {
    if (this != &other) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

void Sha1::update(std::span<std::byte const> bytes) {
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1)
        throw util::FatalError("EVP_DigestUpdate failed");
}

Sha1::Digest Sha1::finish() {
    Digest digest{};
    unsigned int size = 0;
    // A reported size other than the array's length also counts as failure.
    if (EVP_DigestFinal_ex(ctx_, digest.data(), &size) != 1 || size != digest.size()) {
        throw util::FatalError("EVP_DigestFinal_ex failed");
    }
    init(ctx_);
    return digest;
}

Sha1::Digest Sha1::of(std::span<std::byte const> bytes) {
    Sha1 sha;
    sha.update(bytes);
    return sha.finish();
}

util::Result<Sha1::Digest> sha1_of_fd(int fd) {
    Sha1 sha;
    std::array<std::byte, 8192> buffer;
    while (true) {
        auto n = util::read_some(fd, buffer);
        if (!n) return n.error();
        // A read of zero bytes means end of file. Reading starts at the descriptor's current
        // offset, so earlier bytes are not hashed.
        if (*n == 0) return sha.finish();
        sha.update(std::span{buffer.data(), *n});
    }
}

}  // namespace fs
