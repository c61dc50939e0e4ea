/*
 * Keeps the current model choices and the per-provider API keys in one in-memory snapshot behind a
 * reader-writer lock, and mirrors each change into the using_models_config and model_info tables.
 * Readers take a shared lock and copy. Each setter takes the lock exclusively, changes memory
 * first and runs its statement while still holding the lock, so stored rows change in the same
 * order as memory. At start-up, keys are loaded before choices, and one row of defaults is stored
 * when none exists.
 */
#include "store/settings.h"

#include <iostream>
#include <mutex>

namespace store {

namespace {

constexpr const char* kDefaultProvider = "OpenAI";
constexpr const char* kDefaultModel = "gpt-5.4";

// Runs a prepared statement to completion; an incomplete execution is only logged.
void execute(Statement& stmt) {
  // Returns nothing, so every setter that reaches it reports kWritten even when the step fails.
  if (stmt.step() != SQLITE_DONE) std::cerr << "Execution failed: " << stmt.error() << std::endl;
}

}  // namespace

Settings::Settings(const Database& sqlite_db, const ProviderEndpoints& endpoints)
    : sqlite_db_(sqlite_db), endpoints_(endpoints) {
  state_.using_llm_provider = kDefaultProvider;
  state_.using_model = kDefaultModel;
}

SettingsSnapshot Settings::snapshot() const {
  // Copied under the shared lock, so a caller never sees the provider from one change and the
  // model from another.
  std::shared_lock lock(mutex_);
  return state_;
}

std::string Settings::api_key(const std::string& provider) const {
  std::shared_lock lock(mutex_);
  auto it = state_.PERSONAL_LLM_API_INFO.find(provider);
  return it == state_.PERSONAL_LLM_API_INFO.end() ? std::string() : it->second.api_key;
}

// Takes no lock because set_api_key calls it while already holding mutex_ exclusively. Only the
// nine names listed here resolve; any other provider gets "".
std::string Settings::api_url_for(const std::string& provider) const {
  const std::pair<const char*, const std::string*> table[] = {
      {"OpenAI", &endpoints_.OPENAI_API_URL},   {"Claude", &endpoints_.CLAUDE_API_URL},
      {"Gemini", &endpoints_.GEMINI_API_URL},   {"DeepSeek", &endpoints_.DEEPSEEK_API_URL},
      {"Qwen", &endpoints_.QWEN_API_URL},       {"Mistral", &endpoints_.MISTRAL_API_URL},
      {"Kimi", &endpoints_.KIMI_API_URL},       {"GLM", &endpoints_.GLM_API_URL},
      {"OpenRouter", &endpoints_.OPENROUTER_API_URL},
  };
  for (const auto& [name, url] : table) {
    if (provider == name) return *url;
  }
  return {};
}

// field points to a SettingsSnapshot member, so each single-column setter shares this body. Memory
// changes before the statement is prepared, so the new value stays in memory even when
// kPrepareFailed is returned.
WriteOutcome Settings::set_one(std::string SettingsSnapshot::*field, const std::string& value,
                               const char* update_sql) {
  std::unique_lock lock(mutex_);
  state_.*field = value;
  // The UPDATE has no WHERE clause, so it sets the column in every row of using_models_config.
  // load_current_choices makes sure such a row exists.
  Statement update(sqlite_db_.handle(), update_sql);
  if (!update.ok()) {
    std::cerr << "333333Failed to prepare statement: " << update.error() << std::endl;
    return WriteOutcome::kPrepareFailed;
  }
  update.bind_text(1, value);
  execute(update);
  return WriteOutcome::kWritten;
}

WriteOutcome Settings::set_llm_provider(const std::string& provider, const std::string& model) {
  std::unique_lock lock(mutex_);
  state_.using_llm_provider = provider;
  state_.using_model = model;
  Statement update(sqlite_db_.handle(),
                   "UPDATE using_models_config SET using_llm_provider = ?, using_model = ?;");
  if (!update.ok()) {
    std::cerr << "333333Failed to prepare statement: " << update.error() << std::endl;
    return WriteOutcome::kPrepareFailed;
  }
  update.bind_text(1, provider);
  update.bind_text(2, model);
  execute(update);
  return WriteOutcome::kWritten;
}

WriteOutcome Settings::set_model(const std::string& model) {
  return set_one(&SettingsSnapshot::using_model, model,
                 "UPDATE using_models_config SET using_model = ?;");
}

WriteOutcome Settings::set_private_llm_provider(const std::string& provider) {
  return set_one(&SettingsSnapshot::using_private_llm_provider, provider,
                 "UPDATE using_models_config SET using_private_llm_api = ?;");
}

WriteOutcome Settings::set_private_model(const std::string& model) {
  return set_one(&SettingsSnapshot::using_private_model, model,
                 "UPDATE using_models_config SET using_private_model = ?;");
}

WriteOutcome Settings::set_private_api_key(const std::string& key) {
  return set_one(&SettingsSnapshot::using_private_api_key, key,
                 "UPDATE using_models_config SET using_private_api_key = ?;");
}

WriteOutcome Settings::set_using_local_llm(const std::string& name) {
  return set_one(&SettingsSnapshot::using_local_llm, name,
                 "UPDATE using_models_config SET using_local_llm = ?;");
}

WriteOutcome Settings::set_api_key(const std::string& provider, const std::string& key) {
  std::unique_lock lock(mutex_);
  // Only a new provider gets an entry, with the URL from api_url_for and is_valid true. An
  // existing entry keeps its URL and validity, and only its key is replaced.
  auto [it, inserted] = state_.PERSONAL_LLM_API_INFO.try_emplace(provider);
  LLMDetail& detail = it->second;
  if (inserted) {
    detail.api_url = api_url_for(provider);
    detail.is_valid = true;
  }
  detail.api_key = key;

  sqlite3* db = sqlite_db_.handle();
  if (!db) {
    std::cerr << "sqlite_db is null!" << std::endl;
    return WriteOutcome::kPrepareFailed;
  }
  // Counts the stored rows for the provider to choose between UPDATE and INSERT. With two rows for
  // "OpenAI", rows is 2 and both rows get the new key.
  int rows = 0;
  {
    Statement select(db, "SELECT api_key FROM model_info WHERE llm_provider = ?");
    if (!select.ok()) {
      std::cerr << "6666Failed to prepare statement: " << select.error() << std::endl;
      return WriteOutcome::kPrepareFailed;
    }
    select.bind_text(1, provider);
    while (select.step() == SQLITE_ROW) ++rows;
  }
  if (rows > 0) {
    Statement update(db, "UPDATE model_info SET api_key = ? WHERE llm_provider = ?;");
    if (!update.ok()) {
      std::cerr << "333333Failed to prepare statement: " << update.error() << std::endl;
      return WriteOutcome::kPrepareFailed;
    }
    update.bind_text(1, key);
    update.bind_text(2, provider);
    execute(update);
    return WriteOutcome::kWritten;
  }
  Statement insert(db,
                   "INSERT INTO model_info (llm_provider, api_url, api_key, is_valid, set_time) "
                   "VALUES (?, ?, ?, ?, ?);");
  if (!insert.ok()) {
    std::cerr << "Failed to prepare statement: " << insert.error() << std::endl;
    return WriteOutcome::kInsertPrepareFailed;
  }
  insert.bind_text(1, provider);
  insert.bind_text(2, detail.api_url);
  insert.bind_text(3, key);
  insert.bind_int(4, detail.is_valid ? 1 : 0);
  insert.bind_text(5, local_time_text());
  execute(insert);
  return WriteOutcome::kWritten;
}

// Short-circuits: if the key query cannot be prepared, the choices are not loaded. A false from
// here also ends the rest of the start-up load.
bool Settings::load_from_database() { return load_provider_keys() && load_current_choices(); }

bool Settings::load_provider_keys() {
  std::unique_lock lock(mutex_);
  ReadOutcome read = read_rows(
      sqlite_db_, "SELECT llm_provider, api_url, api_key, is_valid FROM model_info", "",
      [&](const Statement& select) {
        std::string provider = select.column_text(0);
        std::int64_t is_valid = select.column_int(3);
        LLMDetail row{select.column_text(1), select.column_text(2), is_valid != 0};
        // When one provider has several rows, the first row read wins unless it is invalid and a
        // later row has is_valid exactly 1. Rows with is_valid 0 then 2 keep the first; rows with
        // 0 then 1 take the second.
        auto it = state_.PERSONAL_LLM_API_INFO.find(provider);
        if (it == state_.PERSONAL_LLM_API_INFO.end()) {
          state_.PERSONAL_LLM_API_INFO.emplace(std::move(provider), std::move(row));
        } else if (!it->second.is_valid && is_valid == 1) {
          it->second = std::move(row);
        }
      });
  return read != ReadOutcome::kPrepareFailed;
}

bool Settings::load_current_choices() {
  std::unique_lock lock(mutex_);
  bool any_row = false;
  ReadOutcome read = read_rows(
      sqlite_db_,
      "SELECT using_llm_provider, using_model, using_private_llm_api, using_private_model, "
      "using_private_api_key, using_local_llm FROM using_models_config",
      "6666", [&](const Statement& select) {
        // Each row overwrites all six fields, so the last row read decides. The query has no ORDER
        // BY.
        any_row = true;
        state_.using_llm_provider = select.column_text(0);
        state_.using_model = select.column_text(1);
        state_.using_private_llm_provider = select.column_text(2);
        state_.using_private_model = select.column_text(3);
        state_.using_private_api_key = select.column_text(4);
        state_.using_local_llm = select.column_text(5);
      });
  if (read == ReadOutcome::kPrepareFailed) return false;
  // The table could not be read to its end: inserting a row of defaults now would shadow the
  // stored choices at the next start, so none is inserted.
  if (read == ReadOutcome::kStopped) return true;
  // An empty table gets one row holding the constructor's defaults and empty private fields, so
  // the setters' UPDATEs have a row to change.
  if (any_row) return true;

  Statement insert(sqlite_db_.handle(),
                   "INSERT INTO using_models_config (using_llm_provider, using_model, "
                   "using_private_llm_api, using_private_model, using_private_api_key, "
                   "using_local_llm, set_time) VALUES (?, ?, ?, ?, ?, ?, ?);");
  if (!insert.ok()) {
    std::cerr << "Failed to prepare statement: " << insert.error() << std::endl;
    // A false here ends the start-up load, so sources and chat history are not read, while the
    // choices in memory stay the defaults.
    return false;
  }
  insert.bind_text(1, state_.using_llm_provider);
  insert.bind_text(2, state_.using_model);
  insert.bind_text(3, state_.using_private_llm_provider);
  insert.bind_text(4, state_.using_private_model);
  insert.bind_text(5, state_.using_private_api_key);
  insert.bind_text(6, state_.using_local_llm);
  insert.bind_text(7, local_time_text());
  execute(insert);
  return true;
}

}  // namespace store
