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

// Why the database cannot be used, or an empty string when it reads as a database and passes
// SQLite's quick check. Only damage counts: a busy or locked file is not damaged.
std::string damage_of(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1);", -1, &stmt, nullptr);
  std::string damage;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      const std::string answer = text ? reinterpret_cast<const char*>(text) : "";
      if (answer != "ok") damage = answer;
    }
  }
  if (damage.empty() && (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT)) damage = error_text(db);
  sqlite3_finalize(stmt);
  // One console line: the check's report may span several.
  for (char& c : damage) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return damage;
}

// A name beside `file` for keeping a damaged database: "<file>.damaged-YYYYMMDD-HHMMSS", with a
// counter when that is taken.
std::filesystem::path aside_name(const std::filesystem::path& file) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = file.string() + ".damaged-" + std::string(stamp, n);
  std::filesystem::path candidate = base;
  std::error_code ec;
  for (int i = 1; std::filesystem::exists(candidate, ec) && i < 1000; ++i) {
    candidate = base + "-" + std::to_string(i);
  }
  return candidate;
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
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (std::string damage = damage_of(db_); !damage.empty()) {
    // A damaged database is kept aside (with its journal files) and a fresh one takes its place,
    // so the service starts with empty settings rather than failing on every statement.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    const std::filesystem::path aside = aside_name(file);
    std::error_code ec;
    std::filesystem::rename(file, aside, ec);
    if (ec) {
      std::cerr << "The service database " << file.string() << " is damaged (" << damage
                << ") and cannot be moved aside: " << ec.message() << std::endl;
      sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
      return false;
    }
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      std::filesystem::path companion = file.string() + suffix;
      if (std::filesystem::exists(companion, ec)) {
        std::filesystem::rename(companion, aside.string() + suffix, ec);
      }
    }
    std::cerr << "The service database " << file.string() << " is damaged (" << damage
              << "). It was kept as " << aside.string()
              << " and a new, empty database was created: provider settings, API keys, "
                 "remembered sources and chat history start empty. The document indexes are "
                 "not affected."
              << std::endl;
    restrict_to_owner(file);
    rc = sqlite3_open_v2(file.c_str(), &db_,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::cerr << "Can't open database: " << error_text(db_) << std::endl;
      return false;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  }
  std::cout << "Open database successfully" << std::endl;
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

Transaction::Transaction(const Database& db)
    : db_(db.handle()), turn_(db.transaction_mutex_) {
  if (db_ == nullptr) return;
  char* message = nullptr;
  if (sqlite3_exec(db_, "BEGIN TRANSACTION;", nullptr, nullptr, &message) == SQLITE_OK) {
    open_ = true;
  } else {
    std::cerr << "Execution failed: " << (message ? message : "BEGIN failed") << std::endl;
  }
  sqlite3_free(message);
}

Transaction::~Transaction() { commit(); }

bool Transaction::commit() {
  if (!open_) {
    if (turn_.owns_lock()) turn_.unlock();
    return false;
  }
  open_ = false;
  char* message = nullptr;
  const bool committed =
      sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, &message) == SQLITE_OK;
  if (!committed) {
    std::cerr << "Execution failed: " << (message ? message : "COMMIT failed") << std::endl;
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
  sqlite3_free(message);
  turn_.unlock();
  return committed;
}

}  // namespace store
