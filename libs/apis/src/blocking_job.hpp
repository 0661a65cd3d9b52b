#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "util/error.hpp"
#include "util/task.hpp"

namespace apis {

/// Runs `fn` on the blocking pool. An exception escaping it (a broken invariant in the job) becomes
/// the call's error instead of ending the call task without an answer.
template <class Fn>
auto job(boost::asio::thread_pool::executor_type pool, Fn fn)
    -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
    using R = std::invoke_result_t<Fn&>;
    static_assert(util::IsResult<R>::value, "blocking jobs return util::Result");
    // Carried in an optional: the value need not be default-constructible.
    auto guarded = [fn = std::move(fn)]() mutable {
        try {
            return std::optional<R>{fn()};
        } catch (std::exception const& e) {
            return std::optional<R>{util::Error{std::string{"blocking job failed: "} + e.what()}};
        }
    };
    auto outcome = co_await util::run_blocking(pool, std::move(guarded));
    co_return std::move(*outcome);
}

}  // namespace apis
