// The bridge through a real WebKit view: a test page sends calls over the wire and
// reports what came back to the test's own command dispatcher.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <deque>

#include "common/identity.h"
#include "shell/plugins.h"
#include "shell/setup.h"
#include "shell/shell.h"
#include "support/temp_dir.h"
#include "support/threads.h"
#include "x11.h"

namespace tarvio::shell {
namespace {

// The page loads the test code as a module, because the scripts below use top-level await, which
// only module scripts allow.
constexpr const char* kPage = R"(<!doctype html><html><body>
<script type="module" src="/assets/test.js"></script></body></html>)";

// The page's side of the wire, as the real page has it.
constexpr const char* kWire = R"(
const pending = new Map();
let next = 1;
window.__tarvioWire = {
  reply(id, ok, value) { const p = pending.get(id); pending.delete(id); ok ? p.resolve(value) : p.reject(value); },
  event(name, payload) { invoke('event_seen', { name, payload }); },
};
function post(text, id) {
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    window.webkit.messageHandlers.tarvio.postMessage(text);
  });
}
function invoke(cmd, args = {}) {
  const id = next++;
  return post(JSON.stringify({ id, cmd, args }), id);
}
const settle = (p) => p.then((value) => ({ ok: true, value }), (value) => ({ ok: false, value }));
)";

// Every call goes through settle, so a rejected call becomes {ok: false, value} instead of
// throwing, and the script always reaches the final report. The calls cover ACL refusals, unknown
// and granted-but-unoffered commands, wrong argument types, and commands the shell answers itself.
constexpr const char* kScript = R"(
const results = {
  close: await settle(invoke('plugin:window|close')),
  set_title: await settle(invoke('plugin:window|set_title', { title: 'x' })),
  log: await settle(invoke('plugin:log|log', { message: 'x' })),
  unknown: await settle(invoke('x')),
  version: await settle(invoke('plugin:app|version')),
  title: await settle(invoke('plugin:window|title')),
  inner_size: await settle(invoke('plugin:window|inner_size')),
  granted_not_offered: await settle(invoke('plugin:updater|check')),
  listen: await settle(invoke('plugin:event|listen', { event: 'auth-error', handler: 1 })),
  bad_args: await settle(invoke('plugin:dialog|message', { message: 5 })),
};
await invoke('report', results);
)";

// A burst of program commands at once, then a call whose arguments are nested
// 160 000 deep (written as text: the page's JSON.stringify would refuse it).
constexpr const char* kHostileScript = R"(
const started = performance.now();
const burst = await Promise.all(Array.from({ length: 3000 },
  (_, i) => settle(invoke(i % 2 ? 'get_settings' : 'get_dlq_stats'))));
const results = {
  answered: burst.length,
  ok: burst.filter((r) => r.ok).length,
  ms: Math.round(performance.now() - started),
};
const id = next++;
results.deep = await settle(post('{"id":' + id + ',"cmd":"get_settings","args":{"a":' +
  '['.repeat(160000) + ']'.repeat(160000) + '}}', id));
results.after = await settle(invoke('get_settings'));
await invoke('report', results);
)";

// Holds Brotli-compressed copies of the page's files together with the AssetEntry records that
// point into them; deques are used because emplace_back on a deque never moves earlier elements,
// so the spans and keys already recorded in m_entries stay valid as more files are added.
class Assets {
public:
    void add(std::string key, const std::string& plain) {
        std::string& stored =
            m_bytes.emplace_back(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
        std::size_t size = stored.size();
        // size goes in as the buffer's capacity and comes back as the number of bytes actually
        // written.
        BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                              reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                              reinterpret_cast<std::uint8_t*>(stored.data()));
        // Shrunk before the span is taken, so the entry covers only the compressed bytes.
        stored.resize(size);
        // The entry is built from the stored copy, not from key, which has just been moved from.
        const std::string& k = m_keys.emplace_back(std::move(key));
        m_entries.push_back(context::AssetEntry{
            k,
            {reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()},
            plain.size(),
            context::content_type_for(k)});
    }
    // The entries point into this object's deques, so they are usable only while this Assets
    // lives.
    std::span<const context::AssetEntry> entries() const { return m_entries; }

private:
    std::deque<std::string> m_bytes, m_keys;
    std::vector<context::AssetEntry> m_entries;
};

// Runs `script` as the page of a real window under a private Xvfb; `setup` gives
// the program's dispatcher, which ends the run with gtk_main_quit (else 60 s do).
void run_page(const char* script, const std::function<Dispatcher(Shell&)>& setup,
              const std::function<void(Shell&)>& add_plugins = {}) {
    // One display for the process: GTK keeps its connection to the first one.
    static test::Xvfb xvfb;
    // Serves as the shell's private HOME through the lookup below.
    test::TempDir tmp;
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    // Declared before the shell, so it is destroyed after it; the shell holds ctx->assets, which
    // points into these buffers.
    Assets assets;
    assets.add("/index.html", kPage);
    // The wire code is prepended so that each script can call invoke, post and settle directly.
    assets.add("/assets/test.js", std::string(kWire) + script);
    auto ctx = context::generate_context();
    // ASSERT_TRUE returns from run_page at once if no context could be generated.
    ASSERT_TRUE(ctx);
    ctx->assets = assets.entries();
    const std::string home = tmp.path().string();
    // Only HOME is answered and every other variable reads as unset, so the run does not depend on
    // the environment of the machine running the test.
    Shell shell(std::move(*ctx), [home](const char* name) -> std::optional<std::string> {
        return std::string(name) == "HOME" ? std::optional(home) : std::nullopt;
    });
    if (add_plugins) {
        // Plugins are added before the setup is set and before run starts the window.
        add_plugins(shell);
    }
    shell.set_setup(setup);
    // Ends a run whose page never reports.
    g_timeout_add_seconds(
        60,
        [](gpointer) -> gboolean {
            // After this quit, the caller's check that the report is an object fails with "the
            // page never reported".
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    auto code = shell.run({"tarvio-printer"});
    ASSERT_TRUE(code);
    // A run ended by gtk_main_quit is expected to exit with code 0.
    EXPECT_EQ(*code, 0);
}

// The chain of events is: the page sends report, the dispatcher answers it and emits auth-error,
// the page's event handler sends event_seen, and that call ends the run.
TEST(BridgeWindow, PermissionCheckAnswersAndEvents) {
    nlohmann::json report;
    nlohmann::json event;
    bool setup_ran = false;
    run_page(
        kScript,
        [&](Shell& s) -> Dispatcher {
            setup_ran = true;
            // Returns true for the names it handles and false for all others, so the shell answers
            // version, title and the plugin commands itself.
            return [&](const std::string& name, const nlohmann::json& args, Answer answer) {
                if (name == "report") {
                    report = args;
                    // The report is answered before the event is emitted, so the page's pending
                    // report call is settled first.
                    answer(true, nullptr);
                    s.emit("auth-error", R"({"status":401})");
                    return true;
                }
                if (name == "event_seen") {
                    event = args;
                    answer(true, nullptr);
                    // The loop is quit only here, so that both the report and the event have been
                    // captured by then.
                    gtk_main_quit();
                    return true;
                }
                return false;
            };
        },
        [](Shell& s) { s.add_plugin(make_dialog_plugin()); });
    EXPECT_TRUE(setup_ran);
    ASSERT_TRUE(report.is_object()) << "the page never reported";

    // Builds the {ok, value} shape that settle gives a rejected call.
    const auto failed = [](const char* text) {
        return nlohmann::json{{"ok", false}, {"value", text}};
    };
    EXPECT_EQ(report["close"], failed("Command plugin:window|close not allowed by ACL"));
    EXPECT_EQ(report["set_title"], failed("Command plugin:window|set_title not allowed by ACL"));
    EXPECT_EQ(report["log"], failed("Command plugin:log|log not allowed by ACL"));
    EXPECT_EQ(report["unknown"], failed("Command x not found"));
    // Granted but offered by no plugin: the answer is "not found", not an ACL refusal.
    EXPECT_EQ(report["granted_not_offered"], failed("Command plugin:updater|check not found"));
    EXPECT_EQ(report["bad_args"],
              failed("invalid args `message` for command `message`: expected a string"));
    EXPECT_EQ(report["version"], (nlohmann::json{{"ok", true}, {"value", kVersion}}));
    EXPECT_EQ(report["title"], (nlohmann::json{{"ok", true}, {"value", "Tarvio Printer"}}));
    // Only the value is compared here, not the ok flag.
    EXPECT_EQ(report["inner_size"]["value"], (nlohmann::json{{"width", 800}, {"height", 600}}));
    EXPECT_TRUE(report["listen"]["value"].is_number_integer());
    // The payload goes to emit as JSON text and reaches the page as a parsed object.
    EXPECT_EQ(event, (nlohmann::json{{"name", "auth-error"}, {"payload", {{"status", 401}}}}));
}

// The program's own dispatcher and store: 3 000 calls at once are all answered from
// a bounded pool of threads, and a message nested 160 000 deep is refused with an
// answer instead of overflowing the stack.
TEST(BridgeWindow, HostileCallsAreAllAnsweredFromABoundedPool) {
    nlohmann::json report;
    int threads_at_first_call = 0;
    int most_threads = 0;
    // The real program's dispatcher is built here with prepare_app. Every call except report is
    // forwarded to it.
    run_page(kHostileScript, [&](Shell& s) -> Dispatcher {
        auto program = prepare_app(
            s.context(), s.env(), [] {}, s.runtime(), s);
        EXPECT_TRUE(program) << program.error().display();
        return [&, program = program ? *program : Dispatcher()](
                   const std::string& name, const nlohmann::json& args, Answer answer) {
            // Counted here: WebKit's threads are all there by the first call, not yet
            // while the set-up runs.
            if (threads_at_first_call == 0) {
                // The baseline is taken once, on the first call, when WebKit's own threads already
                // exist; any growth after that is attributed to the pool.
                threads_at_first_call = test::thread_count();
            }
            most_threads = std::max(most_threads, test::thread_count());
            if (name == "report") {
                report = args;
                answer(true, nullptr);
                gtk_main_quit();
                return true;
            }
            return program && program(name, args, std::move(answer));
        };
    });
    ASSERT_TRUE(report.is_object()) << "the page never reported";
    // All 3000 calls of the burst were answered, and every one of them succeeded.
    EXPECT_EQ(report["answered"], 3000);
    EXPECT_EQ(report["ok"], 3000);
    std::printf("3000 calls answered in %d ms\n", report["ms"].get<int>());
    // Allows the baseline plus the pool's kShortTaskThreads plus 4 extra threads. For example, a
    // baseline of 30 and a pool of 4 allow at most 38 threads.
    EXPECT_LE(most_threads,
              threads_at_first_call + static_cast<int>(Runtime::kShortTaskThreads) + 4)
        << "threads at the first call: " << threads_at_first_call;
    // The 160 000-deep message is refused with an answer that names the 64-level limit.
    EXPECT_EQ(report["deep"], (nlohmann::json{{"ok", false},
                                              {"value",
                                               "invalid message: nested deeper than 64 "
                                               "levels"}}));
    // The bridge still answers after the refusal; a fresh store reports empty code, paired and
    // uuid values.
    EXPECT_EQ(report["after"]["ok"], true);
    EXPECT_EQ(report["after"]["value"],
              (nlohmann::json{{"code", ""}, {"paired", ""}, {"uuid", ""}}));
}

}  // namespace
}  // namespace tarvio::shell
