// SQLite owners and the checked readers of column values.
#include "queue/sqlite.h"

#include <sqlite3.h>

#include <string>
#include "common/utf8.h"

namespace tarvio::queue::sqlite {

namespace {

// Names a column's storage type for the readers' error texts, using SQL's word REAL for
// SQLITE_FLOAT; every code other than the four listed, SQLITE_NULL included, reads as "NULL".
const char* storage_type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

}  // namespace

// Closes the handle this owner held before taking the other's. The self-check keeps a self-move
// from closing the handle it would then keep. Closing a null handle does nothing, so an empty
// owner can take a handle too.
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(m_handle);
        m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    // Every statement is finalised before its operation returns, so nothing keeps
    // the connection open past this call.
    sqlite3_close_v2(m_handle);
}

// Reads the handle's current message and extended code, so it must be called before any further
// call on the connection replaces them.
Error Connection::last_error() const {
    return Error(sqlite3_errmsg(m_handle), sqlite3_extended_errcode(m_handle));
}

bool Connection::in_transaction() const {
    return sqlite3_get_autocommit(m_handle) == 0;
}

// Compiles one statement at a time from `next`, and `tail` marks where the following one starts.
// For "CREATE ...; DELETE ...;" the loop runs twice, then a third time on the trailing newline,
// where SQLite gives a null statement.
Expected<void> Connection::execute_batch(std::string_view sql) {
    const char* next = sql.data();
    const char* end = sql.data() + sql.size();
    while (next < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(m_handle, next, static_cast<int>(end - next), &raw, &tail) !=
            SQLITE_OK) {
            return last_error();
        }
        next = tail;
        if (raw == nullptr) {  // only white space or a comment was left
            continue;
        }
        // A statement that yields rows is stepped only once, so SQLITE_ROW counts as success. Each
        // statement is finalised before the error check, so a failure leaves nothing prepared.
        int rc = sqlite3_step(raw);
        sqlite3_finalize(raw);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            return last_error();
        }
    }
    return {};
}

// With no tail pointer, SQLite compiles only the first statement of `sql`.
Expected<Statement> Statement::prepare(Connection& connection, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &raw,
                           nullptr) != SQLITE_OK) {
        return connection.last_error();
    }
    return Statement(connection, raw);
}

Statement::~Statement() {
    sqlite3_finalize(m_stmt);
}

Expected<void> Statement::bind_int64(int index, std::int64_t value) {
    if (sqlite3_bind_int64(m_stmt, index, value) != SQLITE_OK) {
        return m_connection->last_error();
    }
    return {};
}

Expected<void> Statement::bind(int index, std::string_view text) {
    // A null pointer would bind NULL, not the empty text; SQLITE_TRANSIENT makes
    // SQLite keep its own copy, so the caller's buffer may go.
    const char* data = text.data() != nullptr ? text.data() : "";
    if (sqlite3_bind_text64(m_stmt, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK) {
        return m_connection->last_error();
    }
    return {};
}

Expected<void> Statement::bind_null(int index) {
    if (sqlite3_bind_null(m_stmt, index) != SQLITE_OK) {
        return m_connection->last_error();
    }
    return {};
}

Error Statement::unsigned_out_of_range(int index, std::uint64_t value) const {
    return Error("conversion failure: parameter ?" + std::to_string(index) + " value " +
                 std::to_string(value) + " is above the largest INTEGER (2^63 - 1)");
}

// A failed step, such as SQLITE_BUSY once the busy wait runs out or a constraint failure, comes
// back as the connection's error, not as false.
Expected<bool> Statement::step() {
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    return m_connection->last_error();
}

// The count comes from the connection and covers the most recent INSERT, UPDATE or DELETE that
// completed there. An UPDATE that matched no row gives 0, and that is not a failure.
Expected<std::uint64_t> Statement::execute() {
    if (TRY(step())) {
        return Error("statement returned a row where it should only change rows");
    }
    return static_cast<std::uint64_t>(sqlite3_changes64(m_connection->handle()));
}

Error Statement::column_error(int column, const std::string& problem) const {
    const char* name = sqlite3_column_name(m_stmt, column);
    return Error("column " + std::to_string(column) + " (" + (name ? name : "?") + "): " + problem);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

// Checks the storage type first, so a TEXT "5" or a REAL 5.0 fails instead of being converted the
// way sqlite3_column_int64 would convert it.
Expected<std::int64_t> Statement::read_integer(int column) {
    int type = sqlite3_column_type(m_stmt, column);
    if (type != SQLITE_INTEGER) {
        return column_error(column,
                            std::string("expected INTEGER, found ") + storage_type_name(type));
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(m_stmt, column));
}

Expected<std::int64_t> Statement::read_int64(int column) {
    return read_integer(column);
}

Expected<std::uint64_t> Statement::read_uint64(int column) {
    std::int64_t value = TRY(read_integer(column));
    if (value < 0) {
        return column_error(column, "integer " + std::to_string(value) + " is negative");
    }
    return static_cast<std::uint64_t>(value);
}

// 4294967295 passes and 4294967296 fails, as does any negative value.
Expected<std::uint32_t> Statement::read_uint32(int column) {
    std::int64_t value = TRY(read_integer(column));
    if (value < 0 || value > static_cast<std::int64_t>(UINT32_MAX)) {
        return column_error(column,
                            "integer " + std::to_string(value) + " is outside 0 to 4294967295");
    }
    return static_cast<std::uint32_t>(value);
}

// Casting through uint64_t keeps the low bits of negatives too: 70000 gives 4464 (70000 - 65536),
// and -1 gives 65535.
Expected<std::uint16_t> Statement::read_low16(int column) {
    std::int64_t value = TRY(read_integer(column));
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(value) & 0xFFFFu);
}

// sqlite3_column_bytes is read after sqlite3_column_text, so the length is that of the UTF-8 text
// just made. Copying by length keeps any NUL bytes inside the text.
Expected<std::string> Statement::read_text(int column) {
    int type = sqlite3_column_type(m_stmt, column);
    if (type != SQLITE_TEXT) {
        return column_error(column, std::string("expected TEXT, found ") + storage_type_name(type));
    }
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    if (data == nullptr) {  // out of memory while SQLite made the text
        return m_connection->last_error();
    }
    std::string text(data, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)));
    if (!utf8::is_valid(text)) {
        return column_error(column, "text is not valid UTF-8");
    }
    return text;
}

// NULL is tested before the typed read, which would otherwise fail with "expected TEXT, found
// NULL". Any other non-TEXT type still fails.
Expected<std::optional<std::string>> Statement::read_optional_text(int column) {
    if (is_null(column)) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(TRY(read_text(column)));
}

// As with text, only NULL gives an empty value; an INTEGER goes through read_low16, with its
// truncation.
Expected<std::optional<std::uint16_t>> Statement::read_optional_low16(int column) {
    if (is_null(column)) {
        return std::optional<std::uint16_t>();
    }
    return std::optional<std::uint16_t>(TRY(read_low16(column)));
}

}  // namespace tarvio::queue::sqlite
