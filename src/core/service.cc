#include "core/service.h"

#include <signal.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <iostream>
#include <memory>
#include <thread>

#include "agents/paper_retrieval.h"
#include "base/http_frame.h"
#include "base/outgoing_http.h"
#include "base/local_server.h"
#include "core/routes.h"
#include "core/service_context.h"
#include "ingest/ocr_command_line.h"
#include "base/utils.h"
#include "localmodels/hub_download.h"
#include "platform/platform.h"
#include "store/service_database.h"

namespace fs = std::filesystem;

namespace {

constexpr int kDefaultPort = 18688;
constexpr const char* kDefaultHost = "127.0.0.1";

// Waits for SIGINT or SIGTERM on a thread of its own (the signals are blocked in every other
// thread) and then stops the service the way "/close" does.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void()> on_signal) : on_signal_(std::move(on_signal)) {
    thread_ = std::thread([this] { run(); });
  }
  ~SignalWatcher() {
    done_ = true;
    thread_.join();
  }

  // Blocks SIGINT and SIGTERM in the calling thread and every thread it starts afterwards.
  static void block_in_this_thread() {
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

 private:
  static sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
  }

  void run() {
    sigset_t set = stop_signals();
    timespec tick{0, 100 * 1000 * 1000};
    while (!done_) {
      if (sigtimedwait(&set, nullptr, &tick) > 0) {
        on_signal_();
        return;
      }
    }
  }

  std::function<void()> on_signal_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct CommandLine {
  int port = kDefaultPort;
  std::string host = kDefaultHost;
  std::vector<std::string> sources;
  localmodels::LocalModelsOptions local_models;
  std::string ca_file;
  std::vector<std::string> provider_urls;  // NAME=URL
  std::uint64_t max_file_size = ingest::kDefaultMaxFileSize;
  std::uint32_t max_pages = ingest::kDefaultMaxPages;
  ingest::OcrCommandLine ocr;
  std::vector<std::string> allowed_origins;
  size_t max_body_size = http::ServerLimits{}.max_body_bytes;
  std::string embed_pages = "all";
};

// Parses the command line. Returns nullopt-like exit code through `exit_code` when the process
// must end (help or a parse error, CLI11 has printed its text). The "--provider-url" values are
// applied to `endpoints` as they are checked.
bool parse_command_line(int argc, char** argv, CommandLine& cl, ProviderEndpoints& endpoints,
                        int& exit_code) {
  CLI::App app{"Quilldex: Private Local Documents Search Assistant"};
  app.add_option("-p,--port", cl.port, "Port number for the local agent server")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  app.add_option("-s,--source", cl.sources, "One or more paths to local folders or files")
      ->expected(1, CLI::detail::expected_max_vector_size);
  app.add_option("--host", cl.host,
                 "Address to listen on (127.0.0.1 serves this machine only)")
      ->capture_default_str();
  app.add_option("--hub-url", cl.local_models.hub_url,
                 "Model hub base address (a file is <base><repository>/resolve/main/<file>)")
      ->capture_default_str();
  // The two archives hold programs the service runs: they are fetched only over verified HTTPS.
  const CLI::Validator https_url(
      [](std::string& value) {
        std::string error;
        auto url = http::parse_url(value, &error);
        if (!url) return error;
        return url->is_tls() ? std::string() : std::string("an https:// address is required");
      },
      "URL");
  app.add_option("--deploy-archive-url", cl.local_models.deploy_archive_url,
                 "HTTPS address of a local LLM server archive, used when the server is not installed")
      ->check(https_url);
  app.add_option("--cuda-addon-url", cl.local_models.cuda_addon_url,
                 "HTTPS address of the CUDA add-on archive, installed when an NVIDIA GPU is found")
      ->check(https_url);
  app.add_option("--ca-file", cl.ca_file,
                 "PEM certificates trusted, besides the system's, for outgoing HTTPS calls")
      ->check(CLI::Validator(
          [](std::string& path) {
            std::string error;
            return http::check_ca_file(path, &error) ? std::string() : error;
          },
          "PATH"));
  app.add_option("--provider-url", cl.provider_urls,
                 "Replace the endpoint of LLM provider NAME (repeatable)")
      ->check(CLI::Validator(
          [&endpoints](std::string& value) { return endpoints.apply_override(value); },
          "NAME=URL"));
  app.add_option("--max-file-size", cl.max_file_size,
                 "Larger documents are not indexed (bytes, or with a unit: 500MB, 2GiB)")
      ->transform(CLI::AsSizeValue(true))
      ->check(CLI::Range(std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max() / 2))
      ->default_str("1GiB");
  app.add_option("--max-pages", cl.max_pages, "PDF files declaring more pages are not indexed")
      ->check(CLI::Range(1u, 1000000u))
      ->capture_default_str();
  ingest::add_ocr_options(app, cl.ocr);
  app.add_option("--allow-origin", cl.allowed_origins,
                 "Admit requests carrying this Origin header (web origins are refused by "
                 "default); repeatable")
      ->type_size(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--max-body-size", cl.max_body_size,
                 "Largest request body accepted, in bytes or with a KiB/MiB suffix")
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--embed-pages", cl.embed_pages,
                 "Pages that get a vector: all (in the background, first pages first) or first3 "
                 "(the first three of each newly indexed file)")
      ->check(CLI::IsMember({"all", "first3"}))
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    exit_code = app.exit(e);
    return false;
  }
  return true;
}

// Creates the data directory with mode 0700 when it is missing, and tightens an existing one.
void ensure_data_directory(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      std::cerr << "Failed to create the data directory " << dir.string() << ": "
                << std::strerror(errno) << std::endl;
      return;
    }
  }
  ::chmod(dir.c_str(), 0700);
}

}  // namespace

int run_service(int argc, char** argv) {
  // Signals are taken by the watcher thread only; every thread started from here inherits the mask.
  SignalWatcher::block_in_this_thread();
  ::signal(SIGPIPE, SIG_IGN);

  // 1. Instance guard.
  std::optional<fs::path> home = platform::home_directory();
  if (!home) {
    std::cerr << "Cannot find the home directory: set HOME." << std::endl;
    return 1;
  }
  platform::InstanceGuard instance_guard;
  switch (instance_guard.acquire(*home / ".quilldex.lock")) {
    case platform::InstanceGuard::Result::kCannotCreate:
      std::cerr << "Could not create application mutex." << std::endl;
      return 1;
    case platform::InstanceGuard::Result::kAlreadyRunning:
      std::cerr << "Another instance of the application is already running." << std::endl;
      return 1;
    case platform::InstanceGuard::Result::kAcquired:
      break;
  }

  // 2. Command line, read before the extraction children start: they take its limits.
  CommandLine cl;
  ProviderEndpoints provider_endpoints;
  int exit_code = 0;
  if (!parse_command_line(argc, argv, cl, provider_endpoints, exit_code)) return exit_code;

  // 3. Document extraction: the PDF library lives in quilldex-extract children beside the service.
  //    Without them the service still runs; every extraction then fails with one line.
  ServiceContext ctx;
  {
    ingest::ExtractionPool::Options extraction;
    extraction.program = platform::executable_directory() / "quilldex-extract";
    extraction.max_file_size = cl.max_file_size;
    extraction.max_pages = cl.max_pages;
    extraction.ocr = cl.ocr.settings(DataPaths::under_home(*home).local_llm_root_dir / "ocr-cache");
    ctx.extraction_pool.start(extraction);
  }

  // 4. Data paths.
  ctx.paths = DataPaths::under_home(*home);
  ctx.zotero_data_dir.set(ctx.paths.zotero_data_dir.string());
  ctx.provider_endpoints = provider_endpoints;
  ctx.outgoing_http.ca_file = cl.ca_file;
  ctx.command_line_sources = cl.sources;
  std::cout << ">>> Quilldex is starting..." << std::endl;
  std::cout << "[NETWORK] Listening on port: " << cl.port << std::endl;
  if (cl.sources.empty()) {
    std::cout << "[SYSTEM] No sources provided. Running in standby mode." << std::endl;
  } else {
    std::cout << "[SYSTEM] Knowledge Sources to index:" << std::endl;
    for (const auto& s : cl.sources) std::cout << "  + " << s << std::endl;
  }

  // 5. The local model catalogue. Its set-up task ends with the vector store's readiness step.
  cl.local_models.data_dir = ctx.paths.local_llm_root_dir;
  cl.local_models.fetch = [http_options = &ctx.outgoing_http](const localmodels::FetchRequest& r) {
    return localmodels::fetch_file(r, *http_options);
  };
  cl.local_models.vector_store_ready = [&ctx](bool is_embedding_package_downloaded) {
    ctx.embedding->is_embedding_package_downloaded = is_embedding_package_downloaded;
    ctx.vector_store->check_sqlite_zentrove_ready();
  };
  ctx.local_models = std::make_unique<localmodels::LocalModels>(std::move(cl.local_models),
                                                                ctx.pools.thread_pool);
  // 6. The data directory, before anything opens a file in it or loads one from it. What it was
  //    open to before its mode is fixed decides whether a library found there may be loaded.
  const std::string data_dir_exposure = semantic::folder_exposure(ctx.paths.local_llm_root_dir);
  ensure_data_directory(ctx.paths.local_llm_root_dir);

  // 7. The vector store plug-in: the data directory's when it is private to this user, else the
  //    one beside the executable.
  ctx.zentrove = semantic::ZentroveLibrary::load(
      semantic::ZentroveLibrary::default_candidates(ctx.paths.local_llm_root_dir, data_dir_exposure),
      std::cout);

  // 8. The catalogue from the disk.
  ctx.local_models->catalogue().checkAllLocalModels();
  // 9. The local-model set-up task, not awaited; its last step makes the vector store ready (the
  //    embedding server is started there when its package is in place).
  {
    semantic::VectorStoreOptions vectors;
    vectors.parsed_pages_vdb_dir = ctx.paths.parsed_pages_vdb_dir;
    vectors.embedding_paths = semantic::EmbeddingPaths::under(ctx.paths.local_llm_root_dir);
    ctx.vector_store = std::make_unique<semantic::VectorStore>(
        ctx.zentrove, vectors, ctx.vdb_engines, ctx.pools.thread_pool, ctx.embedding);
    semantic::EmbeddingServerWatchdog::Options watch;
    watch.paths = vectors.embedding_paths;
    ctx.embedding_watchdog = std::make_unique<semantic::EmbeddingServerWatchdog>(ctx.embedding, watch);
    ctx.question_server = std::make_unique<semantic::QuestionServer>(
        ctx.embedding, semantic::QuestionServer::Options{.paths = vectors.embedding_paths});
    ctx.vector_store->on_server = [w = ctx.embedding_watchdog.get(),
                                   q = ctx.question_server.get()](bool launch) {
      w->start(launch);
      q->start();
    };
  }
  ctx.pools.thread_pool.enqueue([lm = ctx.local_models.get()] { lm->init_local_llm(); });
  // 10. Service database: schema, settings, sources, chat history and task status; its last step
  //     loads the text indexes.
  store::init_sqlite3({ctx.sqlite_db, ctx.settings, ctx.chat_log, ctx.task_status,
                       ctx.source_lists},
                      ctx.paths.local_llm_root_dir, /*load_text_indexes=*/[&ctx] {
                        ctx.text_indexes.load_index(ctx.paths.general_text_index_dir.string(),
                                                    ctx.paths.private_text_index_dir.string());
                      });
  // 10b. The pages waiting for a vector, drained in the background once the server is ready.
  {
    semantic::BacklogOptions backlog;
    backlog.pages = semantic::parse_embed_pages(cl.embed_pages).value_or(semantic::EmbedPages::kAll);
    ctx.embedding_backlog = std::make_unique<semantic::EmbeddingBacklog>(
        ctx.text_indexes, ctx.vdb_engines, ctx.embedding, backlog);
    ctx.embedding_backlog->server_state = [w = ctx.embedding_watchdog.get()] { return w->state(); };
    ctx.vector_store->route_pages([b = ctx.embedding_backlog.get()](
                                      const std::string& engine, std::vector<IndexedUnit> units) {
      b->add_first_units(engine, std::move(units));
    });
    semantic::EmbeddingBacklog::set_current(ctx.embedding_backlog.get());
    ctx.embedding_backlog->start();
  }
  // 11. Indexing worker, and the watcher whose start-up scan queues what changed on disk in the
  //     remembered sources while the service was stopped. The sources given on the command line
  //     are queued after it.
  ingest::IndexingContext indexing{
      ctx.varnelle_queue, ctx.text_indexes, ctx.extraction_pool, ctx.vdb_engines,
      ctx.pools.varnelle_embedding_thread_pool, ctx.paths.general_text_index_dir.string(),
      ctx.paths.private_text_index_dir.string()};
  indexing.hashes = &ctx.hash_caches;
  indexing.progress = &ctx.indexing_progress;
  ingest::load_hash_caches(ctx.hash_caches, ctx.text_indexes, indexing.general_text_index_dir,
                           indexing.private_text_index_dir);
  ctx.docs_processing_task = std::make_unique<ingest::DocsProcessingTask>(std::move(indexing));
  ctx.docs_processing_task->start();
  ctx.library_watcher = std::make_unique<ingest::LibraryWatcher>(
      ctx.source_lists, ctx.text_indexes, ctx.varnelle_queue, ctx.hash_caches,
      ctx.indexing_progress);
  ctx.library_watcher->start();
  ingest::queue_general_sources(ctx.command_line_sources, ctx.source_lists, ctx.varnelle_queue);
  // 12. Agent worker. Tasks a previous run left unfinished are marked failed first.
  agents::fail_interrupted_tasks(ctx.sqlite_db, ctx.task_status);
  ctx.paper_retrieval = std::make_unique<agents::VectorPaperRetrieval>(
      ctx.extraction_pool, ctx.vdb_engines, ctx.embedding);
  ctx.agent_worker = std::make_unique<agents::AgentWorker>(
      agents::AgentContext{ctx.sqlite_db, ctx.task_status, ctx.agent_task_queue,
                           ctx.outgoing_http, *ctx.paper_retrieval});
  ctx.agent_worker->start();

  // 13. The HTTP server and the route table.
  http::ServerLimits limits;
  limits.max_body_bytes = cl.max_body_size;
  auto server = std::make_unique<http::LocalServer>(
      http::AccessPolicy{cl.host, cl.port, cl.allowed_origins}, limits);
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> loop_ended{false};
  // The stop begins here, whoever asks: from now on nothing is recorded or queued (a picker's
  // answer included), and an open picker dialog or a search's embedding request is ended so
  // that its request is answered at once.
  ctx.stop_server = [&] {
    stop_requested = true;
    ctx.varnelle_queue.close();
    platform::cancel_captured_runs();
    // A search waiting for its question's vector answers from the full text at once.
    ctx.embedding->client().cancel_questions();
    server->stop();
  };
  register_routes(*server, ctx);

  {
    // Stops the service on SIGINT/SIGTERM. A signal that comes before the loop runs is kept in
    // stop_requested and honoured once the loop is up.
    SignalWatcher signals([&] {
      stop_requested = true;
      while (!loop_ended && !server->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ctx.stop_server();
    });

    // 14. Bind and serve until stopped.
    ctx.is_server_started = true;
    if (!stop_requested && server->bind(cl.host, cl.port) > 0) server->serve();
    loop_ended = true;
  }

  // Shutdown.
  // 1. Embedding servers (pages still queued for embedding no longer wait for one).
  ctx.embedding->stop_waiting();
  ctx.embedding_watchdog->stop();  // before the server goes, so that nothing starts it again
  ctx.question_server->stop();
  if (KillProcessByName(semantic::kEmbeddingServerName)) {
    std::cout << "Process terminated successfully." << std::endl;
  } else {
    std::cout << "Failed to terminate process or not found." << std::endl;
  }
  ctx.vector_store->route_pages(nullptr);
  semantic::EmbeddingBacklog::set_current(nullptr);
  ctx.embedding_backlog->stop();
  // 2. HTTP server; running downloads stop (their partial files stay for the next start).
  server.reset();
  ctx.local_models->shutdown();
  // 3. Agent worker: no new task is taken, queued provider calls are not made and calls in flight
  //    are ended (the next start marks their tasks as interrupted).
  ctx.agent_worker->stop();
  // 4. Folder watcher, then the indexing worker: the batch under way stops after its current file
  //    and is flushed; the extractions running ahead are cancelled.
  ctx.library_watcher.reset();
  ctx.docs_processing_task.reset();
  ctx.hash_caches.general.save();
  ctx.hash_caches.private_files.save();
  // 5. The extraction children, once nothing extracts any more.
  ctx.extraction_pool.stop();
  // 6. Instance guard, last: a new instance must not load the indexes while this one still
  //    writes them.
  instance_guard.release();
  // 7. Children started by the service end with it.
  platform::kill_launched_children();
  return 0;
}
