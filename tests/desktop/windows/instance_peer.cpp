// One start of the single-instance guard in a process of its own, as the program
// makes it, for the tests of the guard between processes:
//
//   instance_peer start ID HANDOVER_MS ENDING_MS [ARGS...]
//       exits 10 (first), 0 (handed over), 11 (unreachable) or 2 (error); the
//       hand-over carries the working directory, the program's path and ARGS
//   instance_peer hold ID
//       takes the guard and keeps it until the process is ended
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/windows/system_error.h"
#include "desktop/single_instance.h"

using namespace tarvio::desktop;

int main() {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        args.push_back(tarvio::windows::to_utf8(wide[i]));
    }
    LocalFree(wide);
    if (args.size() < 3) {
        return 2;
    }
    const std::string& mode = args[1];
    const std::string& id = args[2];
    SingleInstance guard;
    if (mode == "hold") {
        if (!guard.start(process_env(), id, "", {})) {
            return 2;
        }
        Sleep(INFINITE);
    }
    if (mode != "start" || args.size() < 5) {
        return 2;
    }
    std::vector<std::string> handover{args[0]};
    handover.insert(handover.end(), args.begin() + 5, args.end());
    const auto role =
        guard.start(process_env(), id, handover_message(current_directory(), handover), {},
                    std::chrono::milliseconds(std::stoi(args[3])),
                    std::chrono::milliseconds(std::stoi(args[4])));
    if (!role) {
        std::fprintf(stderr, "%s\n", role.error().display().c_str());
        return 2;
    }
    switch (*role) {
        case SingleInstance::Role::First:
            return 10;
        case SingleInstance::Role::HandedOver:
            return 0;
        case SingleInstance::Role::Unreachable:
            return 11;
    }
    return 2;
}
