// The source of a document (file and unit) from the file records, before and after a reload, and
// the members a search hit carries with it.
#include "textsearch/doc_source.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "textsearch/text_indexes.h"

namespace {

using namespace testsupport;

// `pages` documents of one file, finished unless `finish` is false.
void add_file(InvertedIndex& index, const std::string& path, const std::vector<std::string>& pages,
              bool finish = true) {
  ASSERT_TRUE(index.register_file("hash-" + path, path));
  for (const auto& text : pages) index.addDocument(Document{"hash-" + path, path, "name", text});
  if (finish) index.set_file_status(path, true);
}

std::optional<std::pair<std::string, int32_t>> flat(const std::optional<DocSource>& s) {
  if (!s) return std::nullopt;
  return std::make_pair(s->path, s->page);
}

TEST(DocSourceTest, FileAndUnitOfEachIdBeforeAndAfterAReload) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  TextIndexes indexes;
  InvertedIndex& index = indexes.varnelle_text_index;
  index.load_index(dir);
  add_file(index, "/docs/a.pdf", {"a one", "a two", "a three"});  // ids 0-2
  add_file(index, "/docs/b.pdf", {"b one", "b two"});             // ids 3-4
  add_file(index, "/docs/c.pdf", {"c one"}, false);               // id 5, still being indexed
  using Flat = std::optional<std::pair<std::string, int32_t>>;
  const std::vector<Flat> expected = {
      std::make_pair("/docs/a.pdf", 1), std::make_pair("/docs/a.pdf", 3), std::make_pair("/docs/b.pdf", 1),
      std::make_pair("/docs/b.pdf", 2), std::make_pair("/docs/c.pdf", 1), std::nullopt};
  const std::vector<int32_t> ids = {0, 2, 3, 4, 5, 99};
  auto check = [&](const InvertedIndex& idx, size_t known) {
    const auto sources = idx.sources_of(ids);
    ASSERT_EQ(sources.size(), ids.size());
    for (size_t k = 0; k < ids.size(); ++k) {
      EXPECT_EQ(flat(sources[k]), k < known ? expected[k] : Flat()) << ids[k];
      EXPECT_EQ(flat(idx.source_of(ids[k])), flat(sources[k])) << ids[k];
    }
  };
  check(index, 5);
  EXPECT_EQ(flat(indexes.source_of(false, 2)), expected[1]);
  EXPECT_EQ(indexes.source_of(true, 2), std::nullopt);  // the private index holds nothing

  index.set_file_status("/docs/c.pdf", true);
  ASSERT_TRUE(index.write_index(dir));
  TextIndexes again;
  again.varnelle_text_index.load_index(dir);
  // A loaded document no longer carries its path: the records tell it.
  ASSERT_NE(again.varnelle_text_index.getDocument(3), nullptr);
  EXPECT_EQ(again.varnelle_text_index.getDocument(3)->path, "");
  check(again.varnelle_text_index, 5);

  // A search hit says where it comes from, with the matched word in its excerpt.
  testing::internal::CaptureStdout();
  nlohmann::json hits = again.search_all_fields("two", false, 5, {}, "50%");
  nlohmann::json vector_only = again.search_all_fields("nothingmatches", false, 5, {2}, "50%");
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(hits.is_array());
  ASSERT_EQ(hits.size(), 2u) << hits.dump();
  for (const auto& hit : hits) {
    const std::string file = hit.at("file");
    EXPECT_EQ(hit.at("page"), 2) << hit.dump();
    EXPECT_EQ(hit.at("snippet"), file == "/docs/a.pdf" ? "a two" : "b two") << hit.dump();
    EXPECT_EQ(hit.at("highlights"), nlohmann::json::parse("[[2,5]]")) << hit.dump();
    EXPECT_EQ(hit.at("context"), hit.at("snippet"));
    EXPECT_TRUE(hit.at("score").is_number());
  }
  // A hit of the vector ranking only: its source, and the start of the page without highlights.
  ASSERT_EQ(vector_only.size(), 1u);
  EXPECT_EQ(vector_only[0]["file"], "/docs/a.pdf");
  EXPECT_EQ(vector_only[0]["page"], 3);
  EXPECT_EQ(vector_only[0]["snippet"], "a three");
  EXPECT_EQ(vector_only[0]["highlights"], nlohmann::json::array());

  // A forgotten file owns its ids no more.
  ASSERT_TRUE(again.varnelle_text_index.mark_file_deleted("/docs/b.pdf"));
  EXPECT_EQ(again.varnelle_text_index.source_of(3), std::nullopt);
  EXPECT_EQ(flat(again.varnelle_text_index.source_of(5)), expected[4]);
}

TEST(DocSourceTest, AnIndexWithoutFileRecordsStillNamesTheFile) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  {
    InvertedIndex index;
    index.load_index(dir);
    add_file(index, "/docs/a.pdf", {"a one", "a two"});
    ASSERT_TRUE(index.write_index(dir));
  }
  // As an index written before files had records: only the list of paths and hashes.
  size_t removed = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.path().filename() == file_records::kRecordsName) removed += std::filesystem::remove(entry.path());
  }
  ASSERT_GT(removed, 0u);
  TextIndexes indexes;
  testing::internal::CaptureStderr();
  indexes.varnelle_text_index.load_index(dir);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(indexes.varnelle_text_index.finished_files(), std::vector<std::string>{"/docs/a.pdf"});
  EXPECT_EQ(indexes.source_of(false, 1), std::nullopt);
  testing::internal::CaptureStdout();
  nlohmann::json hits = indexes.search_all_fields("two", false, 5, {}, "50%");
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0]["file"], "/docs/a.pdf");
  EXPECT_TRUE(hits[0]["page"].is_null());
  EXPECT_EQ(hits[0]["snippet"], "a two");
}

}  // namespace
