// A CUPS daemon of the test's own for a Windows test under Wine: Wine's print
// spooler reaches printers through the host's libcups, so the daemon runs on the
// host, started through Wine's way of running a host program, with its folders
// under the host's /tmp (drive Z: inside Wine) and listening on 127.0.0.1 and a
// free port. A Windows process started afterwards with CUPS_SERVER set to
// server() in its environment sees the daemon's queues as its printers (Wine
// reads the printers once, when a process starts).
//
//   FakePrinter printer;
//   HostCupsd cupsd;
//   cupsd.add_raw_queue("kitchen", printer.host(), printer.port());
//   // start a program with CUPS_SERVER=cupsd.server() in its environment
#pragma once

#include <cstdint>
#include <string>

namespace tarvio::test {

class HostCupsd {
public:
    // Starts the daemon and waits until it answers; throws when it cannot.
    HostCupsd();
    // Stops the daemon and removes its folders.
    ~HostCupsd();
    HostCupsd(const HostCupsd&) = delete;
    HostCupsd& operator=(const HostCupsd&) = delete;

    // "127.0.0.1:PORT", for CUPS_SERVER.
    std::string server() const;

    // A raw queue (no driver, no filters) whose device sends each job over one
    // TCP connection to host:port.
    void add_raw_queue(const std::string& name, const std::string& host, std::uint16_t port);

    // The daemon's error log, for failure messages.
    std::string error_log() const;

private:
    bool start();
    void stop();

    std::string m_root;  // the host's path
    std::uint16_t m_port = 0;
};

// Runs a shell script on the host (/bin/sh; a double quote in it written as \")
// to its end; its exit status, or -1 when it could not start or did not end
// within the time.
int run_on_host(const std::string& script, unsigned timeout_ms = 30000);

}  // namespace tarvio::test
