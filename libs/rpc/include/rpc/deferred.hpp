#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "rpc/codec.hpp"
#include "rpc/serialization_context.hpp"
#include "rpc/streams.hpp"
#include "util/queue.hpp"
#include "util/uid.hpp"

namespace rpc {

/// The failure a deferred value's stream ends with when its completer is dropped without a value.
inline constexpr std::string_view kSuddenDeathText = "Sudden death";

/// The producing side of a `Deferred`: hands the value over once. Move-only. Dropping it without
/// completing makes the stream fail with "Sudden death". Any thread.
template <class T>
class Completer {
public:
    Completer() = default;
    explicit Completer(util::QueueSender<T> slot) : slot_(std::move(slot)) {}
    Completer(Completer&&) noexcept = default;
    Completer& operator=(Completer&&) noexcept = default;
    Completer(Completer const&) = delete;
    Completer& operator=(Completer const&) = delete;

    /// Hands `value` over and releases the completer. False when the value was already given or
    /// the deferred value is gone.
    bool complete(T value) {
        if (!slot_) return false;
        bool const sent = slot_.try_send(value) == util::TrySend::Sent;
        slot_.release();
        return sent;
    }

private:
    util::QueueSender<T> slot_;
};

/// A value produced later, once; on the wire a stream identifier whose stream carries the value
/// as its only item. Encoding moves its contents out; it is never decoded.
template <class T>
class Deferred {
public:
    Deferred() = default;
    explicit Deferred(util::QueueReceiver<T> slot) : contents_(std::move(slot)) {}
    Deferred(Deferred&&) noexcept = default;
    Deferred& operator=(Deferred&&) noexcept = default;

private:
    friend struct Codec<Deferred<T>>;
    std::optional<util::QueueReceiver<T>> contents_;
};

/// A new deferred value and its completer.
template <class T>
std::pair<Deferred<T>, Completer<T>> make_deferred() {
    auto [tx, rx] = util::make_queue<T>(1);
    return {Deferred<T>{std::move(rx)}, Completer<T>{std::move(tx)}};
}

namespace detail {
/// Yields the deferred value once (or "Sudden death"), then the end.
template <class T>
class DeferredSource final : public StreamSource {
public:
    explicit DeferredSource(util::QueueReceiver<T> slot) : slot_(std::move(slot)) {}

    boost::asio::awaitable<SourceElement> next() override {
        if (done_) co_return SourceEnd{};
        done_ = true;
        auto value = co_await slot_.recv();
        slot_.close();
        if (!value) co_return FailureInfo::request(std::string{kSuddenDeathText});
        co_return encode_item(*value);
    }

private:
    util::QueueReceiver<T> slot_;
    bool done_ = false;
};
}  // namespace detail

/// Encoding registers a stream to the remote that yields the value once. Needs a stream scope; a
/// second encoding fails.
template <class T>
struct Codec<Deferred<T>> {
    static util::Result<void> encode(Deferred<T>& deferred, boost::json::value& out,
                                     StreamScope* scope) {
        if (!deferred.contents_) {
            return util::Error{
                "Contents of this deferred was already taken, perhaps it was serialized twice?"};
        }
        if (scope == nullptr) {
            return util::Error{"Deferred can only be serialized in presense of call context"};
        }
        auto const id = util::Uid::random();
        auto contents = std::move(*deferred.contents_);
        deferred.contents_.reset();
        scope->add(
            StreamToRemote{id, std::make_unique<detail::DeferredSource<T>>(std::move(contents))});
        return Codec<util::Uid>::encode(id, out);
    }
};

}  // namespace rpc
