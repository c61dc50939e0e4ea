// Short excerpts of a page around the words a question matched, for showing a hit.
//
// Words are matched the way the index matches them: a word of the page and a term of the
// question are the same when TextProcessor::process turns both into the same index term, so
// "Networks" in a page matches the question "network" and stop words match nothing.
// Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The longest excerpt, in bytes.
inline constexpr size_t kSnippetBytes = 240;

struct Snippet {
  // A piece of the page, copied byte for byte: whole UTF-8 characters, cut at white space where
  // there is any near the cut, with no white space at either end.
  std::string text;
  // Where the matched words lie in `text`: [begin, end) byte offsets, ascending, not overlapping.
  std::vector<std::pair<size_t, size_t>> highlights;
};

// The index terms of a question that a page's text can match: those of its words in the text
// or in every field, not those under NOT or of another field ("filename:x"). Distinct, in no
// particular order; empty for a question without searchable words.
std::vector<std::string> highlight_terms(const std::string& query);

// The excerpt of `text` of at most `max_bytes` bytes that holds the most distinct `terms`
// (then the most of them side by side, then the most matches; the earliest on a tie), with the
// matched words near its middle. Without a match: the start of the page, highlights empty.
Snippet make_snippet(std::string_view text, const std::vector<std::string>& terms,
                     size_t max_bytes = kSnippetBytes);
