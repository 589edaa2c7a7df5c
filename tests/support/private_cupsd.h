// A CUPS daemon of the test's own: its configuration, spool, state and logs in a
// temporary directory, listening on 127.0.0.1 and a free port, never the
// system's instance. Raw queues send to a given TCP address (a FakePrinter).
//
//   FakePrinter printer;
//   PrivateCupsd cupsd;
//   cupsd.add_raw_queue("kitchen", printer.host(), printer.port());
//   CupsSpooler spooler(cupsd.server());
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tarvio::test {

class PrivateCupsd {
public:
    // Starts the daemon and waits until it answers; throws when it cannot.
    // `extra_config`: more cupsd.conf lines, e.g. "MaxRequestSize 2k\n".
    explicit PrivateCupsd(std::string extra_config = {});
    // Stops the daemon (and the backends it runs).
    ~PrivateCupsd();
    PrivateCupsd(const PrivateCupsd&) = delete;
    PrivateCupsd& operator=(const PrivateCupsd&) = delete;

    // "127.0.0.1:PORT", for CupsSpooler or CUPS_SERVER.
    std::string server() const;
    std::uint16_t port() const { return m_port; }

    // A raw queue (no driver, no filters) whose device sends each job over one
    // TCP connection to host:port. A job whose printer is unreachable is aborted
    // rather than retried for ever.
    void add_raw_queue(const std::string& name, const std::string& host, std::uint16_t port);

    // The daemon's error log, for failure messages.
    std::string error_log() const;

    // Stops the daemon in its tracks (SIGSTOP) and lets it go on (SIGCONT): connects
    // still complete in the kernel, but nothing answers.
    void freeze();
    void thaw();

private:
    void write_config();
    bool start();
    void stop();
    int run_tool(const std::vector<std::string>& argv);

    TempDir m_dir;
    std::string m_extra_config;
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
};

}  // namespace tarvio::test
