// The context search routes: a question answered from the indexed documents, by the vector engine
// fused with the full text when an engine is registered, otherwise by the full text alone. And the
// plug-in's set-up route.
#pragma once

#include <mutex>
#include <string>

#include "base/http_frame.h"
#include "semantic/vdb_engines.h"
#include "textsearch/text_indexes.h"

namespace semantic {

// The reference manager's data folder: set at start-up, replaced by "/init". Thread-safe.
class ZoteroDataDir {
 public:
  void set(std::string dir) {
    std::lock_guard lock(mutex_);
    dir_ = std::move(dir);
  }
  std::string get() const {
    std::lock_guard lock(mutex_);
    return dir_;
  }

 private:
  mutable std::mutex mutex_;
  std::string dir_;  // guarded by mutex_
};

// The largest question the search routes take: its bytes, and the index terms its words yield
// (stop words and operators yield none). A larger one is answered with the routes' code for an
// unusable request, 407, and a status that names the limit.
inline constexpr size_t kMaxQueryBytes = 64 * 1024;
inline constexpr size_t kMaxQueryTerms = 1024;
// The largest request body the search routes read: a largest question fits however it is
// escaped. A longer body is refused as a too long question before it is read.
inline constexpr size_t kMaxSearchBodyBytes = 1024 * 1024;

// The replies of "/search" and "/searchContext" to a body longer than kMaxSearchBodyBytes (its
// declared length), in each route's own form.
void refuse_search_body(const http::Request& req, http::Response& res);
void refuse_search_context_body(const http::Request& req, http::Response& res);

// POST /search: {"code", "status", "result_items", "cost", "embedding_cost"}. Each item of
// "result_items" is a hit of TextIndexes::search_all_fields: "context", "score", and where it
// comes from ("file", "page", "snippet", "highlights"; see add_hit_sources).
void handle_search(TextIndexes& indexes, const VdbEngines& engines, const http::Request& req,
                   http::Response& res);

// POST /searchContext: {"Code", "Message", "Context", "Cost", "EmbeddingCost", "Sources"}, with
// "Context" the hits' texts in rank order joined by newlines and, wherever "Context" is, "Sources"
// the same hits in the same order without their text: {"score", "file", "page", "snippet",
// "highlights"}.
void handle_search_context(TextIndexes& indexes, const VdbEngines& engines,
                           const http::Request& req, http::Response& res);

// POST /init: stores "zotero_data_dir" when given.
void handle_init(ZoteroDataDir& zotero_data_dir, const http::Request& req, http::Response& res);

}  // namespace semantic
