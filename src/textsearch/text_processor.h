// Turns text into index terms: ASCII case folding, splitting at every byte that is not an ASCII
// letter or digit, English stop-word removal and a three-rule suffix stripper. Used on both the
// document and the query side. All members are static and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class TextProcessor {
 public:
  static const std::unordered_set<std::string> STOP_WORDS;

  static std::string toLower(const std::string& text);
  static std::vector<std::string> tokenize(const std::string& text);
  static std::string stem(std::string word);
  static std::string lemmatize(const std::string& word);
  // The index terms of the text, in text order, duplicates kept.
  static std::vector<std::string> process(const std::string& text);
  // The same terms as views into `buffer`, which is overwritten and must outlive them.
  static void process_views(const std::string& text, std::string& buffer, std::vector<std::string_view>& terms);
};
