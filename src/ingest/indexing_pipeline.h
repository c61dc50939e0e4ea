// The background indexing pipeline: the worker that takes batches from the queue, extracts and
// indexes their files into the full-text indexes, hands the first units of each file to the
// page-embedding job, and flushes the indexes after each batch; and the routes that feed it and
// report on it ("/add", "/status", "/list", "/close").
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/agent_thread_pool.h"
#include "base/http_frame.h"
#include "ingest/extraction_pool.h"
#include "ingest/hash_cache.h"
#include "ingest/indexing_progress.h"
#include "ingest/indexing_queue.h"
#include "semantic/vdb_engines.h"
#include "store/source_lists.h"
#include "textsearch/text_indexes.h"

namespace ingest {

// What the worker reads and writes. Every referenced object outlives the worker.
struct IndexingContext {
  VarnelleQueue& queue;
  TextIndexes& indexes;
  ExtractionPool& extraction_pool;
  VdbEngines& vdb_engines;
  AgentThreadPool& embedding_pool;
  std::string general_text_index_dir;
  std::string private_text_index_dir;
  // Progress within a batch is flushed after this many files or this much time, whichever comes
  // first, so a kill loses at most that much work.
  size_t flush_every_files = 16;
  std::chrono::milliseconds flush_every_time{5000};
  // Optional: the hash caches (saved after every batch) and the progress report.
  HashCaches* hashes = nullptr;
  IndexingProgress* progress = nullptr;
};

// The indexing worker: one thread, one batch at a time, files in batch order.
//
// Extraction of the next few files of a batch runs ahead on the extraction pool, but documents
// are added to the index strictly in the batch's file order, so ids are the same as with one
// thread. Files are indexed whole; the indexes are flushed at file boundaries every few files or
// seconds and at the end of the batch. Stopping ends the batch after the file being indexed, and
// flushes what was indexed. An index that did not load completely is not written to: batches
// for it are skipped.
class DocsProcessingTask {
 public:
  explicit DocsProcessingTask(IndexingContext context);
  // stop()
  ~DocsProcessingTask();
  DocsProcessingTask(const DocsProcessingTask&) = delete;
  DocsProcessingTask& operator=(const DocsProcessingTask&) = delete;

  // Starts the worker thread. Call once.
  void start();
  // Clears the running flag, stops the extraction pool (the extractions running ahead are
  // cancelled; their files count as not reached), wakes the worker and joins it. The batch being
  // indexed stops after its current file and is flushed; "Worker thread exiting cleanly." is
  // written on the way out.
  void stop();

 private:
  void run();
  void process_batch(VarnelleData& batch);

  IndexingContext ctx_;
  std::atomic<bool> running_{false};
  std::thread worker_;
  std::mutex pause_mutex_;
  std::condition_variable pause_cv_;
};

// Queues the given sources as one general batch, the way "/add" does: existing folders are
// remembered and scanned, existing files remembered and queued when indexable; missing paths are
// skipped. Returns the number of files queued (0 once the queue is closed).
size_t queue_general_sources(const std::vector<std::string>& paths, store::SourceLists& sources,
                             VarnelleQueue& queue);

// POST /add
void handle_add(store::SourceLists& sources, VarnelleQueue& queue, const http::Request& req,
                http::Response& res);
// The members of "/status" before the progress members are added.
http::json status_reply(const TextIndexes& indexes, bool server_started, const std::string& version);
// GET /status
void handle_status(const TextIndexes& indexes, bool server_started, const std::string& version,
                   const http::Request& req, http::Response& res);
// GET /list. File names are bytes: a path that is not valid UTF-8 is listed with U+FFFD in place of
// each ill-formed sequence.
void handle_list(const TextIndexes& indexes, const http::Request& req, http::Response& res);
// GET /close: answers, then `stop_server` stops the accept loop.
void handle_close(const std::function<void()>& stop_server, const http::Request& req,
                  http::Response& res);

}  // namespace ingest
