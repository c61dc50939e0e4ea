/*
 * Keeps each built-in model's download state in memory and derives it from files on disk. The
 * constructor copies the fixed table into three maps by size class, with both flags false and size
 * 0. Size probes take no lock; the in-memory reads and writes each take mutex_. begin_download,
 * fail_download and abandon_download drive the `downloading` flag and the recorded errors, and the
 * confirm and progress methods inspect the model, marker and partial files. Catalogue names and
 * repo ids never change after construction, so a name found once is always found again.
 */
#include "localmodels/model_catalogue.h"

#include <cmath>

#include "base/utils.h"

namespace fs = std::filesystem;

namespace localmodels {

namespace {

// One row of the built-in table: the short name the client uses, the map it goes in, where it
// lives on the hub, and its size in bytes.
struct CatalogueRow {
  const char* short_name;
  CatalogueMap map;
  const char* repo_id;
  const char* file_name;
  std::uint64_t expected_size;
};

// Two rows may share a repo id (a large and a smaller file of one repository), so entries are told
// apart by short name and file name.
constexpr CatalogueRow kCatalogue[] = {
    {"qwen-3.5-9b", CatalogueMap::kLarge, "unsloth/Qwen3.5-9B-GGUF", "Qwen3.5-9B-Q8_0.gguf", 9527502048ULL},
    {"gpt-oss-20b", CatalogueMap::kLarge, "unsloth/gpt-oss-20b-GGUF", "gpt-oss-20b-Q4_K_M.gguf", 11624759488ULL},
    {"phi-4", CatalogueMap::kLarge, "microsoft/phi-4-gguf", "phi-4-Q5_K_S.gguf", 10151579840ULL},
    {"gemma-3-12b", CatalogueMap::kLarge, "mirelto/gemma-3-12b-it-gguf", "gemma-3-12b-it-q4_0.gguf", 8074473920ULL},
    {"qwen-3-8b", CatalogueMap::kLarge, "quantfolk/Qwen_Qwen3-8B-GGUF", "Qwen_Qwen3-8B-Q8_0.gguf", 8709518880ULL},
    {"deepseek-0528-distill-qwen3", CatalogueMap::kLarge, "unsloth/DeepSeek-R1-0528-Qwen3-8B-GGUF", "DeepSeek-R1-0528-Qwen3-8B-Q8_0.gguf", 8709518112ULL},
    {"deepseek-distill-llama", CatalogueMap::kLarge, "unsloth/DeepSeek-R1-Distill-Llama-8B-GGUF", "DeepSeek-R1-Distill-Llama-8B-Q8_0.gguf", 8540773088ULL},
    {"mistral-7b", CatalogueMap::kLarge, "quantsmith/Mistral-7B-Instruct-v0.3-GGUF", "Mistral-7B-Instruct-v0.3.Q8_0.gguf", 7702565024ULL},
    {"llama-3.1-8b", CatalogueMap::kLarge, "mirelto/llama3.1-8b-gguf", "ggml-model-Q8_0.gguf", 8540770560ULL},
    {"gemma-3n-e4b", CatalogueMap::kLarge, "unsloth/gemma-3n-E4B-it-GGUF", "gemma-3n-E4B-it-Q8_0.gguf", 7353292928ULL},
    {"phi-4-mini-reasoning", CatalogueMap::kMiddle, "unsloth/Phi-4-mini-reasoning-GGUF", "Phi-4-mini-reasoning-Q8_0.gguf", 4084612000ULL},
    {"deepseek-0528-distill-qwen3-small", CatalogueMap::kMiddle, "unsloth/DeepSeek-R1-0528-Qwen3-8B-GGUF", "DeepSeek-R1-0528-Qwen3-8B-Q4_K_S.gguf", 4802011936ULL},
    {"qwen-3.5-4b", CatalogueMap::kMiddle, "unsloth/Qwen3.5-4B-GGUF", "Qwen3.5-4B-Q8_0.gguf", 4482403488ULL},
    {"gemma-3-4b", CatalogueMap::kMiddle, "unsloth/gemma-3-4b-it-qat-GGUF", "gemma-3-4b-it-qat-Q8_0.gguf", 3155051328ULL},
    {"qwen-3-4b", CatalogueMap::kMiddle, "unsloth/Qwen3-4B-GGUF", "Qwen3-4B-Q8_0.gguf", 4280405792ULL},
    {"deepseek-distill-llama-small", CatalogueMap::kMiddle, "unsloth/DeepSeek-R1-Distill-Llama-8B-GGUF", "DeepSeek-R1-Distill-Llama-8B-Q4_K_M.gguf", 4920737216ULL},
    {"mistral-7b-small", CatalogueMap::kMiddle, "quantsmith/Mistral-7B-Instruct-v0.3-GGUF", "Mistral-7B-Instruct-v0.3.Q4_K_M.gguf", 4372811936ULL},
    {"llama-3.1-8b-small", CatalogueMap::kMiddle, "mirelto/llama3.1-8b-gguf", "ggml-model-Q4_K_M.gguf", 4920733952ULL},
    {"gemma-3n-e4b-small", CatalogueMap::kMiddle, "unsloth/gemma-3n-E4B-it-GGUF", "gemma-3n-E4B-it-Q4_K_M.gguf", 4539054208ULL},
    {"qwen-3.5-2b", CatalogueMap::kSmall, "unsloth/Qwen3.5-2B-GGUF", "Qwen3.5-2B-Q8_0.gguf", 2012012800ULL},
    {"gemma-3-1b", CatalogueMap::kSmall, "unsloth/gemma-3-1b-it-GGUF", "gemma-3-1b-it-Q8_0.gguf", 1069306400ULL},
    {"qwen-3-1.7b", CatalogueMap::kSmall, "unsloth/Qwen3-1.7B-GGUF", "Qwen3-1.7B-Q8_0.gguf", 1834426944ULL},
    {"deepseek-distill-qwen-1.5b", CatalogueMap::kSmall, "quantfolk/DeepSeek-R1-Distill-Qwen-1.5B-GGUF", "DeepSeek-R1-Distill-Qwen-1.5B-Q4_0.gguf", 1068807776ULL},
};

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Linear scan of the static table, needing no lock or object; 0 stands for "not in the table".
std::uint64_t expected_model_size(const std::string& short_name) {
  for (const auto& row : kCatalogue) {
    if (short_name == row.short_name) return row.expected_size;
  }
  return 0;
}

ModelCatalogue::ModelCatalogue(fs::path data_dir) : data_dir_(std::move(data_dir)) {
  // Every row becomes one entry; emplace would keep the first row for a repeated short name, and
  // the table's names are all distinct.
  for (const auto& row : kCatalogue) {
    LocalModelDetail e{row.repo_id, row.file_name, false, false, 0};
    switch (row.map) {
      case CatalogueMap::kLarge: built_in_local_large_models.emplace(row.short_name, e); break;
      case CatalogueMap::kMiddle: built_in_local_middle_models.emplace(row.short_name, e); break;
      case CatalogueMap::kSmall: built_in_local_small_models.emplace(row.short_name, e); break;
    }
  }
}

LocalModelDetail* ModelCatalogue::find_locked(const std::string& name) {
  // The short names are distinct across the three maps, so at most one map holds a given name and
  // the search order only decides which is searched first.
  for (auto* m : {&built_in_local_small_models, &built_in_local_middle_models,
                  &built_in_local_large_models}) {
    auto it = m->find(name);
    if (it != m->end()) return &it->second;
  }
  return nullptr;
}

const LocalModelDetail* ModelCatalogue::find_locked(const std::string& name) const {
  // The non-const overload only searches, so casting away const changes nothing; the caller must
  // already hold mutex_.
  return const_cast<ModelCatalogue*>(this)->find_locked(name);
}

std::optional<LocalModelDetail> ModelCatalogue::find_local_model(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const LocalModelDetail* e = find_locked(name);
  if (!e) return std::nullopt;
  // Returns a copy, so the caller can read it after the lock is released.
  return *e;
}

fs::path ModelCatalogue::model_path(const LocalModelDetail& e) const {
  return data_dir_ / "local-models" / e.repo_id / e.file_name;
}

fs::path ModelCatalogue::marker_path(const LocalModelDetail& e) const {
  // The suffix is appended to the whole name rather than replacing the extension, which keeps
  // ".gguf" in the marker's name.
  return fs::path(model_path(e).string() + ".download.success");
}

fs::path ModelCatalogue::partial_dir(const LocalModelDetail& e) const {
  // This folder is shared by every file of one repository, which is why partial_files filters by
  // file name.
  return data_dir_ / "local-models" / e.repo_id / ".cache" / "huggingface" / "download";
}

std::vector<fs::path> ModelCatalogue::partial_files(const LocalModelDetail& e) const {
  std::vector<fs::path> found;
  std::error_code ec;
  // A missing or unreadable folder sets `ec` and yields an end iterator, so the result is simply
  // empty.
  for (const auto& entry : fs::directory_iterator(partial_dir(e), ec)) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) continue;
    std::string name = entry.path().filename().string();
    // The prefix test keeps the partial files of another entry in the same repository out: a name
    // shorter than `file_name` never compares equal.
    if (name.compare(0, e.file_name.size(), e.file_name) == 0 && ends_with(name, ".incomplete")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

void ModelCatalogue::confirmLocalModelsDownloaded(const std::string& name) {
  std::optional<LocalModelDetail> e = find_local_model(name);
  if (!e) return;
  const fs::path model = model_path(*e);
  // Both probes and the size read run before the lock is taken, so a slow disk does not block
  // other threads.
  bool complete = is_regular(model) && fs::exists(marker_path(*e));
  std::uint64_t real_size = complete ? getFileSize(model.c_str()) : 0;
  std::lock_guard lock(mutex_);
  // The name was found a few lines up and entries never go away, so this lookup cannot return
  // null.
  LocalModelDetail* entry = find_locked(name);
  if (complete) {
    entry->downloaded = true;
    entry->downloading = false;
    entry->size = real_size;
  } else if (entry->size == 0) {
    entry->size = expected_model_size(name);
  }
}

std::vector<std::string> ModelCatalogue::all_names() const {
  std::vector<std::string> names;
  for (CatalogueMap map : {CatalogueMap::kSmall, CatalogueMap::kMiddle, CatalogueMap::kLarge}) {
    // entries() locks once per map; the names themselves never change, so the three copies
    // together always list the whole catalogue.
    for (const auto& [name, e] : entries(map)) names.push_back(name);
  }
  return names;
}

void ModelCatalogue::checkAllLocalModels() {
  // Each name takes and drops the lock on its own, so other threads can run between refreshes.
  for (const std::string& name : all_names()) confirmLocalModelsDownloaded(name);
}

bool ModelCatalogue::begin_download(const std::string& name) {
  std::lock_guard lock(mutex_);
  LocalModelDetail* e = find_locked(name);
  // The name's `downloaded` flag is not checked: an already downloaded entry can still start a
  // download.
  if (!e || e->downloading) return false;
  e->downloading = true;
  // Clearing the old reason here stops the progress routes from reporting a failure once a new
  // attempt runs.
  download_errors_.erase(name);
  return true;
}

void ModelCatalogue::abandon_download(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (LocalModelDetail* e = find_locked(name)) e->downloading = false;
}

void ModelCatalogue::fail_download(const std::string& name, const std::string& reason) {
  std::lock_guard lock(mutex_);
  LocalModelDetail* e = find_locked(name);
  if (!e) return;
  e->downloading = false;
  // An empty reason is replaced, so a kFailed outcome always carries a non-empty error.
  download_errors_[name] = reason.empty() ? "the download failed" : reason;
}

std::vector<std::pair<std::string, LocalModelDetail>> ModelCatalogue::entries(
    CatalogueMap map) const {
  std::lock_guard lock(mutex_);
  // Any value other than kLarge or kMiddle selects the small map.
  const auto& m = map == CatalogueMap::kLarge    ? built_in_local_large_models
                  : map == CatalogueMap::kMiddle ? built_in_local_middle_models
                                                 : built_in_local_small_models;
  return {m.begin(), m.end()};
}

DownloadProgress ModelCatalogue::local_model_download_progress(const std::string& name) {
  using Outcome = DownloadProgress::Outcome;
  std::optional<LocalModelDetail> e = find_local_model(name);
  // An unknown name reports kMissing rather than failing.
  if (!e) return {Outcome::kMissing, 0.0, ""};
  if (e->downloaded) return {Outcome::kDownloaded, 100.0, ""};
  {
    // A failed download is over: its partial file (kept for a resume) is not progress.
    std::lock_guard lock(mutex_);
    auto failed = download_errors_.find(name);
    // `failed` points into download_errors_ and is read only while the lock is still held.
    if (failed != download_errors_.end() && !find_locked(name)->downloading) {
      return {Outcome::kFailed, 0.0, failed->second};
    }
  }
  std::vector<fs::path> partials = partial_files(*e);
  if (partials.empty()) {
    // With no partial file left, the download either finished or never ran; the refresh decides,
    // and the local copy is fetched again because the refresh updated only the stored entry.
    confirmLocalModelsDownloaded(name);
    e = find_local_model(name);
    return e->downloaded ? DownloadProgress{Outcome::kDownloaded, 100.0, ""}
                         : DownloadProgress{Outcome::kMissing, 0.0, ""};
  }
  // Only the first partial file in listing order is measured when several exist.
  std::uint64_t current = getFileSize(partials.front().c_str());
  // A size of 0 means no refresh has run yet; returning early avoids dividing by zero.
  if (e->size == 0) return {Outcome::kDownloading, 0.0, ""};
  double percent = static_cast<double>(current) / static_cast<double>(e->size) * 100.0;
  // Truncation makes the boundary exact: with size 8000, 7999 bytes gives 99.98, truncated to 99,
  // still downloading; 8000 gives 100, completed; 8100 gives 101.25, which also stays downloading.
  if (static_cast<long long>(std::trunc(percent)) == 100) {
    confirmLocalModelsDownloaded(name);
    return {Outcome::kCompleted, percent, ""};
  }
  return {Outcome::kDownloading, percent, ""};
}

}  // namespace localmodels
