#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace util {

namespace detail {
struct LifetimeState;

/// A move-only completion that posts a wait handler to its own executor.
class WaitCompletion {
public:
    WaitCompletion() = default;
    template <class Handler>
    explicit WaitCompletion(Handler handler)
        : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}
    [[nodiscard]] explicit operator bool() const noexcept { return impl_ != nullptr; }
    /// Posts the handler with `ec`; the completion is empty afterwards.
    void complete(boost::system::error_code ec) {
        auto impl = std::move(impl_);
        impl->post(ec);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void post(boost::system::error_code ec) = 0;
    };
    template <class Handler>
    struct Impl final : Base {
        explicit Impl(Handler h) : handler(std::move(h)) {}
        void post(boost::system::error_code ec) override {
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::post(executor, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
        }
        Handler handler;
    };
    std::unique_ptr<Base> impl_;
};

void start_wait(std::shared_ptr<LifetimeState> const& state, WaitCompletion completion,
                boost::asio::cancellation_slot slot);
}  // namespace detail

/// An observing handle of a `Lifetime`. Cheap to copy; releasing it has no effect on the
/// lifetime. A default-constructed reference is absent: it behaves as a lifetime that is never
/// terminated. Usable from any thread.
class LifetimeRef {
public:
    LifetimeRef() = default;

    [[nodiscard]] explicit operator bool() const noexcept { return state_ != nullptr; }

    /// The terminated flag; false for an absent reference.
    [[nodiscard]] bool is_terminated() const noexcept;

    /// Registers a one-shot callback run at termination, on the terminating thread. If the
    /// lifetime is already terminated it runs at once on the caller's thread. Callbacks must not
    /// block or throw. For an absent reference the callback is dropped.
    void on_terminate(std::function<void()> callback) const;

    /// Completes (with no error) once the lifetime is terminated, at once if it already is; for an
    /// absent reference only cancellation completes it. Cancelling it through the handler's
    /// cancellation slot completes it with `operation_aborted`. The handler runs on its associated
    /// executor.
    template <class CompletionToken>
    auto async_wait(CompletionToken&& token) const {
        return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
            [](auto handler, std::shared_ptr<detail::LifetimeState> state) {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                detail::start_wait(state, detail::WaitCompletion{std::move(handler)}, slot);
            },
            token, state_);
    }

    /// `async_wait` as an awaitable, for use with `||`.
    [[nodiscard]] boost::asio::awaitable<void> wait() const {
        return async_wait(boost::asio::use_awaitable);
    }

private:
    friend class Lifetime;
    explicit LifetimeRef(std::shared_ptr<detail::LifetimeState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::LifetimeState> state_;
};

/// A cancellation scope that is terminated once. The owning handle: releasing it terminates the
/// lifetime. Waiters are woken and callbacks run at termination.
class Lifetime {
public:
    Lifetime();
    ~Lifetime();
    Lifetime(Lifetime&& other) noexcept = default;
    Lifetime& operator=(Lifetime&& other) noexcept;
    Lifetime(Lifetime const&) = delete;
    Lifetime& operator=(Lifetime const&) = delete;

    /// Terminates: sets the flag, wakes every waiter, then runs the callbacks once each in
    /// registration order on this thread, outside the lock. Later calls do nothing.
    void terminate() noexcept;

    [[nodiscard]] LifetimeRef ref() const { return LifetimeRef{state_}; }
    [[nodiscard]] bool is_terminated() const noexcept { return ref().is_terminated(); }
    void on_terminate(std::function<void()> callback) const { ref().on_terminate(std::move(callback)); }
    [[nodiscard]] boost::asio::awaitable<void> wait() const { return ref().wait(); }

private:
    std::shared_ptr<detail::LifetimeState> state_;
};

/// Races `work` against the termination of `lifetime`. Returns the work's result, or nothing when
/// termination came first, in which case the work is cancelled at its current wait point. With an
/// absent reference it simply awaits the work.
template <class T>
boost::asio::awaitable<std::optional<T>> run(LifetimeRef lifetime, boost::asio::awaitable<T> work) {
    if (!lifetime) co_return co_await std::move(work);
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(work) || lifetime.wait());
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_return std::nullopt;
}

/// `run` for work without a value: true when the work finished, false when termination came first.
inline boost::asio::awaitable<bool> run(LifetimeRef lifetime, boost::asio::awaitable<void> work) {
    if (!lifetime) {
        co_await std::move(work);
        co_return true;
    }
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(work) || lifetime.wait());
    co_return outcome.index() == 0;
}

}  // namespace util
