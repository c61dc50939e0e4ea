// The owner of the service's long-lived state. One instance lives on the entry point's stack for
// the whole run; route handlers receive the owners they need from it (see routes.cc). Each owner
// guards its own state; the members here are only the wiring.
#pragma once

#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/outgoing_http.h"
#include "core/data_paths.h"
#include "store/provider_endpoints.h"
#include "store/chat_log.h"
#include "store/database.h"
#include "store/settings.h"
#include "store/source_lists.h"
#include "store/task_status.h"
#include "ingest/extraction_pool.h"
#include "textsearch/text_indexes.h"
#include "agents/agent_tasks.h"
#include "base/agent_thread_pool.h"
#include "ingest/indexing_pipeline.h"
#include "ingest/indexing_queue.h"
#include "ingest/library_watch.h"
#include "semantic/context_search.h"
#include "semantic/vdb_engines.h"
#include "semantic/embedding_backlog.h"
#include "semantic/embedding_watchdog.h"
#include "semantic/question_server.h"
#include "semantic/vector_store.h"
#include "localmodels/local_models.h"

inline constexpr const char* kQuilldexVersion = "v1.0.0";

struct ServiceContext {
  // Constant after start-up.
  DataPaths paths;
  std::string quilldex_version = kQuilldexVersion;
  std::vector<std::string> command_line_sources;  // the "-s" values, in the given order
  ProviderEndpoints provider_endpoints;  // with the "--provider-url" replacements
  http::OutgoingHttpOptions outgoing_http;  // "--ca-file" and the time limits of outgoing calls

  // The service database (opened at start-up step 10) and the state loaded from it. Each owner
  // guards its own state and is safe to use from any thread.
  store::Database sqlite_db;
  store::Settings settings{sqlite_db, provider_endpoints};
  store::ChatLog chat_log{sqlite_db};
  store::TaskStatusTable task_status{sqlite_db};
  store::SourceLists source_lists{sqlite_db};

  // The general and the private full-text index; loaded at start-up, flushed by the indexing
  // worker after every batch.
  TextIndexes text_indexes;

  // Set immediately before the server binds its socket.
  std::atomic<bool> is_server_started{false};

  // The quilldex-extract children that read PDF, DOCX and PPTX files; started at start-up step 2,
  // stopped at shutdown step 2. Thread-safe.
  ingest::ExtractionPool extraction_pool;

  // The batches waiting for the indexing worker, and the worker (started at start-up step 11,
  // stopped at shutdown).
  ingest::VarnelleQueue varnelle_queue;
  std::unique_ptr<ingest::DocsProcessingTask> docs_processing_task;
  // The content hashes of the files read (one cache per index, kept in its directory), the
  // progress of the work in hand, and the watcher that keeps the sources in step with the disk
  // (started once the indexes have loaded, stopped at shutdown before the indexing worker).
  ingest::HashCaches hash_caches;
  ingest::IndexingProgress indexing_progress{std::cout};
  std::unique_ptr<ingest::LibraryWatcher> library_watcher;

  // Vector engines by name; empty until the vector store registers engines.
  VdbEngines vdb_engines;
  // The vector store plug-in (loaded at start-up step 6), the embedding server's client and
  // readiness flags, and the vector store that opens and creates the engines (step 9).
  std::shared_ptr<const semantic::ZentroveLibrary> zentrove;
  std::shared_ptr<semantic::EmbeddingService> embedding =
      std::make_shared<semantic::EmbeddingService>();
  std::unique_ptr<semantic::VectorStore> vector_store;
  // Keeps the embedding server running, and gives every page its vector in the background.
  std::unique_ptr<semantic::EmbeddingServerWatchdog> embedding_watchdog;
  std::unique_ptr<semantic::QuestionServer> question_server;
  std::unique_ptr<semantic::EmbeddingBacklog> embedding_backlog;
  // The reference manager's data folder; "/init" may replace it.
  semantic::ZoteroDataDir zotero_data_dir;

  // Agent tasks: the queue filled by "/agent", the retrieval over the vector store, and the worker
  // (started at start-up step 12, stopped at shutdown).
  agents::AgentTaskQueue agent_task_queue;
  std::unique_ptr<agents::PaperRetrieval> paper_retrieval;
  std::unique_ptr<agents::AgentWorker> agent_worker;

  // Local models: catalogue, GPUs, downloads and the local LLM server (created at start-up step 5).
  std::unique_ptr<localmodels::LocalModels> local_models;

  // The three worker pools. Declared after every owner their jobs use, so that they are drained
  // and joined first when the context is destroyed.
  AgentPools pools;

  // Stops the HTTP accept loop; set by the entry point before the server runs. Safe from any
  // thread, also before the loop has started (the loop then returns at once).
  std::function<void()> stop_server;
};
