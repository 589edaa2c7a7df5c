// Reading a command's named JSON arguments. A failure carries the text that the
// page receives: "invalid args `port` for command `test_printer_connection`: ..."
// followed by the reader's description of what was wrong.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvio::app {

// A command argument's failure, "invalid args `{name}` for command `{command}`" over
// the reason; the page receives its display().
Error invalid_args(std::string_view command, std::string_view name, std::string reason);

// A text argument: must be a JSON string.
Expected<std::string> read_text_arg(const nlohmann::json& args, std::string_view command,
                                    std::string_view name);
// An unsigned 16-bit argument: must be a whole JSON number from 0 to 65535.
Expected<std::uint16_t> read_u16_arg(const nlohmann::json& args, std::string_view command,
                                     std::string_view name);

}  // namespace tarvio::app
