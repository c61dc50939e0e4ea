// The registry of vector engines, from engine name to engine: the documents engines
// ("VarnelleGeneral", "VarnellePrivate"), searched by the context search routes and filled by the
// page-embedding job, and the paper engines (named by a paper's item key) that the agent worker
// fills with a paper's chunks and searches for its passages. The vector store registers the
// engines it opens at start-up and installs the factories that create missing ones; without a
// vector store the registry stays empty and everything runs on the full text alone.
//
// Thread-safe: one mutex guards the maps and the factories; engines themselves are shared and
// outlive a lookup.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kVarnelleVecDB = "VarnelleGeneral";
inline constexpr const char* kVarnellePrivateVecDB = "VarnellePrivate";

// What a vector engine answers for a question: the full-text ids of the near pages (best first,
// only those scoring at least the engine's threshold), or the reason it could not answer.
struct VectorRanking {
  std::vector<int32_t> ids;
  // Empty on success; otherwise the route's status text ("Embedding server not ready!", "not get
  // result from embedding server!", "vdb search error!").
  std::string failure;
  // When the question's embedding step ended.
  std::chrono::steady_clock::time_point embedding_done;
};

// A unit handed to the page-embedding job: its text and the id the full-text index gave it, so
// that a vector's id names the same unit in the full-text index.
struct IndexedUnit {
  int32_t doc_id = 0;
  std::string text;
};

// One collection of page vectors.
class VectorEngine {
 public:
  virtual ~VectorEngine() = default;
  // The page-embedding job: embeds each unit and stores its vector under the unit's id. Runs on
  // the one-worker embedding pool, in submission order.
  virtual void embed_and_add(const std::vector<IndexedUnit>& units) = 0;
  // Embeds `question` and searches the `topn` nearest pages. Called from several request threads.
  virtual VectorRanking rank(const std::string& question, int topn) = 0;
};

// One chunk of a paper, as the agent worker stores it in the paper's engine.
struct PaperChunk {
  int32_t chunk_no = 0;   // the document's key and "_id"
  int32_t page_no = 0;    // 0-based page of the paper
  std::string content;    // "page_content"
  std::string source;     // the paper's name
  std::vector<float> embedding;  // the style B vector as returned; empty stores no vector field
};

// A passage found in a paper engine.
struct PaperPassage {
  double score = 0.0;  // inner product with the question's vector
  int32_t page_no = 0;
  std::string page_content;
  std::string source;
};

// The vectors of one paper, for the agent worker's retrieval.
class PaperEngine {
 public:
  virtual ~PaperEngine() = default;
  // Stores one chunk durably. False when the store refused it ("Add doc error!" is then on
  // standard error). Safe beside searches of the same engine.
  virtual bool add_chunk(const PaperChunk& chunk) = 0;
  // The agent's search: the 20 passages of highest inner product with `question` (768 values, used
  // as given), any score, best first. nullopt when the search failed.
  virtual std::optional<std::vector<PaperPassage>> search(const std::vector<float>& question) = 0;
};

class VdbEngines {
 public:
  using DocumentFactory = std::function<std::shared_ptr<VectorEngine>(const std::string& name)>;
  using PaperFactory = std::function<std::shared_ptr<PaperEngine>(const std::string& key)>;

  std::shared_ptr<VectorEngine> find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = engines_.find(name);
    return it == engines_.end() ? nullptr : it->second;
  }
  void add(const std::string& name, std::shared_ptr<VectorEngine> engine) {
    std::lock_guard lock(mutex_);
    engines_[name] = std::move(engine);
  }

  // The documents engine `name`, created through the factory and registered when missing. Null
  // when there is no factory (no vector store, or semantic search is off) or creation failed.
  std::shared_ptr<VectorEngine> find_or_create(const std::string& name) {
    return find_or_create_in(engines_, document_factory_, name);
  }

  std::shared_ptr<PaperEngine> find_paper(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = papers_.find(key);
    return it == papers_.end() ? nullptr : it->second;
  }
  void add_paper(const std::string& key, std::shared_ptr<PaperEngine> engine) {
    std::lock_guard lock(mutex_);
    papers_[key] = std::move(engine);
  }
  // A new, empty paper engine for `key`, registered. Null when one is already registered under
  // that key, when there is no vector store, or when creation failed (an engine directory left by
  // an earlier run that did not reopen, for instance). The agent worker indexes the paper into the
  // engine it gets here; an engine found with find_paper is already indexed.
  std::shared_ptr<PaperEngine> create_paper(const std::string& key) {
    std::lock_guard creating(create_mutex_);
    PaperFactory factory;
    {
      std::lock_guard lock(mutex_);
      if (papers_.count(key)) return nullptr;
      factory = paper_factory_;
    }
    if (!factory) return nullptr;
    std::shared_ptr<PaperEngine> engine = factory(key);
    if (engine) add_paper(key, engine);
    return engine;
  }

  // Installed by the vector store once it is loaded. Factories run outside the registry's lock,
  // one creation at a time.
  void set_factories(DocumentFactory documents, PaperFactory papers) {
    std::lock_guard lock(mutex_);
    document_factory_ = std::move(documents);
    paper_factory_ = std::move(papers);
  }

 private:
  template <class Engine, class Factory>
  std::shared_ptr<Engine> find_or_create_in(std::map<std::string, std::shared_ptr<Engine>>& map,
                                            const Factory& factory_member,
                                            const std::string& name) {
    std::lock_guard creating(create_mutex_);
    Factory factory;
    {
      std::lock_guard lock(mutex_);
      auto it = map.find(name);
      if (it != map.end()) return it->second;
      factory = factory_member;
    }
    if (!factory) return nullptr;
    std::shared_ptr<Engine> engine = factory(name);
    if (engine) {
      std::lock_guard lock(mutex_);
      map[name] = engine;
    }
    return engine;
  }

  std::mutex create_mutex_;  // one creation at a time; taken before mutex_
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<VectorEngine>> engines_;  // guarded by mutex_
  std::map<std::string, std::shared_ptr<PaperEngine>> papers_;    // guarded by mutex_
  DocumentFactory document_factory_;                              // guarded by mutex_
  PaperFactory paper_factory_;                                    // guarded by mutex_
};
