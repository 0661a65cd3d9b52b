#include "rpc/serialization_context.hpp"

#include <optional>

namespace rpc {
namespace {
// The context of this thread: present only while one encoding or decoding runs.
thread_local std::optional<NewStreams> tl_context;
}  // namespace

namespace detail {

void install_context() {
    if (tl_context) throw util::FatalError("Reentrance");
    tl_context.emplace();
}

NewStreams take_context() {
    if (!tl_context) throw util::FatalError("someone stole our context");
    NewStreams streams = std::move(*tl_context);
    tl_context.reset();
    return streams;
}

ContextGuard::~ContextGuard() {
    if (armed) tl_context.reset();
}

}  // namespace detail

bool has_context() noexcept { return tl_context.has_value(); }

bool register_stream(NewStream stream) {
    if (!tl_context) return false;
    tl_context->push_back(std::move(stream));
    return true;
}

util::Uid const& stream_id(NewStream const& stream) noexcept {
    return std::visit([](auto const& s) -> util::Uid const& { return s.id; }, stream);
}

}  // namespace rpc
