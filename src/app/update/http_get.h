// One HTTPS GET through libcurl, for the updater: TLS only (also after a
// redirect), trusting only the given root certificates, with the body handed
// over piece by piece as it arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarvio::update {

struct HttpGet {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string user_agent;
    std::string root_certificates;  // PEM; empty means libcurl's own trust store
    // Whole request; zero means none, and then a transfer that stalls for
    // kStallTimeout ends instead.
    std::chrono::milliseconds timeout{0};
};

struct HttpAnswer {
    long status = 0;
    std::optional<std::uint64_t> content_length;
    std::vector<std::uint8_t> body;
};

inline constexpr std::chrono::seconds kStallTimeout{60};

// Called for each piece of a 2xx answer's body, with the Content-Length if the
// answer had one.
using OnPiece = std::function<void(std::span<const std::uint8_t>, std::optional<std::uint64_t>)>;

// A failure to reach the server or to complete the answer is an error; any status
// is an answer.
Expected<HttpAnswer> http_get(const HttpGet& request, const OnPiece& on_piece = {});

}  // namespace tarvio::update
