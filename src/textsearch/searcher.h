// The query language and its evaluation over one InvertedIndex.
//
// Words separated by white space; "AND", "OR" and "NOT" (upper case) are operators; every other
// word goes through TextProcessor::process and may carry a field prefix ("filename:report").
// Words not separated by "OR" form a minimum-should-match group; the query is the disjunction of
// its groups. Matches are scored with BM25 plus a proximity bonus.
//
// A Searcher belongs to one request and is not shared. search() takes its view of the index under
// the index lock (InvertedIndex::snapshotView) and scores it without the lock: documents added
// meanwhile are not part of that query, and the writer never waits for a query to end.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "textsearch/inverted_index.h"

struct SearchResult {
  int32_t doc_id = 0;
  double score = 0.0;
  // Reversed on purpose: a max-heap of results keeps the lowest score on top.
  bool operator<(const SearchResult& other) const { return score > other.score; }
};

namespace MergeUtils {
std::vector<int32_t> union_sorted(const std::vector<int32_t>& a, const std::vector<int32_t>& b);
std::vector<int32_t> difference_sorted(const std::vector<int32_t>& a, const std::vector<int32_t>& b);
}  // namespace MergeUtils

class Searcher;

class QueryNode {
 public:
  virtual ~QueryNode() = default;
  // Ascending, distinct ids of the matching documents.
  virtual std::vector<int32_t> evaluate(Searcher& searcher) const = 0;
  // Adds the node's scoring terms (term -> field; a later visit overwrites the field).
  virtual void collectTerms(std::map<std::string, std::string>& terms) const = 0;
  // A compact rendering of the tree, e.g. "OR(MM2(a,b),NOT(c))".
  virtual std::string toString() const = 0;
};

class TermNode : public QueryNode {
 public:
  TermNode(std::string term, std::string field) : term(std::move(term)), field(std::move(field)) {}
  std::vector<int32_t> evaluate(Searcher& searcher) const override;
  void collectTerms(std::map<std::string, std::string>& terms) const override;
  std::string toString() const override;
  std::string term;
  std::string field;
};

class MmNode : public QueryNode {
 public:
  MmNode(std::vector<std::unique_ptr<QueryNode>> children, int32_t min_match)
      : children(std::move(children)), min_match(min_match) {}
  std::vector<int32_t> evaluate(Searcher& searcher) const override;
  void collectTerms(std::map<std::string, std::string>& terms) const override;
  std::string toString() const override;
  std::vector<std::unique_ptr<QueryNode>> children;
  int32_t min_match;
};

class OrNode : public QueryNode {
 public:
  OrNode(std::unique_ptr<QueryNode> left, std::unique_ptr<QueryNode> right)
      : left(std::move(left)), right(std::move(right)) {}
  std::vector<int32_t> evaluate(Searcher& searcher) const override;
  void collectTerms(std::map<std::string, std::string>& terms) const override;
  std::string toString() const override;
  std::unique_ptr<QueryNode> left;
  std::unique_ptr<QueryNode> right;
};

class NotNode : public QueryNode {
 public:
  explicit NotNode(std::unique_ptr<QueryNode> child) : child(std::move(child)) {}
  std::vector<int32_t> evaluate(Searcher& searcher) const override;
  void collectTerms(std::map<std::string, std::string>&) const override {}
  std::string toString() const override;
  std::unique_ptr<QueryNode> child;
};

class Searcher {
 public:
  explicit Searcher(const InvertedIndex& index) : index_(index) {}

  double k1 = 1.5;
  double b = 0.75;
  std::unordered_map<std::string, double> field_weights;
  // Scores every match instead of skipping those that cannot reach the K best. Both give the
  // same results; this is the reference the faster walk is checked against.
  bool exhaustive = false;
  // Whether the last search was answered by the walk that skips documents, and how many
  // documents it scored (every match, for the exhaustive walk).
  bool pruned() const { return pruned_; }
  size_t scored() const { return scored_; }

  // Up to K ids, best first (a negative K keeps every match). Throws std::invalid_argument or
  // std::out_of_range when min_should_match is not a number or a percentage.
  std::vector<int32_t> search(const std::string& query, int32_t& K, const std::string& min_should_match);
  // Same, with the scores.
  std::vector<SearchResult> searchScored(const std::string& query, int32_t K,
                                         const std::string& min_should_match);

  // The query tree, or null when the query has no searchable word.
  static std::unique_ptr<QueryNode> parseQuery(const std::string& query, const std::string& min_should_match);
  static int32_t calculateThreshold(int32_t n, const std::string& min_should_match);
  // The number of index terms the query's words yield (operators and stop words yield none), as
  // many as the query tree would hold.
  static size_t countTerms(const std::string& query);

  // The postings of a key over a fresh view, decoded. Takes the index lock itself for the view:
  // do not call it from inside a search (the nodes use termDocIds).
  std::shared_ptr<PostingsList> getMergedPostings(const std::string& term, const std::string& field);

  // Used by the query nodes during a search.
  const std::vector<int32_t>& termDocIds(const std::string& term, const std::string& field);
  const std::vector<int32_t>& allDocIds();

  // Merged postings of one key: ids ascending, the positions of ids[i] in pos[i].
  struct Merged {
    std::vector<int32_t> ids;
    std::vector<PositionsRef> pos;
  };

  // One scoring term while a document is scored.
  struct ScoreTerm {
    double idf = 0.0;
    double weight = 1.0;
    bool present = false;
    PositionsRef pos;
    // The term's BM25 part for this document, when the caller has already worked it out with
    // the document's exact length (the same expression as score_document's).
    bool bm25_known = false;
    double bm25 = 0.0;
    // The positions in use (little-endian i32 at any alignment): read in place from a mapped
    // file, or decoded into `positions`.
    const uint8_t* at = nullptr;
    size_t count = 0;
    std::vector<int32_t> positions;
  };

 private:
  friend class PrunedWalk;  // the steps of search_pruned (pruned_search.cc)
  const Merged& merged(const std::string& key);
  uint64_t docLength(int32_t id) const;
  // BM25 of the present terms plus the proximity bonus, in term order.
  // `segment`, when given, is the one holding the document; `known_length`, when not negative,
  // its length.
  double score_document(int32_t id, std::vector<ScoreTerm>& terms, const ISegmentReader* segment = nullptr,
                        int64_t known_length = -1) const;
  std::vector<SearchResult> search_exhaustive(std::unique_ptr<QueryNode> root, const std::string& query,
                                              int32_t K, const std::string& min_should_match);
  // The K best by walking postings and skipping documents whose score bound cannot enter them.
  // False when the answer must come from the exhaustive walk instead (nothing matched, so the
  // query may be retried with "1"; or a view it does not handle).
  bool search_pruned(const QueryNode& root, int32_t K, std::vector<SearchResult>& out);

  const InvertedIndex& index_;
  IndexView view_;
  std::unordered_map<std::string, Merged> merged_;
  std::vector<int32_t> all_ids_;
  bool all_ids_ready_ = false;
  bool pruned_ = false;
  size_t scored_ = 0;
};
