#include "shell/setup.h"

#include <cstdio>
#include <cstdlib>

#include "app/update/update_check.h"
#include "common/log.h"
#include "context/assets.h"
#include "queue/store.h"
#include "shell/shell.h"
#include "workers/build_settings.h"

namespace tarvio::shell {
namespace {

// The update check, with the endpoint and key of the compiled-in context and the
// same compiled-in root certificates as the cloud worker.
void spawn_update_check(Runtime& runtime, const context::AppContext& ctx,
                        const std::vector<std::string>& args) {
    update::UpdaterConfig config = update::product_updater_config(
        "", std::string(workers::embedded_root_certificates()), args);
    config.endpoints = ctx.updater.endpoints;
    config.pubkey = ctx.updater.pubkey;
    config.current_version = ctx.version;
    runtime.spawn([config = std::move(config)] { update::run_update_check(config); });
}

// The program's commands. This is where the application layer plugs in: build
// its AppState from the store connection and hand each call to invoke_handler:
//
//   auto state = std::make_shared<app::AppState>(std::move(db));
//   return [state, &runtime, &events](const std::string& name, const nlohmann::json& args,
//                                     Answer answer) {
//       return app::invoke_handler(*state, runtime, events, name, args, std::move(answer));
//   };
//
// Until then the connection is only held, and every program command is unknown.
Dispatcher make_dispatcher(queue::Database db, Runtime& runtime, EventSink& events) {
    (void)runtime;
    (void)events;
    auto state = std::make_shared<queue::Database>(std::move(db));
    return [state](const std::string&, const nlohmann::json&, Answer) { return false; };
}

}  // namespace

Expected<Dispatcher> prepare_app(const context::AppContext& ctx, const Env& env,
                                 const std::function<void()>& start_update_check, Runtime& runtime,
                                 EventSink& events) {
    start_update_check();
    auto dir = with_context(data_dir(env, ctx.identifier), "app data dir");
    if (!dir) {
        return std::move(dir).error();
    }
    // A directory that cannot be made shows up as the store's open failure.
    (void)create_private_dir(*dir);
    const std::filesystem::path db_path = *dir / "agent.db";
    log::info(log::kAppTarget, "DB path: {}", context::utf8_lossy(db_path.native()));
    auto db = with_context(queue::open_database(db_path), "db open");
    if (!db) {
        return std::move(db).error();
    }
    return make_dispatcher(std::move(*db), runtime, events);
}

Dispatcher setup_app(Shell& shell) {
    auto dispatcher = prepare_app(
        shell.context(), shell.env(),
        [&] { spawn_update_check(shell.runtime(), shell.context(), shell.args()); },
        shell.runtime(), shell);
    if (!dispatcher) {
        fatal(dispatcher.error().display());
    }
    return std::move(*dispatcher);
}

void fatal(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace tarvio::shell
