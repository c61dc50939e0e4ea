// Opening the service database at start-up: the schema and the load of the stored state into the
// owners that the handlers work on.
#pragma once

#include <filesystem>
#include <functional>

#include "store/chat_log.h"
#include "store/database.h"
#include "store/settings.h"
#include "store/source_lists.h"
#include "store/task_status.h"

namespace store {

// The file name of the service database inside the data directory.
inline constexpr const char* kServiceDatabaseFile = "agent.sqlite";

// The owners filled by init_sqlite3(); each must outlive the call.
struct StoreOwners {
  Database& sqlite_db;
  Settings& settings;
  ChatLog& chat_log;
  TaskStatusTable& task_status;
  SourceLists& source_lists;
};

// Opens `data_dir`/agent.sqlite, creates the seven tables (when missing) and loads, in this order:
// the task status table, the provider keys and current choices, the sources and the chat history;
// then calls `load_text_indexes`.
//
// Never throws and never stops start-up. A database that cannot be opened ends the database work
// at once ("Can't open database: " on standard error); a damaged one is moved aside and replaced
// by a fresh one (see Database::open). A failed table creation is logged ("SQL error: ") and the
// next table is created. A query that cannot be prepared ends the database load there (logged).
// `load_text_indexes` is called in every case.
// REQUIRES: called once, on the start-up thread, before any request is served.
void init_sqlite3(const StoreOwners& owners, const std::filesystem::path& data_dir,
                  const std::function<void()>& load_text_indexes);

}  // namespace store
