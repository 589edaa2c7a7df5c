// A thin owner layer over SQLite's C API for the job store: one connection, and
// statements that are prepared, bound by number, stepped and finalised within one
// store operation. Only the store's own sources use it; they include <sqlite3.h>,
// this header does not, so users of the store never see SQLite.
//
// Every failure is a tarvio::Error whose text is SQLite's message and whose code is
// SQLite's extended result code; failures that SQLite does not raise itself (a value
// that does not fit a parameter, a column of the wrong type) carry no code.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarvio::queue::sqlite {

// Owns one sqlite3 connection; closes it when it goes. Move-only.
class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* handle) : m_handle(handle) {}
    Connection(Connection&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* handle() const { return m_handle; }

    // The connection's last failure as an Error (message and extended code).
    Error last_error() const;

    // True while an explicit transaction is open (BEGIN without its end yet).
    bool in_transaction() const;

    // Runs every statement of `sql` once, in order. A statement that yields a row
    // does not fail the batch and its row is not read. The first failure ends it.
    Expected<void> execute_batch(std::string_view sql);

private:
    sqlite3* m_handle = nullptr;
};

// One prepared statement, finalised when it goes. Parameters are numbered from 1,
// columns from 0. Move-only; never outlives its connection.
class Statement {
public:
    static Expected<Statement> prepare(Connection& connection, std::string_view sql);

    Statement(Statement&& other) noexcept
        : m_connection(other.m_connection), m_stmt(std::exchange(other.m_stmt, nullptr)) {}
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Integers bind as INTEGER. An unsigned value above 2^63 - 1 has no INTEGER form:
    // it fails here, so the statement never runs with it.
    template <std::integral T>
    Expected<void> bind(int index, T value) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
            if (value > static_cast<std::uint64_t>(INT64_MAX)) {
                return unsigned_out_of_range(index, value);
            }
        }
        return bind_int64(index, static_cast<std::int64_t>(value));
    }
    Expected<void> bind(int index, std::string_view text);
    Expected<void> bind(int index, std::nullopt_t) { return bind_null(index); }
    template <typename T>
    Expected<void> bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind_null(index);
    }

    // One step: true when a row is ready, false when the statement is done.
    Expected<bool> step();

    // Steps a statement that changes rows and gives the number of rows it changed.
    // A statement that yields a row instead is a failure.
    Expected<std::uint64_t> execute();

    // Readers of the current row's columns. Each checks the column's storage type
    // and range; nothing is converted between types.
    Expected<std::int64_t> read_int64(int column);
    Expected<std::uint64_t> read_uint64(int column);  // not negative
    Expected<std::uint32_t> read_uint32(int column);  // 0 ..= 2^32 - 1
    Expected<std::uint16_t> read_low16(int column);   // low 16 bits, no range test
    Expected<std::string> read_text(int column);      // TEXT, valid UTF-8
    Expected<std::optional<std::string>> read_optional_text(int column);
    Expected<std::optional<std::uint16_t>> read_optional_low16(int column);

private:
    Statement(Connection& connection, sqlite3_stmt* stmt)
        : m_connection(&connection), m_stmt(stmt) {}

    Expected<void> bind_int64(int index, std::int64_t value);
    Expected<void> bind_null(int index);
    Error unsigned_out_of_range(int index, std::uint64_t value) const;
    bool is_null(int column) const;
    Expected<std::int64_t> read_integer(int column);
    Error column_error(int column, const std::string& problem) const;

    Connection* m_connection;
    sqlite3_stmt* m_stmt;
};

}  // namespace tarvio::queue::sqlite
