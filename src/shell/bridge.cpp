/*
 * Implements the wire between page and shell. parse_call turns one page message into a WireCall
 * and refuses deep nesting while it parses. The reply and event builders encode answers as ASCII
 * JSON, either as a script the page evaluates or as a web message. script_literal is the shared
 * encoder for the script forms, and origin_of reduces a URL to its scheme and authority.
 */
#include "shell/bridge.h"

#include <algorithm>
#include <cctype>

namespace tarvio::shell {

namespace {

std::string ascii_json(const nlohmann::json& value) {
    // Indent -1 gives compact text, ensure_ascii escapes every non-ASCII character, and replace
    // turns invalid UTF-8 into U+FFFD instead of throwing.
    return value.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Expected<WireCall> parse_call(std::string_view message, std::int64_t* id_out) {
    // Copying, printing or even freeing a value nests as deep as the value does:
    // 160 000 levels overflow the stack. The parser keeps its own stack, so it can
    // read over a deeper part; it drops it here, and the call is refused below.
    bool too_deep = false;
    // Depth counts the containers already open, 0 for the message object itself, so with
    // kMaxNesting at 64 the first container at the 65th level is dropped and flagged.
    const auto limit_depth = [&too_deep](int depth, nlohmann::json::parse_event_t event,
                                         nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= kMaxNesting) {
            too_deep = true;
            return false;
        }
        return true;
    };
    const nlohmann::json doc =
        nlohmann::json::parse(message, limit_depth, /*allow_exceptions=*/false);
    // A refused inner container is discarded on its own, so doc is still the outer object; only
    // syntax errors or a non-object top level end up here.
    if (doc.is_discarded() || !doc.is_object()) {
        return Error("message is not a JSON object", kUnanswerable);
    }
    const auto id = doc.find("id");
    if (id == doc.end() || !id->is_number_integer()) {
        return Error("message has no whole-number id", kUnanswerable);
    }
    WireCall call;
    call.id = id->get<std::int64_t>();
    // The id is reported before the remaining checks, so every later failure can still be answered
    // to that id.
    if (id_out) {
        *id_out = call.id;
    }
    // Checked only after the id is known, so a message that is too deep gets a reply instead of
    // being dropped.
    if (too_deep) {
        return Error("invalid message: nested deeper than " + std::to_string(kMaxNesting) +
                     " levels");
    }
    const auto cmd = doc.find("cmd");
    if (cmd == doc.end() || !cmd->is_string()) {
        return Error("invalid message: `cmd` must be a string");
    }
    call.cmd = cmd->get<std::string>();
    const auto args = doc.find("args");
    // A missing or null args keeps the WireCall default of an empty object.
    if (args != doc.end() && !args->is_null()) {
        if (!args->is_object()) {
            return Error("invalid message: `args` must be an object");
        }
        call.args = *args;
    }
    return call;
}

std::string not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

std::string script_literal(const nlohmann::json& value) {
    // ensure_ascii leaves only ASCII, so U+2028/U+2029 come out as \u escapes.
    std::string text = ascii_json(value);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "</" inside a string literal is harmless to evaluate_javascript, but keep
        // the text safe anywhere it may be pasted.
        if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') {
            out += "\\u003c";
            continue;
        }
        out += text[i];
    }
    return out;
}

std::string reply_script(std::int64_t id, bool ok, const nlohmann::json& value) {
    // The existence test makes the script do nothing while the page has not installed
    // __tarvioWire.
    return "window.__tarvioWire && window.__tarvioWire.reply(" + std::to_string(id) + ", " +
           (ok ? "true" : "false") + ", " + script_literal(value) + ");";
}

std::string event_script(std::string_view event, const nlohmann::json& payload) {
    // The event name is encoded as a literal too, so no character in it can leave the string.
    return "window.__tarvioWire && window.__tarvioWire.event(" +
           script_literal(nlohmann::json(std::string(event))) + ", " + script_literal(payload) +
           ");";
}

std::string reply_message(std::int64_t id, bool ok, const nlohmann::json& value) {
    return ascii_json({{"id", id}, {"ok", ok}, {"value", value}});
}

std::string event_message(std::string_view event, const nlohmann::json& payload) {
    return ascii_json({{"event", std::string(event)}, {"payload", payload}});
}

std::string origin_of(std::string_view url) {
    const auto sep = url.find("://");
    // sep == 0 rejects an empty scheme such as "://host".
    if (sep == std::string_view::npos || sep == 0) {
        return {};
    }
    std::string scheme(url.substr(0, sep));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view rest = url.substr(sep + 3);
    const auto end = rest.find_first_of("/?#");
    // The authority ends at the first /, ? or #; when none is found, npos keeps the whole rest.
    std::string_view authority = rest.substr(0, end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    if (authority.empty()) {
        return {};
    }
    return scheme + "://" + std::string(authority);
}

}  // namespace tarvio::shell
