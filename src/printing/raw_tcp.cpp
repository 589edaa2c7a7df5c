/*
 * Prints a framed buffer on a network printer over raw TCP. print_raw_job decodes and frames the
 * payload, then hands it to send_bytes with the default timeouts. send_bytes resolves the address
 * once and sends the copies one after another through send_copy. send_copy makes up to
 * kAttemptsPerCopy calls to attempt_once, pausing between them. Each attempt opens its own
 * connection, writes everything, pauses, then shuts down and drains. Pauses go through the Clock,
 * while the socket waits use real time.
 */
#include "printing/raw_tcp.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>

#include "common/log.h"
#include "printing/net.h"
#include "printing/payload.h"

namespace tarvio::printing {
namespace {

using namespace std::chrono_literals;

// With 2 attempts, a failed first attempt is followed by a 1 s pause, and the second attempt's
// result is final.
constexpr int kAttemptsPerCopy = 2;
constexpr auto kPauseAfterWrite = 100ms;
constexpr auto kPauseBetweenAttempts = 1s;
// Only the first 16 bytes appear in logs; for example, the bytes 1B 40 are shown as "[1B, 40]",
// and an empty buffer as "[]".
constexpr std::size_t kHeadBytes = 16;

constexpr std::string_view kTarget = log::kPrintingTarget;

std::string hex_head(std::span<const std::uint8_t> data) {
    return fmt::format("[{:02X}]", fmt::join(data.first(std::min(data.size(), kHeadBytes)), ", "));
}

// One connection's full cycle. Failures before the data is written are returned, so send_copy may
// retry; after the write, the attempt always succeeds.
Expected<void> attempt_once(const SocketAddress& address, const std::string& shown, int attempt,
                            std::span<const std::uint8_t> data, Clock& clock,
                            const TcpTimeouts& timeouts) {
    log::info(kTarget, "Connecting to {} (attempt {}/{})", shown, attempt, kAttemptsPerCopy);
    auto connected = connect_with_timeout(address, timeouts.connect);
    if (!connected) {
        const Error& e = connected.error();
        log::error(kTarget, "✗ Connection failed to {} (attempt {}): {} (os error {})", shown,
                   attempt, log::excerpt(e.display()), os_code(e.code()));
        // The connect error is wrapped with "connect_timeout" and the shown address, keeping the
        // OS text and code beneath it.
        return std::move(connected).error().context(fmt::format("connect_timeout {}", shown));
    }
    const Socket& socket = *connected;
    log::info(kTarget, "✓ Connected to {}", shown);
    // Best effort, as a printer works without either.
    set_no_delay(socket);
    // Bounds each blocking send, so a printer that stops reading fails write_all instead of
    // holding the thread.
    set_send_timeout(socket, timeouts.send);
    // A failed write is returned, so the next attempt sends the whole buffer again on a new
    // connection.
    if (auto written = write_all(socket, data); !written) {
        Error e = std::move(written).error().context("write_all");
        log::error(kTarget, "Write failed to {}: {}", shown, log::excerpt(e.display()));
        return e;
    }
    // Some printers drop what is still buffered when the sending side closes at once.
    clock.sleep_for(kPauseAfterWrite);
    // The data is written; how the printer ends the connection no longer changes that
    // (a second attempt would print the job twice), so the outcome is only reported.
    if (auto closed = shut_down_and_drain(socket, timeouts.close_wait); !closed) {
        log::warn(kTarget, "Printer at {} reset the connection after the data: {}", shown,
                  closed.error().display());
    } else if (*closed == PeerClose::TimedOut) {
        log::warn(kTarget,
                  "Printer at {} kept the connection open {} ms after the data; closing it", shown,
                  timeouts.close_wait.count());
    }
    log::info(kTarget, "✓ Data sent successfully to {}", shown);
    return {};
}

// The loop has no condition of its own; it ends when an attempt succeeds or the last attempt has
// run.
Expected<void> send_copy(const SocketAddress& address, const std::string& shown,
                         std::span<const std::uint8_t> data, Clock& clock,
                         const TcpTimeouts& timeouts) {
    for (int attempt = 1;; ++attempt) {
        auto sent = attempt_once(address, shown, attempt, data, clock, timeouts);
        if (sent || attempt == kAttemptsPerCopy) {
            return sent;
        }
        log::info(kTarget, "Retrying in 1 second...");
        clock.sleep_for(kPauseBetweenAttempts);
    }
}

}  // namespace

Expected<void> send_bytes(const Destination& destination, std::span<const std::uint8_t> data,
                          std::uint32_t copies, Clock& clock, const TcpTimeouts& timeouts) {
    // The host or queue name comes from the service or the store.
    const std::string shown_destination = log::excerpt(fmt_destination(destination));
    log::info(kTarget, "send_bytes -> {}, copies={}", shown_destination, copies);
    // A count of 0 is sent as one copy; the log line above shows the value as it was given.
    const std::uint32_t effective = copies == 0 ? 1 : copies;
    log::info(kTarget, "send_bytes -> {}, copies={}, len={}, head={}", shown_destination, effective,
              data.size(), hex_head(data));

    // A Queue is sent as a Raw9100 to its name on kRawPort; the recursive call gets a Raw9100, so
    // it recurses only once.
    if (const auto* queue = std::get_if<Queue>(&destination)) {
        log::warn(kTarget, "Queue on Windows routed to Raw9100 at {}:{}", log::excerpt(queue->name),
                  kRawPort);
        return send_bytes(Raw9100{queue->name, kRawPort}, data, effective, clock, timeouts);
    }

    const auto& raw = std::get<Raw9100>(destination);
    const std::string address = fmt::format("{}:{}", raw.host, raw.port);
    log::info(kTarget, "Resolving address: {}", log::excerpt(address));
    // Only the first address is used, for every copy and attempt.
    const auto addresses = TRY(resolve_all(address));
    if (addresses.empty()) {
        return Error(fmt::format("no address for {}", address));
    }
    const SocketAddress& resolved = addresses.front();
    const std::string shown = resolved.to_string();
    log::info(kTarget, "Resolved {} to {}", log::excerpt(address), shown);

    // Copies go out one after another, and each is sent only after the one before it succeeded.
    for (std::uint32_t copy = 0; copy < effective; ++copy) {
        TRY(send_copy(resolved, shown, data, clock, timeouts));
    }
    return {};
}

// A decode or framing failure is wrapped with "base64 decode", and send_bytes is not called.
Expected<void> print_raw_job(const Destination& destination, std::string_view payload,
                             std::uint32_t copies, Clock& clock) {
    auto framed = prepare_payload(payload, Framing::Network);
    if (!framed) {
        return std::move(framed).error().context("base64 decode");
    }
    return send_bytes(destination, *framed, copies, clock);
}

}  // namespace tarvio::printing
