/*
 * Table-driven checks of process: stemming, stop words, splitting at non-ASCII bytes and kept
 * duplicates. Also checks the distinct stop-word count and the separate stem, tokenize, lemmatize
 * and toLower calls.
 */
#include "textsearch/text_processor.h"

#include <gtest/gtest.h>

namespace {

using Terms = std::vector<std::string>;

TEST(TextProcessorTest, ProcessTable) {
  const struct {
    std::string text;
    Terms terms;
  } cases[] = {
      {"Studies of CATS and Dogs", {"study", "cat", "dog"}},
      {"ies ties boxes uses class is gas", {"i", "ty", "box", "us", "class", "ga"}},
      {"Does doesn't", {"doesn", "t"}},
      {"COVID-19 e-mail", {"covid", "19", "e", "mail"}},
      {"na\xC3\xAFve caf\xC3\xA9", {"na", "ve", "caf"}},
      {"the and of, !!! \xD0\xBC\xD0\xB8\xD1\x80", {}},
      {"", {}},
      {"very VERY Very", {}},
      {"report report", {"report", "report"}},
  };
  for (const auto& c : cases) EXPECT_EQ(TextProcessor::process(c.text), c.terms) << c.text;
}

TEST(TextProcessorTest, StopWordsHold174DistinctWords) {
  // The array has 175 entries, but "very" appears twice, leaving 174 distinct words.
  EXPECT_EQ(TextProcessor::STOP_WORDS.size(), 174u);
  EXPECT_TRUE(TextProcessor::STOP_WORDS.count("can't"));
  EXPECT_FALSE(TextProcessor::STOP_WORDS.count("The"));
}

TEST(TextProcessorTest, StemRulesAndTokenize) {
  // "es" and "s" stay because each rule needs a word longer than 2 characters; "123s" shows that
  // digits count toward the length.
  const std::pair<std::string, std::string> stems[] = {
      {"ies", "i"}, {"ties", "ty"}, {"boxes", "box"}, {"uses", "us"}, {"class", "class"},
      {"is", "is"}, {"gas", "ga"}, {"es", "es"}, {"s", "s"}, {"123s", "123"}};
  for (const auto& [in, out] : stems) EXPECT_EQ(TextProcessor::stem(in), out) << in;
  EXPECT_EQ(TextProcessor::lemmatize("studies"), "study");
  EXPECT_EQ(TextProcessor::tokenize("  Hello,World\t42 "), (Terms{"Hello", "World", "42"}));
  // Only ASCII capitals are lowered; the UTF-8 bytes stay as they are.
  EXPECT_EQ(TextProcessor::toLower("AbC\xC3\x84"), "abc\xC3\x84");
}

}  // namespace
