#include "textsearch/hit_snippet.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>

#include "base/utf8.h"
#include "textsearch/searcher.h"
#include "textsearch/text_processor.h"

namespace {

// The bytes the text processor keeps in a word; every other byte separates words.
bool is_word_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A word of the page whose index term is one of the question's.
struct Match {
  size_t begin;
  size_t end;
  size_t term;     // index into the question's terms
  size_t ordinal;  // the word's place among all words of the page, stop words included
};

std::vector<Match> find_matches(std::string_view text, const std::vector<std::string>& terms) {
  std::vector<Match> matches;
  if (terms.empty()) return matches;
  std::unordered_map<std::string_view, size_t> term_of;  // a question may have a thousand terms
  for (size_t t = 0; t < terms.size(); ++t) term_of.emplace(terms[t], t);
  std::string word;
  std::string buffer;
  std::vector<std::string_view> processed;
  size_t ordinal = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_word_byte(text[i])) ++i;
    const size_t begin = i;
    while (i < text.size() && is_word_byte(text[i])) ++i;
    if (begin == i) break;
    word.assign(text.substr(begin, i - begin));
    TextProcessor::process_views(word, buffer, processed);
    if (!processed.empty()) {
      auto it = term_of.find(processed.front());
      if (it != term_of.end()) matches.push_back({begin, i, it->second, ordinal});
    }
    ++ordinal;
  }
  return matches;
}

// The run of matches [first, last] that makes the best excerpt.
std::pair<size_t, size_t> best_run(const std::vector<Match>& matches, size_t term_count, size_t max_bytes) {
  struct Rank {
    size_t distinct = 0;
    size_t adjacent = 0;
    size_t count = 0;
    bool operator>(const Rank& o) const {
      if (distinct != o.distinct) return distinct > o.distinct;
      if (adjacent != o.adjacent) return adjacent > o.adjacent;
      return count > o.count;
    }
  };
  std::vector<size_t> seen(term_count, std::numeric_limits<size_t>::max());
  std::pair<size_t, size_t> best{0, 0};
  Rank best_rank;
  for (size_t first = 0; first < matches.size(); ++first) {
    Rank rank;
    size_t last = first;
    for (size_t k = first; k < matches.size(); ++k) {
      if (k > first && matches[k].end - matches[first].begin > max_bytes) break;
      last = k;
      ++rank.count;
      if (seen[matches[k].term] != first) {
        seen[matches[k].term] = first;
        ++rank.distinct;
      }
      // Two different words of the question side by side (only non-words between them).
      if (k > first && matches[k].ordinal == matches[k - 1].ordinal + 1 && matches[k].term != matches[k - 1].term) {
        ++rank.adjacent;
      }
    }
    if (first == 0 || rank > best_rank) {
      best_rank = rank;
      best = {first, last};
    }
  }
  return best;
}

// Moves `pos` back to the start of the UTF-8 character holding it (not below `floor`).
size_t char_start(std::string_view text, size_t pos, size_t floor) {
  while (pos > floor && pos < text.size() && utf8_continuation(text[pos])) --pos;
  return pos;
}

}  // namespace

std::vector<std::string> highlight_terms(const std::string& query) {
  std::vector<std::string> out;
  std::unique_ptr<QueryNode> root = Searcher::parseQuery(query, "1");
  if (!root) return out;
  std::map<std::string, std::string> terms;
  root->collectTerms(terms);
  for (auto& [term, field] : terms) {
    if (field.empty() || field == "text") out.push_back(term);
  }
  return out;
}

Snippet make_snippet(std::string_view text, const std::vector<std::string>& terms, size_t max_bytes) {
  Snippet snippet;
  if (max_bytes == 0) return snippet;
  const std::vector<Match> matches = find_matches(text, terms);
  // The bytes that must be shown: the chosen matches (the start of the page without any).
  size_t keep_begin = 0;
  size_t keep_end = 0;
  size_t first = 0;
  size_t last = 0;
  if (!matches.empty()) {
    std::tie(first, last) = best_run(matches, terms.size(), max_bytes);
    keep_begin = matches[first].begin;
    keep_end = matches[last].end;
    // A single word longer than the excerpt is cut (its bytes are ASCII: any cut is whole).
    keep_end = std::min(keep_end, keep_begin + max_bytes);
  }

  // Room around them, shared evenly, and what the start of the page or its end leaves over goes
  // to the other side.
  const size_t slack = max_bytes - (keep_end - keep_begin);
  size_t begin = keep_begin - std::min(keep_begin, slack / 2);
  size_t end = std::min(text.size(), begin + max_bytes);
  begin = std::min(begin, end >= max_bytes ? end - max_bytes : 0);

  // Cut at white space where the cut would split a word, else at a character boundary.
  if (begin > 0 && !is_space(text[begin - 1])) {
    size_t p = begin;
    while (p < keep_begin && !is_space(text[p])) ++p;
    begin = p < keep_begin ? p + 1 : begin;
    while (begin < keep_begin && utf8_continuation(text[begin])) ++begin;
  }
  if (end < text.size() && !is_space(text[end])) {
    size_t p = end;
    while (p > keep_end && !is_space(text[p - 1])) --p;
    end = p > keep_end ? p - 1 : char_start(text, end, keep_end);
  }
  while (begin < (matches.empty() ? end : keep_begin) && is_space(text[begin])) ++begin;
  while (end > std::max(begin, keep_end) && is_space(text[end - 1])) --end;

  snippet.text.assign(text.substr(begin, end - begin));
  for (size_t k = 0; k < matches.size(); ++k) {
    const Match& m = matches[k];
    // Whole words only, but for a chosen word cut because it is longer than the excerpt.
    if (m.begin < begin || m.begin >= end || (m.end > end && k != first)) continue;
    snippet.highlights.emplace_back(m.begin - begin, std::min(m.end, end) - begin);
  }
  return snippet;
}
