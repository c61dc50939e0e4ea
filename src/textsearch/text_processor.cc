/*
 * Turns text into index terms. process_views folds case, splits tokens, checks stop words and
 * strips suffixes in one pass, writing into a buffer the caller owns and returning views into it;
 * process copies those views into strings. toLower, tokenize and stem do the same steps one at a
 * time. One word array feeds both the public STOP_WORDS set and a private open-addressing table
 * that process_views checks for each token.
 */
#include "textsearch/text_processor.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>

namespace {

// 175 entries; "very" occurs twice.
const char* const kStopWordTable[] = {
    "a", "about", "above", "after", "again", "against", "all", "am", "an", "and", "any", "are",
    "as", "at", "be", "because", "been", "before", "being", "below", "between", "both", "but",
    "by", "can", "could", "did", "do", "does", "doing", "down", "during", "each", "few", "for",
    "from", "further", "had", "has", "have", "having", "he", "her", "here", "hers", "herself",
    "him", "himself", "his", "how", "i", "if", "in", "into", "is", "it", "its", "itself", "just",
    "me", "more", "most", "my", "myself", "no", "nor", "not", "now", "of", "off", "on", "once",
    "only", "or", "other", "our", "ours", "ourselves", "out", "over", "own", "same", "she",
    "should", "so", "some", "such", "than", "that", "the", "their", "theirs", "them",
    "themselves", "then", "there", "these", "they", "this", "those", "through", "to", "too",
    "under", "until", "up", "very", "was", "we", "were", "what", "when", "where", "which",
    "while", "who", "whom", "why", "will", "with", "would", "you", "your", "yours", "yourself",
    "yourselves", "shall", "may", "might", "must", "ought", "can't", "cannot", "couldn't",
    "hasn't", "haven't", "isn't", "aren't", "wasn't", "weren't", "won't", "wouldn't", "don't",
    "doesn't", "didn't", "oh", "ah", "wow", "oops", "hey", "hi", "hello", "alas", "bravo",
    "hurray", "ouch", "phew", "shh", "ugh", "yuck", "aha", "gee", "hmm", "yay", "actually",
    "basically", "literally", "simply", "possibly", "probably", "maybe", "quite", "rather",
    "really", "very"};

// The "C" locale's classes, without depending on the process locale.
constexpr bool is_token_byte(char c) {
  // Only ASCII letters and digits count, so every byte of a multi-byte UTF-8 character splits a
  // token: "naïve" gives "na" and "ve".
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// For every byte: its lower-case form when it is a token byte, 0 otherwise.
struct FoldTable {
  // Zero-initialised, so every byte that is not a token byte maps to 0, which marks a separator.
  char map[256] = {};
  // Built as a constant expression, so the table needs no start-up work.
  constexpr FoldTable() {
    for (int c = 0; c < 256; ++c) {
      const char ch = static_cast<char>(c);
      if (is_token_byte(ch)) map[c] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
  }
  // Indexing by unsigned char keeps bytes above 0x7F, which may be negative as char, within
  // 0..255.
  char operator[](unsigned char c) const { return map[c]; }
};
constexpr FoldTable kFold;

bool ends_with(const std::string& w, const char* suffix, size_t n) {
  return w.size() >= n && w.compare(w.size() - n, n, suffix) == 0;
}

// Applies only the first rule that matches. "ies" becomes "y" when the word is longer than 3, so
// "ties" gives "ty". A final "es" is dropped when the word is longer than 2, so "boxes" gives
// "box". A final "s" not after another "s" is dropped when the word is longer than 2, so "class"
// and "is" stay as they are.
void stem_in_place(std::string& w) {
  const size_t n = w.size();
  // "ies" itself fails the length check, so it falls to the "es" rule and becomes "i".
  if (n > 3 && ends_with(w, "ies", 3)) {
    w.resize(n - 3);
    w.push_back('y');
  } else if (n > 2 && ends_with(w, "es", 2)) {
    w.resize(n - 2);
  } else if (n > 2 && w[n - 1] == 's' && w[n - 2] != 's') {
    w.resize(n - 1);
  }
}

// The stop words in an open-addressing table with a cheap hash, for the per-token check of
// process(); holds the same words as STOP_WORDS.
class StopWordTable {
 public:
  // For the repeated "very", the probe stops at the slot that already holds it, so the word is
  // stored once.
  StopWordTable() {
    for (const char* w : kStopWordTable) {
      const std::string_view word(w);
      max_length_ = std::max(max_length_, word.size());
      size_t i = hash(word) & kMask;
      while (!slots_[i].empty() && slots_[i] != word) i = (i + 1) & kMask;
      slots_[i] = word;
    }
  }
  bool contains(std::string_view word) const {
    // Words longer than the longest stop word are rejected without hashing.
    if (word.size() > max_length_) return false;
    // The probe always ends: at most 174 of the 1024 slots are filled, so an empty slot is always
    // reached.
    for (size_t i = hash(word) & kMask;; i = (i + 1) & kMask) {
      if (slots_[i].empty()) return false;
      if (slots_[i] == word) return true;
    }
  }

 private:
  static constexpr size_t kSlots = 1024;  // a power of two, well above the word count
  static constexpr size_t kMask = kSlots - 1;
  // FNV-1a over the bytes with the 32-bit offset and prime, then an xor-shift to mix the high bits
  // into the low bits that the mask keeps.
  static size_t hash(std::string_view w) {
    uint32_t h = 2166136261u;
    for (char c : w) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h ^ (h >> 15);
  }
  // The views point at the string literals of kStopWordTable, which have static storage.
  std::string_view slots_[kSlots];
  size_t max_length_ = 0;
};

}  // namespace

// Built from the same array; the set collapses the duplicate "very", leaving 174 entries.
const std::unordered_set<std::string> TextProcessor::STOP_WORDS(std::begin(kStopWordTable),
                                                                std::end(kStopWordTable));

std::string TextProcessor::toLower(const std::string& text) {
  std::string out(text);
  for (char& c : out) {
    // Only A-Z are changed; bytes above 0x7F pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> TextProcessor::tokenize(const std::string& text) {
  std::vector<std::string> tokens;
  std::string current;
  for (char c : text) {
    if (is_token_byte(c)) {
      current.push_back(c);
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      // After the move, clear() puts current back into a known empty state.
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

std::string TextProcessor::stem(std::string w) {
  stem_in_place(w);
  return w;
}

std::string TextProcessor::lemmatize(const std::string& word) { return stem(word); }

void TextProcessor::process_views(const std::string& text, std::string& buffer,
                                  std::vector<std::string_view>& terms) {
  // A function-local static, so the table is built once, on the first call, and that first
  // construction is thread-safe.
  static const StopWordTable stop_words;
  terms.clear();
  terms.reserve(text.size() / 8);  // about one term per 6-7 bytes of prose; avoids regrowth
  // Folded bytes go to the same offsets they had in text, so each view can point into buffer.
  // Bytes at separator positions are not written.
  buffer.resize(text.size());
  char* const folded = buffer.data();
  // Lower-case and split in one pass: same result as tokenize(toLower(text)).
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && kFold[static_cast<unsigned char>(text[i])] == 0) ++i;
    const size_t begin = i;
    for (; i < n; ++i) {
      const char c = kFold[static_cast<unsigned char>(text[i])];
      if (c == 0) break;
      folded[i] = c;
    }
    if (begin == i) break;
    char* const w = folded + begin;
    const size_t len = i - begin;
    // The stop-word check runs on the folded word before stemming: "Does" becomes "does" and is
    // dropped.
    if (stop_words.contains(std::string_view(w, len))) continue;
    // The suffix rules of stem(), on the buffer: every rule shortens the word.
    size_t stemmed = len;
    // "ies" becomes "y" in place by writing 'y' over the 'i' and cutting 2 bytes: "ties" gives
    // "ty", the same result as stem().
    if (len > 3 && w[len - 3] == 'i' && w[len - 2] == 'e' && w[len - 1] == 's') {
      w[len - 3] = 'y';
      stemmed = len - 2;
    } else if (len > 2 && w[len - 2] == 'e' && w[len - 1] == 's') {
      stemmed = len - 2;
    } else if (len > 2 && w[len - 1] == 's' && w[len - 2] != 's') {
      stemmed = len - 1;
    }
    // The view stays valid only while buffer is not changed or resized.
    terms.emplace_back(w, stemmed);
  }
}

std::vector<std::string> TextProcessor::process(const std::string& text) {
  std::string buffer;
  std::vector<std::string_view> views;
  process_views(text, buffer, views);
  return std::vector<std::string>(views.begin(), views.end());
}
