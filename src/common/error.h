// Errors are values. An Error is a chain of texts, outermost context first and the
// cause last, plus an optional numeric code that a caller may decide on (SQLite's
// extended result code, an errno). Nothing here throws.
//
//   Expected<int> parse(std::string_view s);
//   Expected<int> load() {
//       auto n = TRY(parse(text));                 // propagates the Error as is
//       return with_context(parse(other), "reading other");  // adds an outer text
//   }
//   err.display()    -> "reading other: not a number"
//   err.outermost()  -> "reading other"
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvio {

class Error {
public:
    explicit Error(std::string cause, std::optional<int> code = std::nullopt)
        : m_chain{std::move(cause)}, m_code(code) {}

    // Adds a text outside every text the error already holds.
    Error& context(std::string text) & {
        m_chain.insert(m_chain.begin(), std::move(text));
        return *this;
    }
    Error&& context(std::string text) && { return std::move(context(std::move(text))); }

    // The whole chain, outermost first, joined by ": ".
    std::string display() const;
    const std::string& outermost() const { return m_chain.front(); }
    const std::string& cause() const { return m_chain.back(); }
    const std::vector<std::string>& chain() const { return m_chain; }
    std::optional<int> code() const { return m_code; }

    bool operator==(const Error&) const = default;

private:
    std::vector<std::string> m_chain;  // never empty
    std::optional<int> m_code;
};

// A value or an error. E is Error unless a caller needs more than a chain of texts
// (a reader's error with its position, a transport failure with its renderings).
template <typename T, typename E = Error>
class [[nodiscard]] Expected {
public:
    Expected(T value) : m_v(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
    Expected(E error) : m_v(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

    bool has_value() const { return m_v.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return assert(has_value()), std::get<0>(m_v); }
    const T& value() const& { return assert(has_value()), std::get<0>(m_v); }
    T&& value() && { return assert(has_value()), std::get<0>(std::move(m_v)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return assert(!has_value()), std::get<1>(m_v); }
    const E& error() const& { return assert(!has_value()), std::get<1>(m_v); }
    E&& error() && { return assert(!has_value()), std::get<1>(std::move(m_v)); }

private:
    std::variant<T, E> m_v;
};

template <typename E>
class [[nodiscard]] Expected<void, E> {
public:
    Expected() = default;
    Expected(E error) : m_error(std::move(error)) {}  // NOLINT: implicit

    bool has_value() const { return !m_error.has_value(); }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }

    E& error() & { return assert(!has_value()), *m_error; }
    const E& error() const& { return assert(!has_value()), *m_error; }
    E&& error() && { return assert(!has_value()), std::move(*m_error); }

private:
    std::optional<E> m_error;
};

// Adds an outer context text to a failed result and passes a success through.
template <typename T>
Expected<T> with_context(Expected<T> result, std::string text) {
    if (!result) {
        result.error().context(std::move(text));
    }
    return result;
}

}  // namespace tarvio

// Unwraps a result or returns its Error from the enclosing function (GNU statement
// expression, supported by GCC and Clang).
#define TRY(expr)                                         \
    ({                                                    \
        auto&& tarvio_try_result_ = (expr);               \
        if (!tarvio_try_result_) {                        \
            return std::move(tarvio_try_result_).error(); \
        }                                                 \
        std::move(tarvio_try_result_).value();            \
    })
