/*
 * Parses a query string into a tree of term, min-match, OR and NOT nodes, evaluates that tree over
 * a snapshot of the index's segments, and ranks the matching documents by BM25 plus a proximity
 * bonus, keeping the K best. searchScored is the entry point. It parses the query, collects the
 * keys the tree reads, takes a gate pass, snapshots the view, resets the per-search caches, and
 * then tries the pruned walk before the exhaustive one. Node evaluation reads the Searcher's
 * per-search state: view_, the merged_ postings cache filled lazily per key, and all_ids_. That
 * state must therefore be reset after each new snapshot and before any evaluate call.
 */
#include "textsearch/searcher.h"
#include "textsearch/resident_bound.h"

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

#include "textsearch/search_scoring.h"
#include "textsearch/text_processor.h"

using namespace search_scoring;

namespace MergeUtils {

// Both inputs must be sorted ascending. When neither holds duplicates, each id found in either
// list appears once in the result.
std::vector<int32_t> union_sorted(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  std::vector<int32_t> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Both inputs must be sorted ascending; the result keeps the ids of a that are not in b.
std::vector<int32_t> difference_sorted(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  std::vector<int32_t> out;
  out.reserve(a.size());
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace MergeUtils

namespace {

// The word rule: a node for a non-operator word, or null.
std::unique_ptr<QueryNode> word_node(const std::string& word) {
  // parseQuery handles bare operators itself, so this case matters for the word after a NOT: in
  // "NOT OR", the OR gives no node.
  if (word == "AND" || word == "OR" || word == "NOT") return nullptr;
  std::string field;
  std::string text = word;
  // The text before the first colon names the field. For example, "title:foo" gives field "title"
  // and text "foo", while "a:b:c" gives field "a" and text "b:c".
  if (auto colon = word.find(':'); colon != std::string::npos) {
    field = word.substr(0, colon);
    text = word.substr(colon + 1);
  }
  std::vector<std::string> terms = TextProcessor::process(text);
  // A word that TextProcessor reduces to no terms gives no node, and the caller skips it.
  if (terms.empty()) return nullptr;
  if (terms.size() == 1) return std::make_unique<TermNode>(terms[0], field);
  std::vector<std::unique_ptr<QueryNode>> children;
  for (auto& t : terms) children.push_back(std::make_unique<TermNode>(t, field));
  const auto n = static_cast<int32_t>(children.size());
  // A word that splits into several terms requires all of them: three terms become MM3 over three
  // TermNodes.
  return std::make_unique<MmNode>(std::move(children), n);
}

std::vector<std::string> split_words(const std::string& query) {
  std::vector<std::string> words;
  std::string current;
  for (char c : query) {
    // The six C whitespace characters separate words, and a run of them yields no empty words.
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

// Every index key the query tree reads, scoring or not.
void collect_keys(const QueryNode& node, std::vector<std::string>& out) {
  // Keys come out in left-to-right tree order, and duplicates are kept.
  if (const auto* t = dynamic_cast<const TermNode*>(&node)) {
    out.push_back(key_of(t->term, t->field));
  } else if (const auto* mm = dynamic_cast<const MmNode*>(&node)) {
    for (const auto& c : mm->children) collect_keys(*c, out);
  } else if (const auto* o = dynamic_cast<const OrNode*>(&node)) {
    collect_keys(*o->left, out);
    collect_keys(*o->right, out);
  } else if (const auto* n = dynamic_cast<const NotNode*>(&node)) {
    collect_keys(*n->child, out);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Nodes

std::vector<int32_t> TermNode::evaluate(Searcher& searcher) const { return searcher.termDocIds(term, field); }

void TermNode::collectTerms(std::map<std::string, std::string>& terms) const { terms[term] = field; }

std::string TermNode::toString() const { return field.empty() ? term : field + ":" + term; }

// Concatenates the children's id lists, sorts them, and keeps each id whose run is at least
// min_match long. This relies on no child listing an id twice. For example, children [1,3], [3,4]
// and [3] with min 2 give [1,3,3,3,4], and only 3 (run of three) is kept.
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

// Returns every document id of the view minus the child's ids. allDocIds is built at most once per
// search.
std::vector<int32_t> NotNode::evaluate(Searcher& searcher) const {
  return MergeUtils::difference_sorted(searcher.allDocIds(), child->evaluate(searcher));
}

std::string NotNode::toString() const { return "NOT(" + child->toString() + ")"; }

// ---------------------------------------------------------------------------------------------
// Parsing

int32_t Searcher::calculateThreshold(int32_t n, const std::string& s) {
  // With an empty spec or no children the threshold is 1. A spec that is not numeric throws from
  // std::stod or std::stoi.
  if (s.empty() || n == 0) return 1;
  double t;
  // A percentage is floored, and the tiny epsilon stops a product that should be whole but rounds
  // just below from losing a step: n=4 with "75%" gives 3. A plain number counts from n when
  // negative (n=5, "-2" gives 3) and is capped at n otherwise (n=5, "9" gives 5).
  if (s.back() == '%') {
    double p = std::stod(s.substr(0, s.size() - 1));
    t = std::floor(n * (p / 100.0) + 1e-9);
  } else {
    int v = std::stoi(s);
    t = v < 0 ? static_cast<double>(n) + v : std::min<double>(v, n);
  }
  // Anything below 1, such as "10%" of 4, which floors to 0, becomes 1.
  if (!(t >= 1.0)) return 1;  // also NaN
  if (t > static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(t);
}

// The first pass turns words into operands and the operators between them. The second groups
// operands, and only OR closes a group; AND and plain adjacency both join the current group, whose
// MM threshold comes from min_should_match. For example, "a b OR c" becomes OR(MMt(a,b), c).
std::unique_ptr<QueryNode> Searcher::parseQuery(const std::string& query, const std::string& min_should_match) {
  const std::vector<std::string> words = split_words(query);
  if (words.empty()) return nullptr;
  std::vector<std::unique_ptr<QueryNode>> operands;
  std::vector<std::string> operators;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "AND" || w == "OR") {
      // An operator before any operand is dropped.
      if (!operands.empty()) operators.push_back(w);
    } else if (w == "NOT") {
      // A trailing NOT is ignored. When the next word gives no node, NOT consumes nothing and that
      // word is read on its own turn, so in "NOT AND b" the AND still acts as an operator.
      if (i + 1 == words.size()) continue;
      auto node = word_node(words[i + 1]);
      if (!node) continue;
      // When no operator came since the last operand, one is implied: AND before a NOT operand,
      // "MM" before a plain one. Both keep the operand in the current group.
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
  // A group of one operand stays as it is; several become an MM whose threshold is computed over
  // their count.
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
  // operators[j] sits between operands[j] and operands[j+1]. The j+1 bound ignores a trailing
  // operator, as in "a OR".
  for (size_t j = 0; j < operators.size() && j + 1 < operands.size(); ++j) {
    if (operators[j] == "OR") close();
    current.push_back(std::move(operands[j + 1]));
  }
  close();
  std::unique_ptr<QueryNode> root = std::move(groups[0]);
  // Groups chain left-deep: three groups give OR(OR(g0,g1),g2).
  for (size_t g = 1; g < groups.size(); ++g) root = std::make_unique<OrNode>(std::move(root), std::move(groups[g]));
  return root;
}

// Counts the terms the query's words produce without building nodes. The field prefix is stripped,
// and the word after a NOT is counted as well.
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
  // The result is cached per key for the current search. The first call appends every segment's
  // postings in view order and notes whether the ids stayed strictly ascending.
  auto [it, inserted] = merged_.try_emplace(key);
  Merged& m = it->second;
  if (!inserted) return m;
  bool ascending = true;
  PostingCursor c;
  for (const auto& seg : view_.segments) {
    if (!seg->openCursor(key, c, nullptr)) continue;
    for (; !c.at_end(); c.next()) {
      // Any id not greater than the previous one marks the concatenation unsorted, and that
      // includes the same id appearing in two segments.
      if (!m.ids.empty() && c.doc() <= m.ids.back()) ascending = false;
      m.ids.push_back(c.doc());
      m.pos.push_back(c.positions());
    }
  }
  if (!ascending) {
    // Segments overlap (never in a sound index): the later segment's entry wins.
    std::vector<size_t> order(m.ids.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The stable sort keeps view order among equal ids, so the overwrite below keeps the later
    // segment's positions. For example, ids [5,9,5] give order [0,2,1] and output [5,9], with 5's
    // positions taken from index 2.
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

// The reference points into merged_, whose elements keep their address across later inserts, and
// stays valid until the next search clears the cache.
const std::vector<int32_t>& Searcher::termDocIds(const std::string& term, const std::string& field) {
  return merged(key_of(term, field)).ids;
}

// Built once per search. The sort is skipped when the segments already come out ascending, and
// unique drops ids that two segments both hold.
const std::vector<int32_t>& Searcher::allDocIds() {
  if (!all_ids_ready_) {
    for (const auto& seg : view_.segments) seg->collectAllDocIds(all_ids_);
    if (!std::is_sorted(all_ids_.begin(), all_ids_.end())) std::sort(all_ids_.begin(), all_ids_.end());
    all_ids_.erase(std::unique(all_ids_.begin(), all_ids_.end()), all_ids_.end());
    all_ids_ready_ = true;
  }
  return all_ids_;
}

// Takes its own snapshot holding only this key, independent of view_. std::map orders the ids, and
// a later segment's entry for the same id overwrites an earlier one.
std::shared_ptr<PostingsList> Searcher::getMergedPostings(const std::string& term, const std::string& field) {
  const std::string key = key_of(term, field);
  IndexView view = index_.snapshotView({key});
  std::map<int32_t, std::vector<int32_t>> merged_map;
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

// lower_bound finds the first segment whose maxDocId is at least id. A length of 0 counts as
// absent, so the scan moves on until a segment answers or one starts after id; no answer gives 0.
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
  // Same ranking as searchScored, returning only the ids; K is passed on but not changed here.
  std::vector<SearchResult> results = searchScored(query, K, min_should_match);
  std::vector<int32_t> ids;
  ids.reserve(results.size());
  for (const auto& r : results) ids.push_back(r.doc_id);
  return ids;
}


namespace {

// Little-endian i32 positions at any alignment: a file's entries in place, or decoded ones.
static_assert(std::endian::native == std::endian::little, "positions are read as the files hold them");
// n counts 4-byte values. Reading through memcpy allows any alignment of p.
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
  // Indexed by distance; the entry for distance 0 is never added, because the walk skips d = 0.
  static constexpr double kInverse[5] = {0.0, 1.0 / 1, 1.0 / 2, 1.0 / 3, 1.0 / 4};
  // Bit j of a window stands for the position x - 4 + j.
  static constexpr double kByBit[9] = {1.0 / 4, 1.0 / 3, 1.0 / 2, 1.0 / 1, 0.0, 1.0 / 1, 1.0 / 2, 1.0 / 3, 1.0 / 4};
  if (pa.empty() || pc.empty()) return;
  const int64_t first = pc.front();
  const int64_t last = pc.back();
  // The bitmap path is taken when the other term's positions span at most 4096 plus 64 per
  // position. first <= last fails when the list's ends are out of order.
  if (first <= last && last - first <= 4096 + 64 * static_cast<int64_t>(pc.size())) {
    // The other term's positions as bits; each window of nine around x is read in one go and
    // its set bits visited in ascending order.
    const int64_t base = first - 8;
    // base = first - 8 makes x - 4 - base at least 4 for any x that passes the range test, and the
    // two extra words let the window read bits[word + 1]. For example, first=100 and last=200 give
    // base 92 and 3 words.
    const size_t words = static_cast<size_t>((last + 8 - base) / 64 + 2);
    // A span of up to 32 words uses the stack; larger ones reuse a per-thread vector between
    // calls.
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
      // Positions must rise strictly. A repeat or descent discards the bitmap and falls through to
      // the list walk.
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
        // The mask keeps bits 0 to 3 and 5 to 8.
        window &= 0x1EFu;  // nine positions, x itself left out
        while (window != 0) {
          // Bit j stands at distance |j - 4|, and kByBit gives 1 over that distance. Clearing the
          // lowest set bit each round visits the other term's positions in ascending order, as the
          // list walk does.
          sum += kByBit[std::countr_zero(window)];
          window &= window - 1;
        }
      }
      return;
    }
  }
  // Positions spread far apart (or not ascending): walk both lists.
  size_t lo = 0;
  // x ascends, so lo only moves forward. Positions k from lo up to x + 4 are the candidates, and
  // distance 0 adds nothing.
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
  // Plain positions are read straight from the file bytes. Otherwise they are decoded into
  // st.positions, which owns them, so st.at stays valid only while that vector is untouched.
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
  // A known_length of 0 or more is the document length. A negative one is fetched on the first
  // present term, from the given segment or across the view with docLength.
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
    // Positions are loaded only when proximity could apply. This happens before the zero-length
    // check, so a document of length 0 still gets its proximity bonus.
    if (terms.size() > 1) use_positions(st);
    if (dl == 0) continue;
    // A precomputed part is used as given; bm25_part produces the same value to the bit.
    if (st.bm25_known) {
      score += st.bm25;
      continue;
    }
    const double tf = static_cast<double>(st.pos.count());
    // With k1=1.2, b=0.75 and dl equal to avgdl, norm is 1.2. Then tf=2, idf=1 and weight=1 give
    // 2.2*2/3.2 = 1.375.
    score += bm25_part(k1, tf, st.idf, st.weight, k1 * (1 - b + b * static_cast<double>(dl) / view_.avg_doc_length));
  }
  // Each pair of present terms, with a before c in term order, adds its proximity sum at half
  // weight. The fixed pair order keeps the total identical across walks.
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
  // The view is taken under the index lock and read without it: the keys the query reads are
  // copied from the in-memory segment, every other segment never changes. A retry with "1"
  // reads the same keys (min_should_match changes only how many must match).
  std::unique_ptr<QueryNode> root = parseQuery(query, min_should_match);
  // Parsing and key collection happen before the gate, so only the snapshot and the scoring run
  // under the pass.
  std::vector<std::string> keys;
  if (root) collect_keys(*root, keys);
  // While documents are being indexed, only a few searches score at once (search_gate.h).
  const SearchGate::Pass pass = index_.search_gate().enter();
  // The caches are cleared after the snapshot because merged and allDocIds read view_.
  view_ = index_.snapshotView(keys);
  merged_.clear();
  all_ids_.clear();
  all_ids_ready_ = false;
  pruned_ = false;
  scored_ = 0;
  if (view_.total_docs == 0) {
    std::cout << "indexed docs total is 0" << std::endl;
    return {};
  }
  if (!root) {
    std::cout << "query tree is null!" << std::endl;
    return {};
  }
  std::cout << "start evaluating..." << std::endl;
  std::vector<SearchResult> out;
  // The pruned walk runs only when exhaustive is off and K is positive. If it returns false, its
  // output is replaced by the exhaustive result.
  pruned_ = !exhaustive && K > 0 && search_pruned(*root, K, out);
  if (!pruned_) out = search_exhaustive(std::move(root), query, K, min_should_match);
  resident_bound::after_search(view_);
  return out;
}

std::vector<SearchResult> Searcher::search_exhaustive(std::unique_ptr<QueryNode> root, const std::string& query,
                                                      int32_t K, const std::string& min_should_match) {
  // Documents marked deleted never match.
  auto live = [&](std::vector<int32_t> v) {
    // A null or empty deleted set removes nothing.
    if (view_.deleted && !view_.deleted->empty()) {
      std::erase_if(v, [&](int32_t id) { return view_.deleted->contains(id); });
    }
    return v;
  };
  std::vector<int32_t> ids = live(root->evaluate(*this));
  // When nothing matches, the query is parsed again with "1", so each group needs just one
  // operand. If that re-parse yields no tree, the old one is evaluated again and an empty result
  // returns nothing.
  if (ids.empty() && min_should_match != "1") {
    std::cout << "[Search] No results with AND, falling back to OR..." << std::endl;
    if (auto retry = parseQuery(query, "1")) root = std::move(retry);
    ids = live(root->evaluate(*this));
    if (ids.empty()) return {};
  }
  std::cout << "after evaluating... retrieval docids size " << ids.size() << std::endl;

  // std::map orders the terms, which fixes the order of the scoring vector and of the proximity
  // pairs.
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
    // With N=100 and n=10, idf is log(90.5/10.5 + 1), about 2.26. A term found nowhere, with n=0,
    // gives log(202), about 5.31.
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
    // No segment or length is passed, so score_document looks up each document's length through
    // docLength across the view.
    top.offer(SearchResult{id, score_document(id, scoring)});
  }
  return top.take();
}
