// Replays the seed corpus of every fuzz target: each input the fuzzers kept (the crashes they
// found among them, once fixed) runs through its target on every test run.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Declares each target's entry point with C linkage as fuzz_<name>, the name its
// LLVMFuzzerTestOneInput is built under for this executable.
#define VEKHOST_FUZZ_TARGET(name) \
    extern "C" int fuzz_##name(std::uint8_t const* data, std::size_t size);
VEKHOST_FUZZ_TARGET(transport_message)
VEKHOST_FUZZ_TARGET(rpc_message)
VEKHOST_FUZZ_TARGET(fs_arguments)
VEKHOST_FUZZ_TARGET(exec_arguments)
VEKHOST_FUZZ_TARGET(base64)
VEKHOST_FUZZ_TARGET(json_strings)
VEKHOST_FUZZ_TARGET(charset)
VEKHOST_FUZZ_TARGET(http_upgrade)
VEKHOST_FUZZ_TARGET(log_text)
#undef VEKHOST_FUZZ_TARGET

namespace {

using Target = int (*)(std::uint8_t const*, std::size_t);

struct Corpus {
    char const* name;
    Target target;
};

// Each name is both the corpus subdirectory under VEKHOST_FUZZ_CORPUS and the suffix of its test
// name.
Corpus const kCorpora[] = {
    {"transport_message", fuzz_transport_message},
    {"rpc_message", fuzz_rpc_message},
    {"fs_arguments", fuzz_fs_arguments},
    {"exec_arguments", fuzz_exec_arguments},
    {"base64", fuzz_base64},
    {"json_strings", fuzz_json_strings},
    {"charset", fuzz_charset},
    {"http_upgrade", fuzz_http_upgrade},
    {"log_text", fuzz_log_text},
};

class FuzzCorpus : public ::testing::TestWithParam<Corpus> {};

TEST_P(FuzzCorpus, EveryInputRunsThroughItsTarget) {
    auto const dir = std::filesystem::path{VEKHOST_FUZZ_CORPUS} / GetParam().name;
    // A missing corpus directory fails the test instead of passing with nothing replayed.
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    std::size_t replayed = 0;
    for (auto const& entry : std::filesystem::directory_iterator{dir}) {
        // Subdirectories and other non-regular entries are skipped.
        if (!entry.is_regular_file()) continue;
        std::ifstream file{entry.path(), std::ios::binary};
        std::vector<char> const bytes{std::istreambuf_iterator<char>{file}, {}};
        // Names the input file in any gtest failure reported while it runs.
        SCOPED_TRACE(entry.path().string());
        // A failed property aborts the process, which fails the test.
        GetParam().target(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
        ++replayed;
    }
    // An empty corpus directory also fails the test, so a target is never left without seeds
    // unnoticed.
    EXPECT_GT(replayed, 0u) << "no seeds in " << dir;
}

// Names each instance after its corpus, so the base64 test appears as
// Targets/FuzzCorpus.EveryInputRunsThroughItsTarget/base64.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, ::testing::ValuesIn(kCorpora),
                         [](auto const& info) { return std::string{info.param.name}; });

}  // namespace
