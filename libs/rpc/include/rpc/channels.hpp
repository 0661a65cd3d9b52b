#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/codec.hpp"
#include "rpc/protocol.hpp"
#include "rpc/serialization_context.hpp"
#include "rpc/streams.hpp"
#include "util/error.hpp"
#include "util/queue.hpp"
#include "util/uid.hpp"

namespace rpc {

/// Display text of the error of sending to a queue whose receiving end is gone.
inline constexpr std::string_view kSendErrorText = "Corresponding receiver is dropped";

/// The error of a `send` whose receiving end is gone: displays as "Corresponding receiver is
/// dropped" (debug rendering "SendError").
[[nodiscard]] util::Error send_error();

/// The text of the fatal error of reading a `Receiver` whose contents were moved out.
inline constexpr std::string_view kBrokenReceiverText =
    "This Receiver is broken. Contents of receiver are moved out on serialization, this is as if "
    "ownership of receiver itself is passed to connection. Cannot be expressed in types because "
    "of Serialize signature";

/// Sending end of a local stream queue. Copyable; the stream ends for the receiver once every
/// copy is released. On the wire (in arguments and results) it is a stream identifier. Any
/// thread; waits are cancellable. The sender must outlive each operation it is awaited in.
template <class T>
class Sender {
public:
    /// A sender with no queue: every operation fails as if the receiver were gone.
    Sender() = default;
    explicit Sender(util::QueueSender<StreamEvent<T>> queue) : queue_(std::move(queue)) {}

    /// Waits for room and puts `item` in. Fails with `send_error()` when the receiver is gone.
    [[nodiscard]] boost::asio::awaitable<util::Result<void>> send(T item) {
        co_return co_await put(StreamEvent<T>{std::in_place_index<0>, std::move(item)});
    }

    /// Hands over `items` at once and waits until the stream has taken them all (see
    /// `util::QueueSender::send_all`). Fails with `send_error()` when the receiver is gone.
    [[nodiscard]] boost::asio::awaitable<util::Result<void>> send_all(std::vector<T> items) {
        if (!queue_) co_return send_error();
        std::vector<StreamEvent<T>> events;
        events.reserve(items.size());
        for (auto& item : items) events.emplace_back(std::in_place_index<0>, std::move(item));
        bool const sent = co_await queue_.send_all(std::move(events));
        if (!sent) co_return send_error();
        co_return util::Result<void>{};
    }

    /// Puts in a failure whose only member is "requestError", holding `error.report()`.
    [[nodiscard]] boost::asio::awaitable<util::Result<void>> fail(util::Error error) {
        co_return co_await put(
            StreamEvent<T>{std::in_place_index<1>, FailureInfo::request(error.report())});
    }

    /// A success releases this sending end; an error is passed to `fail` first, then released.
    [[nodiscard]] boost::asio::awaitable<util::Result<void>> finish(util::Result<void> outcome) {
        util::Result<void> sent;
        if (!outcome) sent = co_await fail(outcome.error());
        release();
        co_return sent;
    }

    /// Waits until the receiving end is gone (at once for a sender with no queue).
    boost::asio::awaitable<void> closed() {
        if (!queue_) co_return;
        co_await queue_.closed();
    }

    /// Releases this sending end now.
    void release() noexcept { queue_.release(); }

    /// The underlying queue end (copied when the sender is encoded).
    [[nodiscard]] util::QueueSender<StreamEvent<T>> const& queue() const noexcept { return queue_; }

private:
    boost::asio::awaitable<util::Result<void>> put(StreamEvent<T> event) {
        if (!queue_) co_return send_error();
        // Not inside `||`: GCC 12 miscompiles a suspension in a short-circuit operand.
        bool const sent = co_await queue_.send(std::move(event));
        if (!sent) co_return send_error();
        co_return util::Result<void>{};
    }

    util::QueueSender<StreamEvent<T>> queue_;
};

/// Receiving end of a local stream queue. Move-only. On the wire it is a stream identifier;
/// encoding it moves its contents out (into the connection), after which it is broken: reading
/// it is a fatal error.
template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(util::QueueReceiver<StreamEvent<T>> queue) : contents_(std::move(queue)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;

    /// The next event, or nothing at the end of the stream (every sender gone, queue drained).
    /// Throws util::FatalError with `kBrokenReceiverText` when the contents were moved out.
    [[nodiscard]] boost::asio::awaitable<std::optional<StreamEvent<T>>> recv() {
        if (!contents_) throw util::FatalError(std::string{kBrokenReceiverText});
        co_return co_await contents_->recv();
    }

    /// True once encoding has moved the contents out.
    [[nodiscard]] bool is_broken() const noexcept { return !contents_.has_value(); }

    /// Releases the receiving end now: senders see the stream closed.
    void close() noexcept { contents_.reset(); }

private:
    friend struct Codec<Receiver<T>>;
    std::optional<util::QueueReceiver<StreamEvent<T>>> contents_;
};

/// A new local queue of `capacity` events and its two ends.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = kLocalQueueCapacity) {
    auto [tx, rx] = util::make_queue<StreamEvent<T>>(capacity);
    return {Sender<T>{std::move(tx)}, Receiver<T>{std::move(rx)}};
}

namespace detail {
/// The stream identifier of an encoded channel end or deferred value.
util::Result<util::Uid> decode_stream_id(boost::json::value const& v);
}  // namespace detail

/// Encoding a `Sender` registers a stream from the remote that feeds a copy of it; decoding one
/// creates a local queue and registers a stream to the remote that drains it. Both need a stream
/// scope.
template <class T>
struct Codec<Sender<T>> {
    static util::Result<Sender<T>> decode(boost::json::value const& v, StreamScope* scope) {
        auto id = detail::decode_stream_id(v);
        if (!id) return id.error();
        if (scope == nullptr) {
            return util::Error{"Sender can only be deserialized in presense of call context"};
        }
        auto [tx, rx] = util::make_queue<StreamEvent<T>>(kLocalQueueCapacity);
        scope->add(make_stream_to_remote<T>(*id, std::move(rx)));
        return Sender<T>{std::move(tx)};
    }
    static util::Result<void> encode(Sender<T> const& sender, boost::json::value& out,
                                     StreamScope* scope) {
        if (scope == nullptr) {
            return util::Error{"Sender can only be serialized in presense of call context"};
        }
        auto const id = util::Uid::random();
        scope->add(make_stream_from_remote<T>(id, sender.queue()));
        return Codec<util::Uid>::encode(id, out);
    }
};

/// Encoding a `Receiver` moves its contents into a stream to the remote; decoding one creates a
/// local queue fed by a stream from the remote. Both need a stream scope.
template <class T>
struct Codec<Receiver<T>> {
    static util::Result<Receiver<T>> decode(boost::json::value const& v, StreamScope* scope) {
        auto id = detail::decode_stream_id(v);
        if (!id) return id.error();
        if (scope == nullptr) {
            return util::Error{"Receiver can only be deserialized in presense of call context"};
        }
        auto [tx, rx] = util::make_queue<StreamEvent<T>>(kLocalQueueCapacity);
        scope->add(make_stream_from_remote<T>(*id, std::move(tx)));
        return Receiver<T>{std::move(rx)};
    }
    static util::Result<void> encode(Receiver<T>& receiver, boost::json::value& out,
                                     StreamScope* scope) {
        if (!receiver.contents_) {
            return util::Error{
                "Contents of this receiver was already taken, perhaps it was serialized twice? "
                "This is not supported at the moment"};
        }
        if (scope == nullptr) {
            return util::Error{"Receiver can only be serialized in presense of call context"};
        }
        auto const id = util::Uid::random();
        auto contents = std::move(*receiver.contents_);
        receiver.contents_.reset();
        scope->add(make_stream_to_remote<T>(id, std::move(contents)));
        return Codec<util::Uid>::encode(id, out);
    }
};

}  // namespace rpc
