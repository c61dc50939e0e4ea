// The walk that skips documents: the K best of a query found by walking the postings of its keys
// segment by segment, passing over documents and whole runs of postings whose score bound cannot
// enter the K best.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <unordered_map>

#include "textsearch/search_scoring.h"
#include "textsearch/searcher.h"
#include "textsearch/term_groups.h"

using namespace search_scoring;

// One pruned search over one view. The steps, in order: prepare (the compiled query, every key's
// cursor in every segment, the terms' idf), then for each segment: fill_heap (until the heap is
// full every match enters it), bound_terms (what each scoring term can add in this segment),
// partition (the terms that must drive the walk at the current threshold), and walk_segment,
// which for each candidate passes over whole runs (pass_block), bounds the candidate
// (worth_scoring) and scores it (visit).
class PrunedWalk {
 public:
  PrunedWalk(Searcher& searcher, int32_t K) : s_(searcher), view_(searcher.view_), top_(K) {}

  // False when this walk does not handle the query or the view.
  bool prepare(const QueryNode& root);
  // Walks every segment; false when nothing matched at all.
  bool run();
  std::vector<SearchResult> take() { return top_.take(); }
  size_t scored() const { return scored_; }

 private:
  struct ScoringKey {
    int key;
    double weight;
  };

  PostingCursor& cursor(size_t s, size_t k) { return cursors_[s * nkeys_ + k]; }
  PostingCursor& term_cursor(size_t s, size_t t) { return cursor(s, static_cast<size_t>(scoring_keys_[t].key)); }
  double threshold() const { return top_.full() ? top_.threshold() : -std::numeric_limits<double>::infinity(); }
  // The proximity bound of a set of terms, each occurring at most tf[t] times and, for two bare
  // keys, reaching at most pair[t] quarters with any other: the smaller of the two bounds.
  double proximity_bound(const std::vector<size_t>& set, const std::vector<uint32_t>& tf,
                         const std::vector<uint8_t>& pair) const;
  // Tests one document of segment s against the query and offers it; every key's cursor ends at
  // or past it. With `bm25`, the scoring terms' BM25 parts are already known (for those present).
  bool visit(size_t s, int32_t d, int64_t length = -1, const double* bm25 = nullptr);
  // Until the heap is full every match enters it: visits them all, in id order. True when the
  // heap filled up inside the segment; `from` is then the next id to consider.
  bool fill_heap(size_t s, int32_t& from);
  // Each scoring term's bound in segment s, and the terms ordered by it; false when no scoring
  // term occurs there.
  bool bound_terms(size_t s);
  // From here on a document changes the heap only with a score above the threshold, and one
  // holding none of the scoring terms scores 0, which never does. Terms whose documents, alone,
  // cannot beat the threshold need not drive the walk.
  void partition();
  // With one term driving the walk, passes over its current run of 128 postings when the run's
  // largest contribution, with everything the other terms can add, cannot enter. True when it did.
  bool pass_block(size_t s);
  // The candidate's bound: exact for the driving terms it holds (their frequencies and its length
  // are known), the largest of the covering run for the others, then what the others really hold.
  // True when the candidate may enter; `dl` is then its length, `exact` whether contrib_ holds its
  // BM25 parts.
  bool worth_scoring(size_t s, int32_t d, uint64_t& dl, bool& exact);
  void walk_segment(size_t s, int32_t from);

  Searcher& s_;
  const IndexView& view_;
  TopK top_;
  MatchProgram program_;
  std::vector<ScoringKey> scoring_keys_;
  size_t nkeys_ = 0;
  size_t m_ = 0;
  // Every key's cursor and bounds in every segment (segment-major).
  std::vector<PostingCursor> cursors_;
  std::vector<TermBounds> bounds_;
  std::vector<char> opened_;
  std::vector<Searcher::ScoreTerm> scoring_;
  std::vector<char> present_;
  std::vector<char> bare_;  // keys without '_' (no field): pair bounds hold between two of them
  bool bare_match_ = false;  // a document holding none of the keys matches (through NOT)
  double A_ = 0, B_ = 0;  // BM25 of a term: tf / (tf + A + B dl) grows with tf, shrinks with dl
  // Per segment: each term's bound, largest frequency and pair bound; the ordered terms.
  std::vector<double> ub_;
  std::vector<uint32_t> max_tf_;
  std::vector<uint8_t> max_pair_;
  std::vector<size_t> order_;
  std::vector<size_t> essential_;
  std::vector<size_t> nonessential_;
  double partition_for_ = 0;
  const PostingsBlock* judged_block_ = nullptr;
  double judged_for_ = 0;
  // Per candidate: the terms its bound covers, their known or largest possible frequencies and
  // pair bounds, and the BM25 parts of the terms it holds.
  std::vector<size_t> group_;
  std::vector<uint32_t> tf_at_;
  std::vector<uint8_t> pair_at_;
  std::vector<double> contrib_;
  std::vector<int32_t> segment_ids_;
  size_t scored_ = 0;
  bool any_match_ = false;
  const DeletionMarks* deleted_ = nullptr;
};

bool PrunedWalk::prepare(const QueryNode& root) {
  const double k1 = s_.k1, b = s_.b;
  if (!(k1 >= 0) || !(b >= 0 && b <= 1) || !(view_.avg_doc_length > 0)) return false;
  const auto& segments = view_.segments;
  for (size_t s = 0; s + 1 < segments.size(); ++s) {
    if (segments[s]->docCount() == 0 || segments[s]->maxDocId() >= segments[s + 1]->minDocId()) return false;
  }
  std::unordered_map<std::string, int> key_index;
  if (!program_.compile(root, key_index)) return false;
  std::map<std::string, std::string> terms;
  root.collectTerms(terms);
  for (const auto& [term, field] : terms) {
    const std::string key = key_of(term, field);
    auto [it, inserted] = key_index.try_emplace(key, static_cast<int>(program_.keys.size()));
    if (inserted) program_.keys.push_back(key);
    auto w = s_.field_weights.find(field);
    const double weight = w == s_.field_weights.end() ? 1.0 : w->second;
    if (!(weight >= 0) || std::isinf(weight)) return false;
    scoring_keys_.push_back({it->second, weight});
  }
  nkeys_ = program_.keys.size();
  m_ = scoring_keys_.size();

  // The cursors, and the document frequencies over the view.
  cursors_.resize(segments.size() * nkeys_);
  bounds_.resize(segments.size() * nkeys_);
  opened_.assign(segments.size() * nkeys_, 0);
  std::vector<size_t> df(nkeys_, 0);
  std::vector<char> scored_key(nkeys_, 0);
  for (const auto& sk : scoring_keys_) scored_key[static_cast<size_t>(sk.key)] = 1;
  // A term group answers for its segments with one lookup per key; the segments no usable group
  // answered for are asked one by one.
  std::vector<char> answered(segments.size() * nkeys_, 0);
  if (view_.term_groups) {
    std::string run;
    for (const auto& group : *view_.term_groups) {
      const auto& members = group->segments();
      const size_t first = group->first();
      if (first > segments.size() || segments.size() - first < members.size()) continue;
      bool same = true;
      for (size_t j = 0; same && j < members.size(); ++j) same = segments[first + j].get() == members[j].get();
      if (!same) continue;
      for (size_t k = 0; k < nkeys_; ++k) {
        if (!group->lookup(program_.keys[k], run)) continue;
        for (size_t j = 0; j < members.size(); ++j) answered[(first + j) * nkeys_ + k] = 1;
        for (size_t e = 0; e + TermGroup::kRunEntry <= run.size(); e += TermGroup::kRunEntry) {
          const auto* entry = reinterpret_cast<const uint8_t*>(run.data()) + e;
          const uint32_t j = coding::load_u32(entry);
          if (j >= members.size()) continue;
          const size_t at = (first + j) * nkeys_ + k;
          // A run entry that does not fit its segment's files leaves that segment to its own lookup.
          if (members[j]->openCursorAt(entry, cursors_[at], scored_key[k] ? &bounds_[at] : nullptr)) {
            opened_[at] = 1;
            df[k] += cursors_[at].size();
          } else {
            answered[at] = 0;
          }
        }
      }
    }
  }
  for (size_t s = 0; s < segments.size(); ++s) {
    for (size_t k = 0; k < nkeys_; ++k) {
      const size_t at = s * nkeys_ + k;
      if (answered[at]) continue;
      if (segments[s]->openCursor(program_.keys[k], cursors_[at], scored_key[k] ? &bounds_[at] : nullptr)) {
        opened_[at] = 1;
        df[k] += cursors_[at].size();
      }
    }
  }

  scoring_.resize(m_);
  const double N = view_.total_docs;
  for (size_t t = 0; t < m_; ++t) {
    const double n = static_cast<double>(df[static_cast<size_t>(scoring_keys_[t].key)]);
    scoring_[t].weight = scoring_keys_[t].weight;
    scoring_[t].idf = std::log((N - n + 0.5) / (n + 0.5) + 1.0);
  }
  A_ = k1 * (1 - b);
  B_ = k1 * b / view_.avg_doc_length;
  present_.assign(nkeys_, 0);
  bare_match_ = program_.matches(0, present_);
  bare_.resize(m_);
  for (size_t t = 0; t < m_; ++t) {
    bare_[t] = program_.keys[static_cast<size_t>(scoring_keys_[t].key)].find('_') == std::string::npos;
  }
  ub_.resize(m_);
  max_tf_.resize(m_);
  max_pair_.resize(m_);
  tf_at_.resize(m_);
  pair_at_.resize(m_);
  contrib_.resize(m_);
  deleted_ = view_.deleted && !view_.deleted->empty() ? view_.deleted.get() : nullptr;
  return true;
}

double PrunedWalk::proximity_bound(const std::vector<size_t>& set, const std::vector<uint32_t>& tf,
                                   const std::vector<uint8_t>& pair) const {
  double sum = 0;
  for (size_t i = 0; i + 1 < set.size(); ++i) {
    for (size_t j = i + 1; j < set.size(); ++j) {
      const size_t x = set[i], y = set[j];
      double most = proximity_pair_bound(tf[x], tf[y]);
      const uint8_t q = std::min(pair[x], pair[y]);
      if (bare_[x] && bare_[y] && q != PostingCursor::kNoPairBound) most = std::min(most, 0.125 * q);
      sum += most;
    }
  }
  return sum;
}

bool PrunedWalk::visit(size_t s, int32_t d, int64_t length, const double* bm25) {
  for (size_t k = 0; k < nkeys_; ++k) {
    if (!opened_[s * nkeys_ + k]) {
      present_[k] = 0;
      continue;
    }
    PostingCursor& c = cursor(s, k);
    c.seek(d);
    present_[k] = !c.at_end() && c.doc() == d;
  }
  if (!program_.matches(0, present_)) return false;
  if (deleted_ && deleted_->contains(d)) return false;
  any_match_ = true;
  for (size_t t = 0; t < m_; ++t) {
    const size_t k = static_cast<size_t>(scoring_keys_[t].key);
    scoring_[t].present = present_[k] != 0;
    scoring_[t].bm25_known = bm25 != nullptr;
    if (scoring_[t].present) scoring_[t].pos = cursor(s, k).positions();
    if (bm25) scoring_[t].bm25 = bm25[t];
  }
  ++scored_;
  return top_.offer(SearchResult{d, s_.score_document(d, scoring_, view_.segments[s].get(), length)});
}

bool PrunedWalk::fill_heap(size_t s, int32_t& from) {
  if (bare_match_) {
    segment_ids_.clear();
    view_.segments[s]->collectAllDocIds(segment_ids_);
    size_t i = 0;
    for (; i < segment_ids_.size() && !top_.full(); ++i) visit(s, segment_ids_[i]);
    if (i == segment_ids_.size()) return false;
    from = segment_ids_[i];
    return true;
  }
  for (;;) {
    int32_t d = std::numeric_limits<int32_t>::max();
    bool any = false;
    for (size_t k = 0; k < nkeys_; ++k) {
      if (opened_[s * nkeys_ + k] && !cursor(s, k).at_end()) {
        d = std::min(d, cursor(s, k).doc());
        any = true;
      }
    }
    if (!any || top_.full()) break;
    visit(s, d);
    for (size_t k = 0; k < nkeys_; ++k) {
      if (opened_[s * nkeys_ + k] && !cursor(s, k).at_end() && cursor(s, k).doc() == d) cursor(s, k).next();
    }
  }
  return top_.full();
}

bool PrunedWalk::bound_terms(size_t s) {
  const double k1 = s_.k1;
  order_.clear();
  for (size_t t = 0; t < m_; ++t) {
    const size_t k = static_cast<size_t>(scoring_keys_[t].key);
    const TermBounds& tb = bounds_[s * nkeys_ + k];
    ub_[t] = 0;
    max_tf_[t] = 0;
    max_pair_[t] = tb.max_pair;
    if (!opened_[s * nkeys_ + k] || tb.max_tf == 0) continue;
    max_tf_[t] = tb.max_tf;
    const double g = 1.0 / (1.0 + A_ / tb.max_tf + B_ * tb.min_len_per_tf);
    ub_[t] = (k1 + 1) * scoring_[t].idf * g * scoring_[t].weight;
    order_.push_back(t);
  }
  if (order_.empty()) return false;
  std::sort(order_.begin(), order_.end(), [&](size_t x, size_t y) { return ub_[x] < ub_[y]; });
  return true;
}

void PrunedWalk::partition() {
  const double theta = threshold();
  if (theta == partition_for_) return;
  partition_for_ = theta;
  size_t e = 0;
  group_.clear();
  double sum = 0;
  for (size_t i = 0; i < order_.size(); ++i) {
    group_.push_back(order_[i]);
    sum += ub_[order_[i]];
    if (widened(sum + proximity_bound(group_, max_tf_, max_pair_)) <= theta) {
      e = i + 1;
    } else {
      break;
    }
  }
  nonessential_.assign(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(e));
  essential_.assign(order_.begin() + static_cast<std::ptrdiff_t>(e), order_.end());
}

bool PrunedWalk::pass_block(size_t s) {
  if (essential_.size() != 1) return false;
  const size_t t = essential_[0];
  PostingCursor& c = term_cursor(s, t);
  const PostingsBlock* blk = c.at_end() ? nullptr : c.block();
  // A run is judged once for each threshold it meets.
  if (!blk || blk->max_tf == 0 || (blk == judged_block_ && threshold() == judged_for_)) return false;
  judged_block_ = blk;
  judged_for_ = threshold();
  tf_at_[t] = blk->max_tf;
  pair_at_[t] = c.block_pair_bound(blk);
  group_.assign(1, t);
  double bound = (s_.k1 + 1) * scoring_[t].idf * scoring_[t].weight /
                 (1.0 + A_ / blk->max_tf + B_ * static_cast<double>(blk->min_len_per_tf));
  for (size_t u : nonessential_) {
    group_.push_back(u);
    tf_at_[u] = max_tf_[u];
    pair_at_[u] = max_pair_[u];
    bound += ub_[u];
  }
  if (widened(bound + proximity_bound(group_, tf_at_, pair_at_)) > threshold()) return false;
  c.next_block();
  return true;
}

bool PrunedWalk::worth_scoring(size_t s, int32_t d, uint64_t& dl, bool& exact) {
  const ISegmentReader& segment = *view_.segments[s];
  const double k1 = s_.k1, b = s_.b;
  // A length at the cap of the short lengths is a lower bound, which only raises the bound.
  const uint32_t short_dl = segment.shortDocLength(d);
  dl = short_dl;
  const double norm = k1 * (1 - b + b * static_cast<double>(dl) / view_.avg_doc_length);
  auto contribution = [&](size_t t, uint32_t tf) {
    return bm25_part(k1, static_cast<double>(tf), scoring_[t].idf, scoring_[t].weight, norm);
  };
  group_.clear();
  double bound = 0;
  for (size_t t : essential_) {
    PostingCursor& c = term_cursor(s, t);
    if (!c.at_end() && c.doc() == d) {
      group_.push_back(t);
      tf_at_[t] = c.positions().count();
      pair_at_[t] = c.pair_bound();
      contrib_[t] = contribution(t, tf_at_[t]);
      bound += contrib_[t];
    }
  }
  const size_t driving = group_.size();
  double rest = 0;
  for (size_t t : nonessential_) {
    PostingCursor& c = term_cursor(s, t);
    const PostingsBlock* blk = c.block_for(d);
    group_.push_back(t);
    tf_at_[t] = blk ? blk->max_tf : max_tf_[t];
    pair_at_[t] = blk ? c.block_pair_bound(blk) : max_pair_[t];
    rest += contribution(t, tf_at_[t]);
  }
  bool worth = widened(bound + rest + proximity_bound(group_, tf_at_, pair_at_)) > threshold();
  if (worth && !nonessential_.empty()) {
    // Then with what the other terms really hold: most candidates lack some of them.
    group_.resize(driving);
    for (size_t t : nonessential_) {
      PostingCursor& c = term_cursor(s, t);
      c.seek(d);
      if (c.at_end() || c.doc() != d) continue;
      group_.push_back(t);
      tf_at_[t] = c.positions().count();
      pair_at_[t] = c.pair_bound();
      contrib_[t] = contribution(t, tf_at_[t]);
      bound += contrib_[t];
    }
    worth = widened(bound + proximity_bound(group_, tf_at_, pair_at_)) > threshold();
  }
  if (!worth) return false;
  // Below the cap the short length is exact, and so are the parts worked out above.
  exact = short_dl < ISegmentReader::kShortLengthCap;
  if (!exact) dl = segment.getDocLength(d);
  return true;
}

void PrunedWalk::walk_segment(size_t s, int32_t from) {
  partition_for_ = std::numeric_limits<double>::quiet_NaN();
  partition();
  for (size_t t : essential_) term_cursor(s, t).seek(from);
  judged_block_ = nullptr;
  judged_for_ = 0;
  for (;;) {
    if (pass_block(s)) continue;
    int32_t d = std::numeric_limits<int32_t>::max();
    bool any = false;
    for (size_t t : essential_) {
      const PostingCursor& c = term_cursor(s, t);
      if (!c.at_end()) {
        d = std::min(d, c.doc());
        any = true;
      }
    }
    if (!any) break;
    uint64_t dl = 0;
    bool exact = false;
    if (worth_scoring(s, d, dl, exact) && visit(s, d, static_cast<int64_t>(dl), exact ? contrib_.data() : nullptr)) {
      partition();
    }
    for (size_t t : essential_) {
      PostingCursor& c = term_cursor(s, t);
      if (!c.at_end() && c.doc() == d) c.next();
    }
  }
}

bool PrunedWalk::run() {
  for (size_t s = 0; s < view_.segments.size(); ++s) {
    int32_t from = std::numeric_limits<int32_t>::min();  // the next id to consider
    if (!top_.full() && !fill_heap(s, from)) continue;
    if (!bound_terms(s)) continue;
    walk_segment(s, from);
  }
  return any_match_;
}

bool Searcher::search_pruned(const QueryNode& root, int32_t K, std::vector<SearchResult>& out) {
  PrunedWalk walk(*this, K);
  if (!walk.prepare(root)) return false;
  // No match at all: the exhaustive walk retries with "1" where that applies.
  if (!walk.run()) return false;
  scored_ = walk.scored();
  std::cout << "after evaluating... scored " << walk.scored() << " of the matches (top " << K << ")" << std::endl;
  out = walk.take();
  return true;
}
