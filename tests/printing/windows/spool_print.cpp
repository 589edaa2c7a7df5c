// Prints through the system spooler in a process of its own, so that Wine reads
// the printers (with CUPS_SERVER in this process's environment) after the test has
// made its queue. Says the error on standard output and exits 1 when it fails.
//
//   spool_print job NAME BASE64 COPIES    print_spooler_job
//   spool_print bytes NAME                one raw document of every byte value,
//                                         four times over (NULs included)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "printing/spooler.h"
#include "printing/system_spooler.h"

using namespace tarvio;
using namespace tarvio::printing;

namespace {

Expected<void> print_every_byte(Spooler& spooler, const std::string& name) {
    std::vector<std::uint8_t> data;
    for (int round = 0; round < 4; ++round) {
        for (int value = 0; value < 256; ++value) {
            data.push_back(static_cast<std::uint8_t>(value));
        }
    }
    auto opened = spooler.open(name);
    if (!opened) {
        return std::move(opened).error();
    }
    SpoolerPrinter& printer = **opened;
    const auto failure = [&](const char* step) {
        auto reason = printer.last_error();
        return reason ? std::move(*reason).context(step) : Error(step);
    };
    if (!printer.start_document({kDocumentName, kRawDataType})) {
        return failure("start_document");
    }
    if (!printer.start_page()) {
        printer.end_document();
        return failure("start_page");
    }
    if (!printer.write(data)) {
        printer.end_page();
        printer.end_document();
        return failure("write");
    }
    printer.end_page();
    if (!printer.end_document()) {
        return failure("end_document");
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto spooler = make_system_spooler();
    Expected<void> printed = Error("usage: spool_print job NAME BASE64 COPIES | bytes NAME");
    if (args.size() == 4 && args[0] == "job") {
        printed = print_spooler_job(*spooler, args[1], args[2],
                                    static_cast<std::uint32_t>(std::stoul(args[3])));
    } else if (args.size() == 2 && args[0] == "bytes") {
        printed = print_every_byte(*spooler, args[1]);
    }
    if (!printed) {
        std::fputs(printed.error().display().c_str(), stdout);
        return 1;
    }
    return 0;
}
