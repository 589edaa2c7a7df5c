// Result<T, E>: a value or an error of a type richer than tarvio::Error, for the
// outcomes whose callers need more than a chain of texts (a reader error with its
// position, a transport failure with its short and detailed renderings).
//
//   Result<std::vector<Job>, JobReadError> r = read_job_list(body);
//   if (!r) log(r.error().text());
#pragma once

#include <cassert>
#include <utility>
#include <variant>

namespace tarvio::workers {

template <typename T, typename E>
class [[nodiscard]] Result {
public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
    Result(E error) : m_v(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

    bool has_value() const { return m_v.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return assert(has_value()), std::get<0>(m_v); }
    const T& value() const& { return assert(has_value()), std::get<0>(m_v); }
    T&& value() && { return assert(has_value()), std::get<0>(std::move(m_v)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return assert(!has_value()), std::get<1>(m_v); }
    const E& error() const& { return assert(!has_value()), std::get<1>(m_v); }
    E&& error() && { return assert(!has_value()), std::get<1>(std::move(m_v)); }

private:
    std::variant<T, E> m_v;
};

}  // namespace tarvio::workers
