// One running instance per user. The first start takes a lock file and listens on
// a Unix socket beside it; a later start that finds the lock taken sends
// "{cwd}|{arg0}|{arg1}..." to that socket and ends. A start that finds the lock
// taken but nobody listening (the first instance is still starting) runs as a
// full instance without a socket of its own.
//
//   SingleInstance guard;
//   switch (guard.start(dir, "com.tarvio.cloud.print", handover_message(cwd, argv))) {
//       case SingleInstance::Role::HandedOver: return 0;
//       ...
//   }
//   // on the main loop, when listen_fd() is readable:
//   if (auto h = guard.accept()) focus_main_window(h->cwd, h->args);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvio::shell {

struct Handover {
    std::string cwd;
    std::vector<std::string> args;
    bool operator==(const Handover&) const = default;
};

std::string handover_message(std::string_view cwd, const std::vector<std::string>& args);
// Splits at every "|"; the first piece is the working directory. Invalid UTF-8
// becomes U+FFFD.
Handover parse_handover(std::string_view message);

class SingleInstance {
public:
    enum class Role { First, HandedOver, Alone };

    SingleInstance() = default;
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Role start(const std::filesystem::path& dir, std::string_view identifier,
               std::string_view message);

    // The listening socket of the first instance, else -1.
    int listen_fd() const { return m_listen; }
    // Takes one waiting hand-over. Peers of another user are refused.
    std::optional<Handover> accept();

private:
    int m_lock = -1;
    int m_listen = -1;
};

}  // namespace tarvio::shell
