// The built-in catalogue of local GGUF models: 23 entries in three maps (large, middle, small)
// keyed by the short name the client uses, where each model lives on disk, when it counts as
// downloaded, and how far a download has got.
//
// Files, below the data directory:
//   local-models/<repo_id>/<file_name>                      the model ("<repo_id>" keeps its '/')
//   local-models/<repo_id>/<file_name>.download.success     written once the model is complete
//   local-models/<repo_id>/.cache/huggingface/download/<file_name>...incomplete   partial data
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace localmodels {

// One catalogue entry.
struct LocalModelDetail {
  std::string repo_id;    // hub repository id: owner "/" name
  std::string file_name;  // GGUF file in that repository
  bool downloaded = false;   // model file and success marker present; never cleared once set
  bool downloading = false;  // a download started by this process has not been confirmed yet
  std::uint64_t size = 0;    // real size once downloaded, the expected size before, 0 until refreshed
};

// The maps, in the order start-up inserts them.
enum class CatalogueMap { kLarge, kMiddle, kSmall };

// Expected size in bytes of a catalogue model, or 0 for a name not in the table.
std::uint64_t expected_model_size(const std::string& short_name);

// Outcome of local_model_download_progress.
struct DownloadProgress {
  // kFailed: the last download of this process failed and none runs now.
  enum class Outcome { kDownloaded, kMissing, kCompleted, kDownloading, kFailed };
  Outcome outcome = Outcome::kMissing;
  // Measured percentage (current partial size / size x 100); meaningful for kCompleted and
  // kDownloading only.
  double percent = 0.0;
  std::string error;  // why the last download failed (kFailed only)
};

// The catalogue. Entries never come or go; their three mutable fields are read and written under
// one mutex, so any thread may use the object. File-system calls run outside the lock.
class ModelCatalogue {
 public:
  // Fills the 23 entries (flags false, size 0). `data_dir` is the service's data directory.
  explicit ModelCatalogue(std::filesystem::path data_dir);

  // A copy of the entry of `short_name`, looked up in the small, the middle, then the large map;
  // nullopt for a name in none of them.
  std::optional<LocalModelDetail> find_local_model(const std::string& short_name) const;

  // Refreshes the entry's flags and size from the disk (no effect for an unknown name): model
  // file and marker both present -> downloaded, not downloading, size = the file's size;
  // otherwise a size of 0 becomes the expected size.
  void confirmLocalModelsDownloaded(const std::string& short_name);
  // Refreshes every entry: the small map, the middle map, then the large map, each in key order.
  void checkAllLocalModels();

  // Atomic check-and-set of `downloading`: true when this call set it (it was false), false when
  // a download is already under way or the name is unknown.
  bool begin_download(const std::string& short_name);
  // Clears `downloading` after a download failed, so that a later request may retry.
  void abandon_download(const std::string& short_name);
  // The same, keeping `reason` for the progress routes until the next download begins.
  void fail_download(const std::string& short_name, const std::string& reason);

  // The progress of the entry's download (REQUIRES: `short_name` is in the catalogue):
  // downloaded (the entry is downloaded, or no partial file exists and a refresh finds it
  // complete); failed (not downloaded, no download under way, and the last one failed);
  // missing (no partial file, not complete); otherwise the first partial file in
  // listing order is measured against `size`: completed when the percentage truncates to exactly
  // 100 (the entry is refreshed), downloading otherwise (percentage 0.0 while `size` is 0).
  DownloadProgress local_model_download_progress(const std::string& short_name);

  // The short names of one map in key order, with a copy of each entry.
  std::vector<std::pair<std::string, LocalModelDetail>> entries(CatalogueMap map) const;
  // Short names of the whole catalogue, in the order checkAllLocalModels refreshes them.
  std::vector<std::string> all_names() const;

  // Paths of an entry's files.
  std::filesystem::path model_path(const LocalModelDetail& e) const;
  std::filesystem::path marker_path(const LocalModelDetail& e) const;
  std::filesystem::path partial_dir(const LocalModelDetail& e) const;
  // The partial files of the entry (regular files whose names begin with `file_name` and end
  // with ".incomplete"), in directory-listing order.
  std::vector<std::filesystem::path> partial_files(const LocalModelDetail& e) const;

 private:
  LocalModelDetail* find_locked(const std::string& short_name);
  const LocalModelDetail* find_locked(const std::string& short_name) const;

  const std::filesystem::path data_dir_;
  mutable std::mutex mutex_;
  // Guarded by mutex_ (the keys and repo ids never change).
  std::map<std::string, LocalModelDetail> built_in_local_large_models;
  std::map<std::string, LocalModelDetail> built_in_local_middle_models;
  std::map<std::string, LocalModelDetail> built_in_local_small_models;
  std::map<std::string, std::string> download_errors_;  // short name -> reason of the last failure
};

}  // namespace localmodels
