// The arguments of the file-system methods, as a client sends them in "args": paths, roots, open
// modes, booleans and Base64 hashes. Whatever decodes encodes back to the same value.
#include <boost/json/parse.hpp>
#include <optional>

#include "apis/fs/fs_codec.hpp"
#include "fs/protocol_path.hpp"
#include "fuzz.hpp"
#include "rpc/codec.hpp"
#include "rpc/service.hpp"

namespace {

template <class T>
void round_trip(T const& value) {
    auto const encoded = rpc::encode(value);
    fuzz::check(static_cast<bool>(encoded), "encodes");
    auto const decoded = rpc::decode<T>(*encoded);
    fuzz::check(decoded && *decoded == value, "round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    boost::system::error_code ec;
    auto parsed = boost::json::parse(fuzz::text_of(data, size), ec);
    if (ec || !parsed.is_object()) return 0;
    rpc::Arguments args{parsed.as_object()};
    for (auto const* name : {"path", "source", "target"}) {
        if (auto path = args.take<fs::ProtocolPath>(name)) {
            round_trip(*path);
            (void)fs::to_local_path(*path);
            (void)fs::debug_string(*path);
        }
    }
    if (auto mode = args.take<fs::OpenMode>("openMode")) round_trip(*mode);
    if (auto hash = args.take<std::optional<rpc::Base64>>("expectedHash"); hash && *hash) {
        round_trip(**hash);
    }
    (void)args.take<bool>("recursive");
    if (auto root = args.take<fs::Root>("root")) round_trip(*root);
    return 0;
}
