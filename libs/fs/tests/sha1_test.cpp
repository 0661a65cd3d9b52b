#include "fs/sha1.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>

#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace {

std::string hex(fs::Sha1::Digest const& digest) {
    std::string out;
    for (auto b : digest) out += fmt::format("{:02x}", b);
    return out;
}

// The digest of an open file (read in 8 KiB pieces, as a write target verifies what it wrote) and
// of the same bytes fed in uneven pieces are the known SHA-1 values.
TEST(Sha1, DigestsWholeContentsAcrossReadBuffersAndUnevenUpdates) {
    test_support::TempDir dir;
    struct Case {
        std::string contents;
        char const* sha1;
    };
    Case const cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.sha1);
        test_support::write_file(dir / "f", c.contents);
        auto file = util::open_fd(dir / "f", O_RDONLY);
        ASSERT_TRUE(file);
        auto digest = fs::sha1_of_fd(file->get());
        ASSERT_TRUE(digest);
        EXPECT_EQ(hex(*digest), c.sha1);
        fs::Sha1 sha;
        auto bytes = std::as_bytes(std::span{c.contents});
        for (std::size_t pos = 0, step = 1; pos < bytes.size(); pos += step, step = step * 3 + 1) {
            sha.update(bytes.subspan(pos, std::min(step, bytes.size() - pos)));
        }
        EXPECT_EQ(hex(sha.finish()), c.sha1);
    }
}

}  // namespace
