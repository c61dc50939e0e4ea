/*
 * Checks the fusion arithmetic against hand-computed scores. It then runs search_all_fields on
 * small in-memory indexes: the top score, the console lines, null answers, vector-only hits and
 * the split between the private and general indexes. Finally it checks the file counters and the
 * finished-file list before a flush, after it, and after a reload from disk.
 */
#include "textsearch/text_indexes.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using namespace testsupport;

std::vector<std::pair<int32_t, double>> flat(const std::vector<RankedResult>& r) {
  std::vector<std::pair<int32_t, double>> out;
  for (const auto& x : r) out.emplace_back(x.doc_id, x.score);
  return out;
}

// With k = 60, rank r scores 1/(61 + r), so every expected value here can be written as an exact
// fraction.
TEST(RankFusionTest, Examples) {
  // Text ranking alone: 1/61, 1/62, 1/63.
  auto r = flat(reciprocalRankFusion({{}, {7, 3, 9}}, 60));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], std::make_pair(7, 1.0 / 61));
  EXPECT_EQ(r[1], std::make_pair(3, 1.0 / 62));
  EXPECT_EQ(r[2], std::make_pair(9, 1.0 / 63));
  // First in both beats first in one.
  r = flat(reciprocalRankFusion({{1, 2}, {1, 3}}, 60));
  // Rank 0 in both rankings adds 1/61 twice.
  EXPECT_EQ(r[0], std::make_pair(1, 2.0 / 61));
  // Second by text and first by vector beats first by text only.
  r = flat(reciprocalRankFusion({{5}, {4, 5}}, 60));
  EXPECT_EQ(r[0], std::make_pair(5, 1.0 / 61 + 1.0 / 62));
  EXPECT_EQ(r[1], std::make_pair(4, 1.0 / 61));
  // An id twice in one ranking counts twice.
  r = flat(reciprocalRankFusion({{8, 8}}, 60));
  ASSERT_EQ(r.size(), 1u);
  // A sum of two fractions, so the comparison allows rounding error.
  EXPECT_DOUBLE_EQ(r[0].second, 1.0 / 61 + 1.0 / 62);
}

class TextIndexesTest : public ::testing::Test {
 protected:
  // Ten general documents share "solar"; the private index gets one document with that word too.
  void SetUp() override {
    for (int i = 0; i < 10; ++i) {
      indexes.varnelle_text_index.addDocument(
          Document{"h", "/a.pdf", "paper", "solar page " + std::to_string(i)});
    }
    indexes.varnelle_private_text_index.addDocument(Document{"p", "/secret.pdf", "secret", "hidden solar"});
  }
  TextIndexes indexes;
};

TEST_F(TextIndexesTest, SearchAllFields) {
  testing::internal::CaptureStdout();
  nlohmann::json hits = indexes.search_all_fields("solar", false, 3, {}, "50%");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(hits.is_array());
  ASSERT_EQ(hits.size(), 3u);
  // The vector ranking is empty, so the best hit holds only the text rank-0 score 1/61.
  EXPECT_DOUBLE_EQ(hits[0]["score"].get<double>(), 1.0 / 61);
  EXPECT_TRUE(hits[0]["context"].get<std::string>().starts_with("solar page"));
  EXPECT_NE(out.find("text-search query: solar\n"), std::string::npos);
  // 2 x top_k = 6 ids are requested, and ten documents match, so the text ranking holds 6 ids.
  EXPECT_NE(out.find("text-search results size is 6\n"), std::string::npos);
  EXPECT_NE(out.find("finalResultSize is 3\nresult items size is 3\n"), std::string::npos);

  // top_k 0 leaves m at 0, so nothing is added.
  EXPECT_TRUE(indexes.search_all_fields("solar", false, 0, {}, "50%").is_null());
  // Vector hits count even when the text finds nothing; unknown ids are skipped.
  hits = indexes.search_all_fields("nothingmatches", false, 5, {4, 999}, "50%");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["context"], "solar page 4");
  // Only the unknown id is fused, and getDocument finds nothing for it, so the result stays null.
  EXPECT_TRUE(indexes.search_all_fields("nothingmatches", false, 5, {999}, "50%").is_null());
  // The private index is separate.
  hits = indexes.search_all_fields("hidden", true, 5, {}, "50%");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["context"], "hidden solar");
  // "hidden" is only in the private index, so the general search finds nothing.
  EXPECT_TRUE(indexes.search_all_fields("hidden", false, 5, {}, "50%").is_null());

  TextIndexes empty;
  // An empty index has no documents for ids 0 and 1, so both are skipped.
  EXPECT_TRUE(empty.search_all_fields("solar", false, 5, {0, 1}, "50%").is_null());
}

TEST(TextIndexesCountersTest, CountFilesAndListFinishedOnes) {
  TempDir tmp;
  const std::string general = (tmp.path() / "standard-text-index").string();
  const std::string priv = (tmp.path() / "private-text-index").string();
  {
    TextIndexes indexes;
    indexes.load_index(general, priv);
    ASSERT_TRUE(indexes.varnelle_text_index.register_file("h1", "/a.pdf"));
    for (int p = 0; p < 30; ++p) indexes.varnelle_text_index.addDocument(Document{"h1", "/a.pdf", "a", "page"});
    indexes.varnelle_text_index.set_file_status("/a.pdf", true);
    ASSERT_TRUE(indexes.varnelle_private_text_index.register_file("h2", "/b.pdf"));
    indexes.varnelle_private_text_index.addDocument(Document{"h2", "/b.pdf", "b", "page"});
    indexes.varnelle_private_text_index.set_file_status("/b.pdf", true);
    // Registered with no pages, yet it is counted: the total is 3 before any flush.
    ASSERT_TRUE(indexes.varnelle_private_text_index.register_file("h3", "/c.pdf"));  // running
    EXPECT_EQ(indexes.get_total_docs(), 3);
    // Finished files are listed once a flush has made them durable.
    std::vector<std::string> files;
    EXPECT_EQ(indexes.get_indexed_files(files), 0);
    // The list stays empty before the flush even though two files are finished.
    EXPECT_TRUE(files.empty());
    ASSERT_TRUE(indexes.flush_index(general, priv));
    indexes.get_indexed_files(files);
    EXPECT_EQ(files, (std::vector<std::string>{"/a.pdf", "/b.pdf"}));
  }
  TextIndexes reloaded;
  reloaded.load_index(general, priv);
  // After the reload, the file with no flushed pages is gone, so only two files remain.
  EXPECT_EQ(reloaded.get_total_docs(), 2);  // the running file had no pages flushed
  std::vector<std::string> files;
  reloaded.get_indexed_files(files);
  EXPECT_EQ(files, (std::vector<std::string>{"/a.pdf", "/b.pdf"}));
  // total_docs counts the 30 page documents, while get_total_docs counts files.
  EXPECT_EQ(reloaded.varnelle_text_index.getView().total_docs, 30);
}

}  // namespace
