// The standard reason phrase of an HTTP status, as HTTP libraries print a status.
//
//   reason_phrase(404)   -> "Not Found"
//   reason_phrase(599)   -> "<unknown status code>"
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvio::net {

std::string_view reason_phrase(std::uint16_t status);

}  // namespace tarvio::net
