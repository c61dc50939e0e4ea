#include "textsearch/entry_cache.h"

#include <gtest/gtest.h>

#include <fstream>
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
  const size_t default_whole = entry_cache::whole_read();
  const bool default_read = entry_cache::read_postings();
  // The same segment with everything read through the mapping: the pair bounds and skip blocks a
  // read cursor takes from the cache must be those.
  entry_cache::set_read_postings(false);
  auto through_map = MappedSegment::open(seg);
  ASSERT_TRUE(through_map);
  entry_cache::set_read_postings(true);
  struct Case {
    size_t budget, whole;
  };
  // A run at a time (whole 0), and a key's entries in one read.
  for (const Case c : {Case{0, 0}, Case{2048, 0}, Case{default_budget, 0}, Case{0, default_whole},
                       Case{default_budget, default_whole}}) {
    SCOPED_TRACE(testing::Message() << "budget " << c.budget << " whole " << c.whole);
    entry_cache::set_budget(c.budget);
    entry_cache::set_whole_read(c.whole);
    auto mapped = MappedSegment::open(seg);
    ASSERT_TRUE(mapped);
    for (const std::string key : {"common", "often", "word5", "text_common", "filename_f"}) {
      // Two walks of the same key at once, one plain, one seeking.
      PostingCursor a, b, truth, m;
      TermBounds ba, bm;
      ASSERT_TRUE(mapped->openCursor(key, a, &ba)) << key;
      ASSERT_TRUE(mapped->openCursor(key, b, nullptr)) << key;
      ASSERT_TRUE(copied->openCursor(key, truth, nullptr)) << key;
      ASSERT_TRUE(through_map->openCursor(key, m, &bm)) << key;
      EXPECT_EQ(ba.count, bm.count) << key;
      EXPECT_EQ(ba.max_tf, bm.max_tf) << key;
      EXPECT_EQ(ba.max_pair, bm.max_pair) << key;
      std::vector<int32_t> pa, pt;
      int32_t target = 0;
      for (; !truth.at_end(); truth.next(), m.next()) {
        ASSERT_FALSE(a.at_end()) << key;
        ASSERT_EQ(a.doc(), truth.doc()) << key;
        ASSERT_EQ(a.doc(), m.doc()) << key;
        ASSERT_EQ(a.pair_bound(), m.pair_bound()) << key;
        const PostingsBlock* x = a.block();
        const PostingsBlock* y = m.block();
        ASSERT_EQ(x == nullptr, y == nullptr) << key;
        if (x) {
          EXPECT_EQ(x->first_id, y->first_id) << key;
          EXPECT_EQ(x->max_tf, y->max_tf) << key;
          EXPECT_EQ(a.block_pair_bound(x), m.block_pair_bound(y)) << key;
        }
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
    PostingCursor absent;
    EXPECT_FALSE(mapped->openCursor("absent", absent, nullptr));
    for (const int32_t id : {0, 77, 2046, 2047}) {
      EXPECT_EQ(mapped->getDocument(id)->text, copied->getDocument(id)->text) << id;
      EXPECT_EQ(mapped->shortDocLength(id), through_map->shortDocLength(id)) << id;
    }
    EXPECT_LE(entry_cache::cached_bytes(), c.budget);
  }
  entry_cache::set_budget(default_budget);
  entry_cache::set_whole_read(default_whole);
  entry_cache::set_read_postings(default_read);
}

// Resident pages of this process's mappings of files whose path ends with `suffix`, in KiB.
long mapped_resident_kib(const std::string& suffix) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool counting = false;
  long kib = 0;
  while (std::getline(in, line)) {
    if (line.compare(0, 4, "Rss:") == 0) {
      if (counting) kib += std::stol(line.substr(4));
    } else if (line.find(" r--s ") != std::string::npos || line.find(" r--p ") != std::string::npos ||
               line.find(" rw-p ") != std::string::npos || line.find(" r-xp ") != std::string::npos ||
               line.find(" ---p ") != std::string::npos || line.find(" rw-s ") != std::string::npos) {
      counting = line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
  }
  return kib;
}

// Walking every posting of a segment read in place with postings read through the cache leaves
// none of its postings file's pages mapped: what a query reads is held by the bounded cache.
TEST(EntryCacheTest, QueriesLeaveNoPostingsPagesResident) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  {
    InvertedIndex index;
    index.load_index(dir);
    for (int i = 0; i < 2049; ++i) {
      index.addDocument(Document{"h" + std::to_string(i / 10), "/src/f.pdf", "f",
                                 "alpha beta" + std::to_string(i % 300) + " gamma delta" + std::to_string(i % 7)});
    }
    ASSERT_TRUE(index.write_index(dir));
  }
  const bool default_read = entry_cache::read_postings();
  entry_cache::set_read_postings(true);
  auto seg = MappedSegment::open(dir + "/0");
  entry_cache::set_read_postings(default_read);
  ASSERT_TRUE(seg);
  seg->release_resident();  // as a load leaves it
  size_t walked = 0;
  for (const std::string key : {"alpha", "gamma", "beta7", "delta3", "text_alpha"}) {
    PostingCursor c;
    TermBounds bounds;
    ASSERT_TRUE(seg->openCursor(key, c, &bounds)) << key;
    std::vector<int32_t> positions;
    for (; !c.at_end(); c.next()) {
      c.positions().decode(positions);
      walked += positions.size();
      ASSERT_GT(seg->shortDocLength(c.doc()), 0u);
    }
  }
  EXPECT_GT(walked, 4096u);
  ASSERT_TRUE(seg->getDocument(1000));
  EXPECT_EQ(mapped_resident_kib("/0/inverted_index"), 0);
  EXPECT_EQ(mapped_resident_kib("/0/forward_index"), 0);
}

}  // namespace
