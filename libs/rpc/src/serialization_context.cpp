/*
 * Returns the stream identifier held by whichever alternative of a NewStream variant is present.
 */
#include "rpc/serialization_context.hpp"

#include <variant>

namespace rpc {
util::Uid const& stream_id(NewStream const& stream) noexcept {
    return std::visit([](auto const& s) -> util::Uid const& { return s.id; }, stream);
}

}  // namespace rpc
