#include "app/command_args.h"

#include <fmt/format.h>

#include <optional>

namespace tarvio::app {
namespace {

using nlohmann::json;

// How a JSON value is named in a mismatch text: `invalid type: string "9100", expected u16`.
std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::string:
            return fmt::format("string {}", value.dump());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.dump());
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", value.dump());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// The member, or the missing-key failure.
Expected<const json*> member(const json& args, std::string_view command, std::string_view name) {
    if (args.is_object()) {
        auto it = args.find(name);
        if (it != args.end()) {
            return &*it;
        }
    }
    return invalid_args(command, name,
                        fmt::format("command {} missing required key {}", command, name));
}

}  // namespace

Error invalid_args(std::string_view command, std::string_view name, std::string reason) {
    return Error(std::move(reason))
        .context(fmt::format("invalid args `{}` for command `{}`", name, command));
}

Expected<std::string> read_text_arg(const json& args, std::string_view command,
                                    std::string_view name) {
    const json* value = TRY(member(args, command, name));
    if (!value->is_string()) {
        return invalid_args(command, name,
                            fmt::format("invalid type: {}, expected a string", describe(*value)));
    }
    return value->get<std::string>();
}

Expected<std::uint16_t> read_u16_arg(const json& args, std::string_view command,
                                     std::string_view name) {
    const json* value = TRY(member(args, command, name));
    // A whole number may be held as signed or unsigned (parsing makes every
    // non-negative one unsigned, a built object keeps the type it was given).
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0 &&
        value->get<std::uint64_t>() <= 65535) {
        return static_cast<std::uint16_t>(value->get<std::uint64_t>());
    }
    if (value->is_number_integer()) {  // negative, or above the range
        return invalid_args(command, name,
                            fmt::format("invalid value: {}, expected u16", describe(*value)));
    }
    return invalid_args(command, name,
                        fmt::format("invalid type: {}, expected u16", describe(*value)));
}

}  // namespace tarvio::app
