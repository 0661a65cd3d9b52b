#include "rpc/frame_socket.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace rpc {

// One write queue. `queued` pieces wait for the next write; `writing` ones are in the write under
// way, whose remaining bytes `iov` describes from `first` on.
struct FrameSocket::Writer : std::enable_shared_from_this<FrameSocket::Writer> {
    struct Piece {
        std::string owned;  // bytes copied in (the WebSocket layer's writes)
        std::vector<asio::const_buffer> views;
        std::size_t size = 0;
        WriteHandler handler;
    };

    explicit Writer(asio::ip::tcp::socket& s) : socket(&s), executor(s.get_executor()) {}

    void submit(Piece piece) {
        if (failed) {
            complete(std::move(piece), failed);
            return;
        }
        queued.push_back(std::move(piece));
        // The write starts from a handler of its own, so that what is queued in the same round
        // (a Close right after a batch, several small batches) leaves in one system call.
        if (!writing.empty() || scheduled) return;
        scheduled = true;
        asio::post(executor, [self = shared_from_this()] {
            self->scheduled = false;
            self->start();
        });
    }

    void start() {
        if (!writing.empty() || queued.empty()) return;
        if (socket == nullptr) {
            fail(asio::error::operation_aborted);
            return;
        }
        writing.swap(queued);
        iov.clear();
        first = 0;
        for (auto& piece : writing) {
            if (!piece.owned.empty()) piece.views.assign(1, asio::buffer(piece.owned));
            for (auto const& view : piece.views) {
                if (view.size() > 0) iov.push_back({const_cast<void*>(view.data()), view.size()});
            }
        }
        write_more();
    }

    enum class Sent { All, Blocked, Failed };

    // Sends what `iov` holds from `first` on, with as few system calls as the socket takes: up to
    // IOV_MAX pieces each, where Asio's own writes hand over at most 16 or 64 KiB per call. Adds
    // what it sent to `written`; a failure fails the queue.
    Sent send_iov(std::size_t& written) {
        while (first < iov.size()) {
            msghdr message{};
            message.msg_iov = iov.data() + first;
            message.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
            auto const sent = ::sendmsg(socket->native_handle(), &message, MSG_NOSIGNAL);
            if (sent < 0) {
                int const error = errno;
                if (error == EINTR) continue;
                if (error == EAGAIN || error == EWOULDBLOCK) return Sent::Blocked;
                fail({error, boost::system::system_category()});
                return Sent::Failed;
            }
            written += static_cast<std::size_t>(sent);
            auto left = static_cast<std::size_t>(sent);
            while (left > 0) {
                auto& piece = iov[first];
                if (left < piece.iov_len) {
                    piece.iov_base = static_cast<char*>(piece.iov_base) + left;
                    piece.iov_len -= left;
                    break;
                }
                left -= piece.iov_len;
                ++first;
            }
        }
        return Sent::All;
    }

    // Goes on with the write under way; once the socket has taken it, completes its pieces and
    // starts the next write.
    void write_more() {
        std::size_t written = 0;
        switch (send_iov(written)) {
            case Sent::Failed:
                return;
            case Sent::Blocked:
                socket->async_wait(asio::ip::tcp::socket::wait_write,
                                   [self = shared_from_this()](boost::system::error_code ec) {
                                       if (ec) {
                                           self->fail(ec);
                                       } else if (self->socket == nullptr) {
                                           self->fail(asio::error::operation_aborted);
                                       } else {
                                           self->write_more();
                                       }
                                   });
                return;
            case Sent::All:
                break;
        }
        auto done = std::exchange(writing, {});
        for (auto& piece : done) complete(std::move(piece), {});
        if (!queued.empty()) {
            start();
        } else {
            run_flushed();
        }
    }

    // Writes what it can of `views` at once, when nothing else is queued or under way. Returns the
    // bytes written; an error other than a full socket fails the queue.
    std::size_t write_now(std::vector<asio::const_buffer> const& views) {
        if (failed || socket == nullptr || !writing.empty() || !queued.empty() || scheduled) {
            return 0;
        }
        iov.clear();
        first = 0;
        for (auto const& view : views) {
            if (view.size() > 0) iov.push_back({const_cast<void*>(view.data()), view.size()});
        }
        std::size_t written = 0;
        (void)send_iov(written);
        iov.clear();
        return written;
    }

    void fail(boost::system::error_code ec) {
        if (!failed) failed = ec;
        auto done = std::exchange(writing, {});
        auto later = std::exchange(queued, {});
        for (auto& piece : done) complete(std::move(piece), failed);
        for (auto& piece : later) complete(std::move(piece), failed);
        run_flushed();
    }

    void run_flushed() {
        auto waiting = std::exchange(flushed, {});
        for (auto& run : waiting) run();
    }

    // Completions are posted: a handler may queue the next piece at once.
    static void complete(Piece piece, boost::system::error_code ec) {
        piece.handler.post(ec, ec ? 0 : piece.size);
    }

    asio::ip::tcp::socket* socket;  // null once the FrameSocket is gone
    asio::any_io_executor executor;
    std::vector<Piece> queued;
    std::vector<Piece> writing;
    std::vector<iovec> iov;
    std::size_t first = 0;
    bool scheduled = false;
    boost::system::error_code failed;
    std::vector<std::function<void()>> flushed;
};

FrameSocket::FrameSocket(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), writer_(std::make_shared<Writer>(socket_)) {
    // Written with sendmsg on the descriptor itself, which must never block the worker.
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
}

FrameSocket::~FrameSocket() { writer_->socket = nullptr; }

void FrameSocket::submit(std::string owned, std::vector<asio::const_buffer> views,
                         WriteHandler handler) {
    Writer::Piece piece;
    piece.size = owned.size();
    for (auto const& view : views) piece.size += view.size();
    piece.owned = std::move(owned);
    piece.views = std::move(views);
    piece.handler = std::move(handler);
    writer_->submit(std::move(piece));
}

asio::awaitable<boost::system::error_code> FrameSocket::write_frames(
    std::vector<asio::const_buffer> buffers) {
    auto written = writer_->write_now(buffers);
    if (writer_->failed) co_return writer_->failed;
    std::size_t first = 0;
    while (first < buffers.size() && written >= buffers[first].size()) {
        written -= buffers[first].size();
        ++first;
    }
    if (first == buffers.size()) co_return boost::system::error_code{};
    buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(first));
    buffers.front() += written;
    auto [ec, n] = co_await async_write_frames(buffers, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

void FrameSocket::when_flushed(std::function<void()> run) {
    if (writer_->writing.empty() && writer_->queued.empty()) {
        run();
    } else {
        writer_->flushed.push_back(std::move(run));
    }
}

void FrameSocket::abandon_writes(boost::system::error_code ec) { writer_->fail(ec); }

void teardown(boost::beast::role_type role, FrameSocket& socket, boost::system::error_code& ec) {
    socket.abandon_writes(asio::error::operation_aborted);
    boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

}  // namespace rpc
