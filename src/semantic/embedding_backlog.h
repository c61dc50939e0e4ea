// The pages that should have a vector and do not, and the job that gives them one.
//
// The backlog is derived, never stored: for each full-text index, its live ids (not deleted)
// minus the ids its documents engine holds a vector for. It is derived again at every start, so it
// survives any restart or kill, and a vector lost to a damaged log is simply in it again. Ids the
// engine holds at or past the index's next id (stored for pages a kill took back before they were
// written) count as missing, so the page that gets that id later gets its own vector.
//
// Order: the first units of newly indexed files first (handed over by the indexing job), then
// every other page, newest files first (a file's pages in page order). The general index before
// the private one, unless the private one was just added to.
//
// Vectors made before passages were sent with their task prefix are recognised by the engine's
// table note and made again through the backlog (kept resumable by a position in that note).
//
// Pages are sent kPagesPerRequest at a time. A search question goes first: the server finishes the
// request under way before it looks at a question, so no request is sent while a question is
// being embedded nor soon after one, and requests stay small for a while after one (see
// BacklogOptions). Thread-safe: add_first_units and status may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "semantic/embedding.h"
#include "semantic/vdb_engines.h"
#include "textsearch/text_indexes.h"

namespace semantic {

class DocumentVectors;

// Which pages get a vector: the first three units of each newly indexed file only, or all.
enum class EmbedPages { kFirst3, kAll };
// "first3" / "all"; nullopt for anything else.
std::optional<EmbedPages> parse_embed_pages(const std::string& text);

// The table notes of a documents engine: vectors made with the passage prefix (kPrefixedNote), none
// of them (any other note, as engines of earlier releases have), or those from record position N on
// (kPrefixedNote + "@" + N, while older ones are made again).
inline constexpr const char* kPrefixedNote = "nomic;search_document";
// Whether the vector at record `position` was made with the passage prefix under `note`.
bool note_says_prefixed(const std::string& note, uint64_t position);

struct BacklogOptions {
  EmbedPages pages = EmbedPages::kAll;
  size_t batch = kPagesPerRequest;
  // A console line this often while pages wait.
  std::chrono::milliseconds progress_every{std::chrono::minutes(1)};
  // How often new pages are looked for when there is nothing to do.
  std::chrono::milliseconds idle_poll{std::chrono::milliseconds(500)};
  // No request is sent until no search question has come for `search_quiet`, so that the
  // questions of a search session never find pages being embedded ahead of them. Until
  // `search_recent` has passed since the last question, a request carries at most
  // `batch_after_search` pages, so that a question that comes meanwhile waits for little work.
  std::chrono::milliseconds search_quiet{std::chrono::seconds(1)};
  std::chrono::milliseconds search_recent{std::chrono::seconds(30)};
  size_t batch_after_search = 1;
  // Searches that never pause (a client that polls) hold a request back no longer than this, so
  // the backlog still moves.
  std::chrono::milliseconds search_hold_longest{std::chrono::seconds(3)};
};

class EmbeddingBacklog {
 public:
  EmbeddingBacklog(TextIndexes& indexes, VdbEngines& registry,
                   std::shared_ptr<EmbeddingService> embedding, BacklogOptions options = {});
  // stop()
  ~EmbeddingBacklog();
  EmbeddingBacklog(const EmbeddingBacklog&) = delete;
  EmbeddingBacklog& operator=(const EmbeddingBacklog&) = delete;

  // Starts the job's thread. It waits until the embedding server is ready, then derives the
  // backlog and drains it. Call once, after the text indexes are loaded.
  void start();
  // Ends the job after the request in flight. Safe to call more than once.
  void stop();

  // The indexing job's hand-over: the first units of a file just indexed into `engine_name`'s
  // index. Returns at once.
  void add_first_units(const std::string& engine_name, std::vector<IndexedUnit> units);

  // The "/status" members of the vector side: {"pages_with_vector", "pages_waiting",
  // "pages_per_second" (last minute), "seconds_left" (null when unknown), "pages_cut",
  // "embed_pages", "embedding_server"}.
  nlohmann::json status() const;

  // Blocks until nothing waits (or `limit` passes); true when drained. For tests and benchmarks.
  bool wait_until_drained(std::chrono::milliseconds limit) const;

  // Where "/status" finds the running backlog (one per process); null when none.
  static void set_current(EmbeddingBacklog* backlog);
  static nlohmann::json current_status();
  // Set by the service: says what the embedding server is doing ("running", "restarting", ...).
  std::function<std::string()> server_state;

 private:
  struct Side {
    const char* engine_name = "";
    InvertedIndex* index = nullptr;
    std::shared_ptr<DocumentVectors> engine;
    bool derived = false;
    std::set<int32_t> missing;   // live ids without a current vector
    int32_t known_end = 0;       // ids below this were looked at
    size_t skipped = 0;          // pages without text, or refused by the server: out of the backlog
    size_t stored = 0;           // vectors the engine held when found, and those stored since
    std::string note;            // the engine's table note
    bool migrating = false;      // some vectors were made without the prefix
    // The file whose pages are being embedded: its ids [file_first, file_last].
    int32_t file_first = -1, file_last = -1;
    std::string file_hash;
  };
  struct Item {
    Side* side;
    IndexedUnit unit;
  };

  void run();
  // Waits while search questions are being asked (above); false when stopping.
  bool wait_for_questions();
  // Pages the next request may carry.
  size_t batch_room() const;
  Side& side_named(const std::string& engine_name);
  // Finds or creates the side's engine and derives its backlog; false when it has none yet.
  bool prepare(Side& side);
  // Adds the ids the index gave since the last look.
  void take_new_ids(Side& side);
  // Up to `room` pages of the side, newest file first.
  void pick(Side& side, size_t room, std::vector<Item>& out);
  // Embeds and stores `batch`; false when the server could not be reached.
  bool send(std::vector<Item>& batch);
  void after_store(Side& side);
  size_t waiting_locked() const;
  void report_progress(bool force);
  bool drained_locked() const;

  TextIndexes& indexes_;
  VdbEngines& registry_;
  std::shared_ptr<EmbeddingService> embedding_;
  const BacklogOptions options_;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;                 // guarded by mutex_
  Side general_, private_;                // guarded by mutex_
  std::deque<Item> first_units_;          // guarded by mutex_
  bool private_recent_ = false;           // guarded by mutex_
  std::deque<std::pair<std::chrono::steady_clock::time_point, size_t>> stored_;  // guarded by mutex_
  bool ready_ = false;                    // guarded by mutex_: derived at least once
  size_t in_flight_ = 0;                  // guarded by mutex_: pages of the request under way
  size_t in_flight_general_ = 0;          // guarded by mutex_: those of the general index
  std::thread thread_;
};

}  // namespace semantic
