// A print target as the store's queues keep it: the `dest_type`, `dest_host`,
// `dest_port` and `dest_queue` columns of a dead-letter or error row.
//
//   const DestColumns columns = dest_columns(printing::Raw9100{"10.0.0.5", 9100});
//   // columns.type == "Raw9100", columns.host == "10.0.0.5", columns.port == 9100
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "printing/print_target.h"

namespace tarvio::workers {

inline constexpr std::string_view kRaw9100DestType = "Raw9100";
inline constexpr std::string_view kQueueDestType = "Queue";
// The `dest_type` of a failed spooler job; its `dest_queue` is the printer name.
// A version that does not know the type leaves such rows untouched.
inline constexpr std::string_view kSpoolerDestType = "Spooler";

// The columns of one target; the texts are views into the target.
struct DestColumns {
    std::string_view type;
    std::optional<std::string_view> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string_view> queue;
};

DestColumns dest_columns(const printing::PrintTarget& target);

// Why stored columns name no target.
enum class DestFault { MissingHost, MissingQueue, UnknownType };

// The target that the columns name. The type texts are compared exactly; a
// Raw9100 row without a port prints on port 9100.
Expected<printing::PrintTarget, DestFault> target_of(std::string_view type,
                                                     const std::optional<std::string>& host,
                                                     std::optional<std::uint16_t> port,
                                                     const std::optional<std::string>& queue);

}  // namespace tarvio::workers
