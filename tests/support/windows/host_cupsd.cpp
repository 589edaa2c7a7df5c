// winsock2.h first, in a block of its own: windows.h would bring the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/cupsd_config.h"
#include "support/windows/host_cupsd.h"

namespace tarvio::test {
namespace {

using namespace std::chrono_literals;

// Wine shows the host's root as drive Z:.
std::string windows_path(const std::string& host_path) {
    std::string path = "Z:" + host_path;
    for (char& c : path) {
        c = c == '/' ? '\\' : c;
    }
    return path;
}

// A port that was free a moment ago; cupsd binds it itself.
std::uint16_t free_loopback_port() {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof a;
    if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        throw std::runtime_error("host cupsd: no free port");
    }
    ::closesocket(s);
    return ntohs(a.sin_port);
}

bool answers(std::uint16_t port) {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::closesocket(s);
    return ok;
}

void write_file(const std::string& host_path, const std::string& text) {
    std::ofstream out(windows_path(host_path), std::ios::binary);
    out << text;
    if (!out) {
        throw std::runtime_error("host cupsd: cannot write " + host_path);
    }
}

}  // namespace

// Wine starts a host program without a process handle to wait on: the script
// leaves its exit status in a file of its own, which is waited for.
int run_on_host(const std::string& script, unsigned timeout_ms) {
    static std::atomic<int> count = 0;
    const std::string status_file = "/tmp/tarvio-wine-host-" +
                                    std::to_string(::GetCurrentProcessId()) + "-" +
                                    std::to_string(count++);
    std::string line = "/bin/sh -c \"(" + script + "); echo $? > " + status_file + ".part && mv " +
                       status_file + ".part " + status_file + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                         &startup, &process) == 0) {
        return -1;
    }
    // The handles that come back for a host program are not the program's, and
    // closing them was seen to close a socket of this process: left alone.
    const std::string status_path = windows_path(status_file);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(status_path);
        int status = -1;
        if (in >> status) {
            in.close();
            ::DeleteFileA(status_path.c_str());
            return status;
        }
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

HostCupsd::HostCupsd() {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    static std::atomic<int> count = 0;
    m_root = "/tmp/tarvio-wine-cupsd-" + std::to_string(::GetCurrentProcessId()) + "-" +
             std::to_string(count++);
    std::string folders =
        "rm -rf " + m_root + " && mkdir -p " + m_root + " && chmod 0755 " + m_root;
    for (const auto& folder : kCupsdFolders) {
        const std::string path = m_root + "/" + folder.name;
        std::ostringstream mode;
        mode << std::oct << folder.mode;
        folders += " && mkdir -p " + path + " && chown root:lp " + path + " && chmod " +
                   mode.str() + " " + path;
    }
    if (run_on_host(folders) != 0) {
        throw std::runtime_error("host cupsd: cannot make its folders under " + m_root);
    }
    write_file(m_root + "/etc/cups-files.conf", cups_files_conf(m_root));
    for (int tries = 0; tries < 3; ++tries) {
        m_port = free_loopback_port();
        write_file(m_root + "/etc/cupsd.conf", cupsd_conf(m_port, {}));
        if (start()) {
            return;
        }
    }
    const std::string log = error_log();
    run_on_host("rm -rf " + m_root);
    throw std::runtime_error("host cupsd did not start:\n" + log);
}

HostCupsd::~HostCupsd() {
    stop();
    run_on_host("rm -rf " + m_root);
    ::WSACleanup();
}

std::string HostCupsd::server() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

// The daemon in the foreground of a shell of its own that keeps its pid; the
// shell itself ends at once.
bool HostCupsd::start() {
    const std::string etc = m_root + "/etc";
    const std::string daemon = "/usr/sbin/cupsd -f -c " + etc + "/cupsd.conf -s " + etc +
                               "/cups-files.conf </dev/null >/dev/null 2>&1 & echo $! > " + m_root +
                               "/cupsd.pid";
    if (run_on_host(daemon) != 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (answers(m_port)) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    stop();
    return false;
}

// SIGTERM, then SIGKILL when the daemon has not gone within 5 s.
void HostCupsd::stop() {
    const std::string pid = "$(cat " + m_root + "/cupsd.pid 2>/dev/null)";
    run_on_host("p=" + pid + "; [ -n \\\"$p\\\" ] || exit 0; kill -TERM $p; " +
                "for i in $(seq 100); do kill -0 $p 2>/dev/null || exit 0; sleep 0.05; " +
                "done; kill -KILL $p");
    run_on_host("rm -f " + m_root + "/cupsd.pid");
}

void HostCupsd::add_raw_queue(const std::string& name, const std::string& host,
                              std::uint16_t port) {
    const std::string log = m_root + "/log/tools.log";
    const int status = run_on_host(("/usr/sbin/lpadmin -h " + server() + " -p " + name +
                                    " -E -v '" + raw_queue_device(host, port) + "' -o " +
                                    kAbortPolicy + " >>" + log + " 2>&1"));
    if (status != 0) {
        std::ifstream in(windows_path(log));
        std::stringstream text;
        text << in.rdbuf();
        throw std::runtime_error("lpadmin failed for " + name + ":\n" + text.str() + error_log());
    }
}

std::string HostCupsd::error_log() const {
    std::ifstream in(windows_path(m_root + "/log/error_log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace tarvio::test
