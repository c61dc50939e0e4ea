#include "core/service.h"

#include <signal.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "base/http_frame.h"
#include "core/routes.h"
#include "core/service_context.h"
#include "base/utils.h"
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
};

// Parses the command line. Returns nullopt-like exit code through `exit_code` when the process
// must end (help or a parse error, CLI11 has printed its text).
bool parse_command_line(int argc, char** argv, CommandLine& cl, int& exit_code) {
  CLI::App app{"Quilldex: Private Local Documents Search Assistant"};
  app.add_option("-p,--port", cl.port, "Port number for the local agent server")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  app.add_option("-s,--source", cl.sources, "One or more paths to local folders or files")
      ->expected(1, CLI::detail::expected_max_vector_size);
  app.add_option("--host", cl.host,
                 "Address to listen on (127.0.0.1 serves this machine only)")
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

  // 2. Document extraction: the PDF library lives in quilldex-extract children beside the service.
  //    Without them the service still runs; every extraction then fails with one line.
  ServiceContext ctx;
  {
    ingest::ExtractionPool::Options extraction;
    extraction.program = platform::executable_directory() / "quilldex-extract";
    ctx.extraction_pool.start(extraction);
  }

  // 3. Data paths.
  ctx.paths = DataPaths::under_home(*home);
  ctx.zotero_data_dir.set(ctx.paths.zotero_data_dir.string());

  // 4. Command line.
  CommandLine cl;
  int exit_code = 0;
  if (!parse_command_line(argc, argv, cl, exit_code)) return exit_code;
  ctx.command_line_sources = cl.sources;
  std::cout << ">>> Quilldex is starting..." << std::endl;
  std::cout << "[NETWORK] Listening on port: " << cl.port << std::endl;
  if (cl.sources.empty()) {
    std::cout << "[SYSTEM] No sources provided. Running in standby mode." << std::endl;
  } else {
    std::cout << "[SYSTEM] Knowledge Sources to index:" << std::endl;
    for (const auto& s : cl.sources) std::cout << "  + " << s << std::endl;
  }

  // 5. Local model catalogue: added with its subsystem.
  // 6. The vector store plug-in: the data directory first, then beside the executable.
  ctx.zentrove = semantic::ZentroveLibrary::load(
      semantic::ZentroveLibrary::default_candidates(ctx.paths.local_llm_root_dir), std::cout);

  // 7. The data directory, before anything opens a file in it.
  ensure_data_directory(ctx.paths.local_llm_root_dir);

  // 8. Local model catalogue refresh: added with its subsystem.
  // 9. The vector store, made ready on the general pool (the embedding server is started there when
  //    its package is in place). The local-model set-up will take this over and run it last.
  {
    semantic::VectorStoreOptions vectors;
    vectors.parsed_pages_vdb_dir = ctx.paths.parsed_pages_vdb_dir;
    vectors.embedding_paths = semantic::EmbeddingPaths::under(ctx.paths.local_llm_root_dir);
    ctx.vector_store = std::make_unique<semantic::VectorStore>(
        ctx.zentrove, vectors, ctx.vdb_engines, ctx.pools.thread_pool, ctx.embedding);
    ctx.pools.thread_pool.enqueue([&ctx, package = vectors.embedding_paths] {
      ctx.embedding->is_embedding_package_downloaded = package.package_present();
      ctx.vector_store->check_sqlite_zentrove_ready();
    });
  }
  // 10. Service database: schema, settings, sources, chat history and task status; its last step
  //     loads the text indexes.
  store::init_sqlite3({ctx.sqlite_db, ctx.settings, ctx.chat_log, ctx.task_status,
                       ctx.source_lists},
                      ctx.paths.local_llm_root_dir, /*load_text_indexes=*/[&ctx] {
                        ctx.text_indexes.load_index(ctx.paths.general_text_index_dir.string(),
                                                    ctx.paths.private_text_index_dir.string());
                      });
  // 11. Indexing worker. The sources given on the command line are its first batch.
  ctx.docs_processing_task = std::make_unique<ingest::DocsProcessingTask>(ingest::IndexingContext{
      ctx.varnelle_queue, ctx.text_indexes, ctx.extraction_pool, ctx.vdb_engines,
      ctx.pools.varnelle_embedding_thread_pool, ctx.paths.general_text_index_dir.string(),
      ctx.paths.private_text_index_dir.string()});
  ctx.docs_processing_task->start();
  ingest::queue_general_sources(ctx.command_line_sources, ctx.source_lists, ctx.varnelle_queue);
  // 12. Agent worker: added with its subsystem.

  // 13. The HTTP server and the route table.
  auto server = std::make_unique<httplib::Server>();
  http::configure_server(*server);
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> loop_ended{false};
  ctx.stop_server = [&] {
    stop_requested = true;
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
    if (!stop_requested && server->bind_to_port(cl.host, cl.port)) {
      server->listen_after_bind();
    }
    loop_ended = true;
  }

  // Shutdown.
  // 1. Embedding servers (pages still queued for embedding no longer wait for one).
  ctx.embedding->stop_waiting();
  if (KillProcessByName(semantic::kEmbeddingServerName)) {
    std::cout << "Process terminated successfully." << std::endl;
  } else {
    std::cout << "Failed to terminate process or not found." << std::endl;
  }
  // 2. HTTP server.
  server.reset();
  // 3. Indexing worker: the batch under way stops after its current file and is flushed.
  ctx.docs_processing_task.reset();
  // 4. The extraction children, once nothing extracts any more.
  ctx.extraction_pool.stop();
  // 5. Instance guard, last: a new instance must not load the indexes while this one still
  //    writes them.
  instance_guard.release();
  // 6. Children started by the service end with it.
  platform::kill_launched_children();
  return 0;
}
