// Network printing: a framed buffer goes to a receipt printer over raw TCP, once
// per copy, each attempt on a fresh connection and a second attempt per copy.
// Everything blocks the calling thread; the pauses go through the given clock.
//
//   auto sent = print_raw_job(Raw9100{"192.168.1.50", 9100}, job.base64, job.copies,
//                             SystemClock::instance());
//   if (!sent) log::error(..., "{}", sent.error().outermost());
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "printing/destination.h"

namespace tarvio::printing {

// Socket time-outs of one attempt. They bound blocking system calls, so they are
// real time, not the clock's.
struct TcpTimeouts {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds send{10000};
    // After the data and the end of it are sent: how long the printer may take to
    // read everything and close its side.
    std::chrono::milliseconds close_wait{3000};
};

// Decodes, folds and frames the payload (network form) and sends it with
// send_bytes. A payload that is not valid base64 fails with "base64 decode" over
// the decoder's error; then nothing is sent or logged.
Expected<void> print_raw_job(const Destination& destination, std::string_view payload,
                             std::uint32_t copies, Clock& clock);

// Sends `data` unchanged once per copy (0 copies counts as 1). The address is
// resolved once; each copy gets up to two attempts, 1 s apart, each on its own
// connection. Returns at the first copy whose two attempts failed, with the
// second attempt's error ("connect_timeout {address}" or "write_all"), or with
// "DNS resolve failed for {host:port}" / "no address for {host:port}".
Expected<void> send_bytes(const Destination& destination, std::span<const std::uint8_t> data,
                          std::uint32_t copies, Clock& clock, const TcpTimeouts& timeouts = {});

}  // namespace tarvio::printing
