// update_agent: the program around the update check, cut down for tests that need
// real restarts. Like the product it reports to an update's watchdog first, then
// logs to <dir>/agent.log, runs the update check with the real exec and ends:
//
//   update_agent DIR
//
// DIR holds the settings as files: origin (of the fake cloud), ca.pem, pubkey,
// version (the version this agent claims to run) and start-timeout-ms.
#include <fstream>
#include <iterator>
#include <string>

#include "common/log.h"
#include "net/http.h"
#include "update/update_check.h"

namespace {

std::string setting(const std::filesystem::path& dir, const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarvio;
    update::report_update_started();
    if (argc != 2) {
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    if (!log::start_logging(dir, "agent.log")) {
        return 3;
    }
    auto roots = net::RootStore::from_pem(setting(dir, "ca.pem"));
    if (!roots) {
        return 4;
    }
    auto config = update::product_updater_config(setting(dir, "origin"), *roots,
                                                 std::vector<std::string>(argv, argv + argc));
    config.pubkey = setting(dir, "pubkey");
    config.current_version = setting(dir, "version");
    config.start_timeout = std::chrono::milliseconds(std::stoi(setting(dir, "start-timeout-ms")));
    log::info(log::kAppTarget, "agent {} started", config.current_version);
    update::run_update_check(config);
    return 0;
}
