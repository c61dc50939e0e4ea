// The owner of everything about local models: the catalogue, the GPU list, the installation of
// the local LLM server and of the embedding model, model downloads, and the server's start, stop
// and port probe. Route handlers and pool jobs share one instance; every member function may be
// called from any thread.
//
// Folders below the data directory (all created with mode 0700):
//   local-models/bin/llm-server-deploy-package/   "varnelle-local-llm" and "embedding-server"
//   embeddings/nomic-embed-text-v1.5.Q4_0.gguf     the embedding model
//   local-models/<repo_id>/...                     the catalogue models (see model_catalogue.h)
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "localmodels/gpu_info.h"
#include "localmodels/model_catalogue.h"

class AgentThreadPool;

namespace localmodels {

// One file to fetch: `url` is downloaded into `partial` (resumed when it exists), checked, and
// renamed to `dest`. `cancelled` is polled while data arrives; a cancelled fetch keeps `partial`.
// What the caller knows of the file beforehand: `known_sha256` (lower-case hex) is checked in
// place of the server's digest; `known_size` (the catalogue's size) is what a file must measure
// when neither the caller nor the server gives a digest. A file with no digest and no known size
// is refused.
struct FetchRequest {
  std::string url;
  std::filesystem::path partial;
  std::filesystem::path dest;
  std::function<bool()> cancelled;
  std::optional<std::uint64_t> known_size = std::nullopt;
  std::string known_sha256 = {};
};
struct FetchResult {
  bool ok = false;
  std::string error;  // why it failed, for the console
};
using Fetcher = std::function<FetchResult(const FetchRequest&)>;

inline constexpr const char* kLocalLlmServerName = "varnelle-local-llm";
inline constexpr const char* kEmbeddingServerName = "embedding-server";
inline constexpr const char* kEmbeddingModelFile = "nomic-embed-text-v1.5.Q4_0.gguf";
inline constexpr int kLocalLlmPort = 8080;

struct LocalModelsOptions {
  std::filesystem::path data_dir;  // the service's data directory
  // The model hub: a file's address is hub_url + repository id + "/resolve/main/" + file name
  // (a missing final '/' of hub_url is added).
  std::string hub_url = "https://huggingface.co/";
  // The hub repository that holds the embedding model file.
  std::string embedding_repo_id = "nomic-ai/nomic-embed-text-v1.5-GGUF";
  // An archive of the server deploy folder; empty: the folder is filled by
  // scripts/llama-server.sh install.
  std::string deploy_archive_url;
  // The CUDA add-on archive; fetched only when an NVIDIA GPU is found and this is set.
  std::string cuda_addon_url;
  GpuSources gpu_sources;
  // How files are downloaded; required before init_local_llm or a download runs.
  Fetcher fetch;
  // The vector-store readiness step, run last by init_local_llm with the embedding flag.
  std::function<void(bool is_embedding_package_downloaded)> vector_store_ready;
};

class LocalModels {
 public:
  // `pool` runs set-up, downloads and server starts; it must outlive this object's use.
  LocalModels(LocalModelsOptions options, AgentThreadPool& pool);
  // Stops running downloads and waits for every job this object queued on the pool to end
  // (the pool must still be running them, or have been drained already).
  ~LocalModels();
  LocalModels(const LocalModels&) = delete;
  LocalModels& operator=(const LocalModels&) = delete;

  ModelCatalogue& catalogue() { return catalogue_; }
  const GpuList& gpus() const { return gpus_; }
  // Test seam: publishes `gpus` as if detection had found them (only before detection).
  void TEST_publish_gpus(std::vector<GpuInfo> gpus) { gpus_.publish(std::move(gpus)); }

  // The set-up task, queued once at start-up: GPUs, folders, server deploy folder, embedding
  // model, embedding flag, the CUDA add-on decision, partial downloads resumed, and last the
  // vector-store readiness step. A folder that cannot be created ends it early (logged).
  void init_local_llm();
  bool is_embedding_package_downloaded() const { return embedding_package_downloaded_; }

  // Starts the server for a catalogue model (logs "Local model <name> not exist!" otherwise).
  // Does not wait for it and does not stop a running one.
  void start_llm_server(const std::string& short_name);
  // The argument vector start_llm_server uses, or nullopt for a name not in the catalogue.
  std::optional<std::vector<std::string>> llm_server_command(const std::string& short_name) const;
  // Kills the "varnelle-local-llm" servers this service launched (their process groups) and
  // waits until they are gone. Always 0.
  int stop_llm_server();
  // Port probe of 8080: 0 listening, -2 unused, -3 used but not listening, -1 probe failed.
  int check_llm_server(const std::string& short_name) const;
  // Asks the server on port 8080 for "/health" (200 once the model is loaded, 503 while it
  // loads), waiting a few seconds at most. Empty when it answered ready; otherwise the reason.
  std::string llm_server_not_ready_reason() const;
  // A server this service launched runs (one started by anything else does not count).
  bool is_llm_server_running() const;

  // Starts a download of the model unless one is under way; starts the server instead when the
  // model is already complete on disk. Run on the pool.
  void download_and_start(const std::string& short_name);
  // Queues the download of one catalogue file; 0, or -1 when it could not be queued.
  int download_hf_model(const std::string& short_name);

  // Queue the two tasks above on the pool.
  void queue_start_llm_server(const std::string& short_name);
  void queue_download_and_start(const std::string& short_name);

  // Local models offered to the client: the ones that fit the first GPU, or six small defaults.
  std::vector<std::string> local_model_candidates() const;

  // "/checkEnv": the server executable is installed. environment_ready(): the deploy folder and
  // the executable exist (the catalogue routes' stricter test).
  bool check_env() const;
  bool environment_ready() const;

  // The hub address of a repository file.
  std::string hub_file_url(const std::string& repo_id, const std::string& file_name) const;

  std::filesystem::path bin_dir() const;
  std::filesystem::path deploy_dir() const;
  std::filesystem::path server_executable() const;

  // Makes running downloads stop (their partial files stay for the next start). Call before the
  // pool is drained at shutdown.
  void shutdown() { stopping_ = true; }

 private:
  void run_model_download(const std::string& short_name, const LocalModelDetail& e);
  bool install_deploy_folder();
  void install_embedding_model();
  void resume_partial_downloads();
  void download_and_unzip_cuda();
  // Queues `job` on the pool, counted so that the destructor can wait for it.
  void run_on_pool(std::function<void()> job);

  const LocalModelsOptions options_;
  AgentThreadPool& pool_;
  ModelCatalogue catalogue_;
  GpuList gpus_;
  std::atomic<bool> embedding_package_downloaded_{false};
  std::atomic<bool> stopping_{false};
  std::mutex jobs_mutex_;
  std::condition_variable jobs_done_;
  int jobs_ = 0;
};

// Creates `dir` with mode 0700 when missing. False when it cannot be created.
bool make_private_dir(const std::filesystem::path& dir);

}  // namespace localmodels
