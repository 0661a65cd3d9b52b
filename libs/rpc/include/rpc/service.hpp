#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>
#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "rpc/codec.hpp"
#include "rpc/serialization_context.hpp"
#include "util/error.hpp"
#include "util/task_group.hpp"
#include "util/uid.hpp"

namespace rpc {

/// What a service's `call` receives.
struct ServiceCall {
    std::string service;
    util::Uid route;  // the caller's route address
    std::string method;
    util::Uid request_id;
    boost::json::object args;  // argument name -> JSON value
    /// The connection's tasks: work that outlives the call (a stream's pump) is spawned here, so
    /// that it is cancelled and awaited when the connection ends.
    util::TaskGroup tasks;
    /// Where decoding the arguments registers the streams they name (see `Arguments`).
    StreamScope* scope = nullptr;
};

/// A method's return value of any encodable type, encoded later by the executor in a stream scope
/// of its own. Move-only.
class ReturnValue {
public:
    /// `Unit`.
    ReturnValue();
    template <class T>
    requires(!std::same_as<std::decay_t<T>, ReturnValue> &&
             (Encodable<T> || std::same_as<T, boost::json::value>))
        ReturnValue(T value)  // NOLINT: implicit, so that pending calls can return any value
        : impl_(std::make_unique<Holder<T>>(std::move(value))) {}
    ReturnValue(ReturnValue&&) noexcept = default;
    ReturnValue& operator=(ReturnValue&&) noexcept = default;

    /// Encodes the value into `out`, registering the streams inside it in `scope`; moves parts
    /// of it out (channel ends), so call it once.
    [[nodiscard]] util::Result<void> encode(boost::json::value& out, StreamScope* scope) {
        return impl_->encode(out, scope);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual util::Result<void> encode(boost::json::value& out, StreamScope* scope) = 0;
    };
    template <class T>
    struct Holder final : Base {
        explicit Holder(T v) : value(std::move(v)) {}
        util::Result<void> encode(boost::json::value& out, StreamScope* scope) override {
            if constexpr (std::same_as<T, boost::json::value>) {
                out = std::move(value);
                return {};
            } else {
                return encode_into(value, out, scope);
            }
        }
        T value;
    };
    std::unique_ptr<Base> impl_;
};

/// A call whose arguments are decoded and whose work has not started: owns the decoded
/// arguments. Built from a callable that returns `awaitable<util::Result<T>>` or `awaitable<T>`;
/// the callable lives in the pending call, so its captures outlive the coroutine it starts.
class PendingCall {
public:
    template <class Fn>
    requires(!std::same_as<std::decay_t<Fn>, PendingCall> &&
             std::invocable<Fn&>) explicit PendingCall(Fn fn)
        : impl_(std::make_unique<Impl<Fn>>(std::move(fn))) {}
    PendingCall(PendingCall&&) noexcept = default;
    PendingCall& operator=(PendingCall&&) noexcept = default;

    /// Runs the method. The pending call must outlive the awaitable, and runs once.
    [[nodiscard]] boost::asio::awaitable<util::Result<ReturnValue>> run() { return impl_->run(); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual boost::asio::awaitable<util::Result<ReturnValue>> run() = 0;
    };
    template <class Fn>
    struct Impl final : Base {
        explicit Impl(Fn f) : fn(std::move(f)) {}
        boost::asio::awaitable<util::Result<ReturnValue>> run() override { return start(fn); }
        // `fn` lives in this Impl, which the caller keeps until the coroutine has ended.
        static boost::asio::awaitable<util::Result<ReturnValue>> start(Fn& fn) {
            using Value = typename std::invoke_result_t<Fn&>::value_type;
            if constexpr (IsResultValue<Value>) {
                auto outcome = co_await fn();
                if (!outcome) {
                    co_return util::Result<ReturnValue>{boost::system::in_place_error,
                                                        outcome.error()};
                }
                co_return util::Result<ReturnValue>{boost::system::in_place_value,
                                                    ReturnValue{std::move(*outcome)}};
            } else {
                co_return util::Result<ReturnValue>{boost::system::in_place_value,
                                                    ReturnValue{co_await fn()}};
            }
        }
        Fn fn;
    };
    template <class V>
    static constexpr bool IsResultValue = util::IsResult<V>::value;
    std::unique_ptr<Base> impl_;
};

/// Takes a call's arguments by name, in parameter order: taking one moves it out of `args` (an
/// absent one reads as JSON null) and decodes it into its parameter's type. Channels inside are
/// registered in `scope`, the call's (`ServiceCall::scope`).
class Arguments {
public:
    /// `args` and `scope` must outlive the reader.
    explicit Arguments(boost::json::object& args, StreamScope* scope = nullptr)
        : args_(args), scope_(scope) {}

    template <class T>
    [[nodiscard]] util::Result<T> take(std::string_view name) {
        boost::json::value value;
        if (auto* member = args_.if_contains(name)) value = std::move(*member);
        return rpc::decode<T>(value, scope_);
    }

private:
    boost::json::object& args_;
    StreamScope* scope_;
};

/// A service implementation: one operation, `call`, shared by every connection.
class Service {
public:
    virtual ~Service() = default;
    /// Picks the method by `call.method` (exact match), decodes its arguments in parameter order
    /// with `Arguments` and returns the pending call, or the first decoding error, or "Service " +
    /// service + " has not method " + method (`unknown_method`). Must not wait. Called on a
    /// connection's strand; many threads may call it at once, so any state it mutates is
    /// protected inside the service.
    [[nodiscard]] virtual util::Result<PendingCall> call(ServiceCall call) const = 0;
};

/// "Service <service> has not method <method>".
[[nodiscard]] util::Error unknown_method(ServiceCall const& call);

/// The outcome of a successful dispatch: the pending call and the streams its arguments named.
struct Dispatched {
    PendingCall call;
    NewStreams streams;
};

/// Service name -> implementation. Filled at start-up, then shared read-only by every
/// connection.
class ServiceRegistry {
public:
    /// Stores `service` under `name`, replacing (and releasing) an older implementation. Logs
    /// "Register service provider for [name]" at Trace and, when replacing, "Replaced existing
    /// implementation of [name]" at Warn (target `rpc::service`).
    void register_service(std::string name, std::shared_ptr<Service const> service);

    /// `register_service` for an implementation given by value.
    template <class S>
    requires std::derived_from<S, Service>
    void register_service(std::string name, S service) {
        register_service(std::move(name), std::make_shared<S const>(std::move(service)));
    }

    /// The implementation registered under `name` (exact, case-sensitive), or null.
    [[nodiscard]] std::shared_ptr<Service const> find(std::string_view name) const;

    /// Looks `service` up and calls it with a stream scope of its own for the arguments; `tasks`
    /// are the connection's. Errors: "No implementation registered for service " + name, or the
    /// service's own error (the streams its decoded arguments registered are released then).
    [[nodiscard]] util::Result<Dispatched> dispatch(std::string service, std::string method,
                                                    util::Uid const& request_id,
                                                    util::Uid const& route,
                                                    boost::json::object args,
                                                    util::TaskGroup const& tasks) const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::unordered_map<std::string, std::shared_ptr<Service const>, Hash, std::equal_to<>>
        services_;
};

}  // namespace rpc
