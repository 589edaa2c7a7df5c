// The POSIX home of the system spooler: CUPS. A printer queue name is a CUPS
// destination, each document is one CUPS job (titled with the document name)
// holding one raw document, so the bytes reach the printer unchanged.
//
//   CupsSpooler cups;                    // the server libcups is set up for
//   CupsSpooler test("127.0.0.1:8631");  // a given cupsd
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "printing/spooler.h"

namespace tarvio::printing {

// How long a CUPS call waits for the server to answer or take data before it fails:
// generous for a remote server on a slow line (a local cupsd answers in milliseconds).
// libcups tries a request a second time after a wait runs out, so a server that stops
// answering fails a call after about twice this, never later.
inline constexpr std::chrono::milliseconds kCupsTimeout{30000};

class CupsSpooler final : public Spooler {
public:
    // An empty `server` means libcups' own choice (CUPS_SERVER, client.conf, the
    // local daemon); otherwise "host:port" or "host".
    explicit CupsSpooler(std::string server = {}, std::chrono::milliseconds timeout = kCupsTimeout);

    // Connects to the server and looks the destination up; each opened printer
    // has a connection of its own.
    Expected<std::unique_ptr<SpoolerPrinter>> open(const std::string& name) override;

private:
    std::string m_server;
    std::chrono::milliseconds m_timeout;
};

}  // namespace tarvio::printing
