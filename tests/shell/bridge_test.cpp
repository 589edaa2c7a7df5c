/*
 * Checks the shell bridge's wire format. parse_call turns a JSON message into an id, a command and
 * an args object. On failure it writes the id to its out-parameter when the id could be read, so
 * the error is either answerable under that id or marked kUnanswerable. Replies and events are
 * built both as script snippets and as JSON web messages, script_literal escapes text so it cannot
 * break out of a script, and origin_of reduces a URL to its origin.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarvio::shell {
namespace {

TEST(Wire, ParsesACall) {
    std::int64_t id = 0;
    // The id out-parameter is passed even for a call that parses; other tests pass nullptr
    // instead.
    auto call = parse_call(R"({"id":7,"cmd":"save_settings","args":{"key":"a","value":"b"}})", &id);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, 7);
    EXPECT_EQ(call->cmd, "save_settings");
    EXPECT_EQ(call->args, (nlohmann::json{{"key", "a"}, {"value", "b"}}));
}

TEST(Wire, MissingOrNullArgsAreAnEmptyObject) {
    for (const char* text : {R"({"id":1,"cmd":"x"})", R"({"id":1,"cmd":"x","args":null})"}) {
        auto call = parse_call(text, nullptr);
        ASSERT_TRUE(call) << text;
        EXPECT_EQ(call->args, nlohmann::json::object()) << text;
    }
}

// `levels` levels in all: the message object, its args object and arrays below.
std::string nested_message(int levels, bool with_id = true) {
    // For example, levels 4 gives {"cmd":"x","args":{"a":[[]]},"id":3}: the message object, args
    // and two arrays.
    const int arrays = levels - 2;
    return std::string(R"({"cmd":"x","args":{"a":)") + std::string(arrays, '[') +
           std::string(arrays, ']') + "}" + (with_id ? R"(,"id":3})" : "}");
}

TEST(Wire, MessagesNestedDeeperThanTheLimitAreRefusedWithAnAnswer) {
    // A message nested exactly kMaxNesting levels deep is still accepted, and its args come back
    // whole.
    auto call = parse_call(nested_message(kMaxNesting), nullptr);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->args.dump(), R"({"a":)" + std::string(kMaxNesting - 2, '[') +
                                     std::string(kMaxNesting - 2, ']') + "}");
    for (int levels : {kMaxNesting + 1, 160'000}) {
        std::int64_t id = 0;
        call = parse_call(nested_message(levels), &id);
        ASSERT_FALSE(call) << levels;
        EXPECT_EQ(call.error().display(), "invalid message: nested deeper than 64 levels");
        EXPECT_NE(call.error().code(), kUnanswerable);
        EXPECT_EQ(id, 3);  // read after the deep part
    }
    // With no id anywhere in it, a message refused for depth leaves nothing to answer under.
    call = parse_call(nested_message(160'000, /*with_id=*/false), nullptr);
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().code(), kUnanswerable);
}

TEST(Wire, BadMessages) {
    struct Case {
        const char* text;
        bool answerable;
    };
    // Every answerable case carries the integer id 3. Without an integer id (missing, a string,
    // 1.5, or no object at all), no answer can be addressed.
    const Case cases[] = {
        {"not json", false},
        {"[1,2]", false},
        {R"({"cmd":"x"})", false},
        {R"({"id":"1","cmd":"x"})", false},
        {R"({"id":1.5,"cmd":"x"})", false},
        {R"({"id":3})", true},
        {R"({"id":3,"cmd":5})", true},
        {R"({"id":3,"cmd":"x","args":[1]})", true},
        {R"({"id":3,"cmd":"x","args":"a"})", true},
    };
    for (const auto& c : cases) {
        std::int64_t id = 0;
        auto call = parse_call(c.text, &id);
        ASSERT_FALSE(call) << c.text;
        EXPECT_EQ(call.error().code() != kUnanswerable, c.answerable) << c.text;
        if (c.answerable) {
            EXPECT_EQ(id, 3) << c.text;
        }
    }
}

TEST(Wire, ReplyAndEventScripts) {
    // The leading check skips the call when the page has no window.__tarvioWire, so the snippet
    // does nothing on such a page.
    EXPECT_EQ(reply_script(4, true, "1.0.9"),
              R"(window.__tarvioWire && window.__tarvioWire.reply(4, true, "1.0.9");)");
    EXPECT_EQ(
        reply_script(5, false, "Command x not found"),
        R"(window.__tarvioWire && window.__tarvioWire.reply(5, false, "Command x not found");)");
    EXPECT_EQ(reply_script(6, true, nullptr),
              "window.__tarvioWire && window.__tarvioWire.reply(6, true, null);");
    EXPECT_EQ(event_script("auth-error", nullptr),
              R"(window.__tarvioWire && window.__tarvioWire.event("auth-error", null);)");
}

// WebView2 carries the same answers and events as web messages of JSON, which
// must parse whatever the value holds: invalid UTF-8 would make them no JSON.
TEST(Wire, ReplyAndEventWebMessages) {
    EXPECT_EQ(nlohmann::json::parse(reply_message(4, true, "1.0.9")),
              (nlohmann::json{{"id", 4}, {"ok", true}, {"value", "1.0.9"}}));
    EXPECT_EQ(nlohmann::json::parse(reply_message(5, false, "Command x not found")),
              (nlohmann::json{{"id", 5}, {"ok", false}, {"value", "Command x not found"}}));
    EXPECT_EQ(nlohmann::json::parse(event_message("auth-error", nullptr)),
              (nlohmann::json{{"event", "auth-error"}, {"payload", nullptr}}));
    // The byte 0xff is invalid UTF-8, and the three bytes after it are U+2028; the message must
    // still come out as printable ASCII.
    const std::string bad = reply_message(6, true, std::string("a\xff\xE2\x80\xA8"));
    EXPECT_TRUE(std::all_of(bad.begin(), bad.end(), [](char c) { return c > 0 && c < 0x7f; }))
        << bad;
    EXPECT_EQ(nlohmann::json::parse(bad)["value"], "a\uFFFD\u2028");
}

TEST(Wire, ScriptLiteralsCannotBreakOut) {
    // Invalid UTF-8 would make the JSON writer throw; line separators end a line in
    // older script parsers; "</script>" is escaped too.
    EXPECT_EQ(script_literal(std::string("a\xff"
                                         "b")),
              R"("a\ufffdb")");
    EXPECT_EQ(script_literal(std::string("\xE2\x80\xA8")), R"("\u2028")");
    EXPECT_EQ(script_literal("</script>"), R"("\u003c/script>")");
    // The quote in the text is escaped, so the string literal cannot close early.
    EXPECT_EQ(script_literal("\"); alert(1); (\""), R"("\"); alert(1); (\"")");
}

TEST(Wire, Origins) {
    // The scheme is lowercased; path, query, fragment and user info are dropped, and a port is
    // kept. URLs without a host origin give "".
    const std::pair<const char*, const char*> cases[] = {
        {"tarvio://localhost/index.html", "tarvio://localhost"},
        {"tarvio://localhost", "tarvio://localhost"},
        {"TARVIO://localhost/x?y#z", "tarvio://localhost"},
        {"https://cloud.example:8443/a", "https://cloud.example:8443"},
        {"https://user@evil.example/", "https://evil.example"},
        {"about:blank", ""},
        {"file:///etc/passwd", ""},
        {"", ""},
    };
    for (const auto& [url, origin] : cases) {
        EXPECT_EQ(origin_of(url), origin) << url;
    }
}

}  // namespace
}  // namespace tarvio::shell
