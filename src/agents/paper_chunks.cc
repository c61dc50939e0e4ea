/*
 * Turns page text into chunks of at most a byte limit. simpleSentenceSplit cuts the text after
 * each '.', '?' or '!', and splitTextBySentence packs those sentences in order, one space apart. A
 * sentence that alone exceeds the limit is cut into pieces with utf8_cut.
 */
#include "agents/paper_chunks.h"

#include "base/utf8.h"

namespace agents {

namespace {

bool is_trim_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && is_trim_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_trim_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The longest prefix of `text` of at most `max_bytes` that does not end inside a UTF-8 sequence
// (at least one character when a single character is longer than `max_bytes`).
size_t utf8_cut(std::string_view text, size_t max_bytes) {
  size_t cut = utf8_prefix(text, max_bytes).size();
  // With a limit of 3 and text that starts with a 4-byte character, the prefix is empty, so cut
  // runs past the continuation bytes to 4. This keeps the character whole and lets the loop in
  // splitTextBySentence move on.
  if (cut == 0 && !text.empty()) {
    cut = 1;
    while (cut < text.size() && utf8_continuation(text[cut])) ++cut;
  }
  return cut;
}

}  // namespace

std::vector<std::string> simpleSentenceSplit(std::string_view text) {
  std::vector<std::string> sentences;
  size_t start = 0;
  while (start < text.size()) {
    size_t mark = text.find_first_of(".?!", start);
    // Text after the last mark becomes one more sentence: "Hi. Yes? no" gives "Hi.", "Yes?" and
    // "no".
    size_t end = mark == std::string_view::npos ? text.size() : mark + 1;
    std::string_view sentence = trim_view(text.substr(start, end - start));
    if (!sentence.empty()) sentences.emplace_back(sentence);
    start = end;
  }
  return sentences;
}

std::vector<std::string> splitTextBySentence(std::string_view text, size_t limit) {
  std::vector<std::string> chunks;
  if (limit == 0) return chunks;
  std::string current;
  for (const std::string& sentence : simpleSentenceSplit(text)) {
    std::string_view rest = sentence;
    while (!rest.empty()) {
      const size_t joiner = current.empty() ? 0 : 1;
      if (current.size() + joiner + rest.size() <= limit) {
        if (joiner) current += ' ';
        current += rest;
        break;
      }
      // With limit 10, "Hi." and then "Yes, fine." give 3+1+10, which is over 10, so "Hi." is
      // flushed. The loop then retries the same sentence against an empty chunk, where it fits.
      if (!current.empty()) {
        chunks.push_back(std::move(current));
        current.clear();
        continue;
      }
      const size_t cut = utf8_cut(rest, limit);
      chunks.emplace_back(rest.substr(0, cut));
      rest.remove_prefix(cut);
      rest = trim_view(rest);
    }
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

}  // namespace agents
