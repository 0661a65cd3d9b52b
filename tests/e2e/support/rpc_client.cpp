/*
 * Speaks the daemon's RPC over a WsClient: each outgoing message is serialized into the string
 * payload of an "envelope" frame sent from route_ to daemon_. Incoming frames are taken one at a
 * time by read_one, which adds stream_next counts to credit_, records stream_closed ids in
 * closed_, and queues every other envelope payload in pending_. reply and collect_until pick their
 * own messages out of pending_ by position and leave the rest queued in order for later callers,
 * while next takes the oldest. feed spends one credit per item it sends.
 */
#include "support/rpc_client.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <stdexcept>
#include <utility>

namespace json = boost::json;

namespace e2e {
namespace {

// Gives an empty string when the key is missing or not a string, so a test on "type" or
// "requestId" simply fails to match instead of throwing.
std::string string_of(json::object const& o, std::string_view key) {
    auto const* v = o.if_contains(key);
    if (v == nullptr || !v->is_string()) return {};
    return std::string{v->as_string()};
}

}  // namespace

// Empty both when the call succeeded and when the failure has no string requestError.
std::string CallReply::request_error() const {
    if (!failure) return {};
    return string_of(*failure, "requestError");
}

RpcClient::RpcClient(std::unique_ptr<WsClient> ws, std::string route, std::string daemon)
    : ws_(std::move(ws)), route_(std::move(route)), daemon_(std::move(daemon)) {}

// The message is serialized twice: once into the payload string, then again as part of the
// envelope.
void RpcClient::send(json::object const& message) {
    json::object envelope{{"type", "envelope"},
                          {"destination", daemon_},
                          {"origin", route_},
                          {"payload", json::serialize(message)}};
    ws_->send_text(json::serialize(envelope));
}

std::string RpcClient::call(std::string const& service, std::string const& method,
                            json::object args) {
    // Ids are "r" plus a per-client counter that is incremented before use, so ids of one client
    // never repeat.
    std::string id = "r";
    id += std::to_string(++next_request_);
    send({{"type", "call"},
          {"requestId", id},
          {"service", service},
          {"method", method},
          {"args", std::move(args)}});
    return id;
}

// True whenever a frame was consumed, even if nothing was queued; false on a past deadline, no
// event, Close or Error. Text frames that are not envelopes are dropped.
bool RpcClient::read_one(std::chrono::steady_clock::time_point deadline) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto event = ws_->next(left);
    if (!event) return false;
    if (event->kind != WsEvent::Kind::Text) {
        if (event->kind == WsEvent::Kind::Close || event->kind == WsEvent::Kind::Error) {
            return false;
        }
        return true;  // pings and pongs carry no RPC message
    }
    // Throws if the text is not JSON or not an object.
    auto frame = json::parse(event->data).as_object();
    if (string_of(frame, "type") != "envelope") return true;
    auto payload = json::parse(frame.at("payload").as_string()).as_object();
    if (string_of(payload, "type") == "stream_next") {
        // Grants add up: two grants of 3 give a credit of 6.
        credit_[string_of(payload, "streamId")] += payload.at("count").to_number<std::uint64_t>();
        return true;
    }
    // Also queued, so that collect_until still sees the close.
    if (string_of(payload, "type") == "stream_closed")
        closed_.insert(string_of(payload, "streamId"));
    pending_.push_back(std::move(payload));
    return true;
}

std::optional<json::object> RpcClient::next(std::chrono::milliseconds timeout) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (pending_.empty()) {
        if (!read_one(deadline)) return std::nullopt;
    }
    auto message = std::move(pending_.front());
    pending_.pop_front();
    return message;
}

// Scans pending_ by index, so earlier unrelated messages stay queued in order; messages with this
// id but another type are skipped. Throws on timeout instead of returning an empty reply.
CallReply RpcClient::reply(std::string const& request_id, std::chrono::milliseconds timeout) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (std::size_t seen = 0;; ++seen) {
        while (seen >= pending_.size()) {
            if (!read_one(deadline)) {
                throw std::runtime_error("no reply to request " + request_id);
            }
        }
        auto const& message = pending_[seen];
        if (string_of(message, "requestId") != request_id) continue;
        auto const type = string_of(message, "type");
        CallReply reply;
        if (type == "call_result") {
            reply.result = message.at("result");
        } else if (type == "call_failure") {
            reply.failure = message.at("error").as_object();
        } else {
            continue;
        }
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(seen));
        return reply;
    }
}

CallReply RpcClient::invoke(std::string const& service, std::string const& method,
                            json::object args) {
    return reply(call(service, method, std::move(args)));
}

void RpcClient::grant(std::string const& id, std::uint32_t count) {
    send({{"type", "stream_next"}, {"streamId", id}, {"count", count}});
}

StreamContents RpcClient::collect(std::string const& id, std::uint32_t batch,
                                  std::chrono::milliseconds timeout) {
    return collect_until(id, {}, batch, timeout);
}

// Flow control: batch items are granted up front, each item received uses one, and a fresh batch
// is granted when they run out. With batch 2: grant 2, item one leaves 1, item two leaves 0 and
// grants 2 again. On timeout the contents so far come back with closed false; messages of other
// streams stay queued.
StreamContents RpcClient::collect_until(std::string const& id,
                                        std::function<bool(StreamContents const&)> const& enough,
                                        std::uint32_t batch, std::chrono::milliseconds timeout) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    StreamContents contents;
    std::uint64_t granted = batch;
    grant(id, batch);
    std::size_t seen = 0;
    while (true) {
        while (seen >= pending_.size()) {
            if (!read_one(deadline)) return contents;
        }
        auto const& message = pending_[seen];
        if (string_of(message, "streamId") != id) {
            ++seen;
            continue;
        }
        auto const type = string_of(message, "type");
        if (type == "stream_data") {
            contents.items.push_back(message.at("data"));
        } else if (type == "stream_closed") {
            contents.closed = true;
            // A null error means a clean close, so failure stays empty.
            if (auto const* error = message.if_contains("error"); error && error->is_object()) {
                contents.failure = error->as_object();
            }
        } else {
            ++seen;
            continue;
        }
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(seen));
        // Grants still outstanding when enough() holds are not taken back.
        if (contents.closed || (enough && enough(contents))) return contents;
        if (--granted == 0) {
            grant(id, batch);
            granted = batch;
        }
    }
}

// Looks up without inserting, unlike credit_[id] in feed.
std::uint64_t RpcClient::credit(std::string const& id) const {
    auto it = credit_.find(id);
    return it == credit_.end() ? 0 : it->second;
}

bool RpcClient::wait_credit(std::string const& id, std::uint64_t at_least,
                            std::chrono::milliseconds timeout) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (credit(id) < at_least) {
        if (!read_one(deadline)) return false;
    }
    return true;
}

// All items share one kTimeout deadline. Without credit it throws, unless the daemon has already
// closed the stream; then it returns quietly and sends no close either.
void RpcClient::feed(std::string const& id, std::vector<json::value> const& items, bool close,
                     std::optional<std::string> failure) {
    auto const deadline = std::chrono::steady_clock::now() + kTimeout;
    // False once the daemon has closed the stream: it takes nothing more.
    auto use_credit = [&] {
        while (credit_[id] == 0) {
            if (closed_.contains(id)) return false;
            if (!read_one(deadline)) throw std::runtime_error("no credit for stream " + id);
        }
        --credit_[id];
        return true;
    };
    for (auto const& item : items) {
        if (!use_credit()) return;
        send({{"type", "stream_data"}, {"streamId", id}, {"data", item}});
    }
    if (close) close_stream(id, std::move(failure));
}

// The error takes the same requestError shape as a call failure; null means a clean close.
void RpcClient::close_stream(std::string const& id, std::optional<std::string> failure) {
    json::value error = nullptr;
    if (failure) error = json::object{{"requestError", *failure}};
    send({{"type", "stream_closed"}, {"streamId", id}, {"error", std::move(error)}});
}

void RpcClient::cancel(std::string const& request_id) {
    send({{"type", "cancel_call"}, {"requestId", request_id}});
}

// Sent bare, not inside an envelope, naming this client's route.
void RpcClient::close_route() {
    ws_->send_text(json::serialize(json::object{{"type", "closed"}, {"address", route_}}));
}

}  // namespace e2e
