// read_job_list on any bytes: no crash, no sanitizer report, and an answer that
// agrees with nlohmann's DOM reading of the same bytes: a list only for a body that
// is a well-formed JSON array of that many jobs with those ids, never a partial list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/job.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto jobs = tarvio::cloud::read_job_list(body);
    if (!jobs) {
        const auto& error = jobs.error();
        // The position lies within the body.
        if (error.line < 1 || error.column > size || error.message.empty()) {
            std::abort();
        }
        return 0;
    }
    // A list was given: the whole body must be a well-formed JSON array whose elements
    // are the jobs, in order. nlohmann's reading ends at a NUL byte, so the body may
    // hold none.
    if (body.find('\0') != std::string_view::npos || body.starts_with("\xEF\xBB\xBF")) {
        std::abort();
    }
    nlohmann::json dom;
    try {
        dom = nlohmann::json::parse(body);
    } catch (const nlohmann::json::out_of_range&) {
        // A number no double holds, in a value the reader reads over: JSON allows it,
        // nlohmann's DOM does not, so there is nothing to compare with.
        return 0;
    } catch (const nlohmann::json::exception&) {
        std::abort();
    }
    if (!dom.is_array() || dom.size() != jobs.value().size()) {
        std::abort();
    }
    for (std::size_t i = 0; i < dom.size(); ++i) {
        const auto& element = dom[i];
        const auto& id = element.is_array() ? element.at(0) : element.at("id");
        if (!id.is_number_unsigned() || id.get<std::uint64_t>() != jobs.value()[i].id) {
            std::abort();
        }
        const auto& alias = element.is_array() ? element.at(1) : element.at("alias");
        if (alias.get<std::string>() != jobs.value()[i].alias) {
            std::abort();
        }
    }
    return 0;
}
