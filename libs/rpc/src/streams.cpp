#include "rpc/streams.hpp"

#include <algorithm>

#include "rpc/channels.hpp"

namespace rpc {

void BufferGauge::add(std::size_t bytes) {
    std::lock_guard lock{mutex};
    bytes_ += bytes;
}

void BufferGauge::sub(std::size_t bytes) {
    util::Wakeups wakeups;
    std::lock_guard lock{mutex};
    bytes_ -= std::min(bytes, bytes_);
    if (bytes_ <= limit_) waiters_.wake_all(wakeups);
}

bool BufferGauge::over() {
    std::lock_guard lock{mutex};
    return bytes_ > limit_;
}

boost::asio::awaitable<void> BufferGauge::within(std::shared_ptr<BufferGauge> gauge) {
    auto& waiters = gauge->waiters_;
    co_await util::wait_until(gauge, waiters, [&] { return gauge->bytes_ <= gauge->limit_; });
}

void StreamLink::set_gauge(std::shared_ptr<BufferGauge> gauge) {
    std::lock_guard lock{mutex_};
    gauge_ = std::move(gauge);
}

void StreamLink::buffered(std::size_t weight) {
    std::lock_guard lock{mutex_};
    if (!gauge_) return;
    weights_.push_back(weight);
    gauge_->add(weight);
}

void StreamLink::taken() {
    std::lock_guard lock{mutex_};
    if (weights_.empty()) return;
    gauge_->sub(weights_.front());
    weights_.pop_front();
}

void StreamLink::forget_buffered() {
    std::lock_guard lock{mutex_};
    std::size_t rest = 0;
    for (auto const weight : weights_) rest += weight;
    weights_.clear();
    if (gauge_ && rest > 0) gauge_->sub(rest);
}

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
