// Where a job prints, and the one call that prints it there: a network printer
// over raw TCP, or a printer of the system spooler by name.
//
//   PrintTarget target = SpoolerQueue{"Kitchen"};
//   auto printed = print_job(target, job.base64, copies, clock, spooler);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/clock.h"
#include "common/error.h"
#include "printing/destination.h"
#include "printing/spooler.h"

namespace tarvio::printing {

// A printer of the system spooler, by the name the job gave.
struct SpoolerQueue {
    std::string name;

    bool operator==(const SpoolerQueue&) const = default;
};

// Raw9100 and Queue print over raw TCP (see Destination), SpoolerQueue through the
// spooler.
using PrintTarget = std::variant<Raw9100, Queue, SpoolerQueue>;

// Prints `payload` (base64) `copies` times on `target`, with print_raw_job or
// print_spooler_job and their errors.
Expected<void> print_job(const PrintTarget& target, std::string_view payload, std::uint32_t copies,
                         Clock& clock, Spooler& spooler);

}  // namespace tarvio::printing
