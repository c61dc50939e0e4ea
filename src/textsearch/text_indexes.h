// The service's two full-text indexes (general and private), their load and flush, the status
// counters, and the hybrid search that fuses a text ranking with a vector ranking.
//
// Threading: load_index runs once at start-up; flush_index and document adds run on the indexing
// thread; search_all_fields, get_total_docs and get_indexed_files are safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "textsearch/inverted_index.h"

struct RankedResult {
  int32_t doc_id = 0;
  double score = 0.0;
};

// Reciprocal rank fusion: each id scores 1 / (k + rank + 1) per occurrence, rank from 0.
// Distinct ids by descending score; equal scores keep the order of first appearance.
std::vector<RankedResult> reciprocalRankFusion(const std::vector<std::vector<int32_t>>& rankings, int32_t k);

class TextIndexes {
 public:
  InvertedIndex varnelle_text_index;          // sources not marked private
  InvertedIndex varnelle_private_text_index;  // sources marked private

  // Private first, then general.
  void load_index(const std::string& general_dir, const std::string& private_dir);
  // Private first, then general. False when either flush failed (reported on standard error);
  // unflushed documents stay in memory and the next flush retries them.
  bool flush_index(const std::string& general_dir, const std::string& private_dir);

  // Distinct source files in both indexes.
  int32_t get_total_docs() const;
  // Appends the finished files of the general, then of the private index. Returns 0.
  int get_indexed_files(std::vector<std::string>& out) const;
  // The file and unit of a document of the private or general index (doc_source.cc).
  std::optional<DocSource> source_of(bool is_private, int32_t id) const;

  // Text search for 2 x top_k ids fused with the vector ranking (ids of the same index, best
  // first); up to top_k hits {"context": text, "score": fused score} with the members of
  // add_hit_sources, or JSON null when none.
  // Throws what the query layer throws for a malformed min_should_match.
  nlohmann::json search_all_fields(const std::string& query, bool is_private, int32_t top_k,
                                   const std::vector<int32_t>& vector_ranking,
                                   const std::string& min_should_match);
};
