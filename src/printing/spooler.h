// Printing through the system's print spooler as raw documents, one document of
// one page per copy. The spooler itself sits behind `Spooler`, so that the
// platform's (system_spooler.h: CUPS on POSIX, winspool on Windows) and a test
// double can stand in its place.
//
//   auto spooler = make_system_spooler();
//   auto printed = print_spooler_job(*spooler, job.alias, job.base64, copies);
//   if (!printed) log::error(..., "{}", printed.error().outermost());
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvio::printing {

// The same for every document.
struct DocumentInfo {
    std::string_view name;       // also the job's title
    std::string_view data_type;  // "RAW": the bytes reach the printer unchanged
};

inline constexpr std::string_view kDocumentName = "Tarvio Print Job";  // 16 characters
inline constexpr std::string_view kRawDataType = "RAW";

// An opened printer. Each operation reports failure by returning false and says
// nothing more. Destroying the object releases the printer (the close operation);
// the caller must have ended every document it started before that.
class SpoolerPrinter {
public:
    virtual ~SpoolerPrinter() = default;
    virtual bool start_document(const DocumentInfo& info) = 0;
    virtual bool start_page() = 0;
    virtual bool write(std::span<const std::uint8_t> data) = 0;
    virtual bool end_page() = 0;
    // False when the spooler refused the document: it will not print.
    virtual bool end_document() = 0;
    // The spooler's own words on the last failure (with the system's code), when
    // it has any.
    virtual std::optional<Error> last_error() const { return std::nullopt; }
};

class Spooler {
public:
    virtual ~Spooler() = default;
    // `name` holds no NUL byte. Fails, with the spooler's reason, when there is no
    // such printer or it cannot be reached.
    virtual Expected<std::unique_ptr<SpoolerPrinter>> open(const std::string& name) = 0;
};

// Decodes, folds and frames the payload (spooler form) and prints it as one raw
// document per copy. Fails with "Failed to decode base64 data", "Failed to
// convert printer name to CString", "Could not open printer '{name}'",
// "StartDocPrinter failed", "StartPagePrinter failed", "WritePrinter failed" or
// "EndDocPrinter failed", each over the spooler's reason when it gave one; copies
// printed before a failing copy stay printed, later ones are not tried.
Expected<void> print_spooler_job(Spooler& spooler, std::string_view printer_name,
                                 std::string_view payload, std::uint32_t copies);

}  // namespace tarvio::printing
