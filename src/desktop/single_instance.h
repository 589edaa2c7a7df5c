// One running instance per user. The first start holds the guard for the life of
// its process; a later start hands "{cwd}|{arg0}|{arg1}..." to it and ends.
//
// The guard alone decides who runs. A first instance that cannot offer a
// hand-over runs without one; a later start that cannot reach the first within a
// short wait ends as well (Role::Unreachable), so two instances never share one
// agent.db.
//
// A first instance that is ending (its window closed, its last jobs finishing
// behind it) stops taking hand-overs and says so: a later start then waits until
// that process has ended and runs in its place, instead of handing over to a
// program with no window.
//
// Homes: posix/ (a lock file beside agent.db and a Unix socket), windows/ (a
// named mutex and a hand-over window that takes WM_COPYDATA).
//
//   SingleInstance guard;
//   auto role = guard.start(env, "com.tarvio.cloud.print",
//                           handover_message(current_directory(), args),
//                           [&](const Handover& h) { focus_main_window(h.cwd, h.args); });
//   if (role && *role != SingleInstance::Role::First) return 0;
//   // a main loop that waits on descriptors: when wait_fd() is readable,
//   guard.receive();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "desktop/paths.h"

namespace tarvio::desktop {

struct Handover {
    std::string cwd;
    std::vector<std::string> args;
    bool operator==(const Handover&) const = default;
};

std::string handover_message(std::string_view cwd, const std::vector<std::string>& args);
// The process's working directory as the hand-over carries it (UTF-8 on
// Windows); empty when it cannot be read.
std::string current_directory();
// Splits at every "|"; the first piece is the working directory. Invalid UTF-8
// becomes U+FFFD.
Handover parse_handover(std::string_view message);

// How long a later start keeps trying to reach the guard's holder, which may have
// the guard but not yet its way in.
inline constexpr std::chrono::milliseconds kHandoverWait{3000};
// How long a later start waits for an ending first instance to be gone: longer
// than that instance waits for its jobs in hand (workers::kQuietBound).
inline constexpr std::chrono::milliseconds kEndingWait{30000};

class SingleInstance {
public:
    enum class Role {
        First,        // holds the guard: runs
        HandedOver,   // another instance runs and got the hand-over
        Unreachable,  // another instance runs but could not be reached
    };
    // Runs on the thread of the first instance's main loop.
    using Receiver = std::function<void(const Handover&)>;

    SingleInstance();
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the guard for `identifier`, or hands `message` to its holder. The
    // guard's places follow the per-user folders of `env` where the platform has
    // them there (desktop/paths.h). An error when nobody can tell whether another
    // instance runs. Call it on the thread that runs the main loop: on Windows the
    // hand-over window belongs to that thread, and the guard to it.
    Expected<Role> start(const Env& env, std::string_view identifier, std::string_view message,
                         Receiver receiver, std::chrono::milliseconds handover_wait = kHandoverWait,
                         std::chrono::milliseconds ending_wait = kEndingWait);

    // The first instance, as its process ends: no more hand-overs; later starts
    // wait for the guard instead.
    void mark_ending();

    // For a main loop that waits on descriptors: readable when a hand-over waits
    // (then call receive()); -1 when there is nothing to watch. On Windows
    // hand-overs are window messages that the thread's message loop delivers by
    // itself: always -1.
    int wait_fd() const;
    // Gives one waiting hand-over to the receiver; false when none waited. Peers
    // of another user are refused.
    bool receive();

private:
    struct Home;  // each platform's handles
    std::unique_ptr<Home> m_home;
};

}  // namespace tarvio::desktop
