// The print job record as the cloud service's jobs endpoint lists it, and the
// strict reader that turns a whole answer body into a list of jobs or into one
// error with the line and column where reading stopped.
//
//   auto jobs = read_job_list(body);
//   if (!jobs) {
//       log::error(..., "bad jobs json: {} | body: {}", jobs.error().text(), body);
//   } else {
//       for (const Job& job : jobs.value()) { ... }
//   }
//
// The body must be a JSON array (RFC 8259, UTF-8, no byte order mark) of jobs, each
// an object keyed by the seven field names or an array of exactly seven values in
// field order. Unknown keys are read over (fully validated) and dropped; a known key
// twice, a value of the wrong type or range, or a missing required field fails the
// whole list: a list is never returned in part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvio::cloud {

struct Job {
    std::uint64_t id = 0;
    std::string alias;                    // printer queue name, used when there is no ip
    std::optional<std::string> ip;        // network printer host
    std::optional<std::uint16_t> port;    // no default here: the worker applies 9100
    std::string content_type;             // JSON key "contentType"; kept, never used
    std::string base64;                   // the payload
    std::optional<std::uint32_t> copies;  // no default here: absent or 0 print once

    bool operator==(const Job&) const = default;
};

// The seven JSON keys in field order: the order of the array form and of the
// required-field checks.
inline constexpr std::string_view kJobFieldNames[7] = {"id",          "alias",  "ip",    "port",
                                                       "contentType", "base64", "copies"};

// The field index (0..6, as kJobFieldNames) of an object key, matched byte for byte;
// nullopt for every other key, whose value the reader skips.
std::optional<std::size_t> job_field_index(std::string_view key);

enum class JobReadErrorKind {
    Eof,                 // the body ended where a value or a closing bracket was due
    Syntax,              // not well-formed JSON (bad literal, missing comma, bad escape, ...)
    TrailingComma,       // a comma directly before ] or }
    TrailingCharacters,  // something after the list, or an eighth element in the array form
    InvalidType,         // a value of the wrong JSON type ("expected u16", "expected struct Job")
    InvalidValue,        // an integer of the right type out of the field's range, or negative
    InvalidLength,       // an array-form job with fewer than seven elements
    DuplicateField,      // a known key given twice in one object
    MissingField,        // a required key absent (checked id, alias, contentType, base64)
    RecursionLimit,      // a 128th level of nested arrays and objects
};

struct JobReadError {
    JobReadErrorKind kind;
    std::string message;     // e.g. "invalid length 6, expected struct Job with 7 elements"
    std::size_t line = 1;    // 1-based
    std::size_t column = 0;  // bytes read on that line: the column of the last byte read

    // "<message> at line <line> column <column>"
    std::string text() const;
    bool operator==(const JobReadError&) const = default;
};

using JobList = std::vector<Job>;

Expected<JobList, JobReadError> read_job_list(std::string_view body);

// Reads a body that holds exactly one job, in object or array form, by the same
// rules as one element of a list (the list's own nesting level aside).
Expected<Job, JobReadError> read_job(std::string_view body);

}  // namespace tarvio::cloud
