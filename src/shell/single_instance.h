// One running instance per user. The guard is a lock file in the data folder, the
// folder of agent.db, whatever the environment says: a start from the desktop
// (with $XDG_RUNTIME_DIR) and one from su, sudo -u or ssh (without it) lock the
// same file. The winner listens on a Unix socket, preferably in the runtime
// folder, and writes that socket's path into the lock file; a later start reads
// it from there, sends "{cwd}|{arg0}|{arg1}..." and ends.
//
// The lock alone decides who runs. A winner whose socket cannot be made (every
// place refused it) runs without a hand-over; a later start that cannot reach the
// winner within a short wait ends as well (Role::Unreachable), so two instances
// never share one agent.db.
//
// A winner that is ending (its window closed, its last jobs finishing behind it)
// stops listening and says so in the lock file: a later start then waits until the
// winner's process has ended and runs in its place, instead of handing over to a
// program with no window.
//
//   SingleInstance guard;
//   auto role = guard.start(data_dir, {runtime_dir, data_dir}, "com.tarvio.cloud.print",
//                           handover_message(cwd, argv));
//   if (role && *role != SingleInstance::Role::First) return 0;
//   // on the main loop, when listen_fd() is readable:
//   if (auto h = guard.accept()) focus_main_window(h->cwd, h->args);
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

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

// How long a later start keeps trying to reach the lock holder, which may have
// the lock but not yet its socket.
inline constexpr std::chrono::milliseconds kHandoverWait{3000};
// How long a later start waits for an ending winner to be gone: longer than the
// winner waits for its jobs in hand (workers::kQuietBound).
inline constexpr std::chrono::milliseconds kEndingWait{30000};

class SingleInstance {
public:
    enum class Role {
        First,        // holds the lock: runs
        HandedOver,   // another instance runs and got the hand-over
        Unreachable,  // another instance runs but could not be reached
    };

    SingleInstance() = default;
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Locks "{lock_dir}/{identifier}.lock". The winner listens on
    // "{identifier}.sock" in the first of `socket_dirs` that takes it. An error
    // when the lock file cannot be opened or locked: then nobody can tell whether
    // another instance runs.
    Expected<Role> start(const std::filesystem::path& lock_dir,
                         const std::vector<std::filesystem::path>& socket_dirs,
                         std::string_view identifier, std::string_view message,
                         std::chrono::milliseconds handover_wait = kHandoverWait,
                         std::chrono::milliseconds ending_wait = kEndingWait);

    // The first instance, as its process ends: no more hand-overs; later starts
    // wait for the lock instead.
    void mark_ending();

    // The listening socket of the first instance, else -1.
    int listen_fd() const { return m_listen; }
    // Where it listens; empty when it runs without a hand-over.
    const std::filesystem::path& socket_path() const { return m_socket_path; }
    // Takes one waiting hand-over. Peers of another user are refused.
    std::optional<Handover> accept();

private:
    void listen_in(const std::vector<std::filesystem::path>& dirs, std::string_view name);

    int m_lock = -1;
    int m_listen = -1;
    std::filesystem::path m_socket_path;
};

}  // namespace tarvio::shell
