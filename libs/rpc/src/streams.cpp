#include "rpc/streams.hpp"

#include "rpc/channels.hpp"

namespace rpc {

void StreamLink::set_failure(FailureInfo failure) {
    std::lock_guard lock{mutex_};
    if (!failure_) failure_ = std::move(failure);
}

std::optional<FailureInfo> StreamLink::take_failure() {
    std::lock_guard lock{mutex_};
    return std::exchange(failure_, std::nullopt);
}

void StreamLink::set_outgoing(util::QueueSender<TransportMessage> outgoing) {
    std::lock_guard lock{mutex_};
    outgoing_ = std::move(outgoing);
}

void StreamLink::drop_outgoing() {
    util::QueueSender<TransportMessage> dropped;
    std::lock_guard lock{mutex_};
    dropped = std::move(outgoing_);
}

boost::asio::awaitable<bool> StreamLink::send(TransportMessage message) {
    util::QueueSender<TransportMessage> outgoing;
    {
        std::lock_guard lock{mutex_};
        outgoing = outgoing_;
    }
    if (!outgoing) co_return false;
    co_return co_await outgoing.send(std::move(message));
}

void StreamSink::fail(FailureInfo failure, bool connection_lost) {
    link_->set_failure(std::move(failure));
    if (connection_lost) link_->drop_outgoing();
}

boost::asio::awaitable<void> StreamConsumer::run(ConsumerEnv env) {
    link_->set_outgoing(std::move(env.outgoing));
    TransportMessage const credit_message =
        wrap_envelope(env.own_address, env.route, StreamNext{env.stream_id, kCreditBatch});
    // No credit before the service takes items: what a client sends before that (all it may
    // while a writer waits for its file's lock) would pile up in the buffer.
    // Once a grant cannot be sent the remote cannot be told anything more; the events already
    // buffered are still delivered, so that the stream's closing failure reaches the service.
    if (!co_await wanted()) {
        // The service gave the stream up unread (a writer that failed to open its file): the
        // stream ends here, and the remote hears of it before it sends anything.
        release();
        co_return;
    }
    bool granting = co_await link_->send(credit_message);
    std::uint32_t credit = granting ? kCreditBatch : 0;
    while (co_await take()) {
        if (credit > 0) --credit;
        if (granting && credit < kCreditThreshold) {
            granting = co_await link_->send(credit_message);
            if (granting) credit += kCreditBatch;
        }
        if (!co_await pass()) break;
    }
    release();
}

boost::asio::awaitable<void> StreamConsumer::send_closed(ConsumerEnv const& env) {
    // A failure of this send is of no consequence: the remote is gone.
    auto message =
        wrap_envelope(env.own_address, env.route, StreamClosed{env.stream_id, std::nullopt});
    (void)co_await link_->send(std::move(message));
    link_->drop_outgoing();
}

util::Error send_error() { return util::Error{std::string{kSendErrorText}}; }

namespace detail {
util::Result<util::Uid> decode_stream_id(boost::json::value const& v) {
    return Codec<util::Uid>::decode(v);
}
}  // namespace detail

}  // namespace rpc
