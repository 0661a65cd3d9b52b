#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace rpc {

/// The TCP socket under the daemon's WebSocket, and the only writer of it. The WebSocket layer
/// reads through it as usual; its writes (the handshake's answer, pongs, the Close) and the sender
/// loop's batches of finished data frames all go into one queue of pieces, written in order:
/// whatever is queued while a write is in flight goes out together in the next one, many pieces
/// in one system call. A piece's completion comes once all of it has been written, or with the
/// error that ended the writing; after an error every later piece fails the same way. Everything
/// runs on the socket's executor (the connection's strand), one handler at a time.
class FrameSocket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    /// A write's completion, posted to its handler's executor (the socket's by default).
    class WriteHandler {
    public:
        WriteHandler() = default;
        template <class Handler>
        WriteHandler(Handler handler, executor_type const& fallback)
            : impl_(std::make_unique<Impl<Handler>>(std::move(handler), fallback)) {}
        void post(boost::system::error_code ec, std::size_t written) {
            auto impl = std::move(impl_);
            impl->post(ec, written);
        }

    private:
        struct Base {
            virtual ~Base() = default;
            virtual void post(boost::system::error_code ec, std::size_t written) = 0;
        };
        template <class Handler>
        struct Impl final : Base {
            Impl(Handler h, executor_type const& ex) : handler(std::move(h)), fallback(ex) {}
            void post(boost::system::error_code ec, std::size_t written) override {
                auto executor = boost::asio::get_associated_executor(handler, fallback);
                boost::asio::post(executor, [h = std::move(handler), ec, written]() mutable {
                    std::move(h)(ec, written);
                });
            }
            Handler handler;
            executor_type fallback;
        };
        std::unique_ptr<Base> impl_;
    };

    explicit FrameSocket(boost::asio::ip::tcp::socket socket);
    ~FrameSocket();
    // The queue refers to this socket.
    FrameSocket(FrameSocket const&) = delete;
    FrameSocket& operator=(FrameSocket const&) = delete;

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& next_layer() noexcept { return socket_; }
    boost::asio::ip::tcp::socket const& next_layer() const noexcept { return socket_; }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(MutableBufferSequence const& buffers, Token&& token) {
        return socket_.async_read_some(buffers, std::forward<Token>(token));
    }

    /// The WebSocket layer's writes: the bytes are copied into the queue, and the completion
    /// reports all of them written once they are.
    template <class ConstBufferSequence, class Token>
    auto async_write_some(ConstBufferSequence const& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, ConstBufferSequence const& data) {
                std::string bytes;
                bytes.reserve(boost::asio::buffer_size(data));
                auto const end = boost::asio::buffer_sequence_end(data);
                for (auto it = boost::asio::buffer_sequence_begin(data); it != end; ++it) {
                    boost::asio::const_buffer const buffer{*it};
                    bytes.append(static_cast<char const*>(buffer.data()), buffer.size());
                }
                submit(std::move(bytes), {},
                       WriteHandler{std::move(handler), socket_.get_executor()});
            },
            token, buffers);
    }

    /// Writes `buffers` (which the caller keeps alive and unchanged until it returns) after
    /// everything queued before them, and returns the error that ended the writing, if one did.
    /// When nothing is queued or being written, the socket takes what it can at once, without a
    /// hand-off; only the rest waits in the queue. Call on the socket's executor.
    [[nodiscard]] boost::asio::awaitable<boost::system::error_code> write_frames(
        std::vector<boost::asio::const_buffer> buffers);

    /// Runs `run` once nothing is queued or being written (at once if that is so now).
    void when_flushed(std::function<void()> run);
    /// Fails every queued piece with `ec` and every later one; for a teardown that cannot wait.
    void abandon_writes(boost::system::error_code ec);

private:
    struct Writer;

    // Queues `buffers`, which stay alive and unchanged until the completion.
    template <class Token>
    auto async_write_frames(std::vector<boost::asio::const_buffer> const& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, std::vector<boost::asio::const_buffer> const& views) {
                submit({}, views, WriteHandler{std::move(handler), socket_.get_executor()});
            },
            token, buffers);
    }

    void submit(std::string owned, std::vector<boost::asio::const_buffer> views,
                WriteHandler handler);

    boost::asio::ip::tcp::socket socket_;
    std::shared_ptr<Writer> writer_;
};

/// The WebSocket layer's synchronous teardown: what is still queued is given up.
void teardown(boost::beast::role_type role, FrameSocket& socket, boost::system::error_code& ec);

/// The WebSocket layer's teardown, once everything queued has been written.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, FrameSocket& socket, TeardownHandler&& handler) {
    auto shared =
        std::make_shared<std::decay_t<TeardownHandler>>(std::forward<TeardownHandler>(handler));
    socket.when_flushed([role, &tcp = socket.next_layer(), shared] {
        boost::beast::websocket::async_teardown(role, tcp, std::move(*shared));
    });
}

}  // namespace rpc
