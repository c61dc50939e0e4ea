#include "store/service_database.h"

#include <iostream>

namespace store {

namespace {

struct TableSchema {
  const char* name;
  const char* columns;
};

// The schema, in creation order. Column types and constraints are part of the file format.
constexpr TableSchema kTables[] = {
    {"agent_tasks_info",
     "task_id INTEGER PRIMARY KEY NOT NULL, publisher TEXT NOT NULL, model TEXT NOT NULL, "
     "prompt TEXT NOT NULL, select_papers_num INT NOT NULL, processed_papers_num INT NOT NULL, "
     "chattype TEXT NOT NULL, status TEXT NOT NULL, create_time TEXT NOT NULL"},
    {"agent_task_detail",
     "id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, task_id INT NOT NULL, "
     "paper_key TEXT NOT NULL, paper_name TEXT NOT NULL, paper_path TEXT NOT NULL, "
     "response_from_ai TEXT NOT NULL, status TEXT NOT NULL, is_response_sync BOOL"},
    {"model_info",
     "id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, llm_provider TEXT NOT NULL, "
     "api_url TEXT NOT NULL, api_key TEXT NOT NULL, is_valid BOOL NOT NULL, "
     "set_time TEXT NOT NULL"},
    {"dirs_files_config",
     "id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, path TEXT NOT NULL, is_dir BOOL NOT NULL, "
     "is_private BOOL NOT NULL, set_time TEXT NOT NULL"},
    {"using_models_config",
     "id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, using_llm_provider TEXT NOT NULL, "
     "using_model TEXT NOT NULL, using_private_llm_api TEXT NOT NULL, "
     "using_private_model TEXT NOT NULL, using_private_api_key TEXT NOT NULL, "
     "using_local_llm TEXT NOT NULL, set_time TEXT NOT NULL"},
    {"local_docs",
     "id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, file_name TEXT NOT NULL, "
     "file_type TEXT NOT NULL, file_path TEXT NOT NULL, text_content TEXT NOT NULL, "
     "images TEXT NOT NULL, is_parse_finished BOOL NOT NULL, is_text_indexed BOOL NOT NULL, "
     "is_semantic_embedding_indexed BOOL NOT NULL, is_searchable BOOL NOT NULL, "
     "security_level TEXT NOT NULL"},
    {"chat_messages",
     "id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, query TEXT NOT NULL, "
     "ai_response TEXT NOT NULL, is_private BOOL NOT NULL, llm_provider TEXT NOT NULL, "
     "model TEXT NOT NULL, is_generate_success BOOL NOT NULL, create_time TEXT NOT NULL"},
};

void create_tables(sqlite3* db) {
  for (const TableSchema& table : kTables) {
    std::string sql =
        std::string("CREATE TABLE IF NOT EXISTS ") + table.name + " (" + table.columns + ");";
    char* error = nullptr;
    // Read the error text under the connection's mutex (nothing else runs yet, but keep the habit).
    sqlite3_mutex_enter(sqlite3_db_mutex(db));
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    std::string text = error ? error : (rc == SQLITE_OK ? "" : sqlite3_errmsg(db));
    sqlite3_mutex_leave(sqlite3_db_mutex(db));
    sqlite3_free(error);
    if (rc == SQLITE_OK) {
      // One write: the start-up's other threads print lines of their own meanwhile.
      std::cout << ("Table " + std::string(table.name) + " created successfully (or already existed).\n")
                << std::flush;
    } else {
      std::cerr << "SQL error: " << text << std::endl;
    }
  }
}

}  // namespace

namespace {

// Opens the database and loads the stored state; false when a step ended the load early.
bool load_database(const StoreOwners& owners, const std::filesystem::path& data_dir) {
  if (!owners.sqlite_db.open(data_dir / kServiceDatabaseFile)) return false;
  create_tables(owners.sqlite_db.handle());
  return owners.task_status.load_from_database() && owners.settings.load_from_database() &&
         owners.source_lists.load_from_database() && owners.chat_log.load_from_database();
}

}  // namespace

void init_sqlite3(const StoreOwners& owners, const std::filesystem::path& data_dir,
                  const std::function<void()>& load_text_indexes) {
  load_database(owners, data_dir);
  // The text indexes do not depend on the database: they load whatever happened to it, so a
  // later flush never writes over an index that was not loaded.
  if (load_text_indexes) load_text_indexes();
}

}  // namespace store
