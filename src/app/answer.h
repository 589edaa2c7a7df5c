// How a command answers the page, for the program's commands and the shell's own.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>

namespace tarvio::app {

// One answer: called once, from any thread. ok: `value` is the result (null where
// the command answers nothing); not ok: `value` is the failure text as a JSON string.
using Answer = std::function<void(bool ok, nlohmann::json value)>;

}  // namespace tarvio::app
