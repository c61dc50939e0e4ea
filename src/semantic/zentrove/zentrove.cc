// The plug-in's C entry points: argument checks, the settings given as JSON, one engine per data
// directory in this process, and no exception across the boundary.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "semantic/zentrove/engine.h"
#include "semantic/zentrove_api.h"

// Resolved from the OpenBLAS library the plug-in is linked with; InitV2 is the only caller, and it
// calls it once per process.
extern "C" void openblas_set_num_threads(int num_threads);

namespace {

using zentrove::Engine;

// Engines by data directory: opening a directory twice in one process gives the same engine.
struct Registry {
  // Held across the whole lookup-or-open in InitV2, so two calls for one folder cannot both open
  // an engine; it also makes opening one folder wait while another folder is being opened.
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Engine>> engines;  // guarded by mutex
};

Registry& registry() {
  // Allocated and never freed, so no destructor closes the engines at exit and every handle InitV2
  // returned stays valid until the process ends.
  static Registry* r = new Registry;  // engines live as long as the process
  return *r;
}

// One line per failure on standard error, e.g. "zentrove: InitV2: missing directory".
void Fail(const char* entry, const std::string& why) { std::fprintf(stderr, "zentrove: %s: %s\n", entry, why.c_str()); }

// The "graph_threshold" of a table's index settings, or the default.
bool GraphThreshold(const std::string& settings, uint64_t* threshold, std::string* error) {
  *threshold = zentrove::kDefaultGraphThreshold;
  // Empty settings keep the default threshold set above; so does an object that lacks the key.
  if (settings.empty()) return true;
  // Exceptions are turned off for this parse, so malformed JSON yields a discarded value instead
  // of throwing. Bad settings therefore give -2 in CreateTableV2 rather than the -4 of a caught
  // exception.
  nlohmann::json json = nlohmann::json::parse(settings, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    *error = "index settings are not a JSON object";
    return false;
  }
  auto it = json.find("graph_threshold");
  if (it == json.end()) return true;
  // Only a non-negative integer passes. {"graph_threshold": -1}, {"graph_threshold": 200.5} and
  // strings are all refused.
  if (!it->is_number_unsigned()) {
    *error = "\"graph_threshold\" must be a non-negative integer";
    return false;
  }
  *threshold = it->get<uint64_t>();
  return true;
}

// Accepts empty settings and any object without "metric_type"; a metric that is present must be
// the string "InnerProduct".
bool CheckMetric(const std::string& settings, std::string* error) {
  if (settings.empty()) return true;
  nlohmann::json json = nlohmann::json::parse(settings, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    *error = "search settings are not a JSON object";
    return false;
  }
  auto it = json.find("metric_type");
  if (it != json.end() && (!it->is_string() || it->get<std::string>() != "InnerProduct")) {
    *error = "unsupported metric " + it->dump() + " (only \"InnerProduct\")";
    return false;
  }
  return true;
}

}  // namespace

// C linkage keeps each entry point's name unmangled and default visibility keeps it exported, so
// the service can look it up by name with dlsym.
#define ZENTROVE_EXPORT extern "C" __attribute__((visibility("default")))

ZENTROVE_EXPORT void* InitV2(const char* log_dir, const char* data_dir) {
  try {
    if (log_dir == nullptr || data_dir == nullptr || *log_dir == '\0' || *data_dir == '\0') {
      Fail("InitV2", "missing directory");
      return nullptr;
    }
    // Searches run on the caller's threads: BLAS must not start its own beside each of them.
    static std::once_flag blas_once;
    std::call_once(blas_once, [] { openblas_set_num_threads(1); });

    std::error_code ec;
    // The key is the absolute, normalised path, so different spellings of one folder find the same
    // engine; weakly_canonical also copes with a folder that does not exist yet. If normalising
    // fails, the path as given becomes the key.
    std::string key = std::filesystem::weakly_canonical(std::filesystem::absolute(data_dir), ec).string();
    if (ec) key = data_dir;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.engines.find(key);
    // For a folder that is already open, its engine is returned and the log_dir passed this time
    // is not used.
    if (it != r.engines.end()) return it->second.get();
    std::string error;
    auto engine = Engine::Open(log_dir, data_dir, &error);
    if (!engine) {
      Fail("InitV2", error);
      return nullptr;
    }
    Engine* handle = engine.get();
    // The registry owns the engine; callers get only the raw pointer as their handle.
    r.engines.emplace(key, std::move(engine));
    return handle;
  } catch (const std::exception& e) {
    Fail("InitV2", e.what());
    return nullptr;
  }
}

// Returns 0 on success and -1 for a null argument, with nothing logged. It returns -2 for bad
// settings or schema, -3 when the engine refuses the table and -4 when an exception was caught;
// the other entry points use these codes where they apply.
ZENTROVE_EXPORT int CreateTableV2(void* engine, const tig_gamma::TableInfo* table) {
  try {
    if (engine == nullptr || table == nullptr) return -1;
    std::string error;
    uint64_t threshold = 0;
    zentrove::TableSchema schema;
    // The threshold is parsed first because FromTableInfo takes it; a failure in either step means
    // CreateTable is never called.
    if (!GraphThreshold(table->index_settings, &threshold, &error) ||
        !zentrove::TableSchema::FromTableInfo(*table, threshold, &schema, &error)) {
      Fail("CreateTableV2", error);
      return -2;
    }
    if (!static_cast<Engine*>(engine)->CreateTable(schema, &error)) {
      Fail("CreateTableV2", error);
      return -3;
    }
    return 0;
  } catch (const std::exception& e) {
    Fail("CreateTableV2", e.what());
    return -4;
  }
}

ZENTROVE_EXPORT int AddDocV2(void* engine, const tig_gamma::Doc* doc) {
  try {
    if (engine == nullptr || doc == nullptr) return -1;
    std::string error;
    if (!static_cast<Engine*>(engine)->Add(*doc, &error)) {
      Fail("AddDocV2", error);
      return -2;
    }
    return 0;
  } catch (const std::exception& e) {
    Fail("AddDocV2", e.what());
    return -4;
  }
}

ZENTROVE_EXPORT int DoSearchV2(void* engine, const tig_gamma::Request* request, tig_gamma::Response* response) {
  try {
    if (engine == nullptr || request == nullptr || response == nullptr) return -1;
    std::string error;
    // The metric is checked before the engine runs. Error text goes to response->message as well
    // as to standard error, but a caught exception leaves the message unset.
    if (!CheckMetric(request->search_settings, &error) ||
        !static_cast<Engine*>(engine)->Search(*request, response, &error)) {
      response->message = error;
      Fail("DoSearchV2", error);
      return -2;
    }
    return 0;
  } catch (const std::exception& e) {
    Fail("DoSearchV2", e.what());
    return -4;
  }
}

ZENTROVE_EXPORT int LoadFromLocalV2(void* engine) {
  try {
    if (engine == nullptr) return -1;
    // Only blocks in WaitUntilIndexed; it returns 0 unless that throws.
    static_cast<Engine*>(engine)->WaitUntilIndexed();
    return 0;
  } catch (const std::exception& e) {
    Fail("LoadFromLocalV2", e.what());
    return -4;
  }
}

ZENTROVE_EXPORT void PackResultsV2(tig_gamma::Response* response, const char* fields) {
  try {
    if (response == nullptr) return;
    std::vector<std::string> names;
    // Splits on ':' and keeps empty pieces: "page_no:page_content:source" gives three names,
    // "a::b" gives "a", "" and "b". Null or empty text gives no names, so every item ends with
    // empty names and values.
    if (fields != nullptr && *fields != '\0') {
      std::string_view rest(fields);
      for (;;) {
        size_t colon = rest.find(':');
        names.emplace_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
    for (size_t s = 0; s < response->result_sets.size(); ++s) {
      auto& items = response->result_sets[s].items;
      for (size_t i = 0; i < items.size(); ++i) {
        const std::vector<std::pair<std::string, std::string>>* stored = nullptr;
        // stored_fields runs parallel to result_sets and their items; an item with no entry there
        // keeps all its values empty.
        if (s < response->stored_fields.size() && i < response->stored_fields[s].size()) {
          stored = &response->stored_fields[s][i];
        }
        items[i].names = names;
        items[i].values.assign(names.size(), std::string());
        // For each requested name the first stored pair with that name wins; a name that is not
        // stored stays "", so "page_no:nothing" packs {"12", ""}.
        for (size_t n = 0; stored != nullptr && n < names.size(); ++n) {
          for (const auto& [name, value] : *stored) {
            if (name == names[n]) {
              items[i].values[n] = value;
              break;
            }
          }
        }
      }
    }
  } catch (const std::exception& e) {
    Fail("PackResultsV2", e.what());
  }
}

ZENTROVE_EXPORT int ListKeysV2(void* engine, std::vector<std::pair<std::string, uint64_t>>* keys) {
  try {
    // On success *keys is overwritten with the engine's list, not appended to.
    if (engine == nullptr || keys == nullptr) return -1;
    *keys = static_cast<Engine*>(engine)->Keys();
    return 0;
  } catch (const std::exception& e) {
    Fail("ListKeysV2", e.what());
    return -4;
  }
}

ZENTROVE_EXPORT int GetVectorModelV2(void* engine, std::string* model_name) {
  try {
    if (engine == nullptr || model_name == nullptr) return -1;
    // A false from ModelName gives -2 with nothing logged, as for an engine with no table yet.
    return static_cast<Engine*>(engine)->ModelName(model_name) ? 0 : -2;
  } catch (const std::exception& e) {
    Fail("GetVectorModelV2", e.what());
    return -4;
  }
}

ZENTROVE_EXPORT int SetVectorModelV2(void* engine, const char* model_name) {
  try {
    if (engine == nullptr || model_name == nullptr) return -1;
    std::string error;
    if (!static_cast<Engine*>(engine)->SetModelName(model_name, &error)) {
      Fail("SetVectorModelV2", error);
      return -2;
    }
    return 0;
  } catch (const std::exception& e) {
    Fail("SetVectorModelV2", e.what());
    return -4;
  }
}
