// Excerpts of a hit: where they are cut, what they highlight, and that the highlighted words are
// those the index matched.
#include "textsearch/hit_snippet.h"

#include <gtest/gtest.h>

namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Words no question below asks for, about 600 bytes.
const std::string kFiller = repeat("lorem ipsum dolor sit amet ", 22);

bool valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

bool space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

TEST(HitSnippetTest, Cases) {
  const std::string cjk = repeat("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 40);  // no white space
  struct Case {
    const char* what;
    std::string text;
    std::string query;
    std::vector<std::string> highlighted;  // the original bytes of each highlight, in order
    std::string starts_with;
    std::string ends_with;
    bool cut_at_space;  // both ends of the excerpt lie at white space or an end of the page
  } cases[] = {
      {"term at the start", "Quantum effects appear here. " + kFiller, "quantum", {"Quantum"}, "Quantum effects", "",
       true},
      {"term at the end", kFiller + "and in the end Quantum.", "quantum", {"Quantum"}, "", "end Quantum.", true},
      {"accented words around", repeat("na\xC3\xAFve caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9 ", 30) + "quantum " +
           repeat("\xC3\xBC\xC3\xB6 ", 90), "quantum", {"quantum"}, "", "", true},
      {"no white space near the cuts", cjk + "quantum" + cjk, "quantum", {"quantum"}, "", "", false},
      {"no match: the start of the page", "  \n" + kFiller, "absent", {}, "lorem ipsum", "", true},
      {"stemmed and case-folded forms", "A network of NETWORKS, networkes. Queries on a query.", "Networks query",
       {"network", "NETWORKS", "networkes", "Queries", "query"}, "A network", "a query.", true},
      {"phrase preferred to a lone word", "neural " + kFiller + "deep neural networks learn " + kFiller,
       "neural network", {"neural", "networks"}, "", "", true},
      {"NOT, other fields and stop words do not highlight", "the quantum report " + kFiller,
       "quantum NOT lorem filename:report the", {"quantum"}, "the quantum report", "", true},
      {"empty page", "", "quantum", {}, "", "", true},
      {"a word longer than the excerpt", std::string(500, 'x'), std::string(500, 'x'), {std::string(240, 'x')},
       "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Snippet s = make_snippet(c.text, highlight_terms(c.query));
    EXPECT_LE(s.text.size(), kSnippetBytes);
    EXPECT_TRUE(valid_utf8(s.text)) << s.text;
    const size_t at = c.text.find(s.text);
    ASSERT_NE(at, std::string::npos) << s.text;  // copied byte for byte
    if (!s.text.empty()) {
      EXPECT_FALSE(space(s.text.front()) || space(s.text.back())) << s.text;
    }
    if (c.cut_at_space) {
      EXPECT_TRUE(at == 0 || space(c.text[at - 1])) << s.text;
      const size_t end = at + s.text.size();
      EXPECT_TRUE(end == c.text.size() || space(c.text[end])) << s.text;
    }
    EXPECT_TRUE(s.text.starts_with(c.starts_with)) << s.text;
    EXPECT_TRUE(s.text.ends_with(c.ends_with)) << s.text;
    std::vector<std::string> highlighted;
    size_t previous_end = 0;
    for (const auto& [begin, end] : s.highlights) {
      EXPECT_LE(previous_end, begin);
      ASSERT_LT(begin, end);
      ASSERT_LE(end, s.text.size());
      highlighted.push_back(s.text.substr(begin, end - begin));
      previous_end = end;
    }
    EXPECT_EQ(highlighted, c.highlighted) << s.text;
  }
}

TEST(HitSnippetTest, TheExcerptHoldsTheMostQuestionWords) {
  // "alpha" alone early; "alpha" and "beta" together later: the later place is shown, with the
  // words near the middle of the excerpt.
  const std::string text = "alpha " + kFiller + "x alpha beta y " + kFiller;
  const Snippet s = make_snippet(text, highlight_terms("alpha beta"));
  const size_t at = s.text.find("alpha beta");
  ASSERT_NE(at, std::string::npos) << s.text;
  EXPECT_GT(at, kSnippetBytes / 4) << s.text;
  EXPECT_LT(at, kSnippetBytes * 3 / 4) << s.text;
  // A smaller bound is kept too.
  EXPECT_LE(make_snippet(text, highlight_terms("alpha beta"), 40).text.size(), 40u);
}

}  // namespace
