/*
 * Converts a print target to and from the four store columns that hold it. dest_columns splits a
 * target into its type text and the fields that type uses, leaving the rest empty. target_of
 * rebuilds the target from those columns, or names the column that is missing or reports an
 * unknown type.
 */
#include "workers/dest_columns.h"

namespace tarvio::workers {

DestColumns dest_columns(const printing::PrintTarget& target) {
    if (const auto* raw = std::get_if<printing::Raw9100>(&target)) {
        return {kRaw9100DestType, raw->host, raw->port, std::nullopt};
    }
    if (const auto* queue = std::get_if<printing::Queue>(&target)) {
        return {kQueueDestType, std::nullopt, std::nullopt, queue->name};
    }
    // Any target that is neither Raw9100 nor Queue is read here as a SpoolerQueue.
    return {kSpoolerDestType, std::nullopt, std::nullopt,
            std::get<printing::SpoolerQueue>(target).name};
}

Expected<printing::PrintTarget, DestFault> target_of(std::string_view type,
                                                     const std::optional<std::string>& host,
                                                     std::optional<std::uint16_t> port,
                                                     const std::optional<std::string>& queue) {
    if (type == kRaw9100DestType) {
        if (!host) {
            return DestFault::MissingHost;
        }
        return printing::PrintTarget{printing::Raw9100{*host, port.value_or(printing::kRawPort)}};
    }
    // Both queue types need a name, so a missing name is reported before the two types are told
    // apart.
    if (type == kQueueDestType || type == kSpoolerDestType) {
        if (!queue) {
            return DestFault::MissingQueue;
        }
        if (type == kQueueDestType) {
            return printing::PrintTarget{printing::Queue{*queue}};
        }
        return printing::PrintTarget{printing::SpoolerQueue{*queue}};
    }
    return DestFault::UnknownType;
}

}  // namespace tarvio::workers
