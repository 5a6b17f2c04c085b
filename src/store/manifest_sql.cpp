/*
 * Turns SQLite failures into exceptions: DiskFull when there is no room, a runtime error
 * otherwise. A Statement is prepared, gets its values through chained bind calls with indexes from
 * 1, and is then stepped; column indexes start at 0 and are read after a step() that returned
 * true. A Transaction groups statements and undoes them if destroyed uncommitted.
 */
#include "store/manifest_sql.h"

#include <sqlite3.h>

#include <stdexcept>

#include "common/errors.h"

namespace kestrabel {

void fail_db(sqlite3* db, const std::string& what) {
    const std::string text = what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    if (db && sqlite3_errcode(db) == SQLITE_FULL) throw DiskFull(text);
    throw std::runtime_error(text);
}

void execute(sqlite3* db, const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = "The backup manifest could not be updated: " +
                           std::string(message ? message : "unknown error");
        // SQLite allocated the message, so it is copied into text first and freed before either
        // throw.
        sqlite3_free(message);
        if (rc == SQLITE_FULL) throw DiskFull(text);
        throw std::runtime_error(text);
    }
}

Statement::Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
        // The destructor does not run when a constructor throws, so the statement is finalized
        // here; on null this does nothing.
        sqlite3_finalize(statement_);
        fail_db(db, "The backup manifest could not be read");
    }
}

Statement::~Statement() {
    sqlite3_finalize(statement_);
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so a view of a temporary may be bound.
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
    return *this;
}

Statement& Statement::bind_or_null(int index, std::string_view text) {
    if (!text.empty()) return bind(index, text);
    sqlite3_bind_null(statement_, index);
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail_db(db_, "The backup manifest could not be used");
    return false;
}

std::string Statement::text(int column) {
    const auto* value = sqlite3_column_text(statement_, column);
    return value ? std::string(reinterpret_cast<const char*>(value),
                               static_cast<size_t>(sqlite3_column_bytes(statement_, column)))
                 : std::string();
}

std::int64_t Statement::integer(int column) {
    return sqlite3_column_int64(statement_, column);
}

bool Statement::is_null(int column) {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

Transaction::Transaction(sqlite3* db) : db_(db) {
    execute(db, "BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    // Rolling back after a failure mid-transaction: the original error is what matters.
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    execute(db_, "COMMIT");
    // Reached only when COMMIT succeeded; after a failed one the destructor still rolls back.
    open_ = false;
}

}  // namespace kestrabel
