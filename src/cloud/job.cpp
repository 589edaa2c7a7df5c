// The job-list reader: nlohmann-json's SAX parser checks that the body is
// well-formed JSON (structure, strings, escapes, UTF-8, numbers); the handler here
// is a small state machine that maps the events onto Job records and enforces the
// record's own rules (types, ranges, duplicates, required fields, array form,
// nesting depth).
//
// nlohmann's SAX interface reports no position with the events. The first pass reads
// the body through plain pointers, as fast as the bare parser; when the handler
// refuses something, a second pass reads it again through an iterator that publishes
// how far the lexer has read, and stops at the same event, which gives the position.
//
// JSON sets no limit on the size of a number, but nlohmann refuses one that no double
// holds ("number overflow"). Before reading, such numbers are swapped for a zero of
// the same length ("0e000"), which leaves every position in place; the handler gives
// the original text back wherever the value is looked at, so a key that is read over
// drops it and a field names it in its type error.
#include "cloud/job.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <span>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace tarvio::cloud {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxDepth = 127;
constexpr std::string_view kJobExpectation = "struct Job";
constexpr std::string_view kJobArrayExpectation = "struct Job with 7 elements";

enum Field : std::size_t { kId, kAlias, kIp, kPort, kContentType, kBase64, kCopies, kFieldCount };

// Forwards the body byte by byte and stores the read position in *cursor on each
// step. nlohmann's lexer reads one byte past a number before it reports it; every
// other token is reported right after its last byte.
class CursorIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CursorIterator(const char* p, const char** cursor) : m_p(p), m_cursor(cursor) {}
    reference operator*() const { return *m_p; }
    CursorIterator& operator++() {
        *m_cursor = ++m_p;
        return *this;
    }
    CursorIterator operator++(int) {
        CursorIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CursorIterator& other) const { return m_p == other.m_p; }

private:
    const char* m_p;
    const char** m_cursor;
};

// One SAX event that carries or opens a value.
struct Value {
    enum class Type { Null, Boolean, Unsigned, Negative, Float, String, Map, Sequence };
    Type type;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    const std::string* text = nullptr;  // the string, or a float's text as written

    bool is_number() const {
        return type == Type::Unsigned || type == Type::Negative || type == Type::Float;
    }
};

// What a value was, as the type error names it.
std::string describe(const Value& v) {
    switch (v.type) {
        case Value::Type::Null:
            return "null";
        case Value::Type::Boolean:
            return v.boolean ? "boolean `true`" : "boolean `false`";
        case Value::Type::Unsigned:
            return "integer `" + std::to_string(v.unsigned_value) + "`";
        case Value::Type::Negative:
            return v.negative_value == 0 ? "integer `-0`"
                                         : "integer `" + std::to_string(v.negative_value) + "`";
        case Value::Type::Float:
            return "floating point `" + *v.text + "`";
        case Value::Type::String: {
            // Long payloads would flood the message; keep whole characters only.
            constexpr std::size_t kShown = 64;
            const std::string& s = *v.text;
            if (s.size() <= kShown) {
                return "string \"" + s + "\"";
            }
            return "string \"" + s.substr(0, utf8::floor_cut(s, kShown)) + "...\"";
        }
        case Value::Type::Map:
            return "map";
        case Value::Type::Sequence:
            return "sequence";
    }
    return "value";
}

// A number no double holds, swapped out of the body before reading.
struct Overflow {
    std::size_t end;   // offset just past its last byte
    std::string text;  // as written
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the JSON number (RFC 8259 grammar) at the start of `s`, 0 when there is none.
std::size_t json_number_length(std::string_view s) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < s.size() && is_digit(s[i])) {
            ++i;
        }
        return i - from;
    };
    if (i < s.size() && s[i] == '-') {
        ++i;
    }
    if (i < s.size() && s[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        return 0;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (digits() == 0) {
            return 0;
        }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            ++i;
        }
        if (digits() == 0) {
            return 0;
        }
    }
    return i;
}

// Whether the decimal exponent of a well-formed JSON number's first significant digit
// is 0 or more: its magnitude is at least 1. Zero counts as below 1.
bool at_least_one(std::string_view number) {
    std::size_t i = number.starts_with('-') ? 1 : 0;
    std::int64_t first_digit = 0;  // decimal exponent of the first non-zero digit
    bool found = false;
    // The integer part is "0" or begins with a non-zero digit.
    if (i < number.size() && number[i] != '0') {
        found = true;
        for (++i; i < number.size() && is_digit(number[i]); ++i) {
            ++first_digit;
        }
    } else {
        ++i;
    }
    if (i < number.size() && number[i] == '.') {
        ++i;
        for (std::int64_t place = -1; i < number.size() && is_digit(number[i]); ++i, --place) {
            if (!found && number[i] != '0') {
                found = true;
                first_digit = place;
            }
        }
    }
    if (!found) {
        return false;
    }
    std::int64_t exponent = 0;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        const bool negative = i < number.size() && number[i] == '-';
        if (i < number.size() && (number[i] == '-' || number[i] == '+')) {
            ++i;
        }
        // Saturated: far past any double either way.
        for (; i < number.size() && is_digit(number[i]); ++i) {
            exponent = std::min<std::int64_t>(exponent * 10 + (number[i] - '0'), 1'000'000'000);
        }
        if (negative) {
            exponent = -exponent;
        }
    }
    return first_digit + exponent >= 0;
}

// Whether nlohmann would find the number beyond a double: its strtod gives an
// infinity for it. from_chars reads the text as written, whatever the locale (nlohmann
// swaps the locale's decimal point in), and gives the same correctly rounded value;
// it reports a number beyond a double and one below the smallest denormal alike, as
// out of range, and only the first is an infinity.
bool beyond_double(std::string_view number) {
    double value = 0;
    const std::from_chars_result read =
        std::from_chars(number.data(), number.data() + number.size(), value);
    if (read.ec == std::errc::result_out_of_range) {
        return at_least_one(number);
    }
    return read.ec == std::errc{} && std::isinf(value);
}

// Copies the body into `patched` with every number beyond a double outside strings
// replaced by a zero of the same length; the list of those numbers, in order. Only
// well-formed numbers are swapped: anything else stays for the parser to refuse.
std::vector<Overflow> swap_numbers_beyond_double(std::string_view body, std::string& patched) {
    std::vector<Overflow> swapped;
    std::size_t i = 0;
    while (i < body.size()) {
        const char c = body[i];
        if (c == '"') {
            for (++i; i < body.size() && body[i] != '"'; ++i) {
                if (body[i] == '\\') {
                    ++i;
                }
            }
            ++i;
            continue;
        }
        if (c != '-' && !is_digit(c)) {
            ++i;
            continue;
        }
        std::size_t length = json_number_length(body.substr(i));
        if (length == 0) {
            ++i;
            continue;
        }
        const std::string_view written = body.substr(i, length);
        // Without an exponent, a number below 309 bytes has fewer than 309 integer
        // digits and stays below 1e308: most bodies never reach the conversion here.
        const bool may_overflow =
            length >= 309 || written.find_first_of("eE") != std::string_view::npos;
        if (may_overflow && beyond_double(written)) {
            if (swapped.empty()) {
                patched.assign(body);
            }
            // A number beyond a double has at least five bytes ("1e309"), room for "0e0".
            patched.replace(i, length, "0e" + std::string(length - 2, '0'));
            swapped.push_back(Overflow{i + length, std::string(written)});
        }
        i += length;
    }
    return swapped;
}

// nlohmann's texts begin with its own tag ("[json.exception.parse_error.101] ") and,
// for parse errors, a position ("parse error at line 1, column 2: "); the reader adds
// its own position, so only the reason is kept.
std::string library_reason(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        if (const std::size_t close = what.find("] "); close != std::string_view::npos) {
            what.remove_prefix(close + 2);
        }
    }
    if (what.starts_with("parse error")) {
        if (const std::size_t colon = what.find(": "); colon != std::string_view::npos) {
            what.remove_prefix(colon + 2);
        }
    }
    return std::string(what);
}

// The error with the position of the byte before `offset`: its line and its column
// on that line, both 1-based.
JobReadError error_at(std::string_view body, JobReadErrorKind kind, std::string message,
                      std::size_t offset) {
    offset = std::min(offset, body.size());
    const std::string_view read = body.substr(0, offset);
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
    const std::size_t last_newline = read.rfind('\n');
    const std::size_t column =
        last_newline == std::string_view::npos ? offset : offset - last_newline - 1;
    return JobReadError{kind, std::move(message), line, column};
}

enum class Mode { List, SingleJob };

class JobHandler {
public:
    // `swapped`: the numbers beyond a double taken out of `body`; the handler needs a
    // cursor to find them again.
    JobHandler(std::string_view body, const char* const* cursor, Mode mode,
               std::span<const Overflow> swapped = {})
        : m_body(body),
          m_cursor(cursor),
          m_state(mode == Mode::List ? State::List : State::Job),
          m_mode(mode),
          m_swapped(swapped) {}

    // --- nlohmann SAX interface ---
    bool null() { return on_value({Value::Type::Null}); }
    bool boolean(bool b) {
        Value v{Value::Type::Boolean};
        v.boolean = b;
        return on_value(v);
    }
    bool number_unsigned(json::number_unsigned_t n) {
        Value v{Value::Type::Unsigned};
        v.unsigned_value = n;
        return on_value(v);
    }
    bool number_integer(json::number_integer_t n) {
        // nlohmann reports non-negative integers as unsigned, so this one had a sign.
        Value v{Value::Type::Negative};
        v.negative_value = n;
        return on_value(v);
    }
    bool number_float(json::number_float_t, const json::string_t& text) {
        Value v{Value::Type::Float};
        v.text = swapped_number().value_or(&text);
        return on_value(v);
    }
    bool string(json::string_t& s) {
        Value v{Value::Type::String};
        v.text = &s;
        return on_value(v);
    }
    bool binary(json::binary_t&) { return fail(JobReadErrorKind::Syntax, "unexpected binary"); }
    bool start_object(std::size_t) { return open(Value::Type::Map); }
    bool start_array(std::size_t) { return open(Value::Type::Sequence); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& k);
    bool parse_error(std::size_t position, const std::string& last_token,
                     const nlohmann::detail::exception& ex);

    // --- results ---
    JobList& jobs() { return m_jobs; }
    // The handler refused an event and the pass had no cursor to place it.
    bool needs_position() const { return m_cursor == nullptr && m_error && m_error_from_handler; }
    JobReadError take_error() {
        if (!m_error) {
            return make_error(JobReadErrorKind::Syntax, "invalid JSON", m_body.size());
        }
        return std::move(*m_error);
    }

private:
    enum class State {
        List,          // before the body's value, which must be an array
        Job,           // before a job, or (in a list) before the list's closing bracket
        ObjectKey,     // in a job object, before a key or its closing brace
        ObjectValue,   // before the value of the known key m_field
        Skip,          // inside the value of an unknown key, m_skip_depth levels down
        ArrayElement,  // in an array-form job, before element m_field or the closing bracket
        Done,
    };

    bool on_value(const Value& v);
    bool open(Value::Type type);
    bool close();
    bool set_field(std::size_t field, const Value& v);
    bool finish_job();
    bool type_error(const Value& v, std::string_view expected) {
        return fail(JobReadErrorKind::InvalidType,
                    "invalid type: " + describe(v) + ", expected " + std::string(expected), v);
    }
    template <typename T>
    bool read_unsigned(const Value& v, std::string_view type_name, std::optional<T>& out);

    bool fail(JobReadErrorKind kind, std::string message) {
        return fail_at(kind, std::move(message), consumed());
    }
    bool fail(JobReadErrorKind kind, std::string message, const Value& v) {
        std::size_t at = consumed();
        // The lexer has read one byte past a number unless the body ended there.
        if (v.is_number() && at > 0 && !(m_body[at - 1] >= '0' && m_body[at - 1] <= '9')) {
            --at;
        }
        return fail_at(kind, std::move(message), at);
    }
    bool fail_at(JobReadErrorKind kind, std::string message, std::size_t offset) {
        m_error = make_error(kind, std::move(message), offset);
        return false;
    }
    // How far the lexer has read; 0 in the first pass, which has no cursor.
    std::size_t consumed() const {
        return m_cursor ? static_cast<std::size_t>(*m_cursor - m_body.data()) : 0;
    }
    JobReadError make_error(JobReadErrorKind kind, std::string message, std::size_t offset) const {
        return error_at(m_body, kind, std::move(message), offset);
    }

    Job& job() { return m_jobs.back(); }

    // The original text of the number just read, when it was swapped out.
    std::optional<const std::string*> swapped_number() const {
        if (m_swapped.empty()) {
            return std::nullopt;
        }
        std::size_t end = consumed();
        if (end > 0 && !is_digit(m_body[end - 1])) {
            --end;  // the byte read past the number
        }
        const auto it =
            std::lower_bound(m_swapped.begin(), m_swapped.end(), end,
                             [](const Overflow& o, std::size_t at) { return o.end < at; });
        if (it == m_swapped.end() || it->end != end) {
            return std::nullopt;
        }
        return &it->text;
    }

    std::string_view m_body;
    const char* const* m_cursor;
    State m_state;
    Mode m_mode;
    std::span<const Overflow> m_swapped;  // ordered by offset
    std::size_t m_depth = 0;
    std::size_t m_skip_depth = 0;
    std::size_t m_field = 0;
    unsigned m_seen = 0;  // bit per field of the current object
    JobList m_jobs;
    std::optional<JobReadError> m_error;
    bool m_error_from_handler = true;
};

bool JobHandler::open(Value::Type type) {
    if (++m_depth > kMaxDepth) {
        return fail(JobReadErrorKind::RecursionLimit, "recursion limit exceeded");
    }
    return on_value(Value{type});
}

bool JobHandler::on_value(const Value& v) {
    switch (m_state) {
        case State::List:
            if (v.type != Value::Type::Sequence) {
                return type_error(v, "a sequence");
            }
            m_state = State::Job;
            return true;
        case State::Job:
            if (v.type == Value::Type::Map) {
                m_jobs.emplace_back();
                m_seen = 0;
                m_state = State::ObjectKey;
                return true;
            }
            if (v.type == Value::Type::Sequence) {
                m_jobs.emplace_back();
                m_field = 0;
                m_state = State::ArrayElement;
                return true;
            }
            return type_error(v, kJobExpectation);
        case State::ObjectValue:
            m_state = State::ObjectKey;
            return set_field(m_field, v);
        case State::ArrayElement:
            if (m_field == kFieldCount) {
                return fail(JobReadErrorKind::TrailingCharacters, "trailing characters", v);
            }
            return set_field(m_field++, v);
        case State::Skip:
            if (v.type == Value::Type::Map || v.type == Value::Type::Sequence) {
                ++m_skip_depth;
            } else if (m_skip_depth == 0) {
                m_state = State::ObjectKey;
            }
            return true;
        case State::ObjectKey:
        case State::Done:
            break;
    }
    return fail(JobReadErrorKind::Syntax, "unexpected value");
}

bool JobHandler::key(json::string_t& k) {
    if (m_state == State::Skip) {
        return true;  // a key inside a skipped object
    }
    const std::optional<std::size_t> field = job_field_index(k);
    if (!field) {
        m_state = State::Skip;
        m_skip_depth = 0;
        return true;
    }
    const unsigned bit = 1u << *field;
    if (m_seen & bit) {
        return fail(JobReadErrorKind::DuplicateField, "duplicate field `" + k + "`");
    }
    m_seen |= bit;
    m_field = *field;
    m_state = State::ObjectValue;
    return true;
}

bool JobHandler::close() {
    --m_depth;
    switch (m_state) {
        case State::Skip:
            if (--m_skip_depth == 0) {
                m_state = State::ObjectKey;
            }
            return true;
        case State::ObjectKey:
            for (std::size_t field : {kId, kAlias, kContentType, kBase64}) {
                if (!(m_seen & (1u << field))) {
                    return fail(JobReadErrorKind::MissingField,
                                "missing field `" + std::string(kJobFieldNames[field]) + "`");
                }
            }
            return finish_job();
        case State::ArrayElement:
            if (m_field < kFieldCount) {
                return fail(JobReadErrorKind::InvalidLength,
                            "invalid length " + std::to_string(m_field) + ", expected " +
                                std::string(kJobArrayExpectation));
            }
            return finish_job();
        case State::Job:  // the list's closing bracket
            m_state = State::Done;
            return true;
        default:
            return fail(JobReadErrorKind::Syntax, "unexpected end of container");
    }
}

bool JobHandler::finish_job() {
    m_state = m_mode == Mode::List ? State::Job : State::Done;
    return true;
}

template <typename T>
bool JobHandler::read_unsigned(const Value& v, std::string_view type_name, std::optional<T>& out) {
    switch (v.type) {
        case Value::Type::Unsigned:
            if (v.unsigned_value > std::numeric_limits<T>::max()) {
                break;
            }
            out = static_cast<T>(v.unsigned_value);
            return true;
        case Value::Type::Negative:
            break;
        default:
            return type_error(v, type_name);
    }
    return fail(JobReadErrorKind::InvalidValue,
                "invalid value: " + describe(v) + ", expected " + std::string(type_name), v);
}

bool JobHandler::set_field(std::size_t field, const Value& v) {
    const bool is_string = v.type == Value::Type::String;
    const bool is_null = v.type == Value::Type::Null;
    Job& j = job();
    switch (field) {
        case kId: {
            std::optional<std::uint64_t> id;
            if (!read_unsigned(v, "u64", id)) {
                return false;
            }
            j.id = *id;
            return true;
        }
        case kAlias:
        case kContentType:
        case kBase64:
            if (!is_string) {
                return type_error(v, "a string");
            }
            (field == kAlias         ? j.alias
             : field == kContentType ? j.content_type
                                     : j.base64) = *v.text;
            return true;
        case kIp:
            if (is_null) {
                return true;
            }
            if (!is_string) {
                return type_error(v, "a string");
            }
            j.ip = *v.text;
            return true;
        case kPort:
            return is_null || read_unsigned(v, "u16", j.port);
        case kCopies:
            return is_null || read_unsigned(v, "u32", j.copies);
        default:
            return fail(JobReadErrorKind::Syntax, "unexpected field");
    }
}

bool JobHandler::parse_error(std::size_t position, const std::string& /*last_token*/,
                             const nlohmann::detail::exception& ex) {
    m_error_from_handler = false;  // nlohmann gives the position itself
    if (m_state == State::Done) {
        return fail_at(JobReadErrorKind::TrailingCharacters, "trailing characters", position);
    }
    if (position > m_body.size()) {
        return fail_at(JobReadErrorKind::Eof, "EOF while parsing a value", position);
    }
    // The offending token is the byte just read; a closing bracket there after a
    // comma is a trailing comma.
    if (position >= 2 && (m_body[position - 1] == ']' || m_body[position - 1] == '}')) {
        std::size_t i = position - 1;
        while (i > 0 && std::strchr(" \t\n\r", m_body[i - 1]) != nullptr) {
            --i;
        }
        if (i > 0 && m_body[i - 1] == ',') {
            return fail_at(JobReadErrorKind::TrailingComma, "trailing comma", position);
        }
    }
    return fail_at(JobReadErrorKind::Syntax, library_reason(ex.what()), position);
}

// The whole body has been read as a value: a NUL after it ends nlohmann's input as the
// end of the text would, but it is a byte after the value like any other.
std::optional<JobReadError> nul_after_value(std::string_view body) {
    const std::size_t nul = body.find('\0');
    if (nul == std::string_view::npos) {
        return std::nullopt;
    }
    return error_at(body, JobReadErrorKind::TrailingCharacters, "trailing characters", nul + 1);
}

template <typename T>
Expected<T, JobReadError> read(std::string_view body, Mode mode) {
    // nlohmann skips a UTF-8 byte order mark; JSON text on the wire has none.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") {
        return JobReadError{JobReadErrorKind::Syntax, "expected value", 1, 1};
    }
    std::string patched;
    const std::vector<Overflow> swapped = swap_numbers_beyond_double(body, patched);
    const std::string_view text = swapped.empty() ? body : std::string_view(patched);
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    auto give = [&](JobHandler& done) -> Expected<T, JobReadError> {
        if (auto nul = nul_after_value(text)) {
            return std::move(*nul);
        }
        if constexpr (std::is_same_v<T, JobList>) {
            return std::move(done.jobs());
        } else {
            return std::move(done.jobs().front());
        }
    };
    auto read_placed = [&]() -> Expected<T, JobReadError> {
        const char* cursor = begin;
        JobHandler placing(text, &cursor, mode, swapped);
        if (json::sax_parse(CursorIterator(begin, &cursor), CursorIterator(end, &cursor), &placing,
                            json::input_format_t::json, /*strict=*/true,
                            /*ignore_comments=*/false)) {
            return give(placing);
        }
        return placing.take_error();
    };
    // Swapped numbers are found again by their position: only the placing pass has one.
    if (!swapped.empty()) {
        return read_placed();
    }
    JobHandler handler(text, nullptr, mode);
    if (!json::sax_parse(begin, end, &handler, json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false)) {
        if (!handler.needs_position()) {
            return handler.take_error();
        }
        return read_placed();
    }
    return give(handler);
}

}  // namespace

Expected<JobList, JobReadError> read_job_list(std::string_view body) {
    return read<JobList>(body, Mode::List);
}

Expected<Job, JobReadError> read_job(std::string_view body) {
    return read<Job>(body, Mode::SingleJob);
}

std::optional<std::size_t> job_field_index(std::string_view key) {
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (key == kJobFieldNames[i]) {
            return i;
        }
    }
    return std::nullopt;
}

std::string JobReadError::text() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace tarvio::cloud
