// Marked documents through the index: never found, looked up, counted or listed; their vector
// hits leave the fusion; the marks and the forgetting survive a restart; ids stay dense.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "textsearch/searcher.h"
#include "textsearch/text_indexes.h"

namespace {

using namespace testsupport;

std::vector<int32_t> find(const InvertedIndex& index, const std::string& query, bool exhaustive) {
  Searcher s(index);
  s.exhaustive = exhaustive;
  int32_t k = 100;
  testing::internal::CaptureStdout();
  auto ids = s.search(query, k, "1");
  testing::internal::GetCapturedStdout();
  return ids;
}

// Three files of three pages; "shared" is on every page, "beta" only on the second file's.
void index_files(InvertedIndex& index) {
  for (const std::string name : {"alpha", "beta", "gamma"}) {
    const std::string path = "/docs/" + name + ".pdf";
    ASSERT_TRUE(index.register_file("hash-" + name, path));
    for (int p = 0; p < 3; ++p) {
      index.addDocument(Document{"hash-" + name, path, name, name + " shared page" + std::to_string(p)});
    }
    index.set_file_status(path, true);
  }
}

TEST(IndexMarksTest, AMarkedFileIsGoneEverywhereAndStaysGone) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  TextIndexes indexes;
  InvertedIndex& index = indexes.varnelle_text_index;
  index.load_index(dir);
  index_files(index);
  ASSERT_TRUE(index.write_index(dir));
  ASSERT_EQ(index.file_count(), 3);
  EXPECT_FALSE(index.mark_file_deleted("/docs/unknown.pdf"));

  ASSERT_TRUE(index.mark_file_deleted("/docs/beta.pdf"));
  auto check = [&](InvertedIndex& idx, const std::string& when) {
    SCOPED_TRACE(when);
    for (int32_t id : {3, 4, 5}) {
      EXPECT_TRUE(idx.is_deleted(id));
      EXPECT_EQ(idx.getDocument(id), nullptr);
    }
    EXPECT_NE(idx.getDocument(2), nullptr);
    EXPECT_NE(idx.getDocument(6), nullptr);
    for (const bool exhaustive : {false, true}) {
      EXPECT_EQ(find(idx, "beta", exhaustive), std::vector<int32_t>{}) << exhaustive;
      auto shared = find(idx, "shared", exhaustive);
      std::sort(shared.begin(), shared.end());
      EXPECT_EQ(shared, (std::vector<int32_t>{0, 1, 2, 6, 7, 8})) << exhaustive;
      // Negated: every live page without "alpha".
      auto not_alpha = find(idx, "NOT alpha", exhaustive);
      std::sort(not_alpha.begin(), not_alpha.end());
      EXPECT_EQ(not_alpha, (std::vector<int32_t>{6, 7, 8})) << exhaustive;
    }
    EXPECT_EQ(idx.file_count(), 2);
    EXPECT_FALSE(idx.has_file_hash("hash-beta"));
    auto listed = idx.finished_files();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"/docs/alpha.pdf", "/docs/gamma.pdf"}));
    EXPECT_EQ(idx.next_doc_id(), 9);  // nothing is removed: ids stay dense
  };
  check(index, "at once");

  // A marked vector hit leaves the ranking before the fusion: the live hit behind it is first.
  testing::internal::CaptureStdout();
  nlohmann::json hits = indexes.search_all_fields("nothingmatches", false, 5, {4, 7}, "50%");
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(hits.is_array());
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["context"], "gamma shared page1");
  EXPECT_DOUBLE_EQ(hits[0]["score"].get<double>(), 1.0 / 61);

  ASSERT_TRUE(index.write_index(dir));
  InvertedIndex again;
  testing::internal::CaptureStderr();
  again.load_index(dir);
  const std::string console = testing::internal::GetCapturedStderr();
  check(again, "after a restart");
  EXPECT_EQ(console.find("partly written"), std::string::npos) << console;  // taken out, not damaged

  // Adding the file again reads it again, under new ids.
  ASSERT_TRUE(again.register_file("hash-beta", "/docs/beta.pdf"));
  again.addDocument(Document{"hash-beta", "/docs/beta.pdf", "beta", "beta shared again"});
  again.set_file_status("/docs/beta.pdf", true);
  ASSERT_TRUE(again.write_index(dir));
  InvertedIndex third;
  third.load_index(dir);
  EXPECT_EQ(find(third, "beta", false), std::vector<int32_t>{9});
  EXPECT_EQ(third.file_count(), 3);
}

// A damaged marks file is refused and rebuilt: the pages of files that are no longer whole are
// marked again from the file records.
TEST(IndexMarksTest, DamagedMarksAreRebuiltFromTheFileRecords) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  {
    InvertedIndex index;
    index.load_index(dir);
    index_files(index);
    ASSERT_TRUE(index.write_index(dir));
    ASSERT_TRUE(index.mark_file_deleted("/docs/gamma.pdf"));
  }
  {
    InvertedIndex index;
    index.load_index(dir);  // drops gamma's record now that its pages are marked
    ASSERT_TRUE(index.is_deleted(6));
  }
  std::string marks = read_file(dir + "/deleted_ids");
  marks[12] = static_cast<char>(marks[12] ^ 1);
  write_file(dir + "/deleted_ids", marks);
  InvertedIndex index;
  testing::internal::CaptureStderr();
  index.load_index(dir);
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("deletion marks are damaged"), std::string::npos) << console;
  for (int32_t id : {6, 7, 8}) EXPECT_EQ(index.getDocument(id), nullptr) << id;
  EXPECT_NE(index.getDocument(5), nullptr);
  EXPECT_EQ(index.file_count(), 2);
  EXPECT_TRUE(DeletionMarks::decode(read_file(dir + "/deleted_ids")).has_value());
}

}  // namespace
