// The set-up of a test's own CUPS daemon, the same whether a Linux test starts it
// (PrivateCupsd) or a Windows test under Wine starts it on the host
// (windows/host_cupsd.h): its folders, its two configuration files and the
// device of a raw queue.
#pragma once

#include <cstdint>
#include <string>

namespace tarvio::test {

// The daemon's folders under its root, with their modes; owned by root, group lp
// (the backends run as lp and must reach the spool).
struct CupsdFolder {
    const char* name;
    unsigned mode;
};
inline constexpr CupsdFolder kCupsdFolders[] = {
    {"etc", 0755},        {"etc/ppd", 0755}, {"etc/ssl", 0700}, {"spool", 0710},
    {"spool/tmp", 01770}, {"cache", 0770},   {"state", 0755},   {"log", 0755},
};

// cupsd.conf: listening on 127.0.0.1:port only, no browsing, no authentication,
// then `extra` lines.
std::string cupsd_conf(std::uint16_t port, const std::string& extra);
// cups-files.conf: every folder and log under `root` (a host path).
std::string cups_files_conf(const std::string& root);
// A raw socket device to host:port: a job whose printer is unreachable is
// aborted rather than retried for ever (with lpadmin's kAbortPolicy).
std::string raw_queue_device(const std::string& host, std::uint16_t port);
inline constexpr const char* kAbortPolicy = "printer-error-policy=abort-job";

}  // namespace tarvio::test
