// The arguments of "exec" and the items of its control stream, as a client sends them: the
// environment option, the terminal request and the control commands. Whatever decodes forms a
// child environment that holds exactly what the option says.
#include <boost/json/parse.hpp>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "exec/command.hpp"
#include "exec/exec_codec.hpp"
#include "fuzz.hpp"
#include "rpc/codec.hpp"
#include "rpc/service.hpp"

namespace {

// Entries of `env` as name to value; the name ends at the first "=".
std::map<std::string, std::string> as_map(std::vector<std::string> const& env) {
    std::map<std::string, std::string> out;
    for (auto const& entry : env) {
        auto const equals = entry.find('=');
        out.insert_or_assign(entry.substr(0, equals),
                             equals == std::string::npos ? "" : entry.substr(equals + 1));
    }
    return out;
}

bool has_odd_name(std::map<std::string, std::string> const& variables) {
    for (auto const& [name, value] : variables) {
        if (name.empty() || name.find('=') != std::string::npos) return true;
    }
    return false;
}

void check_environment(exec::EnvironmentOption const& option) {
    std::vector<std::string> const inherited = {"HOME=/root", "PATH=/bin", "X=1"};
    auto const env = exec::child_environment(option, inherited);
    auto const got = as_map(env);
    (void)exec::debug_string(option);
    if (std::holds_alternative<exec::EnvironmentOption::Clear>(option.kind)) {
        fuzz::check(env.empty(), "Clear is empty");
    } else if (std::holds_alternative<exec::EnvironmentOption::Inherit>(option.kind)) {
        fuzz::check(env == inherited, "Inherit is the daemon's own");
    } else if (auto const* replace = std::get_if<exec::EnvironmentOption::Replace>(&option.kind)) {
        fuzz::check(env.size() == replace->value.size(), "Replace holds only the given variables");
        // A name with "=" in it makes an entry that reads back as another variable.
        if (has_odd_name(replace->value)) return;
        for (auto const& [name, value] : replace->value) {
            fuzz::check(got.contains(name) && got.at(name) == value, "Replace sets each variable");
        }
    } else {
        auto const& merge = std::get<exec::EnvironmentOption::Merge>(option.kind);
        if (has_odd_name(merge.value)) return;
        for (auto const& [name, value] : merge.value) {
            fuzz::check(got.contains(name) && got.at(name) == value, "Merge sets each variable");
        }
        fuzz::check(got.contains("HOME"), "Merge keeps what it does not override");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    boost::system::error_code ec;
    auto parsed = boost::json::parse(fuzz::text_of(data, size), ec);
    if (ec || !parsed.is_object()) return 0;
    // Taking an argument moves it out: what the client sent, kept for the checks.
    boost::json::value const sent_control = parsed.as_object().contains("control")
                                                ? parsed.as_object().at("control")
                                                : boost::json::value{};
    rpc::Arguments args{parsed.as_object()};
    if (auto environment = args.take<exec::EnvironmentOption>("environment")) {
        check_environment(*environment);
    }
    if (auto pty = args.take<std::optional<apis::Pty>>("pty")) (void)apis::debug_string(*pty);
    (void)args.take<std::vector<std::string>>("arguments");
    if (auto command = args.take<apis::ProcessCommand>("control")) {
        if (auto const* resize = std::get_if<apis::ProcessCommand::Resize>(&command->kind)) {
            // The sizes are the numbers the client gave, not cut or wrapped into 16 bits.
            auto const& control = sent_control.as_object();
            auto const number = [&](char const* name) {
                boost::system::error_code error;
                double const value = control.at(name).to_number<double>(error);
                return error ? -1.0 : value;
            };
            fuzz::check(number("rows") == resize->rows && number("cols") == resize->cols,
                        "a resize keeps the sizes it was given");
        }
    }
    return 0;
}
