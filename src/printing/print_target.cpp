/*
 * Dispatches a job according to the alternative the target holds: a SpoolerQueue goes to
 * print_spooler_job by its name, while Raw9100 and Queue go to print_raw_job wrapped as a
 * Destination.
 */
#include "printing/print_target.h"

#include "printing/raw_tcp.h"

namespace tarvio::printing {

Expected<void> print_job(const PrintTarget& target, std::string_view payload, std::uint32_t copies,
                         Clock& clock, Spooler& spooler) {
    if (const auto* spooled = std::get_if<SpoolerQueue>(&target)) {
        return print_spooler_job(spooler, spooled->name, payload, copies);
    }
    if (const auto* raw = std::get_if<Raw9100>(&target)) {
        return print_raw_job(Destination{*raw}, payload, copies, clock);
    }
    return print_raw_job(Destination{std::get<Queue>(target)}, payload, copies, clock);
}

}  // namespace tarvio::printing
