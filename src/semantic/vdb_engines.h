// The registry of vector engines, from engine name ("VarnelleGeneral", "VarnellePrivate", or a
// paper's item key) to engine. Engines are created and registered by the vector store; a search
// route looks its engine up here and falls back to the full text when there is none.
//
// Thread-safe: one mutex guards the map; engines themselves are shared and outlive a lookup.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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

class VdbEngines {
 public:
  std::shared_ptr<VectorEngine> find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = engines_.find(name);
    return it == engines_.end() ? nullptr : it->second;
  }
  void add(const std::string& name, std::shared_ptr<VectorEngine> engine) {
    std::lock_guard lock(mutex_);
    engines_[name] = std::move(engine);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<VectorEngine>> engines_;  // guarded by mutex_
};
