#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace rpc {

/// The TCP socket under the daemon's WebSocket. The WebSocket layer reads and writes through it as
/// usual (the handshake, control frames, the Close), while the sender loop writes whole batches of
/// finished data frames straight to the socket, many messages in one system call.
///
/// The two kinds of writes never interleave. A batch starts only when no write of the WebSocket
/// layer is under way (that layer writes each frame with one chain of partial writes, each issued
/// from the completion of the one before). A write that the WebSocket layer starts while a batch is
/// in flight is held back, reported done at once, and written right after the batch; a closing
/// handshake that ends in the socket's teardown waits for that too. Everything runs on the
/// socket's executor, one handler at a time.
class FrameSocket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    explicit FrameSocket(boost::asio::ip::tcp::socket socket)
        : socket_(std::move(socket)), state_(std::make_shared<State>(socket_.get_executor())) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& next_layer() noexcept { return socket_; }
    boost::asio::ip::tcp::socket const& next_layer() const noexcept { return socket_; }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(MutableBufferSequence const& buffers, Token&& token) {
        return socket_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(ConstBufferSequence const& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, ConstBufferSequence const& data) {
                auto const& state = state_;
                if (state->batch_in_flight) {
                    std::size_t held = 0;
                    auto const end = boost::asio::buffer_sequence_end(data);
                    for (auto it = boost::asio::buffer_sequence_begin(data); it != end; ++it) {
                        boost::asio::const_buffer const buffer{*it};
                        state->held.append(static_cast<char const*>(buffer.data()), buffer.size());
                        held += buffer.size();
                    }
                    boost::asio::post(
                        socket_.get_executor(),
                        boost::asio::append(std::move(handler), boost::system::error_code{}, held));
                    return;
                }
                state->layer_writing = true;
                // The state, not `this`: the handler may end the WebSocket and this socket.
                socket_.async_write_some(
                    data, [state, handler = std::move(handler)](boost::system::error_code ec,
                                                                std::size_t n) mutable {
                        state->layer_writing = false;
                        std::move(handler)(ec, n);
                        // No further partial write issued: the layer's frame is complete.
                        if (!state->layer_writing) state->layer_idle.cancel();
                    });
            },
            token, buffers);
    }

    /// True while a write of the WebSocket layer is under way.
    [[nodiscard]] bool layer_writing() const noexcept { return state_->layer_writing; }
    /// Completes when `layer_writing()` may have become false.
    template <class Token>
    auto async_wait_layer_idle(Token&& token) {
        state_->layer_idle.expires_at(std::chrono::steady_clock::time_point::max());
        return state_->layer_idle.async_wait(std::forward<Token>(token));
    }

    /// Marks a batch in flight; the WebSocket layer's writes are held back until `end_batch`.
    void begin_batch() noexcept { state_->batch_in_flight = true; }
    /// Takes what the WebSocket layer wrote during the batch, to be written after it.
    [[nodiscard]] std::string take_held() { return std::exchange(state_->held, {}); }
    /// Ends the batch and runs the teardowns that waited for it.
    void end_batch() {
        state_->batch_in_flight = false;
        auto waiting = std::exchange(state_->after_batch, {});
        for (auto& run : waiting) run();
    }

    /// Runs `run` now, or after the batch in flight.
    void after_batch(std::function<void()> run) {
        if (state_->batch_in_flight) {
            state_->after_batch.push_back(std::move(run));
        } else {
            run();
        }
    }

private:
    struct State {
        explicit State(executor_type executor) : layer_idle(std::move(executor)) {}
        bool batch_in_flight = false;
        bool layer_writing = false;
        std::string held;
        boost::asio::steady_timer layer_idle;
        std::vector<std::function<void()>> after_batch;
    };

    boost::asio::ip::tcp::socket socket_;
    std::shared_ptr<State> state_;
};

/// The WebSocket layer's teardown of the socket, after any batch in flight.
inline void teardown(boost::beast::role_type role, FrameSocket& socket,
                     boost::system::error_code& ec) {
    boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, FrameSocket& socket, TeardownHandler&& handler) {
    auto shared =
        std::make_shared<std::decay_t<TeardownHandler>>(std::forward<TeardownHandler>(handler));
    socket.after_batch([role, &tcp = socket.next_layer(), shared] {
        boost::beast::websocket::async_teardown(role, tcp, std::move(*shared));
    });
}

}  // namespace rpc
