#include "app/printer_test.h"

#include <chrono>
#include <optional>

#include "common/log.h"
#include "printing/net.h"
#include "printing/socket.h"

namespace tarvio::app {
namespace {

// Logs the failure as a line of its own and gives it as the command's answer.
Error failed(std::string_view what, const Error& cause) {
    std::string text =
        fmt::format("{}: {} (os error: {})", what, cause.cause(), printing::os_code(cause.code()));
    log::error(log::kAppTarget, "{}", log::excerpt(text));
    return Error(std::move(text));
}

// Tries each address in the resolver's order until one connects; the error of the
// last one when none does. All of them share the one time-out: an address that
// never answers must not keep the command for the system's connect time-out
// (two minutes and more) per address.
Expected<printing::Socket> connect_any(const std::string& address,
                                       std::chrono::milliseconds timeout) {
    auto addresses = printing::resolve_all(address);
    if (!addresses) {
        return Error(addresses.error().cause(), addresses.error().code());
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<Error> last;
    for (const auto& candidate : *addresses) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) {
            break;
        }
        auto socket = printing::connect_with_timeout(candidate, left);
        if (socket) {
            return std::move(socket).value();
        }
        last = std::move(socket).error();
    }
    if (!last) {
        return Error(addresses->empty() ? "could not resolve to any address"
                                        : "connection timed out");
    }
    return std::move(*last);
}

}  // namespace

const std::string kPrinterTestBytes = "\x1b@Tarvio printer test\n";

Expected<std::string> test_printer_connection(const std::string& host, std::uint16_t port,
                                              std::chrono::milliseconds connect_timeout) {
    log::info(log::kAppTarget, "Testing connection to {}:{}", log::excerpt(host), port);
    const std::string address = fmt::format("{}:{}", host, port);
    log::info(log::kAppTarget, "Connecting to {}", log::excerpt(address));
    auto socket = connect_any(address, connect_timeout);
    if (!socket) {
        return failed("Connection failed", socket.error());
    }
    log::info(log::kAppTarget, "✓ Connected successfully to {}", log::excerpt(address));
    // Closed when `socket` goes, on every path; after a write, only once the printer
    // has closed its side (or the wait has run out), so that it gets no reset.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(kPrinterTestBytes.data());
    if (auto written = printing::write_all(*socket, {bytes, kPrinterTestBytes.size()}); !written) {
        return failed("Connected but write failed", written.error());
    }
    // The test line was written: the answer stands however the printer ends.
    [[maybe_unused]] auto closed = printing::shut_down_and_drain(*socket, printing::kCloseWait);
    log::info(log::kAppTarget, "✓ Test data sent successfully");
    return fmt::format("Success: Connected to {} and sent test data", address);
}

}  // namespace tarvio::app
