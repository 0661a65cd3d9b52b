#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/ws_client.hpp"

namespace e2e {

/// The answer to a call: its "result", or the "error" object of its "call_failure".
struct CallReply {
    std::optional<boost::json::value> result;
    std::optional<boost::json::object> failure;

    /// The failure's "requestError", or "" when there is none.
    [[nodiscard]] std::string request_error() const;
};

/// What arrived on a stream to the client: its items, and the "error" of its "stream_closed"
/// when it ended with a failure.
struct StreamContents {
    std::vector<boost::json::value> items;
    std::optional<boost::json::object> failure;
    bool closed = false;  ///< false when the stream did not end in time
};

/// The client side of the RPC protocol over one WebSocket connection, for end-to-end tests.
/// Every frame holds an envelope from `route` to the daemon; messages that arrive while the
/// client waits for something else are kept for later. Credit: the client grants credit for the
/// streams it reads (in batches, as a well-behaved client), and counts the credit the daemon
/// grants for the streams it feeds. One thread; synchronous; every wait is bounded.
class RpcClient {
public:
    static constexpr auto kTimeout = std::chrono::seconds(10);

    explicit RpcClient(std::unique_ptr<WsClient> ws, std::string route = "e2e-client",
                       std::string daemon = "e2e");

    /// Sends a "call" and returns its request identifier ("r1", "r2", ...).
    std::string call(std::string const& service, std::string const& method,
                     boost::json::object args = {});
    /// Waits for the "call_result" or "call_failure" of `request_id`; throws std::runtime_error
    /// when none comes in time.
    [[nodiscard]] CallReply reply(std::string const& request_id,
                                  std::chrono::milliseconds timeout = kTimeout);
    /// `call` and `reply`.
    [[nodiscard]] CallReply invoke(std::string const& service, std::string const& method,
                                   boost::json::object args = {});

    /// Grants the daemon `count` more messages on stream `id` ("stream_next").
    void grant(std::string const& id, std::uint32_t count);
    /// Reads stream `id` to its "stream_closed", granting `batch` credits whenever the previous
    /// grant is used up.
    [[nodiscard]] StreamContents collect(std::string const& id, std::uint32_t batch = 100,
                                         std::chrono::milliseconds timeout = kTimeout);
    /// `collect`, but returns as soon as `enough` holds for what arrived so far (the stream then
    /// stays open, and credit granted but not used stays granted).
    [[nodiscard]] StreamContents collect_until(
        std::string const& id, std::function<bool(StreamContents const&)> const& enough,
        std::uint32_t batch = 100, std::chrono::milliseconds timeout = kTimeout);

    /// Sends `items` on stream `id`, which the client feeds, waiting for the daemon's credit
    /// before each; then "stream_closed" (with "requestError" `failure` when given) if `close`.
    /// Stops, sending nothing more, once the daemon has closed the stream (its service gave up
    /// the stream). Throws std::runtime_error when credit does not come in time.
    void feed(std::string const& id, std::vector<boost::json::value> const& items,
              bool close = true, std::optional<std::string> failure = std::nullopt);
    /// Credit the daemon has granted for stream `id` and the client has not used yet.
    [[nodiscard]] std::uint64_t credit(std::string const& id) const;
    /// Reads until the unused credit for stream `id` is at least `at_least`; false when it does
    /// not come in time. Other messages are kept for later.
    [[nodiscard]] bool wait_credit(std::string const& id, std::uint64_t at_least,
                                   std::chrono::milliseconds timeout = kTimeout);

    /// Sends "stream_closed" for `id`, with a failure when `failure` is given.
    void close_stream(std::string const& id, std::optional<std::string> failure = std::nullopt);
    /// Sends "cancel_call" for `request_id`.
    void cancel(std::string const& request_id);
    /// Sends a "closed" route notification for the client's own route.
    void close_route();

    /// Sends any RPC message (the payload object) in an envelope.
    void send(boost::json::object const& message);
    /// The next RPC message not consumed yet (payload object), or nothing when none comes.
    [[nodiscard]] std::optional<boost::json::object> next(
        std::chrono::milliseconds timeout = kTimeout);

    [[nodiscard]] WsClient& ws() noexcept { return *ws_; }

private:
    // Reads one frame into `pending_` (credit goes to `credit_`); false on timeout or close.
    bool read_one(std::chrono::steady_clock::time_point deadline);

    std::unique_ptr<WsClient> ws_;
    std::string route_;
    std::string daemon_;
    int next_request_ = 0;
    std::deque<boost::json::object> pending_;
    std::map<std::string, std::uint64_t> credit_;
    std::set<std::string> closed_;  // streams the daemon has closed
};

}  // namespace e2e
