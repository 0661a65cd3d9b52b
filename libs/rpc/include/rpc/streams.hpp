#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "rpc/codec.hpp"
#include "rpc/protocol.hpp"
#include "rpc/serialization_context.hpp"
#include "util/queue.hpp"
#include "util/uid.hpp"

namespace rpc {

/// Capacity of the local queue behind a `Sender`/`Receiver` pair.
inline constexpr std::size_t kLocalQueueCapacity = 1;
/// Events of a stream from the remote that may wait between its sink and its consumer.
inline constexpr std::size_t kStreamBufferCapacity = 1024;
/// Credit granted by one "stream_next" that this side sends.
inline constexpr std::uint32_t kCreditBatch = 100;
/// More credit is granted when the remaining credit falls below this.
inline constexpr std::uint32_t kCreditThreshold = 10;

/// One event of a stream: an item, or the failure that ends it. The end itself is not an event:
/// it is the closing of the queue.
template <class T>
using StreamEvent = std::variant<T, FailureInfo>;

namespace detail {

/// Encodes `item` in a stream scope of its own; channel ends inside it are moved out.
template <class T>
SourceElement encode_item(T& item) {
    StreamScope scope;
    auto encoded = rpc::encode(item, &scope);
    if (!encoded) return encoded.error();  // the registrations are released with the scope
    constexpr bool kBase64 = std::is_same_v<T, Base64Text> || std::is_same_v<T, Base64>;
    return SourceItem{std::move(*encoded), scope.take(), kBase64};
}

/// What a buffered item counts for in the connection's `BufferGauge`: the text of a string (all
/// that an upload's chunks are), a small fixed amount for anything else.
inline std::size_t item_weight(boost::json::value const& item) noexcept {
    constexpr std::size_t kOther = 64;
    auto const* text = item.if_string();
    return text != nullptr ? text->size() + kOther : kOther;
}

/// Sink of a stream from the remote: decodes items into T and offers them to the buffer.
template <class T>
class BufferSink final : public StreamSink {
public:
    BufferSink(std::shared_ptr<StreamLink> link, util::QueueSender<StreamEvent<T>> buffer)
        : StreamSink(std::move(link)), buffer_(std::move(buffer)) {}

    Verdict accept(boost::json::value const& item) override {
        StreamScope scope;
        auto decoded = rpc::decode<T>(item, &scope);
        auto streams = scope.take();
        if (!decoded) return Verdict{Verdict::Kind::DecodeFailed, {}, decoded.error()};
        StreamEvent<T> event{std::in_place_index<0>, std::move(*decoded)};
        switch (buffer_.try_send(event)) {
            case util::TrySend::Sent:
                link_->buffered(item_weight(item));
                return Verdict{Verdict::Kind::Accepted, std::move(streams), {}};
            case util::TrySend::Closed:
                return Verdict{Verdict::Kind::ReceiverGone, {}, {}};
            case util::TrySend::Full:
                break;
        }
        return Verdict{Verdict::Kind::BufferFull, {}, {}};
    }

private:
    util::QueueSender<StreamEvent<T>> buffer_;
};

/// Consumer of a stream from the remote: moves events from the buffer into the local queue.
template <class T>
class BufferConsumer final : public StreamConsumer {
public:
    BufferConsumer(std::shared_ptr<StreamLink> link, util::QueueReceiver<StreamEvent<T>> buffer,
                   util::QueueSender<StreamEvent<T>> local)
        : StreamConsumer(std::move(link)), buffer_(std::move(buffer)), local_(std::move(local)) {}

protected:
    boost::asio::awaitable<bool> wanted() override {
        co_await local_.asked();
        co_return !local_.is_closed();
    }

    boost::asio::awaitable<bool> take() override {
        using namespace boost::asio::experimental::awaitable_operators;
        auto event = buffer_.try_recv();
        if (!event) {
            // Nothing waiting: wait for the client's next event, unless the service gives the
            // stream up first; the client then hears of it at once, not at its next item.
            auto next = co_await (buffer_.recv() || local_.closed());
            if (next.index() == 1) co_return false;
            event = std::move(std::get<0>(next));
        }
        if (event) {
            link_->taken();
            held_.emplace(std::move(*event));
            co_return true;
        }
        if (auto failure = link_->take_failure()) {
            held_.emplace(std::in_place_index<1>, std::move(*failure));
            co_return true;
        }
        co_return false;
    }

    boost::asio::awaitable<bool> pass() override {
        bool const failure = held_->index() == 1;
        bool const sent = co_await local_.send(std::move(*held_));
        held_.reset();
        co_return sent && !failure;
    }

    void release() noexcept override {
        buffer_.close();
        link_->forget_buffered();
        local_.release();
    }

private:
    util::QueueReceiver<StreamEvent<T>> buffer_;
    util::QueueSender<StreamEvent<T>> local_;
    std::optional<StreamEvent<T>> held_;
};

/// Source of a stream to the remote made from a local queue.
template <class T>
class QueueSource final : public StreamSource {
public:
    explicit QueueSource(util::QueueReceiver<StreamEvent<T>> queue) : queue_(std::move(queue)) {}

    boost::asio::awaitable<SourceElement> next() override {
        auto event = co_await queue_.recv();
        if (!event) co_return SourceEnd{};
        if (auto* failure = std::get_if<1>(&*event)) co_return std::move(*failure);
        co_return encode_item(std::get<0>(*event));
    }

private:
    util::QueueReceiver<StreamEvent<T>> queue_;
};

}  // namespace detail

/// A stream from the remote whose events go into `local`: a buffer of 1024 events between the
/// sink and the consumer.
template <class T>
StreamFromRemote make_stream_from_remote(util::Uid id, util::QueueSender<StreamEvent<T>> local) {
    auto link = std::make_shared<StreamLink>();
    auto [buffer_tx, buffer_rx] = util::make_queue<StreamEvent<T>>(kStreamBufferCapacity);
    return StreamFromRemote{
        id, std::make_unique<detail::BufferSink<T>>(link, std::move(buffer_tx)),
        std::make_unique<detail::BufferConsumer<T>>(link, std::move(buffer_rx), std::move(local))};
}

/// A stream to the remote that yields the events of `local`.
template <class T>
StreamToRemote make_stream_to_remote(util::Uid id, util::QueueReceiver<StreamEvent<T>> local) {
    return StreamToRemote{id, std::make_unique<detail::QueueSource<T>>(std::move(local))};
}

}  // namespace rpc
