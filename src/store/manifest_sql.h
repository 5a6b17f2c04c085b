#pragma once
#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

// The few SQL pieces every user of a manifest needs: one statement, one command, one
// transaction. Errors are plain runtime errors naming the manifest and SQLite's reason.

namespace kestrabel {

[[noreturn]] void fail_db(sqlite3* db, const std::string& what);

// Runs SQL without results; throws "The backup manifest could not be updated: …".
void execute(sqlite3* db, const char* sql);

class Statement {
public:
    Statement(sqlite3* db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);
    // Empty text is stored as NULL: a value the caller does not know.
    Statement& bind_or_null(int index, std::string_view text);
    // True while a row is available.
    bool step();
    std::string text(int column);
    std::int64_t integer(int column);
    bool is_null(int column);

private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// BEGIN IMMEDIATE at construction; ROLLBACK at destruction unless commit() ran.
class Transaction {
public:
    explicit Transaction(sqlite3* db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    sqlite3* db_;
    bool open_ = true;
};

}  // namespace kestrabel
