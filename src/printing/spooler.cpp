#include "printing/spooler.h"

#include <fmt/format.h>

#include "printing/payload.h"

namespace tarvio::printing {

Expected<void> print_spooler_job(Spooler& spooler, std::string_view printer_name,
                                 std::string_view payload, std::uint32_t copies) {
    auto framed = prepare_payload(payload, Framing::Spooler);
    if (!framed) {
        return std::move(framed).error().context("Failed to decode base64 data");
    }
    if (const auto nul = printer_name.find('\0'); nul != std::string_view::npos) {
        return Error(fmt::format("nul byte found in provided data at position: {}", nul))
            .context("Failed to convert printer name to CString");
    }
    // The name goes to the spooler as its UTF-8 bytes, without conversion.
    const std::unique_ptr<SpoolerPrinter> printer = spooler.open(std::string(printer_name));
    if (!printer) {
        return Error(fmt::format("Could not open printer '{}'", printer_name));
    }

    const DocumentInfo info{kDocumentName, kRawDataType};
    // Callers pass at least one copy; a zero would otherwise print nothing and
    // still report success.
    const std::uint32_t count = copies == 0 ? 1 : copies;
    for (std::uint32_t copy = 0; copy < count; ++copy) {
        if (!printer->start_document(info)) {
            return Error("StartDocPrinter failed");
        }
        if (!printer->start_page()) {
            printer->end_document();
            return Error("StartPagePrinter failed");
        }
        // One call with the whole buffer; a call that succeeds wrote all of it.
        if (!printer->write(*framed)) {
            printer->end_page();
            printer->end_document();
            return Error("WritePrinter failed");
        }
        printer->end_page();
        // A spooler may judge the document only once it is whole (CUPS does): one
        // that is refused here does not print.
        if (!printer->end_document()) {
            const std::string reason = printer->last_error();
            return reason.empty() ? Error("EndDocPrinter failed")
                                  : Error(reason).context("EndDocPrinter failed");
        }
    }
    return {};
}

}  // namespace tarvio::printing
