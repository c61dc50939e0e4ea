// The provider and model settings: the current cloud provider and model, the provider, model and
// key used for private documents, the chosen local model, and the user's key for each cloud
// provider. Kept in memory for the handlers and mirrored in the database (tables
// using_models_config and model_info).
#pragma once

#include <map>
#include <shared_mutex>
#include <string>

#include "store/provider_endpoints.h"
#include "store/database.h"

namespace store {

// One cloud provider's stored key.
struct LLMDetail {
  std::string api_url;
  std::string api_key;
  bool is_valid = true;
};

// A consistent copy of every setting, taken under the settings lock.
struct SettingsSnapshot {
  std::string using_llm_provider;
  std::string using_model;
  std::string using_private_llm_provider;
  std::string using_private_model;
  std::string using_private_api_key;
  std::string using_local_llm;
  std::map<std::string, LLMDetail> PERSONAL_LLM_API_INFO;
};

// What became of a change. In every case the in-memory value has already been changed.
enum class WriteOutcome {
  kWritten,              // the statement ran (an execution failure is only logged)
  kPrepareFailed,        // a statement could not be prepared (logged); the route ends with no body
  kInsertPrepareFailed,  // set_api_key only: the INSERT could not be prepared (logged)
};

// The owner of the settings. Every read and every change, together with its database statement,
// runs under one lock, so a reader never sees a half-written value or the provider map being
// rebuilt. Thread-safe; the provider client, the local-model routes and the configuration route
// read through snapshot() and api_key() and change through the setters.
//
// Console lines on failure (standard error): "333333Failed to prepare statement: ",
// "6666Failed to prepare statement: ", "Failed to prepare statement: " or "Execution failed: "
// followed by the database's error text. No value, and so no key, is ever written there.
class Settings {
 public:
  // `sqlite_db` and `endpoints` must outlive the object; `endpoints` is read only.
  Settings(const Database& sqlite_db, const ProviderEndpoints& endpoints);

  SettingsSnapshot snapshot() const;
  // The stored key of `provider`, or "" when there is none.
  std::string api_key(const std::string& provider) const;

  // Each assigns the value(s) in memory, then updates every using_models_config row.
  WriteOutcome set_llm_provider(const std::string& provider, const std::string& model);
  WriteOutcome set_model(const std::string& model);
  WriteOutcome set_private_llm_provider(const std::string& provider);
  WriteOutcome set_private_model(const std::string& model);
  WriteOutcome set_private_api_key(const std::string& key);
  WriteOutcome set_using_local_llm(const std::string& name);

  // Stores `key` for `provider`: a provider without an entry gets one with the endpoint of
  // api_url_for() and is_valid true, otherwise only the key is replaced; then the model_info row
  // of the provider is updated, or inserted when there is none.
  WriteOutcome set_api_key(const std::string& provider, const std::string& key);

  // The endpoint a newly stored key gets: the URL of OpenAI, Claude, Gemini, DeepSeek, Qwen,
  // Mistral, Kimi, GLM and OpenRouter (names compared exactly), "" for any other name.
  std::string api_url_for(const std::string& provider) const;

  // Start-up load from model_info (the first valid row of a provider wins; a provider without a
  // valid row keeps its first row), then from using_models_config (the last row wins; a row holding
  // the defaults is inserted when there is none). Returns false when a statement could not be
  // prepared (logged): the load of the service database stops there.
  bool load_from_database();

 private:
  // Assigns `*field` = value and runs `update_sql` (one parameter) under the lock.
  WriteOutcome set_one(std::string SettingsSnapshot::*field, const std::string& value,
                       const char* update_sql);
  bool load_provider_keys();
  bool load_current_choices();

  const Database& sqlite_db_;
  const ProviderEndpoints& endpoints_;

  mutable std::shared_mutex mutex_;
  SettingsSnapshot state_;  // guarded by mutex_
};

}  // namespace store
