#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace rpc {

namespace detail {
struct BudgetState;
}

/// The task's view of a `Budget`: waits for permits. Cheap to copy; any thread.
class BudgetRef {
public:
    /// Waits for one permit, which is used up (true), or for the budget's termination (false).
    /// When both are there, either may be taken. Cancellable.
    [[nodiscard]] boost::asio::awaitable<bool> acquire() const;
    /// Takes a permit if one is there now, without waiting: true when it did.
    [[nodiscard]] bool try_acquire() const;
    /// Permits available now.
    [[nodiscard]] std::uint64_t available() const;

private:
    friend class Budget;
    explicit BudgetRef(std::shared_ptr<detail::BudgetState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::BudgetState> state_;
};

/// The credit of a stream to the remote: a counting semaphore that starts with no permits, and
/// a termination that ends every wait for a permit. The owning handle (held by the connection
/// registry): releasing it terminates the budget. Any thread.
class Budget {
public:
    Budget();
    ~Budget();
    Budget(Budget&&) noexcept = default;
    Budget& operator=(Budget&& other) noexcept;
    Budget(Budget const&) = delete;
    Budget& operator=(Budget const&) = delete;

    /// Adds `count` permits.
    void add(std::uint32_t count) const;
    /// Terminates: a waiting `acquire` returns false. Later calls do nothing.
    void terminate() const noexcept;
    [[nodiscard]] BudgetRef ref() const { return BudgetRef{state_}; }

private:
    std::shared_ptr<detail::BudgetState> state_;
};

}  // namespace rpc
