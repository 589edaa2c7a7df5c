/*
 * Joins the working directory and each argument with "|" into one hand-over message, and splits
 * such a message back apart; an argument that contains "|" comes back as two arguments.
 */
#include "desktop/single_instance.h"

#include "common/utf8.h"

namespace tarvio::desktop {

std::string handover_message(std::string_view cwd, const std::vector<std::string>& args) {
    std::string message(cwd);
    for (const auto& arg : args) {
        message += '|';
        message += arg;
    }
    return message;
}

Handover parse_handover(std::string_view message) {
    const std::string text = utf8::lossy(message);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // "/tmp|a" gives pieces "/tmp" and "a". The loop pushes at least one piece, so "" gives a cwd
    // of "" and no arguments.
    while (true) {
        const std::size_t bar = text.find('|', start);
        pieces.push_back(
            text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) {
            break;
        }
        start = bar + 1;
    }
    Handover h;
    h.cwd = pieces.front();
    h.args.assign(pieces.begin() + 1, pieces.end());
    return h;
}

}  // namespace tarvio::desktop
