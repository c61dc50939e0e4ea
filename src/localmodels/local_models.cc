/*
 * Installs and runs a local LLM server under the data directory. It fetches and unpacks the server
 * deploy archive, the embedding model and, where wanted, a CUDA add-on. It then builds the command
 * line that starts the server for a catalogue model, reports the server's health, and downloads
 * catalogue models. Background work goes through run_on_pool, which counts jobs. The destructor
 * sets stopping_ and waits for that count to reach zero, and every fetch gets a cancel callback
 * that reads stopping_. init_local_llm publishes the GPU list that llm_server_command and
 * local_model_candidates read. Per-model download state is kept by catalogue_ through
 * begin_download, fail_download and confirmLocalModelsDownloaded.
 */
#include "localmodels/local_models.h"

#include <httplib.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/agent_thread_pool.h"
#include "base/utils.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace localmodels {

namespace {

constexpr const char* kDeployArchive = "llm-server-deploy-package-linux.zip";
constexpr const char* kCudaArchive = "cuda12.zip";
// If this file is present in the deploy folder, the CUDA add-on counts as installed and
// init_local_llm does not fetch it again.
constexpr const char* kCudaMarker = "libggml-cuda.so";
// A file in the deploy folder that holds the server as base64 text; it is converted into the
// server and into the embedding server.
constexpr const char* kServerBase64 = "varnelle-local-llm-base";

// Context and sampling options of the server, by short name.
struct ServerOptions {
  // Appended to the server's argv before the sampling options.
  std::vector<std::string> context;
  std::vector<std::string> sampling;
};

// Matches the name exactly, and the first group that holds it wins. Any other name gets only "-c
// 0" and no sampling options. For example, "mistral-7b-small" yields context {"-c","4096"} and
// sampling {"-n","8192"}.
ServerOptions server_options(const std::string& name) {
  auto is = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (name == n) return true;
    }
    return false;
  };
  if (is({"gpt-oss-20b"})) return {{"-c", "50000", "-n", "20000"}, {}};
  if (is({"deepseek-distill-llama", "deepseek-distill-llama-small"}))
    return {{"-c", "4096"}, {"-n", "8192", "--temp", "0.6", "--top-p", "0.95"}};
  if (is({"mistral-7b", "mistral-7b-small"})) return {{"-c", "4096"}, {"-n", "8192"}};
  if (is({"llama-3.1-8b", "llama-3.1-8b-small"})) return {{"-c", "4096"}, {}};
  if (is({"phi-4-mini-reasoning", "deepseek-0528-distill-qwen3",
          "deepseek-0528-distill-qwen3-small", "deepseek-distill-qwen-1.5b"}))
    return {{"-c", "0"}, {"-n", "8192", "--temp", "0.6", "--top-p", "0.95"}};
  if (is({"gemma-3n-e4b", "gemma-3n-e4b-small"}))
    return {{"-c", "0"},
            {"-n", "8192", "--temp", "1.0", "--top-p", "0.95", "--top-k", "64", "--min-p", "0.0"}};
  return {{"-c", "0"}, {}};
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Any filesystem error counts as "not executable", so a missing path gives false; X_OK is checked
// for the calling process.
bool is_executable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// The SHA-256 an archive address carries in its fragment ("...zip#sha256=HEX"), or "". The
// fragment is never sent: it lets an operator pin an archive whose server gives no digest.
std::string sha256_of_address(const std::string& url) {
  static const std::string kKey = "#sha256=";
  // rfind takes the last marker and keeps everything after it, so "a.zip#sha256=ab12" gives "ab12"
  // and an address with no marker gives "".
  std::size_t at = url.rfind(kKey);
  return at == std::string::npos ? "" : url.substr(at + kKey.size());
}

// Copies `from` to `to` (mode 0755) through a temporary file.
bool copy_executable(const fs::path& from, const fs::path& to) {
  // The temporary file sits next to the target so the final rename stays on one filesystem; `to`
  // is replaced only after the copy has finished.
  fs::path tmp = to.string() + ".tmp";
  std::error_code ec;
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  ::chmod(tmp.c_str(), 0755);
  fs::rename(tmp, to, ec);
  return !ec;
}

}  // namespace

// Makes a single level with mode 0700 (less any umask); it does not create parents. An existing
// path is accepted only if it is a directory, and its mode is left unchanged.
bool make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  std::error_code ec;
  return fs::is_directory(dir, ec);
}

// catalogue_ reads options_ after the move, so options_ must be declared before catalogue_ in the
// class.
LocalModels::LocalModels(LocalModelsOptions options, AgentThreadPool& pool)
    : options_(std::move(options)), pool_(pool), catalogue_(options_.data_dir) {}

LocalModels::~LocalModels() {
  // Setting stopping_ first makes running fetches see their cancel callback fire, so the wait
  // below can end.
  stopping_ = true;
  std::unique_lock lock(jobs_mutex_);
  // Also waits for jobs that are queued but not yet started, so no pool job touches this object
  // after it is destroyed.
  jobs_done_.wait(lock, [this] { return jobs_ == 0; });
}

// The count goes up before enqueue, so the destructor cannot miss a job. The Finish guard lowers
// it when the job returns or throws. If enqueue itself throws, the count is lowered here and the
// exception passes on, so the destructor never waits for a job that was never queued.
void LocalModels::run_on_pool(std::function<void()> job) {
  {
    std::lock_guard lock(jobs_mutex_);
    ++jobs_;
  }
  auto finished = [this] {
    std::lock_guard lock(jobs_mutex_);
    if (--jobs_ == 0) jobs_done_.notify_all();
  };
  try {
    pool_.enqueue([job = std::move(job), finished] {
      struct Finish {
        // Refers to the copy of `finished` held by the enclosing lambda, which lives for as long
        // as the job runs.
        const decltype(finished)& f;
        ~Finish() { f(); }
      } at_end{finished};
      job();
    });
  } catch (...) {
    finished();
    throw;
  }
}

// Layout: data_dir/local-models/bin/llm-server-deploy-package/ holds the server.
fs::path LocalModels::bin_dir() const { return options_.data_dir / "local-models" / "bin"; }
fs::path LocalModels::deploy_dir() const { return bin_dir() / "llm-server-deploy-package"; }
fs::path LocalModels::server_executable() const { return deploy_dir() / kLocalLlmServerName; }

std::string LocalModels::hub_file_url(const std::string& repo_id,
                                      const std::string& file_name) const {
  std::string base = options_.hub_url;
  // Adds a slash only when one is missing: base "H", repo "org/m", file "f.gguf" give
  // "H/org/m/resolve/main/f.gguf".
  if (base.empty() || base.back() != '/') base += '/';
  return base + repo_id + "/resolve/main/" + file_name;
}

// ---- Set-up --------------------------------------------------------------------------------

void LocalModels::init_local_llm() {
  // 1. GPUs, sorted largest first.
  gpus_.publish(getGpuInfo(options_.gpu_sources));

  // 2. The install folders.
  for (const fs::path& dir : {options_.data_dir, options_.data_dir / "local-models", bin_dir()}) {
    // The folders are made parent first because make_private_dir is not recursive. Any failure
    // ends set-up, so nothing is downloaded and vector_store_ready is not called.
    if (!make_private_dir(dir)) {
      std::cerr << "create dir " << dir.string() << " error!" << std::endl;
      return;
    }
  }

  // Downloads that an earlier run left unfinished go on.
  resume_partial_downloads();

  // 3. The server deploy folder.
  bool server_installed = install_deploy_folder();

  // 4. The embedding model and the flag the vector store reads.
  install_embedding_model();
  // Needs both the model file and the embedding server. The flag is only ever set to true here.
  bool embedding_ready = path_exists(options_.data_dir / "embeddings" / kEmbeddingModelFile) &&
                         path_exists(deploy_dir() / kEmbeddingServerName);
  if (embedding_ready) embedding_package_downloaded_ = true;

  // 5. The CUDA add-on: only for an NVIDIA GPU, only when an add-on address is configured.
  if (server_installed && !options_.cuda_addon_url.empty() && !path_exists(deploy_dir() / kCudaMarker)) {
    GpuSources nvidia_only = options_.gpu_sources;
    // With drm_root cleared, getGpuInfo is asked again; a non-empty answer is taken to mean an
    // NVIDIA GPU is present.
    nvidia_only.drm_root.clear();
    if (!getGpuInfo(nvidia_only).empty()) {
      // Runs on the pool, so set-up and the vector store callback do not wait for the add-on
      // download.
      run_on_pool([this] { download_and_unzip_cuda(); });
    }
  }

  // 6. The vector store, last.
  if (options_.vector_store_ready) options_.vector_store_ready(embedding_package_downloaded_);
}

// Returns whether the server executable exists once set-up is done. The archive is fetched only
// when the server is missing, an archive address is configured and a fetcher is set.
bool LocalModels::install_deploy_folder() {
  const fs::path deploy = deploy_dir();
  const fs::path server = server_executable();
  const fs::path embedding = deploy / kEmbeddingServerName;
  if (!is_executable(server) && !options_.deploy_archive_url.empty() && options_.fetch) {
    const fs::path archive = bin_dir() / kDeployArchive;
    // Fields in order: address, partial file, final file, cancel check, expected size (none), and
    // the digest taken from the address fragment.
    FetchResult r = options_.fetch({options_.deploy_archive_url,
                                    bin_dir() / (std::string(kDeployArchive) + ".incomplete"),
                                    archive, [this] { return stopping_.load(); }, std::nullopt,
                                    sha256_of_address(options_.deploy_archive_url)});
    if (!r.ok) {
      std::cerr << "download failed! " << r.error << std::endl;
    } else {
      unZip(bin_dir().string(), archive.string());
      std::error_code ec;
      // The archive is removed after unpacking; a later run fetches it again only if the server is
      // still missing.
      fs::remove(archive, ec);
      // An archive may carry the server as base64 text instead of the program itself.
      if (!path_exists(server) && path_exists(deploy / kServerBase64) &&
          convert_base64_to_exe((deploy / kServerBase64).string(), server.string()) != 0) {
        std::cerr << "convert varnelle-local-llm from base64 to exe error!" << std::endl;
      }
    }
  }
  // No server installed is a normal case ("/checkEnv" says so; the README says how to install it).
  if (!is_executable(server)) return false;
  // The embedding server is the same program under another name.
  if (!is_executable(embedding)) {
    // The base64 copy is used when present; otherwise the installed server file is copied.
    bool ok = path_exists(deploy / kServerBase64)
                  ? convert_base64_to_exe((deploy / kServerBase64).string(), embedding.string()) == 0
                  : copy_executable(server, embedding);
    if (!ok) {
      std::cerr << "convert varnelle-local-llm from base64 to embedding-server error!" << std::endl;
    }
  }
  return true;
}

void LocalModels::install_embedding_model() {
  const fs::path dir = options_.data_dir / "embeddings";
  const fs::path model = dir / kEmbeddingModelFile;
  // The model is of use only to the embedding server: without it installed nothing is fetched.
  if (path_exists(model) || !options_.fetch || !is_executable(deploy_dir() / kEmbeddingServerName))
    return;
  if (!make_private_dir(dir)) {
    std::cerr << "create dir " << dir.string() << " error!" << std::endl;
    return;
  }
  // The partial file is kept under the embeddings folder. No size and no digest are passed, so the
  // fetch checks neither.
  fs::path partial_dir = dir / ".cache" / "huggingface" / "download";
  std::error_code ec;
  fs::create_directories(partial_dir, ec);
  FetchResult r = options_.fetch({hub_file_url(options_.embedding_repo_id, kEmbeddingModelFile),
                                  partial_dir / (std::string(kEmbeddingModelFile) + ".incomplete"),
                                  model, [this] { return stopping_.load(); }, std::nullopt, ""});
  if (!r.ok) {
    std::cerr << "Download of the embedding model failed: " << r.error << std::endl;
  }
}

void LocalModels::resume_partial_downloads() {
  for (const std::string& name : catalogue_.all_names()) {
    std::optional<LocalModelDetail> e = catalogue_.find_local_model(name);
    // Models that are not marked downloaded but still have partial files are queued again, one
    // pool job each.
    if (e && !e->downloaded && !catalogue_.partial_files(*e).empty()) {
      queue_download_and_start(name);
    }
  }
}

void LocalModels::download_and_unzip_cuda() {
  // Makes sure the folders exist before fetching, as this runs on a pool thread.
  for (const fs::path& dir : {options_.data_dir / "local-models", bin_dir()}) {
    if (!make_private_dir(dir)) {
      std::cerr << "create dir " << dir.string() << " error!" << std::endl;
      return;
    }
  }
  const fs::path archive = bin_dir() / kCudaArchive;
  FetchResult r = options_.fetch({options_.cuda_addon_url,
                                  bin_dir() / (std::string(kCudaArchive) + ".incomplete"), archive,
                                  [this] { return stopping_.load(); }, std::nullopt,
                                  sha256_of_address(options_.cuda_addon_url)});
  if (!r.ok) {
    std::cerr << "Download of the CUDA add-on failed: " << r.error << std::endl;
    return;
  }
  // Unpacks into the deploy folder, where kCudaMarker is then looked for on the next start.
  unZip(deploy_dir().string(), archive.string());
  std::error_code ec;
  fs::remove(archive, ec);
}

// ---- The server ----------------------------------------------------------------------------

std::optional<std::vector<std::string>> LocalModels::llm_server_command(
    const std::string& name) const {
  // Unknown names give nullopt. Otherwise argv is server, -m, model path, context options,
  // sampling options, then GPU flags when the model fits the first GPU. For example, "mistral-7b"
  // fitting GPU index 1 gives [server, -m, path, -c, 4096, -n, 8192, -ngl, 99, -mg, 1].
  std::optional<LocalModelDetail> e = catalogue_.find_local_model(name);
  if (!e) return std::nullopt;
  std::vector<std::string> argv{server_executable().string(), "-m",
                                catalogue_.model_path(*e).string()};
  ServerOptions opts = server_options(name);
  argv.insert(argv.end(), opts.context.begin(), opts.context.end());
  argv.insert(argv.end(), opts.sampling.begin(), opts.sampling.end());
  std::optional<GpuInfo> first = gpus_.first();
  if (fits_first_gpu(first, e->size)) {
    argv.insert(argv.end(), {"-ngl", "99", "-mg", std::to_string(first->index)});
  }
  return argv;
}

void LocalModels::start_llm_server(const std::string& name) {
  std::optional<std::vector<std::string>> argv = llm_server_command(name);
  if (!argv) {
    std::cerr << "Local model " << name << " not exist!" << std::endl;
    return;
  }
  ExecuteCMD_C(*argv);  // a failed start is logged there
}

int LocalModels::stop_llm_server() {
  // Matches processes by the server's name and allows 10 seconds; the result is always 0.
  platform::kill_process_tree_by_name(kLocalLlmServerName, std::chrono::seconds(10));
  return 0;
}

int LocalModels::check_llm_server(const std::string&) const {
  // The model name is ignored; only the state of the fixed port is reported.
  return platform::tcp_port_state(kLocalLlmPort);
}

// An empty string means healthy. Short timeouts and no keep-alive keep a hung server from blocking
// the caller. A JSON body with a string error.message is quoted in the reason, and a body that
// fails to parse is ignored. For example, 503 with {"error":{"message":"Loading model"}} gives:
// the server's health check answered HTTP 503 "Loading model".
std::string LocalModels::llm_server_not_ready_reason() const {
  httplib::Client client("127.0.0.1", kLocalLlmPort);
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(3));
  client.set_write_timeout(std::chrono::seconds(3));
  client.set_keep_alive(false);
  httplib::Result r = client.Get("/health");
  if (!r) return "the server does not answer its health check (" + httplib::to_string(r.error()) + ")";
  if (r->status == 200) return "";
  std::string detail;
  try {
    auto body = nlohmann::json::parse(r->body);
    if (body.contains("error") && body["error"].contains("message") &&
        body["error"]["message"].is_string()) {
      detail = body["error"]["message"].get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return "the server's health check answered HTTP " + std::to_string(r->status) +
         (detail.empty() ? "" : " \"" + detail + "\"");
}

// Any process with the server's name counts, whichever model it serves.
bool LocalModels::is_llm_server_running() const { return IsProcessRunning(kLocalLlmServerName); }

void LocalModels::queue_start_llm_server(const std::string& name) {
  run_on_pool([this, name] { start_llm_server(name); });
}

void LocalModels::queue_download_and_start(const std::string& name) {
  run_on_pool([this, name] { download_and_start(name); });
}

// ---- Downloads -----------------------------------------------------------------------------

void LocalModels::download_and_start(const std::string& name) {
  if (!catalogue_.find_local_model(name)) {
    std::cerr << "Local model " << name << " not exist!" << std::endl;
    return;
  }
  // A false result means this model's download is already under way, so the call just returns.
  if (!catalogue_.begin_download(name)) return;  // one download per model at a time
  // A model already complete on disk needs no download: the refresh clears `downloading`.
  catalogue_.confirmLocalModelsDownloaded(name);
  if (catalogue_.find_local_model(name)->downloaded) {
    start_llm_server(name);
    return;
  }
  // Only a failure to queue is reported here; a failed transfer is reported by run_model_download.
  if (download_hf_model(name) != 0) catalogue_.fail_download(name, "the download could not be queued");
}

int LocalModels::download_hf_model(const std::string& name) {
  std::optional<LocalModelDetail> e = catalogue_.find_local_model(name);
  if (!e) return -1;
  try {
    // The entry is captured by value, so later catalogue changes do not alter this job.
    run_on_pool([this, name, entry = *e] { run_model_download(name, entry); });
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

// Makes a private folder for each part of repo_id (for "org/model": local-models/org, then
// local-models/org/model). It fetches into the partial folder and writes the marker file only
// after success. On any failure it calls fail_download; otherwise confirmLocalModelsDownloaded.
void LocalModels::run_model_download(const std::string& name, const LocalModelDetail& e) {
  const fs::path dest = catalogue_.model_path(e);
  const fs::path partial_dir = catalogue_.partial_dir(e);
  bool ok = false;
  std::string error;
  std::error_code ec;
  fs::path folder = options_.data_dir / "local-models";
  // Each level of the model's folder is private like the rest of the tree.
  for (const auto& part : fs::path(e.repo_id)) {
    folder /= part;
    make_private_dir(folder);
  }
  fs::create_directories(partial_dir, ec);
  if (!options_.fetch) {
    error = "no downloader";
  } else {
    // Without a digest from the hub, the file must have the catalogue's size.
    std::uint64_t known = expected_model_size(name);
    FetchResult r = options_.fetch({hub_file_url(e.repo_id, e.file_name),
                                    partial_dir / (e.file_name + ".incomplete"), dest,
                                    [this] { return stopping_.load(); },
                                    known > 0 ? std::optional<std::uint64_t>(known) : std::nullopt,
                                    ""});
    ok = r.ok;
    error = r.error;
  }
  if (ok) {
    // The marker is an empty file. A marker that cannot be created turns a finished fetch into a
    // failure.
    std::ofstream marker(catalogue_.marker_path(e), std::ios::binary | std::ios::trunc);
    ok = static_cast<bool>(marker);
    if (!ok) error = "cannot write " + catalogue_.marker_path(e).string();
  }
  if (!ok) {
    std::cerr << "Download of " << e.repo_id << "/" << e.file_name << " failed: " << error
              << std::endl;
    catalogue_.fail_download(name, error);
    return;
  }
  catalogue_.confirmLocalModelsDownloaded(name);
}

// ---- Catalogue views -----------------------------------------------------------------------

std::vector<std::string> LocalModels::local_model_candidates() const {
  // Returned when there is no GPU or no catalogue model fits the first GPU.
  static const std::vector<std::string> kDefaults{"qwen-3.5-4b", "gemma-3-4b",  "qwen-3.5-2b",
                                                  "gemma-3-1b",  "qwen-3-1.7b", "deepseek-distill-qwen-1.5b"};
  std::optional<GpuInfo> first = gpus_.first();
  if (!first) return kDefaults;
  std::vector<std::string> taken;
  // Names are taken from the large, then middle, then small maps, each in the map's own order.
  for (CatalogueMap map : {CatalogueMap::kLarge, CatalogueMap::kMiddle, CatalogueMap::kSmall}) {
    for (const auto& [name, e] : catalogue_.entries(map)) {
      if (fits_first_gpu(first, e.size)) taken.push_back(name);
    }
  }
  return taken.empty() ? kDefaults : taken;
}

bool LocalModels::check_env() const { return is_executable(server_executable()); }

bool LocalModels::environment_ready() const {
  std::error_code ec;
  // Adds a directory check on the deploy folder to the executable check that check_env makes.
  return fs::is_directory(deploy_dir(), ec) && is_executable(server_executable());
}

}  // namespace localmodels
