// The bridge through a real WebKit view: a test page sends calls over the wire and
// reports what came back to the test's own command dispatcher.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <deque>

#include "shell/plugins.h"
#include "shell/shell.h"
#include "support/temp_dir.h"
#include "x11.h"

namespace tarvio::shell {
namespace {

constexpr const char* kPage = R"(<!doctype html><html><body>
<script type="module" src="/assets/test.js"></script></body></html>)";

constexpr const char* kScript = R"(
const pending = new Map();
let next = 1;
window.__tarvioWire = {
  reply(id, ok, value) { const p = pending.get(id); pending.delete(id); ok ? p.resolve(value) : p.reject(value); },
  event(name, payload) { invoke('event_seen', { name, payload }); },
};
function invoke(cmd, args = {}) {
  const id = next++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    window.webkit.messageHandlers.tarvio.postMessage(JSON.stringify({ id, cmd, args }));
  });
}
const settle = (p) => p.then((value) => ({ ok: true, value }), (value) => ({ ok: false, value }));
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

class Assets {
public:
    void add(std::string key, const std::string& plain) {
        std::string& stored =
            m_bytes.emplace_back(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
        std::size_t size = stored.size();
        BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                              reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                              reinterpret_cast<std::uint8_t*>(stored.data()));
        stored.resize(size);
        const std::string& k = m_keys.emplace_back(std::move(key));
        m_entries.push_back(context::AssetEntry{
            k,
            {reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()},
            plain.size(),
            context::content_type_for(k)});
    }
    std::span<const context::AssetEntry> entries() const { return m_entries; }

private:
    std::deque<std::string> m_bytes, m_keys;
    std::vector<context::AssetEntry> m_entries;
};

TEST(BridgeWindow, PermissionCheckAnswersAndEvents) {
    test::Xvfb xvfb;
    test::TempDir tmp;
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    Assets assets;
    assets.add("/index.html", kPage);
    assets.add("/assets/test.js", kScript);
    auto ctx = context::generate_context();
    ASSERT_TRUE(ctx);
    ctx->assets = assets.entries();
    const std::string home = tmp.path().string();
    Shell shell(std::move(*ctx), [home](const char* name) -> std::optional<std::string> {
        return std::string(name) == "HOME" ? std::optional(home) : std::nullopt;
    });

    shell.add_plugin(make_dialog_plugin());
    nlohmann::json report;
    nlohmann::json event;
    bool setup_ran = false;
    shell.set_setup([&](Shell& s) -> Dispatcher {
        setup_ran = true;
        return [&](const std::string& name, const nlohmann::json& args, Answer answer) {
            if (name == "report") {
                report = args;
                answer(true, nullptr);
                s.emit("auth-error", R"({"status":401})");
                return true;
            }
            if (name == "event_seen") {
                event = args;
                answer(true, nullptr);
                gtk_main_quit();
                return true;
            }
            return false;
        };
    });
    // Ends a run whose page never reports.
    g_timeout_add_seconds(
        60,
        [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    auto code = shell.run({"tarvio-printer"});
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(setup_ran);
    ASSERT_TRUE(report.is_object()) << "the page never reported";

    const auto failed = [](const char* text) {
        return nlohmann::json{{"ok", false}, {"value", text}};
    };
    EXPECT_EQ(report["close"], failed("Command plugin:window|close not allowed by ACL"));
    EXPECT_EQ(report["set_title"], failed("Command plugin:window|set_title not allowed by ACL"));
    EXPECT_EQ(report["log"], failed("Command plugin:log|log not allowed by ACL"));
    EXPECT_EQ(report["unknown"], failed("Command x not found"));
    EXPECT_EQ(report["granted_not_offered"], failed("Command plugin:updater|check not found"));
    EXPECT_EQ(report["bad_args"],
              failed("invalid args `message` for command `message`: expected a string"));
    EXPECT_EQ(report["version"], (nlohmann::json{{"ok", true}, {"value", "1.0.9"}}));
    EXPECT_EQ(report["title"], (nlohmann::json{{"ok", true}, {"value", "Tarvio Printer"}}));
    EXPECT_EQ(report["inner_size"]["value"], (nlohmann::json{{"width", 800}, {"height", 600}}));
    EXPECT_TRUE(report["listen"]["value"].is_number_integer());
    EXPECT_EQ(event, (nlohmann::json{{"name", "auth-error"}, {"payload", {{"status", 401}}}}));
}

}  // namespace
}  // namespace tarvio::shell
