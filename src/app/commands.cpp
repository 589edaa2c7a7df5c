#include "app/commands.h"

#include <string_view>
#include <utility>

#include "app/command_args.h"
#include "app/printer_test.h"
#include "queue/store.h"

namespace tarvio::app {
namespace {

using nlohmann::json;

// A command body: reads its arguments, runs, and gives its answer.
using Body = json (*)(AppState&, const WorkerEnv&, const json& args, bool& ok);

// Commands answer only the outermost text of a store error: the store adds no
// context, so that is SQLite's own message.
json failure(const Error& error, bool& ok) {
    ok = false;
    return error.outermost();
}

template <typename T>
json answer_of(Expected<T> result, bool& ok) {
    if (!result) {
        return failure(result.error(), ok);
    }
    if constexpr (std::is_void_v<T>) {
        return nullptr;
    } else {
        return std::move(result).value();
    }
}

// An argument failure answers its whole text: "invalid args `key` for command ...: ...".
json argument_failure(const Error& error, bool& ok) {
    ok = false;
    return error.display();
}

// Where a command's body runs. Printer connection tests wait on the network for
// seconds each; on a lane of their own, any number of them leaves the commands'
// pool (and so the page's get_settings) free.
enum class Lane { Commands, PrinterTests };

struct Command {
    std::string_view name;
    Body body;
    Lane lane = Lane::Commands;
};

constexpr std::size_t kPrinterTestThreads = 2;

constexpr Command kCommands[] = {
    {"get_settings", [](AppState& s, const WorkerEnv&, const json&,
                        bool& ok) { return answer_of(get_settings(s), ok); }},
    {"save_settings",
     [](AppState& s, const WorkerEnv&, const json& args, bool& ok) -> json {
         auto key = read_text_arg(args, "save_settings", "key");
         if (!key) {
             return argument_failure(key.error(), ok);
         }
         auto value = read_text_arg(args, "save_settings", "value");
         if (!value) {
             return argument_failure(value.error(), ok);
         }
         return answer_of(save_settings(s, *key, *value), ok);
     }},
    {"start_cloud_now",
     [](AppState& s, const WorkerEnv& env, const json&, bool&) -> json {
         start_cloud_now(s, env);
         return nullptr;
     }},
    {"stop_cloud_now",
     [](AppState& s, const WorkerEnv&, const json&, bool&) -> json {
         stop_cloud_now(s);
         return nullptr;
     }},
    {"start_dlq_worker",
     [](AppState& s, const WorkerEnv& env, const json&, bool&) -> json {
         spawn_dlq_worker(s, env);
         return nullptr;
     }},
    {"stop_dlq_worker",
     [](AppState& s, const WorkerEnv&, const json&, bool&) -> json {
         stop_dlq_worker(s);
         return nullptr;
     }},
    {"get_dlq_stats", [](AppState& s, const WorkerEnv&, const json&,
                         bool& ok) { return answer_of(get_dlq_stats(s), ok); }},
    {"start_error_worker",
     [](AppState& s, const WorkerEnv& env, const json&, bool&) -> json {
         spawn_error_worker(s, env);
         return nullptr;
     }},
    {"stop_error_worker",
     [](AppState& s, const WorkerEnv&, const json&, bool&) -> json {
         stop_error_worker(s);
         return nullptr;
     }},
    {"get_error_stats", [](AppState& s, const WorkerEnv&, const json&,
                           bool& ok) { return answer_of(get_error_stats(s), ok); }},
    {"test_printer_connection",
     [](AppState&, const WorkerEnv&, const json& args, bool& ok) -> json {
         auto host = read_text_arg(args, "test_printer_connection", "host");
         if (!host) {
             return argument_failure(host.error(), ok);
         }
         auto port = read_u16_arg(args, "test_printer_connection", "port");
         if (!port) {
             return argument_failure(port.error(), ok);
         }
         auto result = test_printer_connection(*host, *port);
         if (!result) {
             ok = false;
             return result.error().display();
         }
         return *result;
     },
     Lane::PrinterTests},
};

Expected<json> queue_stats(AppState& state, Expected<std::int64_t> (*count)(queue::Database&),
                           const workers::WorkerFlags& flags) {
    // One lock hold across the count and the flag, so both tell of one moment.
    return state.db->with_lock([&](queue::Database& db) -> Expected<json> {
        const std::int64_t rows = TRY(count(db));
        json stats = json::object();
        stats["count"] = rows;
        stats["running"] = flags.running();
        return stats;
    });
}

}  // namespace

bool invoke_handler(const std::string& name, json args, Answer answer, AppState& state,
                    const WorkerEnv& env) {
    for (const Command& command : kCommands) {
        if (command.name == name) {
            // On a bounded pool: a burst of calls waits in a queue instead of
            // making a thread each. The printer tests' pool lives as long as the
            // process: a test may still run when its caller has gone.
            static Runtime printer_tests(kPrinterTestThreads);
            Runtime& pool = command.lane == Lane::PrinterTests ? printer_tests : env.runtime;
            pool.submit([&state, &env, body = command.body, args = std::move(args),
                         answer = std::move(answer)] {
                bool ok = true;
                json value = body(state, env, args, ok);
                answer(ok, std::move(value));
            });
            return true;
        }
    }
    return false;
}

Expected<json> get_settings(AppState& state) {
    return state.db->with_lock([](queue::Database& db) -> Expected<json> {
        // Read in this order; the first failure ends the command with no partial answer.
        auto uuid = TRY(queue::get_setting(db, "uuid"));
        auto code = TRY(queue::get_setting(db, "code"));
        auto paired = TRY(queue::get_setting(db, "paired"));
        // nlohmann's object keeps its members in key order: code, paired, uuid.
        json settings = json::object();
        settings["code"] = code.value_or("");
        settings["paired"] = paired.value_or("");
        settings["uuid"] = uuid.value_or("");
        return settings;
    });
}

Expected<void> save_settings(AppState& state, const std::string& key, const std::string& value) {
    return state.db->with_lock(
        [&](queue::Database& db) { return queue::set_setting(db, key, value); });
}

Expected<json> get_dlq_stats(AppState& state) {
    return queue_stats(state, queue::count_dlq, *state.dlq);
}

Expected<json> get_error_stats(AppState& state) {
    return queue_stats(state, queue::count_error_queue, *state.error);
}

}  // namespace tarvio::app
