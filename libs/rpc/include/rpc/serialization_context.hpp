#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rpc/protocol.hpp"
#include "rpc/transport.hpp"
#include "util/error.hpp"
#include "util/queue.hpp"
#include "util/uid.hpp"
#include "util/wait_list.hpp"

namespace rpc {

struct Verdict;

/// The bytes that the buffers of one connection's streams from the remote hold (each item
/// weighed by its JSON text), against a limit. Thread-safe.
class BufferGauge : public util::Monitor {
public:
    explicit BufferGauge(std::size_t limit) : limit_(limit) {}
    void add(std::size_t bytes);
    void sub(std::size_t bytes);
    /// True while the bytes exceed the limit.
    [[nodiscard]] bool over();
    /// Waits until the bytes are within the limit again. Cancellable.
    [[nodiscard]] static boost::asio::awaitable<void> within(std::shared_ptr<BufferGauge> gauge);

private:
    std::size_t const limit_;
    std::size_t bytes_ = 0;
    util::WaitList waiters_;
};

/// State shared by the sink and the consumer of one stream from the remote: the failure to hand
/// to the local consumer after the buffered events, and the consumer's handle on the outgoing
/// queue (dropped when the connection is gone, so a consumer that still delivers buffered events
/// to a slow service does not hold the connection open). Thread-safe.
class StreamLink {
public:
    /// Records the failure that ends the stream for the local consumer (the first one counts).
    void set_failure(FailureInfo failure);
    /// Takes the recorded failure, once.
    [[nodiscard]] std::optional<FailureInfo> take_failure();
    /// Gives the consumer its handle on the outgoing queue.
    void set_outgoing(util::QueueSender<TransportMessage> outgoing);
    /// Drops the consumer's handle on the outgoing queue; later `send`s fail.
    void drop_outgoing();
    /// Sends `message` to the remote; false when the handle was dropped or the queue is closed.
    [[nodiscard]] boost::asio::awaitable<bool> send(TransportMessage message);

    /// Counts the stream's buffered items in `gauge` from now on.
    void set_gauge(std::shared_ptr<BufferGauge> gauge);
    /// An item of `weight` bytes entered the stream's buffer.
    void buffered(std::size_t weight);
    /// The oldest item of the buffer left it.
    void taken();
    /// The buffer is gone with what it held: gives back what the items still counted weigh.
    void forget_buffered();
    ~StreamLink() { forget_buffered(); }

private:
    std::mutex mutex_;
    std::shared_ptr<BufferGauge> gauge_;
    std::deque<std::size_t> weights_;  // of the buffered items, oldest first
    std::optional<FailureInfo> failure_;
    util::QueueSender<TransportMessage> outgoing_;
};

/// The executor's side of a stream whose items the remote sends: accepts each arriving item
/// without waiting. Releasing the sink ends the stream for the local consumer after the events
/// already buffered (and after the failure given to `fail`, if any).
class StreamSink {
public:
    explicit StreamSink(std::shared_ptr<StreamLink> link) : link_(std::move(link)) {}
    virtual ~StreamSink() = default;
    StreamSink(StreamSink const&) = delete;
    StreamSink& operator=(StreamSink const&) = delete;

    /// Decodes `item` in a stream scope of its own and offers it to the stream's buffer.
    /// Never waits. Runs on the executor's strand under the connection registry's lock.
    [[nodiscard]] virtual Verdict accept(boost::json::value const& item) = 0;

    /// Makes `failure` the last event that the local consumer receives, after the buffered ones.
    /// With `connection_lost` the consumer also stops granting credit and sends nothing more.
    void fail(FailureInfo failure, bool connection_lost = false);

    /// Counts the items in the stream's buffer in `gauge`, the connection's.
    void count_in(std::shared_ptr<BufferGauge> gauge) { link_->set_gauge(std::move(gauge)); }

    /// Identity of the stream, shared with its consumer.
    [[nodiscard]] StreamLink const* link() const noexcept { return link_.get(); }

protected:
    std::shared_ptr<StreamLink> link_;
};

/// Where the consumer of a stream from the remote sends its credit and its closing message.
struct ConsumerEnv {
    util::Uid stream_id;
    util::Uid own_address;
    util::Uid route;
    util::QueueSender<TransportMessage> outgoing;
};

/// The task body that moves the events of a stream from the remote out of its buffer into the
/// local queue, granting the remote credit as it goes.
class StreamConsumer {
public:
    explicit StreamConsumer(std::shared_ptr<StreamLink> link) : link_(std::move(link)) {}
    virtual ~StreamConsumer() = default;
    StreamConsumer(StreamConsumer const&) = delete;
    StreamConsumer& operator=(StreamConsumer const&) = delete;

    /// Waits until the local receiver first asks for an event (the service is ready to take the
    /// stream's items: a writer holds its file, say); a receiver that is gone by then ends the
    /// consumer at once, granting nothing. Then grants 100 credits and passes events on, granting
    /// 100 more whenever the remaining credit falls below 10. Ends when the buffer ends (the sink
    /// was released) and the recorded failure, if any, has been passed on, when the local
    /// receiver is gone, or after a failure event. Releases the buffer and the local sending end
    /// before it returns. A credit grant that cannot be sent stops the granting, not the delivery.
    boost::asio::awaitable<void> run(ConsumerEnv env);

    /// Sends "stream_closed" without failure for the stream, if the connection is still there.
    boost::asio::awaitable<void> send_closed(ConsumerEnv const& env);

    [[nodiscard]] StreamLink const* link() const noexcept { return link_.get(); }

protected:
    /// Waits until the local receiver has asked for an event once (true), or is gone (false).
    virtual boost::asio::awaitable<bool> wanted() = 0;
    /// Waits for the next event of the buffer, then for the recorded failure; false at the end.
    virtual boost::asio::awaitable<bool> take() = 0;
    /// Passes the taken event on; false when the local receiver is gone or it was a failure.
    virtual boost::asio::awaitable<bool> pass() = 0;
    /// Releases the buffer's receiving end and the local sending end.
    virtual void release() noexcept = 0;

    std::shared_ptr<StreamLink> link_;
};

/// An item that a source yields, encoded, with the streams found inside it.
struct SourceItem;
/// The source has no more elements.
struct SourceEnd {};

/// The producing side of a stream to the remote.
class StreamSource {
public:
    virtual ~StreamSource() = default;
    /// Waits for the next element: an item encoded in a stream scope of its own, the end,
    /// a failure, or the error of encoding an item.
    [[nodiscard]] virtual boost::asio::awaitable<
        std::variant<SourceItem, SourceEnd, FailureInfo, util::Error>>
    next() = 0;
};

/// A stream whose items the remote will send.
struct StreamFromRemote {
    util::Uid id;
    std::unique_ptr<StreamSink> sink;
    std::unique_ptr<StreamConsumer> consumer;
};

/// A stream whose items this side will send.
struct StreamToRemote {
    util::Uid id;
    std::unique_ptr<StreamSource> source;
};

/// One stream registration made while a value was encoded or decoded. Releasing it drops what it
/// holds (a copy of a sending end, a moved-out receiving end, a deferred computation).
using NewStream = std::variant<StreamFromRemote, StreamToRemote>;
using NewStreams = std::vector<NewStream>;

/// The identifier of a registration.
[[nodiscard]] util::Uid const& stream_id(NewStream const& stream) noexcept;

struct SourceItem {
    boost::json::value value;
    NewStreams streams;
    bool plain_text = false;  // `value` is a string with no character that JSON escapes (Base64)
};

using SourceElement = std::variant<SourceItem, SourceEnd, FailureInfo, util::Error>;

/// The sink's answer for one arriving item.
struct Verdict {
    enum class Kind { Accepted, ReceiverGone, BufferFull, DecodeFailed };
    Kind kind = Kind::Accepted;
    NewStreams streams;  // Accepted: the streams found inside the item
    util::Error error;   // DecodeFailed: the decoding error
};

/// The streams met while one value was encoded or decoded: one registration for every channel
/// end or deferred value inside it, in order. Whoever encodes or decodes a value that may hold
/// streams makes a scope, hands it to the codec, and takes the registrations back afterwards to
/// register them with the connection (or releases them when the value failed). A codec that meets
/// a stream without a scope fails with its own "... in presense of call context" error.
class StreamScope {
public:
    StreamScope() = default;
    StreamScope(StreamScope const&) = delete;
    StreamScope& operator=(StreamScope const&) = delete;

    /// Appends `stream`.
    void add(NewStream stream) { streams_.push_back(std::move(stream)); }
    /// Takes the registrations made so far, in order; the scope is empty afterwards.
    [[nodiscard]] NewStreams take() noexcept { return std::exchange(streams_, {}); }

private:
    NewStreams streams_;
};

}  // namespace rpc
