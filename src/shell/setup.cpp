#include "shell/setup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/commands.h"
#include "cloud/cloud_client.h"
#include "common/build_settings.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/utf8.h"
#include "printing/system_spooler.h"
#include "queue/store.h"
#include "shell/shell.h"
#include "update/update_check.h"

namespace tarvio::shell {
namespace {

// How long the update check waits for the page's first call. A page that never
// calls (it failed to load) must not keep an update, perhaps its repair, away.
constexpr std::chrono::seconds kUpdateCheckWaitForPage{10};

std::shared_ptr<const net::RootStore> compiled_in_roots() {
    // A bundle that cannot be read leaves the cloud worker unable to build its
    // client, which ends its task at start, and the update check without roots.
    const auto& roots = cloud::embedded_root_store();
    return roots ? roots.value() : nullptr;
}

// The update check, with the endpoint and key of the compiled-in context and the
// same compiled-in root certificates as the cloud worker. It begins once the page
// has made its first call: opening libcurl and OpenSSL and building the roots take
// some 50 ms of processor time, which WebKit's processes, starting at the same
// time, would share the machine with.
void spawn_update_check(Runtime& runtime, const context::AppContext& ctx,
                        const std::vector<std::string>& args, std::shared_ptr<Gate> page_started,
                        std::shared_ptr<queue::QuietPoint> quiet) {
    update::UpdaterConfig config = update::product_updater_config("", nullptr, args);
    // The new program must not print again what this one printed: the jobs in
    // hand are finished and recorded before it starts in this process's place.
    config.before_restart = [quiet] { (void)queue::end_quietly(*quiet, "An update starts"); };
    config.restart_failed = [quiet] { quiet->reopen(); };
    config.endpoints = ctx.updater.endpoints;
    config.pubkey = ctx.updater.pubkey;
    config.current_version = ctx.version;
    runtime.spawn([config = std::move(config), page_started = std::move(page_started)]() mutable {
        page_started->wait_open(kUpdateCheckWaitForPage);
        config.roots = compiled_in_roots();
        update::run_update_check(config);
    });
}

// The program's commands: the shared state is built from the store connection and
// every call goes to invoke_handler. The state, the spooler and the worker
// environment live as long as the dispatcher, which the shell keeps for the life
// of the process.
struct Program {
    Program(queue::Database db, Runtime& runtime, EventSink& events,
            std::shared_ptr<queue::QuietPoint> quiet)
        : state(app::make_app_state(std::move(db), std::move(quiet))),
          env{runtime,
              SystemClock::instance(),
              *spooler,
              events,
              std::string(build::cloud_origin()),
              compiled_in_roots,
              uniform_random()} {}

    app::AppState state;
    std::unique_ptr<printing::Spooler> spooler = printing::make_system_spooler();
    app::WorkerEnv env;  // refers to `spooler`
};

Dispatcher make_dispatcher(queue::Database db, Runtime& runtime, EventSink& events,
                           std::shared_ptr<queue::QuietPoint> quiet) {
    auto program = std::make_shared<Program>(std::move(db), runtime, events, std::move(quiet));
    return [program](const std::string& name, const nlohmann::json& args, Answer answer) {
        return app::invoke_handler(name, args, std::move(answer), program->state, program->env);
    };
}

}  // namespace

Expected<Dispatcher> prepare_app(const context::AppContext& ctx, const Env& env,
                                 const std::function<void()>& start_update_check, Runtime& runtime,
                                 EventSink& events, std::shared_ptr<queue::QuietPoint> quiet) {
    start_update_check();
    auto dir = with_context(desktop::data_dir(env, ctx.identifier), "app data dir");
    if (!dir) {
        return std::move(dir).error();
    }
    // A directory that cannot be made shows up as the store's open failure.
    (void)desktop::create_private_dir(*dir);
    const std::filesystem::path db_path = *dir / "agent.db";
    // UTF-8 from Windows' UTF-16; the bytes as they are elsewhere, where a name
    // that is not UTF-8 shows U+FFFD.
    const std::u8string path_text = db_path.u8string();
    log::info(log::kAppTarget, "DB path: {}",
              utf8::lossy(std::string_view(reinterpret_cast<const char*>(path_text.data()),
                                           path_text.size())));
    auto db = with_context(queue::open_database(db_path), "db open");
    if (!db) {
        return std::move(db).error();
    }
    return make_dispatcher(std::move(*db), runtime, events,
                           quiet ? std::move(quiet) : std::make_shared<queue::QuietPoint>());
}

Dispatcher setup_app(Shell& shell) {
    // Made before the update check, which may want it before the store is open.
    auto quiet = std::make_shared<queue::QuietPoint>();
    // The window is gone at once; the jobs in hand are finished behind it.
    shell.at_exit([quiet] { (void)queue::end_quietly(*quiet, "The window was closed"); });
    auto dispatcher = prepare_app(
        shell.context(), shell.env(),
        [&] {
            spawn_update_check(shell.runtime(), shell.context(), shell.args(), shell.page_started(),
                               quiet);
        },
        shell.runtime(), shell, quiet);
    if (!dispatcher) {
        fatal(dispatcher.error().display());
    }
    return std::move(*dispatcher);
}

void fatal(const std::string& text) {
    log::report_on_stderr(text);
    std::_Exit(101);
}

}  // namespace tarvio::shell
