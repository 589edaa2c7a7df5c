#include "printing/posix/cups_spooler.h"

#include <cups/cups.h>

#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/log.h"
#include "common/shared_library.h"
#include "printing/system_spooler.h"

namespace tarvio::printing {
namespace {

// libcups is opened when the first spooler job prints, not at start: a shop that
// prints only to network printers never maps it, nor the Avahi client it brings.
// clang-format off
#define TARVIO_CUPS_FUNCTIONS(X) \
    X(cupsCancelJob2) X(cupsDoRequest) X(cupsEncryption) X(cupsFinishDocument) \
    X(cupsFreeDests) X(cupsGetNamedDest) X(cupsGetResponse) X(cupsLastError) \
    X(cupsLastErrorString) X(cupsServer) X(cupsStartDocument) X(cupsUser) \
    X(cupsWriteRequestData) X(httpAssembleURIf) X(httpClose) X(httpConnect2) X(httpError) \
    X(httpSetTimeout) X(ippAddString) X(ippDelete) X(ippFindAttribute) X(ippGetInteger) \
    X(ippGetStatusCode) X(ippNewRequest) X(ippPort)
// clang-format on

struct CupsLibrary {
    TARVIO_CUPS_FUNCTIONS(TARVIO_LIBRARY_FUNCTION)
};

const Expected<CupsLibrary>& opened_cups() {
    static const Expected<CupsLibrary> library =
        TARVIO_OPEN_LIBRARY(CupsLibrary, "libcups.so.2", TARVIO_CUPS_FUNCTIONS);
    return library;
}

// Only where opened_cups() succeeded before.
const CupsLibrary& cups() {
    return *opened_cups();
}

struct HttpClose {
    void operator()(http_t* http) const { cups().httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

struct DestFree {
    void operator()(cups_dest_t* dest) const { cups().cupsFreeDests(1, dest); }
};
using Dest = std::unique_ptr<cups_dest_t, DestFree>;

Http connect_to(const std::string& server, std::chrono::milliseconds timeout) {
    std::string host;
    int port = cups().ippPort();
    if (server.empty()) {
        host = cups().cupsServer();  // a host name or the daemon's local socket path
    } else {
        host = server;
        const auto colon = server.rfind(':');
        if (colon != std::string::npos && server.find(']', colon) == std::string::npos) {
            int parsed = 0;
            const char* end = server.data() + server.size();
            auto [ptr, ec] = std::from_chars(server.data() + colon + 1, end, parsed);
            if (ec == std::errc() && ptr == end) {
                host = server.substr(0, colon);
                port = parsed;
            }
        }
    }
    Http http(cups().httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, cups().cupsEncryption(),
                                  1, static_cast<int>(timeout.count()), nullptr));
    if (http) {
        // Every later read and write on the connection waits at most this long for the
        // server, and a wait that runs out fails the call (the callback says "give up";
        // without one libcups' writes keep trying). Without it libcups waits for ever,
        // and a stopped or hung server holds the worker with it.
        cups().httpSetTimeout(
            http.get(), std::chrono::duration<double>(timeout).count(),
            [](http_t*, void*) { return 0; }, nullptr);
    }
    return http;
}

// Create-Job on the server of `http`. cupsCreateJob() would look the printer up
// again and, on a connection to another server than libcups' default, take it for
// the device itself and send to the queue's device URI.
int create_job(http_t* http, const char* name, const char* title) {
    char uri[HTTP_MAX_URI];
    cups().httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost",
                            cups().ippPort(), "/printers/%s", name);
    ipp_t* request = cups().ippNewRequest(IPP_OP_CREATE_JOB);
    cups().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    cups().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                        cups().cupsUser());
    cups().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title);
    const std::string resource = std::string("/printers/") + name;
    ipp_t* response = cups().cupsDoRequest(http, request, resource.c_str());  // frees the request
    int job = 0;
    if (response != nullptr && cups().ippGetStatusCode(response) <= IPP_STATUS_OK_CONFLICTING) {
        if (ipp_attribute_t* id = cups().ippFindAttribute(response, "job-id", IPP_TAG_INTEGER)) {
            job = cups().ippGetInteger(id, 0);
        }
    }
    cups().ippDelete(response);
    return job;
}

class CupsPrinter final : public SpoolerPrinter {
public:
    CupsPrinter(Http http, Dest dest) : m_http(std::move(http)), m_dest(std::move(dest)) {}

    ~CupsPrinter() override {
        if (m_job != 0) {
            cancel();
        }
    }

    bool start_document(const DocumentInfo& info) override {
        if (m_job != 0 || info.data_type != kRawDataType) {
            return false;
        }
        const std::string title(info.name);
        m_job = create_job(m_http.get(), m_dest->name, title.c_str());
        if (m_job == 0) {
            return false;
        }
        m_write_failed = false;
        if (cups().cupsStartDocument(m_http.get(), m_dest->name, m_job, title.c_str(),
                                     CUPS_FORMAT_RAW, 1) != HTTP_STATUS_CONTINUE) {
            cancel();
            return false;
        }
        return true;
    }

    // CUPS has no pages in a raw document.
    bool start_page() override { return m_job != 0; }
    bool end_page() override { return m_job != 0; }

    bool write(std::span<const std::uint8_t> data) override {
        if (m_job == 0) {
            return false;
        }
        const bool written =
            cups().cupsWriteRequestData(m_http.get(), reinterpret_cast<const char*>(data.data()),
                                        data.size()) == HTTP_STATUS_CONTINUE;
        m_write_failed = m_write_failed || !written;
        return written;
    }

    bool end_document() override {
        if (m_job == 0) {
            return false;
        }
        if (m_write_failed) {
            // Finishing would hand the printer a cut-off receipt. A connection that
            // failed (the wait ran out, the server went) has no request left to end.
            if (cups().httpError(m_http.get()) == 0) {
                cups().cupsFinishDocument(m_http.get(), m_dest->name);
            }
            cancel();
            return false;
        }
        // The server's verdict on the document comes only now (one larger than its
        // MaxRequestSize, say, is refused here): a refused job is cancelled, not left
        // held at the server, and the document counts as not printed.
        if (auto refused = finish(); refused) {
            m_last_error = Error(std::move(*refused));
            cancel();
            return false;
        }
        m_job = 0;
        return true;
    }

    std::optional<Error> last_error() const override { return m_last_error; }

private:
    // Ends the document and reads the server's answer; why it failed, if it did.
    // cupsFinishDocument() does the same but reports an answer that never came (the
    // wait ran out) as the last request's success.
    std::optional<std::string> finish() {
        const std::string resource = std::string("/printers/") + m_dest->name;
        ipp_t* response = cups().cupsGetResponse(m_http.get(), resource.c_str());
        if (response == nullptr) {
            return cups().cupsLastError() > IPP_STATUS_OK_CONFLICTING
                       ? std::string(cups().cupsLastErrorString())
                       : std::string("no answer from the server");
        }
        const ipp_status_t status = cups().ippGetStatusCode(response);
        cups().ippDelete(response);
        if (status > IPP_STATUS_OK_CONFLICTING) {
            return std::string(cups().cupsLastErrorString());
        }
        return std::nullopt;
    }

    void cancel() {
        cups().cupsCancelJob2(m_http.get(), m_dest->name, m_job, 0);
        m_job = 0;
    }

    Http m_http;
    Dest m_dest;
    int m_job = 0;  // the job of the document under way, 0 between documents
    bool m_write_failed = false;
    std::optional<Error> m_last_error;
};

}  // namespace

CupsSpooler::CupsSpooler(std::string server, std::chrono::milliseconds timeout)
    : m_server(std::move(server)), m_timeout(timeout) {}

Expected<std::unique_ptr<SpoolerPrinter>> CupsSpooler::open(const std::string& name) {
    if (const auto& library = opened_cups(); !library) {
        // Said once: every later job fails the same way, as it would without a server.
        static std::once_flag logged;
        std::call_once(logged, [&] {
            log::error(log::kPrintingTarget, "CUPS: {}", library.error().display());
        });
        return Error("CUPS is not available");
    }
    Http http = connect_to(m_server, m_timeout);
    if (!http) {
        return Error(m_server.empty() ? std::string("cannot reach the CUPS server")
                                      : "cannot reach the CUPS server at " + m_server);
    }
    Dest dest(cups().cupsGetNamedDest(http.get(), name.c_str(), nullptr));
    if (!dest) {
        // libcups says the same for a missing queue and a server that went.
        return Error(cups().cupsLastErrorString());
    }
    return std::unique_ptr<SpoolerPrinter>(
        std::make_unique<CupsPrinter>(std::move(http), std::move(dest)));
}

std::unique_ptr<Spooler> make_system_spooler() {
    return std::make_unique<CupsSpooler>();
}

}  // namespace tarvio::printing
