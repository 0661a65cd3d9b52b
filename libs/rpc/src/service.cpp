/*
 * Keeps named service implementations and routes calls to them. register_service stores or
 * replaces an implementation under its name. dispatch looks the implementation up with find,
 * builds a ServiceCall that points at a StreamScope local to the call, and lets the implementation
 * handle it. Streams the call registered in that scope are taken out afterwards and returned with
 * the pending result.
 */
#include "rpc/service.hpp"

#include "logging/logging.hpp"

namespace rpc {
namespace {
constexpr std::string_view kLogTarget = "rpc::service";
}

ReturnValue::ReturnValue() : ReturnValue(Unit{}) {}

util::Error unknown_method(ServiceCall const& call) {
    return util::Error{"Service " + call.service + " has not method " + call.method};
}

void ServiceRegistry::register_service(std::string name, std::shared_ptr<Service const> service) {
    logging::trace(kLogTarget, "Register service provider for [{}]", name);
    // try_emplace leaves an existing entry untouched, so a duplicate name falls through to an
    // explicit assignment that keeps the newer service.
    auto [it, inserted] = services_.try_emplace(name, service);
    if (!inserted) {
        it->second = std::move(service);
        logging::warn(kLogTarget, "Replaced existing implementation of [{}]", name);
    }
}

std::shared_ptr<Service const> ServiceRegistry::find(std::string_view name) const {
    auto it = services_.find(name);
    return it == services_.end() ? nullptr : it->second;
}

util::Result<Dispatched> ServiceRegistry::dispatch(std::string service, std::string method,
                                                   util::Uid const& request_id,
                                                   util::Uid const& route, boost::json::object args,
                                                   util::TaskGroup const& tasks) const {
    auto implementation = find(service);
    if (!implementation) {
        return util::Error{"No implementation registered for service " + service};
    }
    // The call holds only this scope's address, so the streams are taken out of it before dispatch
    // returns and the scope is destroyed.
    StreamScope scope;
    ServiceCall call{
        std::move(service), route, std::move(method), request_id, std::move(args), tasks, &scope};
    auto pending = implementation->call(std::move(call));
    auto streams = scope.take();
    // On failure the registrations are released with `streams`, closing their channels.
    if (!pending) return pending.error();
    return Dispatched{std::move(*pending), std::move(streams)};
}

}  // namespace rpc
