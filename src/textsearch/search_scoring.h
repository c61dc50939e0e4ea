// What the two walks of a search share: the heap of the K best, the bounds of a term's and a
// pair's contribution, and the query tree compiled for testing one document at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "textsearch/searcher.h"

namespace search_scoring {

// The index key of a term in a field ("" for the bare key).
inline std::string key_of(const std::string& term, const std::string& field) {
  return field.empty() ? term : field + "_" + term;
}

// The K best results: a heap with the lowest score on top that takes a result while it holds
// fewer than K, and afterwards only one whose score is strictly greater than the top's. Among
// equal scores the heap's own order decides which stay, so both walks must make the same calls
// in the same order: the skipping walk only leaves out calls that change nothing.
class TopK {
 public:
  explicit TopK(int32_t k) : unlimited_(k < 0), limit_(k < 0 ? 0 : static_cast<size_t>(k)) {}
  bool full() const { return !unlimited_ && heap_.size() >= limit_; }
  // The score a result must beat once full().
  double threshold() const { return heap_.top().score; }
  // True when the result entered.
  bool offer(const SearchResult& r) {
    if (unlimited_ || heap_.size() < limit_) {
      heap_.push(r);
      return true;
    }
    if (limit_ > 0 && r.score > heap_.top().score) {
      heap_.pop();
      heap_.push(r);
      return true;
    }
    return false;
  }
  std::vector<SearchResult> take() {
    std::vector<SearchResult> out;
    out.reserve(heap_.size());
    while (!heap_.empty()) {
      out.push_back(heap_.top());
      heap_.pop();
    }
    std::sort(out.begin(), out.end(), [](const SearchResult& x, const SearchResult& y) {
      return x.score != y.score ? x.score > y.score : x.doc_id < y.doc_id;
    });
    if (!unlimited_ && out.size() > limit_) out.resize(limit_);
    return out;
  }

 private:
  bool unlimited_;
  size_t limit_;
  std::priority_queue<SearchResult> heap_;
};

// The largest proximity bonus two terms can give one document in which they occur ta and tc
// times. Positions of one term are distinct, so at each distance 1 to 4 there are at most two
// pairs per occurrence of the rarer term, and there are at most ta * tc pairs in all: the bound
// fills the nearest distances first.
inline double proximity_pair_bound(uint32_t ta, uint32_t tc) {
  const uint64_t per_distance = 2 * uint64_t{std::min(ta, tc)};
  uint64_t left = uint64_t{ta} * tc;
  double sum = 0;
  for (int d = 1; d <= 4 && left > 0; ++d) {
    const uint64_t n = std::min(per_distance, left);
    sum += static_cast<double>(n) / d;
    left -= n;
  }
  return 0.5 * sum;
}

// A bound computed in floating point, widened so that it also covers the rounding of the exact
// score's own sum.
inline double widened(double bound) { return bound * (1.0 + 1e-9) + 1e-12; }

// One term's BM25 part: `tf` occurrences in a document whose length gives `norm` =
// k1 (1 - b + b dl / avgdl). Every score and every bound of a document's term comes from here, so
// that they agree to the last bit.
inline double bm25_part(double k1, double tf, double idf, double weight, double norm) {
  return (k1 + 1) * tf * idf / (tf + norm) * weight;
}

// The query tree compiled for testing one document.
struct MatchProgram {
  enum Kind { kTerm, kMm, kOr, kNot };
  struct Op {
    Kind kind;
    int key = -1;       // kTerm
    int32_t min = 0;    // kMm
    std::vector<int> children;
  };
  std::vector<Op> ops;  // ops[0] is the root
  std::vector<std::string> keys;

  // False when the tree holds a node this program does not know.
  bool compile(const QueryNode& node, std::unordered_map<std::string, int>& key_index) {
    const int at = static_cast<int>(ops.size());
    ops.push_back(Op{kTerm, -1, 0, {}});
    if (const auto* t = dynamic_cast<const TermNode*>(&node)) {
      const std::string key = key_of(t->term, t->field);
      auto [it, inserted] = key_index.try_emplace(key, static_cast<int>(keys.size()));
      if (inserted) keys.push_back(key);
      ops[at].key = it->second;
      return true;
    }
    std::vector<const QueryNode*> children;
    if (const auto* m = dynamic_cast<const MmNode*>(&node)) {
      ops[at].kind = kMm;
      ops[at].min = m->min_match;
      for (const auto& c : m->children) children.push_back(c.get());
    } else if (const auto* o = dynamic_cast<const OrNode*>(&node)) {
      ops[at].kind = kOr;
      children = {o->left.get(), o->right.get()};
    } else if (const auto* n = dynamic_cast<const NotNode*>(&node)) {
      ops[at].kind = kNot;
      children = {n->child.get()};
    } else {
      return false;
    }
    for (const QueryNode* c : children) {
      const int child = static_cast<int>(ops.size());
      if (!compile(*c, key_index)) return false;
      ops[at].children.push_back(child);
    }
    return true;
  }

  bool matches(int op, const std::vector<char>& present) const {
    const Op& o = ops[static_cast<size_t>(op)];
    switch (o.kind) {
      case kTerm:
        return present[static_cast<size_t>(o.key)] != 0;
      case kMm: {
        int64_t n = 0;
        for (int c : o.children) n += matches(c, present) ? 1 : 0;
        return n >= o.min;
      }
      case kOr:
        return matches(o.children[0], present) || matches(o.children[1], present);
      case kNot:
        return !matches(o.children[0], present);
    }
    return false;
  }
};


}  // namespace search_scoring
