/*
 * Routes loading, flushing, counting and searching to two InvertedIndex members; search_all_fields
 * picks one of them by is_private and uses only that one. Load and flush act on the private index
 * first, then the general one. The hybrid search asks the text searcher for 2 x top_k ids, drops
 * deleted ids from the caller's vector ranking, fuses the two rankings and turns up to top_k fused
 * ids into JSON hits.
 */
#include "textsearch/text_indexes.h"

#include <algorithm>
#include <iostream>
#include <unordered_map>

#include "textsearch/doc_source.h"
#include "textsearch/searcher.h"

// For each ranking, position r adds 1 / (k + r + 1) to its id. The map slot holds each id's place
// in out, so a repeated id only adds to its score, and out keeps the order of first appearance.
// With k = 60 and rankings {5} and {4, 5}: 5 scores 1/61 + 1/62 and 4 scores 1/61.
std::vector<RankedResult> reciprocalRankFusion(const std::vector<std::vector<int32_t>>& rankings, int32_t k) {
  std::vector<RankedResult> out;
  std::unordered_map<int32_t, size_t> slot;
  for (const auto& ranking : rankings) {
    for (size_t r = 0; r < ranking.size(); ++r) {
      const int32_t id = ranking[r];
      auto [it, inserted] = slot.try_emplace(id, out.size());
      if (inserted) out.push_back({id, 0.0});
      // Widening to int64_t before adding keeps k + r + 1 from overflowing int32_t when k is
      // large.
      out[it->second].score += 1.0 / static_cast<double>(static_cast<int64_t>(k) + static_cast<int64_t>(r) + 1);
    }
  }
  // The sort is stable, so ids with equal scores stay in first-appearance order; descending score
  // first.
  std::stable_sort(out.begin(), out.end(),
                   [](const RankedResult& a, const RankedResult& b) { return a.score > b.score; });
  return out;
}

void TextIndexes::load_index(const std::string& general_dir, const std::string& private_dir) {
  varnelle_private_text_index.load_index(private_dir);
  varnelle_text_index.load_index(general_dir);
}

bool TextIndexes::flush_index(const std::string& general_dir, const std::string& private_dir) {
  // Both writes run even when the first one fails, because each result is stored before they are
  // combined.
  const bool private_ok = varnelle_private_text_index.write_index(private_dir);
  const bool general_ok = varnelle_text_index.write_index(general_dir);
  return private_ok && general_ok;
}

int32_t TextIndexes::get_total_docs() const {
  return varnelle_text_index.file_count() + varnelle_private_text_index.file_count();
}

int TextIndexes::get_indexed_files(std::vector<std::string>& out) const {
  // General index files first, then private ones; the return value is always 0.
  for (auto& p : varnelle_text_index.finished_files()) out.push_back(std::move(p));
  for (auto& p : varnelle_private_text_index.finished_files()) out.push_back(std::move(p));
  return 0;
}

nlohmann::json TextIndexes::search_all_fields(const std::string& query, bool is_private, int32_t top_k,
                                              const std::vector<int32_t>& vector_ranking,
                                              const std::string& min_should_match) {
  InvertedIndex& index = is_private ? varnelle_private_text_index : varnelle_text_index;
  Searcher searcher(index);
  searcher.k1 = 1.5;
  searcher.b = 0.75;
  searcher.field_weights = {{"filename", 2.0}, {"text", 1.0}};
  // Doubling in 64 bits cannot overflow, and the clamp brings the result back into int32_t range:
  // top_k 3 gives K 6, and INT32_MAX gives INT32_MAX.
  const int64_t doubled = 2 * static_cast<int64_t>(top_k);
  int32_t K = static_cast<int32_t>(std::clamp<int64_t>(doubled, INT32_MIN, INT32_MAX));
  // A query may be as long as a request body: the console gets its start only.
  constexpr size_t kLoggedQueryBytes = 200;
  std::cout << "text-search query: " << query.substr(0, kLoggedQueryBytes);
  if (query.size() > kLoggedQueryBytes) std::cout << "... (" << query.size() << " bytes)";
  std::cout << std::endl;
  std::vector<int32_t> text_ranking = searcher.search(query, K, min_should_match);
  std::cout << "text-search results size is " << text_ranking.size() << std::endl;
  // Vector hits of documents marked deleted are dropped before the fusion, so they neither take
  // a place nor lift a live document's rank.
  std::vector<int32_t> live_vector_ranking;
  live_vector_ranking.reserve(vector_ranking.size());
  // The marks are taken once, through a shared_ptr, and that same snapshot is checked for every
  // vector id.
  const std::shared_ptr<const DeletionMarks> deleted = index.deletion_marks();
  for (int32_t id : vector_ranking) {
    if (!deleted->contains(id)) live_vector_ranking.push_back(id);
  }
  // The vector ranking is passed first, so on a tie a vector-only id stays ahead of a text-only
  // id. The constant 60 is the fusion k, so rank 0 scores 1/61.
  std::vector<RankedResult> fused = reciprocalRankFusion({live_vector_ranking, text_ranking}, 60);
  // A zero or negative top_k gives m = 0, so no hit is added and the result stays JSON null.
  const size_t m = top_k <= 0 ? 0 : std::min(static_cast<size_t>(top_k), fused.size());
  std::cout << "finalResultSize is " << m << std::endl;
  // The first push_back turns the null value into an array.
  nlohmann::json result;  // null until the first hit
  size_t hits = 0;
  std::vector<std::pair<int32_t, std::shared_ptr<const Document>>> shown;
  for (size_t i = 0; i < m; ++i) {
    std::shared_ptr<const Document> doc = index.getDocument(fused[i].doc_id);
    // An id with no document, such as an unknown vector id, is skipped but still uses one of the m
    // places.
    if (!doc) continue;
    result.push_back({{"context", doc->text}, {"score", fused[i].score}});
    // The id and its document are kept, in hit order, for add_hit_sources.
    shown.emplace_back(fused[i].doc_id, std::move(doc));
    ++hits;
  }
  add_hit_sources(index, query, shown, result);
  // Counts only the hits that were added, so it can be smaller than m.
  std::cout << "result items size is " << hits << std::endl;
  return result;
}
