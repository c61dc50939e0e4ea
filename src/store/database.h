// The service database "agent.sqlite": one SQLite connection shared by every thread, and a small
// prepared-statement wrapper that binds every value as a parameter.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace store {

// The current local time as "%Y-%m-%d %H:%M:%S", the form every stored time takes.
std::string local_time_text();

// The one connection to the service database. Opened once at start-up, before any request is
// served, and closed on destruction.
//
// Thread-safety: after open() the object is only read. The connection runs in SQLite's serialized
// threading mode, so statements from several threads may use it at the same time.
class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (creating when missing) `file` in serialized mode with a busy time-out of 5000 ms. The
  // file is made readable and writable by its owner only (mode 0600): it holds the user's API keys.
  // Writes "Open database successfully" to standard output on success; on failure writes
  // "Can't open database: " and the library's error text to standard error and returns false.
  // After a failed open the connection stays in the library's failed state: every statement
  // prepared on it fails with the library's error text.
  // REQUIRES: called once, before any other thread uses the object.
  bool open(const std::filesystem::path& file);

  // The connection: null before open() (or when the library could not even allocate one),
  // otherwise a handle that is valid until destruction, possibly in the failed state.
  sqlite3* handle() const { return db_; }

 private:
  friend class Transaction;
  sqlite3* db_ = nullptr;
  // Taken by Transaction: one explicit transaction at a time on the shared connection.
  mutable std::mutex transaction_mutex_;
};

// A group of writes made as one transaction on the shared connection: "BEGIN" on construction,
// "COMMIT" in commit() or on destruction. Transactions of different threads take turns; statements
// that other threads run without one meanwhile join it and are committed with it, so a transaction
// is always committed, never rolled back (a COMMIT that fails is reported on standard error and the
// transaction rolled back so that the connection returns to autocommit).
//
// Not shared between threads. Does nothing for a null connection.
class Transaction {
 public:
  explicit Transaction(const Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Ends the transaction; false when it could not be committed (or never began).
  bool commit();

 private:
  sqlite3* db_;
  std::unique_lock<std::mutex> turn_;
  bool open_ = false;
};

// One prepared statement; finalized on destruction. Not shared between threads.
//
// Error texts are read under the connection's own mutex together with the call that failed, so
// another thread's failure on the shared connection cannot replace them.
class Statement {
 public:
  // Prepares `sql` on `db` (which may be null: preparing then fails).
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // True when the statement was prepared; otherwise error() holds the library's text.
  bool ok() const { return stmt_ != nullptr; }
  const std::string& error() const { return error_; }

  // The calls below REQUIRE ok().
  // Bind parameter `index` (1-based). Texts are bound with their length, embedded NULs included.
  void bind_text(int index, std::string_view text);
  void bind_int(int index, std::int64_t value);

  // Runs one step: SQLITE_ROW, SQLITE_DONE or an error code; on an error, error() holds the text.
  int step();
  // Resets the statement so that it can run again with new bindings.
  void reset();

  // Column values of the current row. A NULL text reads as "" and a NULL number as 0.
  std::string column_text(int column) const;
  std::int64_t column_int(int column) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string error_;
};

// How a read of rows ended.
enum class ReadOutcome {
  kPrepareFailed,  // the statement could not be prepared; no row was read
  kStopped,        // a step failed; the rows before it were handed over
  kDone,           // every row was handed over
};

// Prepares `sql` on `db`, runs it and calls `on_row` for every row. Writes `prefix` +
// "Failed to prepare statement: " + the error when it cannot be prepared, and "Execution failed: "
// + the error when a step fails, to standard error.
ReadOutcome read_rows(const Database& db, std::string_view sql, std::string_view prefix,
                      const std::function<void(const Statement&)>& on_row);

}  // namespace store
