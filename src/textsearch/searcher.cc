#include "textsearch/searcher.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <iostream>
#include <mutex>
#include <limits>
#include <queue>
#include <unordered_map>
#include <shared_mutex>

#include "textsearch/text_processor.h"

namespace MergeUtils {

std::vector<int32_t> union_sorted(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  std::vector<int32_t> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::vector<int32_t> difference_sorted(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  std::vector<int32_t> out;
  out.reserve(a.size());
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace MergeUtils

namespace {

std::string key_of(const std::string& term, const std::string& field) {
  return field.empty() ? term : field + "_" + term;
}

// The word rule: a node for a non-operator word, or null.
std::unique_ptr<QueryNode> word_node(const std::string& word) {
  if (word == "AND" || word == "OR" || word == "NOT") return nullptr;
  std::string field;
  std::string text = word;
  if (auto colon = word.find(':'); colon != std::string::npos) {
    field = word.substr(0, colon);
    text = word.substr(colon + 1);
  }
  std::vector<std::string> terms = TextProcessor::process(text);
  if (terms.empty()) return nullptr;
  if (terms.size() == 1) return std::make_unique<TermNode>(terms[0], field);
  std::vector<std::unique_ptr<QueryNode>> children;
  for (auto& t : terms) children.push_back(std::make_unique<TermNode>(t, field));
  const auto n = static_cast<int32_t>(children.size());
  return std::make_unique<MmNode>(std::move(children), n);
}

std::vector<std::string> split_words(const std::string& query) {
  std::vector<std::string> words;
  std::string current;
  for (char c : query) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Nodes

std::vector<int32_t> TermNode::evaluate(Searcher& searcher) const { return searcher.termDocIds(term, field); }

void TermNode::collectTerms(std::map<std::string, std::string>& terms) const { terms[term] = field; }

std::string TermNode::toString() const { return field.empty() ? term : field + ":" + term; }

std::vector<int32_t> MmNode::evaluate(Searcher& searcher) const {
  std::vector<int32_t> all;
  for (const auto& child : children) {
    std::vector<int32_t> ids = child->evaluate(searcher);
    all.insert(all.end(), ids.begin(), ids.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<int32_t> out;
  for (size_t i = 0; i < all.size();) {
    size_t j = i;
    while (j < all.size() && all[j] == all[i]) ++j;
    if (static_cast<int64_t>(j - i) >= min_match) out.push_back(all[i]);
    i = j;
  }
  return out;
}

void MmNode::collectTerms(std::map<std::string, std::string>& terms) const {
  for (const auto& child : children) child->collectTerms(terms);
}

std::string MmNode::toString() const {
  std::string s = "MM" + std::to_string(min_match) + "(";
  for (size_t i = 0; i < children.size(); ++i) s += (i ? "," : "") + children[i]->toString();
  return s + ")";
}

std::vector<int32_t> OrNode::evaluate(Searcher& searcher) const {
  return MergeUtils::union_sorted(left->evaluate(searcher), right->evaluate(searcher));
}

void OrNode::collectTerms(std::map<std::string, std::string>& terms) const {
  left->collectTerms(terms);
  right->collectTerms(terms);
}

std::string OrNode::toString() const { return "OR(" + left->toString() + "," + right->toString() + ")"; }

std::vector<int32_t> NotNode::evaluate(Searcher& searcher) const {
  return MergeUtils::difference_sorted(searcher.allDocIds(), child->evaluate(searcher));
}

std::string NotNode::toString() const { return "NOT(" + child->toString() + ")"; }

// ---------------------------------------------------------------------------------------------
// Parsing

int32_t Searcher::calculateThreshold(int32_t n, const std::string& s) {
  if (s.empty() || n == 0) return 1;
  double t;
  if (s.back() == '%') {
    double p = std::stod(s.substr(0, s.size() - 1));
    t = std::floor(n * (p / 100.0) + 1e-9);
  } else {
    int v = std::stoi(s);
    t = v < 0 ? static_cast<double>(n) + v : std::min<double>(v, n);
  }
  if (!(t >= 1.0)) return 1;  // also NaN
  if (t > static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(t);
}

std::unique_ptr<QueryNode> Searcher::parseQuery(const std::string& query, const std::string& min_should_match) {
  const std::vector<std::string> words = split_words(query);
  if (words.empty()) return nullptr;
  std::vector<std::unique_ptr<QueryNode>> operands;
  std::vector<std::string> operators;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "AND" || w == "OR") {
      if (!operands.empty()) operators.push_back(w);
    } else if (w == "NOT") {
      if (i + 1 == words.size()) continue;
      auto node = word_node(words[i + 1]);
      if (!node) continue;
      if (!operands.empty() && operators.size() < operands.size()) operators.push_back("AND");
      operands.push_back(std::make_unique<NotNode>(std::move(node)));
      ++i;
    } else {
      auto node = word_node(w);
      if (!node) continue;
      if (!operands.empty() && operators.size() < operands.size()) operators.push_back("MM");
      operands.push_back(std::move(node));
    }
  }
  if (operands.empty()) return nullptr;

  std::vector<std::unique_ptr<QueryNode>> groups;
  std::vector<std::unique_ptr<QueryNode>> current;
  auto close = [&] {
    if (current.size() == 1) {
      groups.push_back(std::move(current[0]));
    } else {
      const auto n = static_cast<int32_t>(current.size());
      groups.push_back(std::make_unique<MmNode>(std::move(current), calculateThreshold(n, min_should_match)));
    }
    current.clear();
  };
  current.push_back(std::move(operands[0]));
  for (size_t j = 0; j < operators.size() && j + 1 < operands.size(); ++j) {
    if (operators[j] == "OR") close();
    current.push_back(std::move(operands[j + 1]));
  }
  close();
  std::unique_ptr<QueryNode> root = std::move(groups[0]);
  for (size_t g = 1; g < groups.size(); ++g) root = std::make_unique<OrNode>(std::move(root), std::move(groups[g]));
  return root;
}

size_t Searcher::countTerms(const std::string& query) {
  size_t count = 0;
  std::string buffer;
  std::vector<std::string_view> terms;
  for (const std::string& word : split_words(query)) {
    if (word == "AND" || word == "OR" || word == "NOT") continue;
    size_t colon = word.find(':');
    TextProcessor::process_views(colon == std::string::npos ? word : word.substr(colon + 1), buffer,
                                 terms);
    count += terms.size();
  }
  return count;
}

// ---------------------------------------------------------------------------------------------
// Postings over the view

const Searcher::Merged& Searcher::merged(const std::string& key) {
  auto [it, inserted] = merged_.try_emplace(key);
  Merged& m = it->second;
  if (!inserted) return m;
  bool ascending = true;
  PostingCursor c;
  for (const auto& seg : view_.segments) {
    if (!seg->openCursor(key, c, nullptr)) continue;
    for (; !c.at_end(); c.next()) {
      if (!m.ids.empty() && c.doc() <= m.ids.back()) ascending = false;
      m.ids.push_back(c.doc());
      m.pos.push_back(c.positions());
    }
  }
  if (!ascending) {
    // Segments overlap (never in a sound index): the later segment's entry wins.
    std::vector<size_t> order(m.ids.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return m.ids[a] < m.ids[b]; });
    Merged out;
    for (size_t k = 0; k < order.size(); ++k) {
      size_t i = order[k];
      if (!out.ids.empty() && out.ids.back() == m.ids[i]) {
        out.pos.back() = m.pos[i];
        continue;
      }
      out.ids.push_back(m.ids[i]);
      out.pos.push_back(m.pos[i]);
    }
    m = std::move(out);
  }
  return m;
}

const std::vector<int32_t>& Searcher::termDocIds(const std::string& term, const std::string& field) {
  return merged(key_of(term, field)).ids;
}

const std::vector<int32_t>& Searcher::allDocIds() {
  if (!all_ids_ready_) {
    for (const auto& seg : view_.segments) seg->collectAllDocIds(all_ids_);
    if (!std::is_sorted(all_ids_.begin(), all_ids_.end())) std::sort(all_ids_.begin(), all_ids_.end());
    all_ids_.erase(std::unique(all_ids_.begin(), all_ids_.end()), all_ids_.end());
    all_ids_ready_ = true;
  }
  return all_ids_;
}

std::shared_ptr<PostingsList> Searcher::getMergedPostings(const std::string& term, const std::string& field) {
  std::shared_lock lock(index_.mutex());
  IndexView view = index_.getViewLocked();
  std::map<int32_t, std::vector<int32_t>> merged_map;
  const std::string key = key_of(term, field);
  for (const auto& seg : view.segments) {
    auto pl = seg->getPostings(key);
    if (!pl) continue;
    for (size_t i = 0; i < pl->doc_ids.size(); ++i) merged_map[pl->doc_ids[i]] = pl->positions[i];
  }
  auto out = std::make_shared<PostingsList>();
  for (auto& [id, pos] : merged_map) {
    out->doc_ids.push_back(id);
    out->positions.push_back(std::move(pos));
  }
  return out;
}

uint64_t Searcher::docLength(int32_t id) const {
  // Segments hold ascending, disjoint ranges; the first whose range reaches the id answers.
  auto it = std::lower_bound(view_.segments.begin(), view_.segments.end(), id,
                             [](const std::shared_ptr<ISegmentReader>& s, int32_t v) { return s->maxDocId() < v; });
  for (; it != view_.segments.end(); ++it) {
    uint64_t dl = (*it)->getDocLength(id);
    if (dl != 0) return dl;
    if ((*it)->minDocId() > id) break;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Search

std::vector<int32_t> Searcher::search(const std::string& query, int32_t& K, const std::string& min_should_match) {
  std::vector<SearchResult> results = searchScored(query, K, min_should_match);
  std::vector<int32_t> ids;
  ids.reserve(results.size());
  for (const auto& r : results) ids.push_back(r.doc_id);
  return ids;
}

namespace {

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
double proximity_pair_bound(uint32_t ta, uint32_t tc) {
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
double widened(double bound) { return bound * (1.0 + 1e-9) + 1e-12; }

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
      const std::string key = t->field.empty() ? t->term : t->field + "_" + t->term;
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

}  // namespace

namespace {

// Little-endian i32 positions at any alignment: a file's entries in place, or decoded ones.
static_assert(std::endian::native == std::endian::little, "positions are read as the files hold them");
struct PositionList {
  const uint8_t* p = nullptr;
  size_t n = 0;
  size_t size() const { return n; }
  bool empty() const { return n == 0; }
  int32_t operator[](size_t i) const {
    int32_t v;
    std::memcpy(&v, p + 4 * i, 4);
    return v;
  }
  int32_t front() const { return (*this)[0]; }
  int32_t back() const { return (*this)[n - 1]; }
};

// Adds to `sum`, for each position x of one term (ascending) and each position y of the other
// within distance 1 to 4 of it (ascending), 1 / |x - y|: always in this order, so that every
// walk gets the same score to the last bit.
void sum_proximity(PositionList pa, PositionList pc, double& sum) {
  static constexpr double kInverse[5] = {0.0, 1.0 / 1, 1.0 / 2, 1.0 / 3, 1.0 / 4};
  // Bit j of a window stands for the position x - 4 + j.
  static constexpr double kByBit[9] = {1.0 / 4, 1.0 / 3, 1.0 / 2, 1.0 / 1, 0.0, 1.0 / 1, 1.0 / 2, 1.0 / 3, 1.0 / 4};
  if (pa.empty() || pc.empty()) return;
  const int64_t first = pc.front();
  const int64_t last = pc.back();
  if (first <= last && last - first <= 4096 + 64 * static_cast<int64_t>(pc.size())) {
    // The other term's positions as bits; each window of nine around x is read in one go and
    // its set bits visited in ascending order.
    const int64_t base = first - 8;
    const size_t words = static_cast<size_t>((last + 8 - base) / 64 + 2);
    uint64_t small[32];
    thread_local std::vector<uint64_t> large;
    uint64_t* bits = small;
    if (words > std::size(small)) {
      large.resize(words);
      bits = large.data();
    }
    std::fill_n(bits, words, uint64_t{0});
    bool ascending = true;
    int64_t previous = base;
    for (size_t i = 0; i < pc.size(); ++i) {
      const int32_t y = pc[i];
      const int64_t at = y - base;
      ascending = ascending && y > previous;
      previous = y;
      bits[static_cast<size_t>(at >> 6)] |= uint64_t{1} << (at & 63);
    }
    if (ascending) {
      for (size_t i = 0; i < pa.size(); ++i) {
        const int64_t x = pa[i];
        if (x + 4 < first || x - 4 > last) continue;
        const int64_t start = x - 4 - base;  // at least 0, and the window ends inside `bits`
        const size_t word = static_cast<size_t>(start >> 6);
        const unsigned shift = static_cast<unsigned>(start & 63);
        uint64_t window = bits[word] >> shift;
        if (shift != 0) window |= bits[word + 1] << (64 - shift);
        window &= 0x1EFu;  // nine positions, x itself left out
        while (window != 0) {
          sum += kByBit[std::countr_zero(window)];
          window &= window - 1;
        }
      }
      return;
    }
  }
  // Positions spread far apart (or not ascending): walk both lists.
  size_t lo = 0;
  for (size_t i = 0; i < pa.size(); ++i) {
    const int32_t x = pa[i];
    while (lo < pc.size() && static_cast<int64_t>(pc[lo]) < static_cast<int64_t>(x) - 4) ++lo;
    for (size_t k = lo; k < pc.size() && static_cast<int64_t>(pc[k]) <= static_cast<int64_t>(x) + 4; ++k) {
      const int64_t d = std::llabs(static_cast<int64_t>(x) - pc[k]);
      if (d >= 1) sum += kInverse[d];
    }
  }
}

// Points the term at its positions: in place when they are a file's little-endian values, else
// decoded into its own vector.
void use_positions(Searcher::ScoreTerm& st) {
  const PositionsRef& ref = st.pos;
  if (ref.plain) {
    st.at = ref.p;
    st.count = ref.n;
    return;
  }
  ref.decode(st.positions);
  st.at = reinterpret_cast<const uint8_t*>(st.positions.data());
  st.count = st.positions.size();
}

}  // namespace

double Searcher::score_document(int32_t id, std::vector<ScoreTerm>& terms, const ISegmentReader* segment,
                                int64_t known_length) const {
  double score = 0.0;
  uint64_t dl = known_length >= 0 ? static_cast<uint64_t>(known_length) : 0;
  bool dl_known = known_length >= 0;
  size_t present = 0;
  for (ScoreTerm& st : terms) {
    if (!st.present) continue;
    ++present;
    if (!dl_known) {
      dl = segment ? segment->getDocLength(id) : docLength(id);
      dl_known = true;
    }
    if (terms.size() > 1) use_positions(st);
    if (dl == 0) continue;
    if (st.bm25_known) {
      score += st.bm25;
      continue;
    }
    const double tf = static_cast<double>(st.pos.count());
    score += bm25_part(k1, tf, st.idf, st.weight, k1 * (1 - b + b * static_cast<double>(dl) / view_.avg_doc_length));
  }
  if (present >= 2) {
    double sum = 0.0;
    for (size_t a = 0; a < terms.size(); ++a) {
      if (!terms[a].present) continue;
      for (size_t c = a + 1; c < terms.size(); ++c) {
        if (!terms[c].present) continue;
        sum_proximity({terms[a].at, terms[a].count}, {terms[c].at, terms[c].count}, sum);
      }
    }
    score += 0.5 * sum;
  }
  return score;
}

std::vector<SearchResult> Searcher::searchScored(const std::string& query, int32_t K,
                                                 const std::string& min_should_match) {
  // Held for the whole query: the in-memory segment cannot change while we read it.
  std::shared_lock lock(index_.mutex());
  view_ = index_.getViewLocked();
  merged_.clear();
  all_ids_.clear();
  all_ids_ready_ = false;
  pruned_ = false;
  scored_ = 0;
  if (view_.total_docs == 0) {
    std::cout << "indexed docs total is 0" << std::endl;
    return {};
  }
  std::unique_ptr<QueryNode> root = parseQuery(query, min_should_match);
  if (!root) {
    std::cout << "query tree is null!" << std::endl;
    return {};
  }
  std::cout << "start evaluating..." << std::endl;
  std::vector<SearchResult> out;
  pruned_ = !exhaustive && K > 0 && search_pruned(*root, K, out);
  if (pruned_) return out;
  return search_exhaustive(std::move(root), query, K, min_should_match);
}

std::vector<SearchResult> Searcher::search_exhaustive(std::unique_ptr<QueryNode> root, const std::string& query,
                                                      int32_t K, const std::string& min_should_match) {
  // Documents marked deleted never match.
  auto live = [&](std::vector<int32_t> v) {
    if (view_.deleted && !view_.deleted->empty()) {
      std::erase_if(v, [&](int32_t id) { return view_.deleted->contains(id); });
    }
    return v;
  };
  std::vector<int32_t> ids = live(root->evaluate(*this));
  if (ids.empty() && min_should_match != "1") {
    std::cout << "[Search] No results with AND, falling back to OR..." << std::endl;
    if (auto retry = parseQuery(query, "1")) root = std::move(retry);
    ids = live(root->evaluate(*this));
    if (ids.empty()) return {};
  }
  std::cout << "after evaluating... retrieval docids size " << ids.size() << std::endl;

  std::map<std::string, std::string> terms;
  root->collectTerms(terms);

  std::vector<const Merged*> postings;
  std::vector<size_t> cursor;
  std::vector<ScoreTerm> scoring;
  const double N = view_.total_docs;
  for (const auto& [term, field] : terms) {
    const Merged& m = merged(key_of(term, field));
    auto w = field_weights.find(field);
    const double n = static_cast<double>(m.ids.size());
    ScoreTerm st;
    st.weight = w == field_weights.end() ? 1.0 : w->second;
    st.idf = std::log((N - n + 0.5) / (n + 0.5) + 1.0);
    scoring.push_back(std::move(st));
    postings.push_back(&m);
    cursor.push_back(0);
  }

  TopK top(K);
  scored_ = ids.size();
  for (int32_t id : ids) {
    for (size_t t = 0; t < scoring.size(); ++t) {
      const std::vector<int32_t>& pids = postings[t]->ids;
      // Candidates come in ascending order: each term's cursor only moves forward.
      auto it = std::lower_bound(pids.begin() + static_cast<std::ptrdiff_t>(cursor[t]), pids.end(), id);
      cursor[t] = static_cast<size_t>(it - pids.begin());
      scoring[t].present = it != pids.end() && *it == id;
      if (scoring[t].present) scoring[t].pos = postings[t]->pos[cursor[t]];
    }
    top.offer(SearchResult{id, score_document(id, scoring)});
  }
  return top.take();
}

bool Searcher::search_pruned(const QueryNode& root, int32_t K, std::vector<SearchResult>& out) {
  if (!(k1 >= 0) || !(b >= 0 && b <= 1) || !(view_.avg_doc_length > 0)) return false;
  const auto& segments = view_.segments;
  for (size_t s = 0; s + 1 < segments.size(); ++s) {
    if (segments[s]->docCount() == 0 || segments[s]->maxDocId() >= segments[s + 1]->minDocId()) return false;
  }
  MatchProgram program;
  std::unordered_map<std::string, int> key_index;
  if (!program.compile(root, key_index)) return false;
  std::map<std::string, std::string> terms;
  root.collectTerms(terms);
  struct Scoring {
    int key;
    double weight;
  };
  std::vector<Scoring> scoring_keys;
  for (const auto& [term, field] : terms) {
    const std::string key = key_of(term, field);
    auto [it, inserted] = key_index.try_emplace(key, static_cast<int>(program.keys.size()));
    if (inserted) program.keys.push_back(key);
    auto w = field_weights.find(field);
    const double weight = w == field_weights.end() ? 1.0 : w->second;
    if (!(weight >= 0) || std::isinf(weight)) return false;
    scoring_keys.push_back({it->second, weight});
  }
  const size_t nkeys = program.keys.size();
  const size_t m = scoring_keys.size();

  // Every key's cursor and bounds in every segment; the document frequencies over the view.
  std::vector<PostingCursor> cursors(segments.size() * nkeys);
  std::vector<TermBounds> bounds(segments.size() * nkeys);
  std::vector<char> opened(segments.size() * nkeys, 0);
  std::vector<size_t> df(nkeys, 0);
  std::vector<char> scored_key(nkeys, 0);
  for (const auto& sk : scoring_keys) scored_key[static_cast<size_t>(sk.key)] = 1;
  for (size_t s = 0; s < segments.size(); ++s) {
    for (size_t k = 0; k < nkeys; ++k) {
      const size_t at = s * nkeys + k;
      if (segments[s]->openCursor(program.keys[k], cursors[at], scored_key[k] ? &bounds[at] : nullptr)) {
        opened[at] = 1;
        df[k] += cursors[at].size();
      }
    }
  }

  std::vector<ScoreTerm> scoring(m);
  const double N = view_.total_docs;
  for (size_t t = 0; t < m; ++t) {
    const double n = static_cast<double>(df[static_cast<size_t>(scoring_keys[t].key)]);
    scoring[t].weight = scoring_keys[t].weight;
    scoring[t].idf = std::log((N - n + 0.5) / (n + 0.5) + 1.0);
  }
  // BM25 of one occurrence-rich document: tf / (tf + A + B dl) grows with tf and shrinks with dl.
  const double A = k1 * (1 - b);
  const double B = k1 * b / view_.avg_doc_length;

  TopK top(K);
  auto threshold = [&] { return top.full() ? top.threshold() : -std::numeric_limits<double>::infinity(); };
  // Whether a document holding none of the keys matches (through NOT): then, until the heap is
  // full, every document must be visited, as the exhaustive walk does.
  std::vector<char> present(nkeys, 0);
  const bool bare_match = program.matches(0, present);

  std::vector<double> ub(m);
  std::vector<uint32_t> max_tf(m);
  std::vector<size_t> order;
  std::vector<size_t> essential;
  std::vector<size_t> nonessential;
  std::vector<size_t> group;  // the terms a candidate's bound covers
  std::vector<int32_t> segment_ids;
  size_t scored = 0;
  bool any_match = false;
  const DeletionMarks* deleted = view_.deleted && !view_.deleted->empty() ? view_.deleted.get() : nullptr;

  // The proximity bound of a set of terms, each occurring at most tf[t] times.
  std::vector<uint8_t> max_pair(m);  // the largest pair bounds in the segment
  // Keys without '_' (no field): pair bounds hold between two of them.
  std::vector<char> bare(m);
  for (size_t t = 0; t < m; ++t) {
    bare[t] = program.keys[static_cast<size_t>(scoring_keys[t].key)].find('_') == std::string::npos;
  }
  // The proximity bound of a set of terms, each occurring at most tf[t] times and, for two bare
  // keys, reaching at most pair[t] quarters with any other: the smaller of the two bounds.
  auto proximity_bound = [&](const std::vector<size_t>& set, const std::vector<uint32_t>& tf,
                             const std::vector<uint8_t>& pair) {
    double sum = 0;
    for (size_t i = 0; i + 1 < set.size(); ++i) {
      for (size_t j = i + 1; j < set.size(); ++j) {
        const size_t x = set[i], y = set[j];
        double most = proximity_pair_bound(tf[x], tf[y]);
        const uint8_t q = std::min(pair[x], pair[y]);
        if (bare[x] && bare[y] && q != PostingCursor::kNoPairBound) most = std::min(most, 0.125 * q);
        sum += most;
      }
    }
    return sum;
  };
  std::vector<uint32_t> tf_at(m);  // a candidate's known or largest possible frequencies
  std::vector<uint8_t> pair_at(m);  // and its known or largest possible pair bounds
  std::vector<double> contrib(m);  // a candidate's BM25 parts, for the terms it holds

  for (size_t s = 0; s < segments.size(); ++s) {
    PostingCursor* cur = &cursors[s * nkeys];
    const char* open = &opened[s * nkeys];
    // Tests one document against the query and offers it; every key's cursor ends at or past it.
    // With `bm25`, the scoring terms' BM25 parts are already known (for those present).
    auto visit = [&](int32_t d, int64_t length = -1, const double* bm25 = nullptr) {
      for (size_t k = 0; k < nkeys; ++k) {
        if (!open[k]) {
          present[k] = 0;
          continue;
        }
        cur[k].seek(d);
        present[k] = !cur[k].at_end() && cur[k].doc() == d;
      }
      if (!program.matches(0, present)) return false;
      if (deleted && deleted->contains(d)) return false;
      any_match = true;
      for (size_t t = 0; t < m; ++t) {
        const size_t k = static_cast<size_t>(scoring_keys[t].key);
        scoring[t].present = present[k] != 0;
        scoring[t].bm25_known = bm25 != nullptr;
        if (scoring[t].present) scoring[t].pos = cur[k].positions();
        if (bm25) scoring[t].bm25 = bm25[t];
      }
      ++scored;
      return top.offer(SearchResult{d, score_document(d, scoring, segments[s].get(), length)});
    };

    // Until the heap is full every match enters it: visit them all, in id order.
    int32_t from = std::numeric_limits<int32_t>::min();  // the next id to consider
    if (!top.full()) {
      if (bare_match) {
        segment_ids.clear();
        segments[s]->collectAllDocIds(segment_ids);
        size_t i = 0;
        for (; i < segment_ids.size() && !top.full(); ++i) visit(segment_ids[i]);
        if (i == segment_ids.size()) continue;
        from = segment_ids[i];
      } else {
        for (;;) {
          int32_t d = std::numeric_limits<int32_t>::max();
          bool any = false;
          for (size_t k = 0; k < nkeys; ++k) {
            if (open[k] && !cur[k].at_end()) {
              d = std::min(d, cur[k].doc());
              any = true;
            }
          }
          if (!any || top.full()) break;
          visit(d);
          for (size_t k = 0; k < nkeys; ++k) {
            if (open[k] && !cur[k].at_end() && cur[k].doc() == d) cur[k].next();
          }
        }
        if (!top.full()) continue;
      }
    }

    order.clear();
    for (size_t t = 0; t < m; ++t) {
      const size_t k = static_cast<size_t>(scoring_keys[t].key);
      const TermBounds& tb = bounds[s * nkeys + k];
      ub[t] = 0;
      max_tf[t] = 0;
      max_pair[t] = tb.max_pair;
      if (!open[k] || tb.max_tf == 0) continue;
      max_tf[t] = tb.max_tf;
      const double g = 1.0 / (1.0 + A / tb.max_tf + B * tb.min_len_per_tf);
      ub[t] = (k1 + 1) * scoring[t].idf * g * scoring[t].weight;
      order.push_back(t);
    }
    if (order.empty()) continue;
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return ub[x] < ub[y]; });

    // From here on a document changes the heap only with a score above the threshold, and one
    // holding none of the scoring terms scores 0, which never does. Terms whose documents, alone,
    // cannot beat the threshold need not drive the walk.
    double partition_for = std::numeric_limits<double>::quiet_NaN();
    auto partition = [&] {
      const double theta = threshold();
      if (theta == partition_for) return;
      partition_for = theta;
      size_t e = 0;
      group.clear();
      double sum = 0;
      for (size_t i = 0; i < order.size(); ++i) {
        group.push_back(order[i]);
        sum += ub[order[i]];
        if (widened(sum + proximity_bound(group, max_tf, max_pair)) <= theta) {
          e = i + 1;
        } else {
          break;
        }
      }
      nonessential.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(e));
      essential.assign(order.begin() + static_cast<std::ptrdiff_t>(e), order.end());
    };
    partition();
    for (size_t t : essential) cur[scoring_keys[t].key].seek(from);

    const ISegmentReader& segment = *segments[s];
    const PostingsBlock* judged_block = nullptr;
    double judged_for = 0;
    for (;;) {
      // With one term driving the walk, whole runs of 128 of its postings are passed over when
      // their largest contribution, with everything the other terms can add, cannot enter.
      if (essential.size() == 1) {
        const size_t t = essential[0];
        PostingCursor& c = cur[scoring_keys[t].key];
        const PostingsBlock* blk = c.at_end() ? nullptr : c.block();
        // A run is judged once for each threshold it meets.
        if (blk && blk->max_tf > 0 && (blk != judged_block || threshold() != judged_for)) {
          judged_block = blk;
          judged_for = threshold();
          tf_at[t] = blk->max_tf;
          pair_at[t] = c.block_pair_bound(blk);
          group.assign(1, t);
          double bound = (k1 + 1) * scoring[t].idf * scoring[t].weight /
                         (1.0 + A / blk->max_tf + B * static_cast<double>(blk->min_len_per_tf));
          for (size_t u : nonessential) {
            group.push_back(u);
            tf_at[u] = max_tf[u];
            pair_at[u] = max_pair[u];
            bound += ub[u];
          }
          if (widened(bound + proximity_bound(group, tf_at, pair_at)) <= threshold()) {
            c.next_block();
            continue;
          }
        }
      }

      int32_t d = std::numeric_limits<int32_t>::max();
      bool any = false;
      for (size_t t : essential) {
        const PostingCursor& c = cur[scoring_keys[t].key];
        if (!c.at_end()) {
          d = std::min(d, c.doc());
          any = true;
        }
      }
      if (!any) break;

      // The candidate's bound: exact for the driving terms it holds (their frequencies and its
      // length are known), the largest of the covering run for the others. A length at the cap
      // of the short lengths is a lower bound, which only raises the bound.
      const uint32_t short_dl = segment.shortDocLength(d);
      uint64_t dl = short_dl;
      const double norm = k1 * (1 - b + b * static_cast<double>(dl) / view_.avg_doc_length);
      auto contribution = [&](size_t t, uint32_t tf) {
        const double f = static_cast<double>(tf);
        return bm25_part(k1, f, scoring[t].idf, scoring[t].weight, norm);
      };
      group.clear();
      double bound = 0;
      for (size_t t : essential) {
        PostingCursor& c = cur[scoring_keys[t].key];
        if (!c.at_end() && c.doc() == d) {
          group.push_back(t);
          tf_at[t] = c.positions().count();
          pair_at[t] = c.pair_bound();
          contrib[t] = contribution(t, tf_at[t]);
          bound += contrib[t];
        }
      }
      const size_t driving = group.size();
      double rest = 0;
      for (size_t t : nonessential) {
        PostingCursor& c = cur[scoring_keys[t].key];
        const PostingsBlock* blk = c.block_for(d);
        group.push_back(t);
        tf_at[t] = blk ? blk->max_tf : max_tf[t];
        pair_at[t] = blk ? c.block_pair_bound(blk) : max_pair[t];
        rest += contribution(t, tf_at[t]);
      }
      bool worth = widened(bound + rest + proximity_bound(group, tf_at, pair_at)) > threshold();
      if (worth && !nonessential.empty()) {
        // Then with what the other terms really hold: most candidates lack some of them.
        group.resize(driving);
        for (size_t t : nonessential) {
          PostingCursor& c = cur[scoring_keys[t].key];
          c.seek(d);
          if (c.at_end() || c.doc() != d) continue;
          group.push_back(t);
          tf_at[t] = c.positions().count();
          pair_at[t] = c.pair_bound();
          contrib[t] = contribution(t, tf_at[t]);
          bound += contrib[t];
        }
        worth = widened(bound + proximity_bound(group, tf_at, pair_at)) > threshold();
      }
      if (worth) {
        // Below the cap the short length is exact, and so are the parts worked out above.
        const bool exact = short_dl < ISegmentReader::kShortLengthCap;
        if (!exact) dl = segment.getDocLength(d);
        if (visit(d, static_cast<int64_t>(dl), exact ? contrib.data() : nullptr)) partition();
      }
      for (size_t t : essential) {
        PostingCursor& c = cur[scoring_keys[t].key];
        if (!c.at_end() && c.doc() == d) c.next();
      }
    }
  }
  // No match at all: the exhaustive walk retries with "1" where that applies.
  if (!any_match) return false;
  scored_ = scored;
  std::cout << "after evaluating... scored " << scored << " of the matches (top " << K << ")" << std::endl;
  out = top.take();
  return true;
}
