/*
 * Tests the in-memory behaviour of InvertedIndex with no index directory set, so nothing is
 * written to disk. They cover the postings and positions of one document, empty and stop-word-only
 * documents, sealing at the 2049th document, and the file bookkeeping.
 */
#include "textsearch/inverted_index.h"

#include <gtest/gtest.h>

namespace {

// Builds a Document from, in order, the hash, the path "/src/<filename>.pdf", the filename and the
// text.
Document doc(const std::string& filename, const std::string& text, const std::string& hash = "h") {
  return Document{hash, "/src/" + filename + ".pdf", filename, text};
}

// An absent term yields an empty list instead of a null posting list.
std::vector<int32_t> ids_of(const ISegmentReader& s, const std::string& term) {
  auto pl = s.getPostings(term);
  return pl ? pl->doc_ids : std::vector<int32_t>{};
}

// Filename and text share one position counter: "report" (filename) is 0, "annual" 1, the text's
// "report" 2. The bare key "report" therefore holds both 0 and 2, and the document length counts
// all three tokens.
TEST(InvertedIndexTest, FieldAndBarePostingsShareOnePositionCounter) {
  InvertedIndex index;
  index.addDocument(doc("report", "Annual report"));
  IndexView view = index.getView();
  ASSERT_EQ(view.segments.size(), 1u);
  const ISegmentReader& seg = *view.segments[0];
  const std::pair<std::string, std::vector<int32_t>> expected[] = {
      {"filename_report", {0}}, {"report", {0, 2}}, {"text_annual", {1}}, {"annual", {1}}, {"text_report", {2}}};
  for (const auto& [term, positions] : expected) {
    auto pl = seg.getPostings(term);
    ASSERT_TRUE(pl) << term;
    EXPECT_EQ(pl->doc_ids, std::vector<int32_t>{0}) << term;
    EXPECT_EQ(pl->positions, std::vector<std::vector<int32_t>>{positions}) << term;
  }
  EXPECT_FALSE(seg.getPostings("text_filename"));
  EXPECT_EQ(seg.getDocLength(0), 3u);
  EXPECT_EQ(view.total_docs, 1);
  EXPECT_DOUBLE_EQ(view.avg_doc_length, 3.0);
}

// "a" and "the of and" contribute no tokens, so document 0 has length 0 while document 1 has 3
// ("x", "cats", "dogs").
TEST(InvertedIndexTest, EmptyIndexAndStopWordDocuments) {
  InvertedIndex index;
  IndexView empty = index.getView();
  EXPECT_TRUE(empty.segments.empty());
  EXPECT_EQ(empty.total_docs, 0);
  EXPECT_EQ(empty.avg_doc_length, 0.0);
  EXPECT_EQ(index.getDocument(0), nullptr);

  index.addDocument(doc("a", "the of and"));  // filename "a" is a stop word too
  index.addDocument(doc("x", "cats dogs"));
  IndexView view = index.getView();
  EXPECT_EQ(view.total_docs, 2);
  EXPECT_DOUBLE_EQ(view.avg_doc_length, 1.5);  // (0 + 3) / 2
  ASSERT_TRUE(index.getDocument(0));
  EXPECT_EQ(index.getDocument(0)->text, "the of and");
  EXPECT_EQ(index.getDocument(-1), nullptr);
  // Id 2 equals next_doc_id, so it is rejected before any segment is searched.
  EXPECT_EQ(index.getDocument(2), nullptr);  // next_doc_id
}

// Up to 2048 documents stay in the one in-memory segment; the 2049th seals ids 0..2047 and leaves
// id 2048 alone in a fresh in-memory segment.
TEST(InvertedIndexTest, SealsOldest2048AtThe2049thDocument) {
  InvertedIndex index;
  for (int i = 0; i < 2048; ++i) index.addDocument(doc("f", "common word" + std::to_string(i)));
  EXPECT_EQ(index.sealed_segment_count(), 0u);
  EXPECT_EQ(index.getView().segments.size(), 1u);
  // A document kept before sealing stays valid afterwards.
  std::shared_ptr<const Document> kept = index.getDocument(2047);
  index.addDocument(doc("f", "common last"));
  EXPECT_EQ(index.sealed_segment_count(), 1u);
  IndexView view = index.getView();
  ASSERT_EQ(view.segments.size(), 2u);
  EXPECT_EQ(view.total_docs, 2049);
  EXPECT_EQ(view.segments[0]->docCount(), 2048u);
  EXPECT_EQ(view.segments[0]->maxDocId(), 2047);
  EXPECT_EQ(view.segments[1]->minDocId(), 2048);
  EXPECT_EQ(ids_of(*view.segments[1], "common"), std::vector<int32_t>{2048});
  EXPECT_EQ(ids_of(*view.segments[0], "common").size(), 2048u);
  EXPECT_EQ(ids_of(*view.segments[0], "word2047"), std::vector<int32_t>{2047});
  // Sealing hands out the same shared_ptr, not a new copy, so a pointer taken before stays equal.
  EXPECT_EQ(index.getDocument(2047), kept);
  EXPECT_EQ(index.getDocument(2047)->text, "common word2047");
  EXPECT_EQ(index.getDocument(2048)->text, "common last");
  auto pl = view.segments[0]->getPostings("text_word5");
  ASSERT_TRUE(pl);
  // Positions restart per document: filename "f" at 0, "common" at 1, "word5" at 2.
  EXPECT_EQ(pl->positions, std::vector<std::vector<int32_t>>{{2}});
}

// A second path with a known hash is refused. A registered file reads as running (false) until
// finished. A finished file is counted at once but listed only after a flush.
TEST(InvertedIndexTest, FileBookkeeping) {
  InvertedIndex index;
  EXPECT_TRUE(index.register_file("h1", "/a.pdf"));
  EXPECT_FALSE(index.register_file("h1", "/copy-of-a.pdf"));
  EXPECT_TRUE(index.has_file_hash("h1"));
  EXPECT_EQ(index.get_file_status("/a.pdf"), false);
  EXPECT_TRUE(index.finished_files().empty());
  index.set_file_status("/a.pdf", true);
  EXPECT_EQ(index.get_file_status("/a.pdf"), true);
  EXPECT_TRUE(index.finished_files().empty());  // listed once a flush has made it durable
  EXPECT_EQ(index.file_count(), 1);
  EXPECT_EQ(index.get_file_status("/copy-of-a.pdf"), std::nullopt);
}

}  // namespace
