#include "textsearch/searcher.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iostream>
#include <mutex>
#include <queue>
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

size_t count_positions(const uint8_t* begin, const uint8_t* end) {
  size_t n = 0;
  for (const uint8_t* p = begin; p < end; ++p) n += (*p & 0x80) == 0;
  // A trailing continuation byte still yields a value when decoded.
  if (end > begin && (end[-1] & 0x80) != 0) ++n;
  return n;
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

// ---------------------------------------------------------------------------------------------
// Postings over the view

const Searcher::Merged& Searcher::merged(const std::string& key) {
  auto [it, inserted] = merged_.try_emplace(key);
  Merged& m = it->second;
  if (!inserted) return m;
  bool ascending = true;
  for (const auto& seg : view_.segments) {
    PostingsSpan s = seg->postingsSpan(key);
    for (size_t i = 0; i < s.size; ++i) {
      if (!m.ids.empty() && s.ids[i] <= m.ids.back()) ascending = false;
      m.ids.push_back(s.ids[i]);
      m.begin.push_back(s.bytes + s.offsets[i]);
      m.end.push_back(s.bytes + s.offsets[i + 1]);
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
        out.begin.back() = m.begin[i];
        out.end.back() = m.end[i];
        continue;
      }
      out.ids.push_back(m.ids[i]);
      out.begin.push_back(m.begin[i]);
      out.end.push_back(m.end[i]);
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

std::vector<SearchResult> Searcher::searchScored(const std::string& query, int32_t K,
                                                 const std::string& min_should_match) {
  // Held for the whole query: the in-memory segment cannot change while we read it.
  std::shared_lock lock(index_.mutex());
  view_ = index_.getViewLocked();
  merged_.clear();
  all_ids_.clear();
  all_ids_ready_ = false;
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
  std::vector<int32_t> ids = root->evaluate(*this);
  if (ids.empty() && min_should_match != "1") {
    std::cout << "[Search] No results with AND, falling back to OR..." << std::endl;
    if (auto retry = parseQuery(query, "1")) root = std::move(retry);
    ids = root->evaluate(*this);
    if (ids.empty()) return {};
  }
  std::cout << "after evaluating... retrieval docids size " << ids.size() << std::endl;

  std::map<std::string, std::string> terms;
  root->collectTerms(terms);

  struct ScoringTerm {
    const Merged* postings = nullptr;
    double weight = 1.0;
    double idf = 0.0;
    size_t cursor = 0;
    std::vector<int32_t> positions;
    bool present = false;
  };
  std::vector<ScoringTerm> scoring;
  const double N = view_.total_docs;
  for (const auto& [term, field] : terms) {
    const Merged& m = merged(key_of(term, field));
    auto w = field_weights.find(field);
    const double n = static_cast<double>(m.ids.size());
    ScoringTerm st;
    st.postings = &m;
    st.weight = w == field_weights.end() ? 1.0 : w->second;
    st.idf = std::log((N - n + 0.5) / (n + 0.5) + 1.0);
    scoring.push_back(std::move(st));
  }

  std::priority_queue<SearchResult> heap;
  const bool unlimited = K < 0;
  const size_t limit = unlimited ? 0 : static_cast<size_t>(K);
  for (int32_t id : ids) {
    double score = 0.0;
    uint64_t dl = 0;
    bool dl_known = false;
    size_t present = 0;
    for (ScoringTerm& st : scoring) {
      const std::vector<int32_t>& pids = st.postings->ids;
      // Candidates come in ascending order: each term's cursor only moves forward.
      auto it = std::lower_bound(pids.begin() + static_cast<std::ptrdiff_t>(st.cursor), pids.end(), id);
      st.cursor = static_cast<size_t>(it - pids.begin());
      st.present = it != pids.end() && *it == id;
      if (!st.present) continue;
      ++present;
      const uint8_t* pb = st.postings->begin[st.cursor];
      const uint8_t* pe = st.postings->end[st.cursor];
      if (!dl_known) {
        dl = docLength(id);
        dl_known = true;
      }
      if (scoring.size() > 1) decode_positions(pb, pe, st.positions);
      if (dl == 0) continue;
      const double tf = static_cast<double>(count_positions(pb, pe));
      score += (k1 + 1) * tf * st.idf /
               (tf + k1 * (1 - b + b * static_cast<double>(dl) / view_.avg_doc_length)) * st.weight;
    }
    if (present >= 2) {
      double sum = 0.0;
      for (size_t a = 0; a < scoring.size(); ++a) {
        if (!scoring[a].present) continue;
        for (size_t c = a + 1; c < scoring.size(); ++c) {
          if (!scoring[c].present) continue;
          const std::vector<int32_t>& pa = scoring[a].positions;
          const std::vector<int32_t>& pc = scoring[c].positions;
          // Positions ascend: for each a, visit only the c within distance 4, in order.
          size_t lo = 0;
          for (int32_t x : pa) {
            while (lo < pc.size() && static_cast<int64_t>(pc[lo]) < static_cast<int64_t>(x) - 4) ++lo;
            for (size_t k = lo; k < pc.size() && static_cast<int64_t>(pc[k]) <= static_cast<int64_t>(x) + 4; ++k) {
              int64_t d = std::llabs(static_cast<int64_t>(x) - pc[k]);
              if (d >= 1 && d <= 4) sum += 1.0 / static_cast<double>(d);
            }
          }
        }
      }
      score += 0.5 * sum;
    }
    SearchResult r{id, score};
    if (unlimited || heap.size() < limit) {
      heap.push(r);
    } else if (limit > 0 && score > heap.top().score) {
      heap.pop();
      heap.push(r);
    }
  }
  std::vector<SearchResult> out;
  out.reserve(heap.size());
  while (!heap.empty()) {
    out.push_back(heap.top());
    heap.pop();
  }
  std::sort(out.begin(), out.end(), [](const SearchResult& x, const SearchResult& y) {
    return x.score != y.score ? x.score > y.score : x.doc_id < y.doc_id;
  });
  if (!unlimited && out.size() > limit) out.resize(limit);
  return out;
}
