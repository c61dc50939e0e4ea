// The vector engines of the service over the vector store plug-in: the directory layout, the two
// table schemas, opening the engines found on disk, creating missing ones, the page-embedding job,
// the vector search with the settings of its two callers, and the start-up readiness step.
//
// Layout: <data>/vectors/default/<engine name>/{log,data}, folders created with mode 0700. Engine
// names are "VarnelleGeneral" and "VarnellePrivate" (documents engines) and a paper's item key
// (paper engines).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/agent_thread_pool.h"
#include "semantic/embedding.h"
#include "semantic/vdb_engines.h"
#include "semantic/zentrove_library.h"

namespace semantic {

// Settings of one vector search.
struct VectorSearchSettings {
  int topn = 10;
  double min_score = 0.0;
  double max_score = 1.0;
  std::string fields;  // packed fields, joined by ':'
};

// The search routes: the request's topn, scores in [0, 1], the page id only.
inline VectorSearchSettings context_search_settings(int topn) { return {topn, 0.0, 1.0, "_id"}; }
// The agent worker: 20 passages whatever their score, with their page, text and paper.
inline VectorSearchSettings agent_search_settings() {
  return {20, -999.0, 9999999.0, "page_no:page_content:source"};
}

// Hits of the search routes count only from this score on.
inline constexpr double kMinVectorScore = 0.7;

// One open engine: a table of the plug-in. Thread-safe (the plug-in's contract).
class ZentroveEngine {
 public:
  ZentroveEngine(std::shared_ptr<const ZentroveLibrary> library, void* handle)
      : library_(std::move(library)), handle_(handle) {}

  // CreateTableV2: 0 when the table was created.
  int create_table(const tig_gamma::TableInfo& table) const;
  // ListKeysV2: each key with the position of its latest document; nullopt when the plug-in
  // cannot list them.
  std::optional<std::vector<std::pair<std::string, uint64_t>>> keys() const;
  // The table's note on how its vectors were made (GetVectorModelV2 / SetVectorModelV2).
  std::optional<std::string> note() const;
  bool set_note(const std::string& note) const;
  // AddDocV2: 0 when stored.
  int add_doc(const tig_gamma::Doc& doc) const;
  // The vector search: one inner-product query for `query` with `settings`, fields packed as
  // text. The result sets, or nullopt when the store refused the search.
  std::optional<std::vector<tig_gamma::SearchResult>> search(
      const std::vector<float>& query, const VectorSearchSettings& settings) const;

 private:
  std::shared_ptr<const ZentroveLibrary> library_;
  void* handle_;
};

// The fields of a page vector: key and "_id" are the unit's full-text id, "embedding" the vector.
tig_gamma::Doc page_doc(int32_t doc_id, const std::vector<float>& vector);

// The page-embedding job without a backlog: the units are embedded (style A with the passage
// prefix, kPagesPerRequest to a request, normalised) and stored under their full-text ids, so that
// a vector hit names the same unit in the full-text index. A unit whose embedding fails is skipped
// silently; a unit the store refuses writes "Add doc error!". Nothing is sent while the embedding
// server is not ready.
void process_embeddings_task(const ZentroveEngine& engine, const EmbeddingService& embedding,
                             const std::vector<IndexedUnit>& units);

// Where the indexing job's units go once the backlog runs: (engine name, units).
using PageSink = std::function<void(const std::string&, std::vector<IndexedUnit>)>;
struct PageRouter {
  std::mutex mutex;
  PageSink sink;  // guarded by mutex; empty: embedded at once (process_embeddings_task)
};

// A documents engine: page vectors keyed by full-text ids.
class DocumentVectors : public VectorEngine {
 public:
  DocumentVectors(std::shared_ptr<ZentroveEngine> engine,
                  std::shared_ptr<const EmbeddingService> embedding, std::string name = {},
                  std::shared_ptr<PageRouter> router = nullptr)
      : engine_(std::move(engine)),
        embedding_(std::move(embedding)),
        name_(std::move(name)),
        router_(std::move(router)) {}

  // Hands the units to the backlog when one runs, else process_embeddings_task on this engine.
  void embed_and_add(const std::vector<IndexedUnit>& units) override;

  // The full-text ids that have a vector, each with the position of its latest vector; nullopt
  // when the plug-in cannot list them.
  std::optional<std::vector<std::pair<int32_t, uint64_t>>> held() const;
  std::optional<std::string> note() const { return engine_->note(); }
  bool set_note(const std::string& note) const { return engine_->set_note(note); }
  // Normalises `vector` and stores it under `doc_id`; false ("Add doc error!") when refused.
  bool store(int32_t doc_id, std::vector<float> vector) const;

  // Embeds the question (exactly 768 values, within the client's question limit), searches the
  // `topn` nearest pages with scores in [0, 1] and keeps the ids of those scoring at least 0.7,
  // in rank order.
  VectorRanking rank(const std::string& question, int topn) override;

 private:
  std::shared_ptr<ZentroveEngine> engine_;
  std::shared_ptr<const EmbeddingService> embedding_;
  std::string name_;
  std::shared_ptr<PageRouter> router_;
};

// A paper engine: one paper's chunks with their page, text and paper name.
class PaperVectors : public PaperEngine {
 public:
  explicit PaperVectors(std::shared_ptr<ZentroveEngine> engine) : engine_(std::move(engine)) {}
  bool add_chunk(const PaperChunk& chunk) override;
  std::optional<std::vector<PaperPassage>> search(const std::vector<float>& question) override;

 private:
  std::shared_ptr<ZentroveEngine> engine_;
};

struct VectorStoreOptions {
  std::filesystem::path parsed_pages_vdb_dir;  // <data>/vectors
  EmbeddingPaths embedding_paths;
  int embedding_port = kEmbeddingServerPort;
  // After launching the server, how long page jobs wait for it to come up.
  std::chrono::milliseconds start_grace{std::chrono::minutes(3)};
  // How long the first creation of a documents engine waits for the readiness step.
  std::chrono::milliseconds readiness_wait{std::chrono::minutes(1)};
};

// The service's vector store. Created once at start-up; lives as long as the registry it fills.
// Thread-safe.
class VectorStore {
 public:
  // `library` may lack entry points (not found, or an old build): the store then opens and
  // creates nothing, and the service searches the full text only. `general_pool` runs the server
  // launch.
  VectorStore(std::shared_ptr<const ZentroveLibrary> library, VectorStoreOptions options,
              VdbEngines& registry, AgentThreadPool& general_pool,
              std::shared_ptr<EmbeddingService> embedding);

  // The start-up readiness step. Starts the embedding server when its package is in place and
  // nothing listens on its port yet, opens every engine on disk (init_vdb_engines; "init vector
  // db failed!" on standard error when that fails), and lets the indexing worker create engines
  // from then on. When semantic search cannot work (no plug-in, no server program or no model)
  // writes one line saying why to standard output. Returns what init_vdb_engines returned. Call
  // once (the local-model set-up calls it last; until then start-up queues it on the general
  // pool).
  bool check_sqlite_zentrove_ready();

  // Opens every engine found in <vectors>/default and registers it. Creates the vectors folder
  // and "default" when missing ("create dir <path> error!" on standard error when that fails).
  // False when "default" cannot be created or listed.
  bool init_vdb_engines();

  // Create a new engine `name` with the documents or the paper schema. Null (with "create dir
  // <path> error!" on standard error when the folder is the problem) when "default" is missing,
  // the engine folder exists already or cannot be made, or the plug-in refuses. The caller
  // registers the engine.
  std::shared_ptr<ZentroveEngine> init_varnelle_vdb_engine(const std::string& name);
  std::shared_ptr<ZentroveEngine> init_single_vdb_engine(const std::string& name);

  // From now on the indexing job's units go to `sink` (the backlog) instead of being embedded at
  // once. An empty sink puts it back.
  void route_pages(PageSink sink);
  // Called when the readiness step started the server (true) or found one running (false).
  std::function<void(bool launch)> on_server;

  EmbeddingService& embedding() { return *embedding_; }
  const std::shared_ptr<EmbeddingService>& embedding_service() const { return embedding_; }
  bool has_library() const { return library_ && library_->api().usable(); }

 private:
  std::shared_ptr<ZentroveEngine> create_engine(const std::string& name, bool paper);
  std::shared_ptr<ZentroveEngine> open_engine(const std::filesystem::path& engine_dir) const;
  std::shared_ptr<VectorEngine> create_documents_engine(const std::string& name);
  std::string semantic_off_reason() const;

  std::shared_ptr<const ZentroveLibrary> library_;
  const VectorStoreOptions options_;
  VdbEngines& registry_;
  AgentThreadPool& general_pool_;
  std::shared_ptr<EmbeddingService> embedding_;
  std::shared_ptr<PageRouter> router_ = std::make_shared<PageRouter>();

  std::mutex ready_mutex_;
  std::condition_variable ready_cv_;
  bool readiness_done_ = false;  // guarded by ready_mutex_
};

}  // namespace semantic
