/*
 * CupsSpooler::open connects to the configured CUPS server, or to libcups' default when the name
 * is empty, looks the named destination up over that connection and hands both to a CupsPrinter,
 * whose deleters close and free them. The printer runs one raw document at a time on that
 * connection: start_document sends Create-Job and opens the document request, write streams bytes
 * into it, and end_document finishes it or cancels the job. m_job holds the job id and marks a
 * document under way, and the destructor cancels any job still open.
 */
#include "printing/cups_spooler.h"

#include <cups/cups.h>

#include <charconv>
#include <string>
#include <utility>

namespace tarvio::printing {
namespace {

struct HttpClose {
    void operator()(http_t* http) const { httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

struct DestFree {
    void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};
using Dest = std::unique_ptr<cups_dest_t, DestFree>;

Http connect_to(const std::string& server) {
    std::string host;
    int port = ippPort();
    if (server.empty()) {
        host = cupsServer();  // a host name or the daemon's local socket path
    } else {
        host = server;
        // A trailing ":port" is split off only when no ']' follows the last colon, so "[::1]"
        // keeps the default port while "[::1]:631" gives host "[::1]" and port 631; text after the
        // colon that is not wholly an int leaves the whole string as the host.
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
    // A blocking connect for any address family, with libcups' encryption setting and a 30 second
    // timeout; an empty pointer on failure.
    return Http(
        httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr));
}

// Create-Job on the server of `http`. cupsCreateJob() would look the printer up
// again and, on a connection to another server than libcups' default, take it for
// the device itself and send to the queue's device URI.
int create_job(http_t* http, const char* name, const char* title) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                     "/printers/%s", name);
    ipp_t* request = ippNewRequest(IPP_OP_CREATE_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title);
    const std::string resource = std::string("/printers/") + name;
    ipp_t* response = cupsDoRequest(http, request, resource.c_str());  // frees the request
    int job = 0;
    // Any status up to successful-ok-conflicting counts as success; a missing response, an error
    // status or a missing integer job-id all give 0, which callers read as failure.
    if (response != nullptr && ippGetStatusCode(response) <= IPP_STATUS_OK_CONFLICTING) {
        if (ipp_attribute_t* id = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER)) {
            job = ippGetInteger(id, 0);
        }
    }
    ippDelete(response);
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
        // Only one document per printer at a time, and only raw data, since the stream is opened
        // as CUPS_FORMAT_RAW.
        if (m_job != 0 || info.data_type != kRawDataType) {
            return false;
        }
        const std::string title(info.name);
        m_job = create_job(m_http.get(), m_dest->name, title.c_str());
        if (m_job == 0) {
            return false;
        }
        m_write_failed = false;
        // The final argument marks this as the job's last document; if the stream cannot be
        // opened, the job just created is cancelled so it is not left on the server.
        if (cupsStartDocument(m_http.get(), m_dest->name, m_job, title.c_str(), CUPS_FORMAT_RAW,
                              1) != HTTP_STATUS_CONTINUE) {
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
            cupsWriteRequestData(m_http.get(), reinterpret_cast<const char*>(data.data()),
                                 data.size()) == HTTP_STATUS_CONTINUE;
        // The flag stays set until the next start_document, so one failed chunk decides how
        // end_document treats the whole document.
        m_write_failed = m_write_failed || !written;
        return written;
    }

    bool end_document() override {
        if (m_job == 0) {
            return false;
        }
        if (m_write_failed) {
            // Finishing would hand the printer a cut-off receipt.
            cupsFinishDocument(m_http.get(), m_dest->name);
            // The open document request is ended first, then the job is cancelled, and cancel()
            // sets m_job back to 0.
            cancel();
            return true;
        }
        const ipp_status_t status = cupsFinishDocument(m_http.get(), m_dest->name);
        // Cleared before the status is checked, so the destructor never cancels a job whose
        // document was finished.
        m_job = 0;
        return status <= IPP_STATUS_OK_CONFLICTING;
    }

private:
    void cancel() {
        cupsCancelJob2(m_http.get(), m_dest->name, m_job, 0);
        m_job = 0;
    }

    Http m_http;
    Dest m_dest;
    int m_job = 0;  // the job of the document under way, 0 between documents
    bool m_write_failed = false;
};

}  // namespace

CupsSpooler::CupsSpooler(std::string server) : m_server(std::move(server)) {}

std::unique_ptr<SpoolerPrinter> CupsSpooler::open(const std::string& name) {
    Http http = connect_to(m_server);
    if (!http) {
        return nullptr;
    }
    Dest dest(cupsGetNamedDest(http.get(), name.c_str(), nullptr));
    if (!dest) {
        return nullptr;
    }
    return std::make_unique<CupsPrinter>(std::move(http), std::move(dest));
}

}  // namespace tarvio::printing
