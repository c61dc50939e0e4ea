#include "textsearch/entry_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "textsearch/inverted_index.h"
#include "textsearch/sealed_segment.h"

namespace {

using namespace testsupport;

// Cursors over entries read through the cache walk, seek and skip runs exactly as the loader that
// copies everything answers, whatever the cache may keep: runs a cursor holds stay valid when the
// cache lets them go, and the cache stays within its bound.
TEST(EntryCacheTest, CursorsReadThroughTheCacheAnswerAsTheFilesDo) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  {
    InvertedIndex index;
    index.load_index(dir);
    for (int i = 0; i < 2049; ++i) {
      std::string text = "common word" + std::to_string(i % 700);
      if (i % 3 == 0) text += " often common";
      index.addDocument(Document{"h" + std::to_string(i / 10), "/src/f.pdf", "f", text});
    }
    ASSERT_TRUE(index.write_index(dir));
  }
  const std::string seg = dir + "/0";
  auto copied = SealedSegmentReader::load_from_directory(seg);
  ASSERT_TRUE(copied);
  const size_t default_budget = entry_cache::budget();
  entry_cache::set_read_postings(true);
  for (const size_t budget : {size_t{0}, size_t{2048}, default_budget}) {
    SCOPED_TRACE(budget);
    entry_cache::set_budget(budget);
    auto mapped = MappedSegment::open(seg);
    ASSERT_TRUE(mapped);
    for (const std::string key : {"common", "often", "word5", "text_common", "filename_f"}) {
      // Two walks of the same key at once, one plain, one seeking.
      PostingCursor a, b, truth;
      ASSERT_TRUE(mapped->openCursor(key, a, nullptr)) << key;
      ASSERT_TRUE(mapped->openCursor(key, b, nullptr)) << key;
      ASSERT_TRUE(copied->openCursor(key, truth, nullptr)) << key;
      std::vector<int32_t> pa, pt;
      int32_t target = 0;
      for (; !truth.at_end(); truth.next()) {
        ASSERT_FALSE(a.at_end()) << key;
        ASSERT_EQ(a.doc(), truth.doc()) << key;
        a.positions().decode(pa);
        truth.positions().decode(pt);
        ASSERT_EQ(pa, pt) << key;
        a.next();
        if (truth.doc() >= target) {
          b.seek(truth.doc());
          ASSERT_FALSE(b.at_end()) << key;
          ASSERT_EQ(b.doc(), truth.doc()) << key;
          target = truth.doc() + 301;
        }
      }
      EXPECT_TRUE(a.at_end()) << key;
      b.seek(1 << 30);
      EXPECT_TRUE(b.at_end()) << key;
    }
    EXPECT_EQ(mapped->getDocument(77)->text, copied->getDocument(77)->text);
    EXPECT_EQ(mapped->getDocument(2047)->text, copied->getDocument(2047)->text);
    EXPECT_LE(entry_cache::cached_bytes(), budget);
  }
  entry_cache::set_budget(default_budget);
  entry_cache::set_read_postings(false);
}

}  // namespace
