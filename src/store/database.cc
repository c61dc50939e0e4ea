#include "store/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <iostream>

namespace store {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Holds the connection's mutex (recursive in serialized mode; null, and so a no-op, for a null
// connection) so that a call and the error text it leaves are read together.
class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3* db) : mutex_(db ? sqlite3_db_mutex(db) : nullptr) {
    sqlite3_mutex_enter(mutex_);
  }
  ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

std::string error_text(sqlite3* db) {
  const char* text = sqlite3_errmsg(db);
  return text ? text : "unknown error";
}

// Creates `file` with mode 0600 when it is missing and tightens an existing file to 0600, before
// SQLite opens it (SQLite gives its journal files the mode of the database file). Anything that
// is not a regular file (a folder of that name, say) is left for SQLite to report.
void restrict_to_owner(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600) {
    ::fchmod(fd, 0600);
  }
  ::close(fd);
}

}  // namespace

std::string local_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

bool Database::open(const std::filesystem::path& file) {
  restrict_to_owner(file);
  int rc = sqlite3_open_v2(file.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::cerr << "Can't open database: " << error_text(db_) << std::endl;
    return false;
  }
  std::cout << "Open database successfully" << std::endl;
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  return true;
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  ConnectionLock lock(db_);
  if (!db_) {
    error_ = "no database connection";
    return;
  }
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    error_ = error_text(db_);
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind_text(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Statement::bind_int(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

int Statement::step() {
  ConnectionLock lock(db_);
  int rc = sqlite3_step(stmt_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) error_ = error_text(db_);
  return rc;
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!text) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }

ReadOutcome read_rows(const Database& db, std::string_view sql, std::string_view prefix,
                      const std::function<void(const Statement&)>& on_row) {
  Statement select(db.handle(), sql);
  if (!select.ok()) {
    std::cerr << prefix << "Failed to prepare statement: " << select.error() << std::endl;
    return ReadOutcome::kPrepareFailed;
  }
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) on_row(select);
  if (rc != SQLITE_DONE) {
    std::cerr << "Execution failed: " << select.error() << std::endl;
    return ReadOutcome::kStopped;
  }
  return ReadOutcome::kDone;
}

}  // namespace store
