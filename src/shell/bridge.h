// The bridge wire between the page and the shell.
//
// Page -> native (a call), one JSON text per message, through WebKit's message
// handler or WebView2's web messages:
//   window.webkit.messageHandlers.tarvio.postMessage(JSON.stringify({ id, cmd, args }))
//   window.chrome.webview.postMessage(JSON.stringify({ id, cmd, args }))
//   id: a whole number chosen by the page, unique per page load; cmd: the command
//   name ("get_settings", "plugin:app|version"); args: a JSON object (may be {}).
// Native -> page (the answer), evaluated in the page on the GTK main thread:
//   window.__tarvioWire.reply(id, ok, value)
//   ok === true: value is the command's result (null for none);
//   ok === false: value is the failure text, a JSON string.
// Native -> page (an event):
//   window.__tarvioWire.event(name, payload)
// Over WebView2 the same two go as web messages of JSON, which the page hands to
// the same two functions:
//   { "id": id, "ok": ok, "value": value }      { "event": name, "payload": payload }
// The page installs window.__tarvioWire itself; the shell injects no global object.
// Listening: "plugin:event|listen" { event, handler } answers an event id;
// "plugin:event|unlisten" { event, eventId }. Every emitted event goes to the page,
// which drops those nobody listens to.
// Refused plug-in commands answer "Command {name} not allowed by ACL"; names that
// nobody handles answer "Command {name} not found".
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/answer.h"
#include "common/error.h"

namespace tarvio::shell {

// The name of the script message handler: window.webkit.messageHandlers.tarvio.
inline constexpr const char* kMessageHandlerName = "tarvio";

struct WireCall {
    std::int64_t id = 0;
    std::string cmd;
    nlohmann::json args = nlohmann::json::object();
};

// Arrays and objects nested deeper than this in a message (the message itself is
// the first level) refuse the call: commands take flat arguments.
inline constexpr int kMaxNesting = 64;

// A message that has no whole-number id cannot be answered: the error's code is
// then kUnanswerable, and the message is dropped.
inline constexpr int kUnanswerable = 1;
// Parses one message; on failure with an id, the error is answered to that id.
Expected<WireCall> parse_call(std::string_view message, std::int64_t* id_out);

using app::Answer;

// The program's command dispatcher: takes the call when it knows the name (true)
// and answers it through `answer`, from any thread; false for names it does not
// know, which the shell answers with "Command {name} not found".
using Dispatcher =
    std::function<bool(const std::string& name, const nlohmann::json& args, Answer answer)>;

std::string not_found_text(std::string_view command);

// JSON text that is also a safe script literal, whatever the value holds (invalid
// UTF-8 becomes U+FFFD; U+2028/U+2029 and "</" are escaped).
std::string script_literal(const nlohmann::json& value);

std::string reply_script(std::int64_t id, bool ok, const nlohmann::json& value);
std::string event_script(std::string_view event, const nlohmann::json& payload);
// The web-message forms: JSON texts of ASCII only (invalid UTF-8 becomes U+FFFD).
std::string reply_message(std::int64_t id, bool ok, const nlohmann::json& value);
std::string event_message(std::string_view event, const nlohmann::json& payload);

// "scheme://host[:port]" of a URL, lower-cased scheme; "" when it has no host.
std::string origin_of(std::string_view url);

}  // namespace tarvio::shell
