#include "printing/spooler.h"

#include <fmt/format.h>

#include "printing/payload.h"

namespace tarvio::printing {
namespace {

// The step's own text, over the spooler's reason when it gave one.
Error failed(const SpoolerPrinter& printer, std::string step) {
    std::optional<Error> reason = printer.last_error();
    return reason ? std::move(*reason).context(std::move(step)) : Error(std::move(step));
}

}  // namespace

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
    auto opened = spooler.open(std::string(printer_name));
    if (!opened) {
        return std::move(opened).error().context(
            fmt::format("Could not open printer '{}'", printer_name));
    }
    const std::unique_ptr<SpoolerPrinter> printer = std::move(opened).value();

    const DocumentInfo info{kDocumentName, kRawDataType};
    // Callers pass at least one copy; a zero would otherwise print nothing and
    // still report success.
    const std::uint32_t count = copies == 0 ? 1 : copies;
    for (std::uint32_t copy = 0; copy < count; ++copy) {
        if (!printer->start_document(info)) {
            return failed(*printer, "StartDocPrinter failed");
        }
        if (!printer->start_page()) {
            Error error = failed(*printer, "StartPagePrinter failed");
            printer->end_document();
            return error;
        }
        // One call with the whole buffer; a call that succeeds wrote all of it.
        if (!printer->write(*framed)) {
            Error error = failed(*printer, "WritePrinter failed");
            printer->end_page();
            printer->end_document();
            return error;
        }
        printer->end_page();
        // A spooler may judge the document only once it is whole (CUPS does): one
        // that is refused here does not print.
        if (!printer->end_document()) {
            return failed(*printer, "EndDocPrinter failed");
        }
    }
    return {};
}

}  // namespace tarvio::printing
