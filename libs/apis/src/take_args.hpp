#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "rpc/service.hpp"
#include "util/error.hpp"

namespace apis {

/// Takes the arguments named `names` in order, decoding each into its type; the first that fails
/// to decode ends the reading with its error.
template <class... Ts>
util::Result<std::tuple<Ts...>> take_args(rpc::Arguments& args,
                                          std::array<std::string_view, sizeof...(Ts)> names) {
    return [&]<std::size_t... I>(std::index_sequence<I...>)->util::Result<std::tuple<Ts...>> {
        std::tuple<std::optional<Ts>...> slots;
        std::optional<util::Error> error;
        auto take_one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
            if (error) return;
            using T = std::tuple_element_t<K, std::tuple<Ts...>>;
            auto value = args.take<T>(names[K]);
            if (!value) {
                error = value.error();
                return;
            }
            std::get<K>(slots).emplace(std::move(*value));
        };
        (take_one(std::integral_constant<std::size_t, I>{}), ...);
        if (error) return *error;
        return std::tuple<Ts...>{std::move(*std::get<I>(slots))...};
    }
    (std::index_sequence_for<Ts...>{});
}

}  // namespace apis
