#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "platform/platform.h"
#include "support/test_support.h"
#include "textsearch/inverted_index.h"
#include "textsearch/memory_segment.h"
#include "textsearch/sealed_segment.h"
#include "textsearch/searcher.h"
#include "textsearch/test_search.h"

namespace {

using namespace testsupport;

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Hand-made little-endian bytes, independent of the writer under test.
struct Hand {
  std::string b;
  Hand& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  Hand& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
  Hand& str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    b += s;
    return *this;
  }
  Hand& byte(uint8_t v) {
    b.push_back(static_cast<char>(v));
    return *this;
  }
  Hand& raw(const char* s, size_t n) {
    b.append(s, n);
    return *this;
  }
  // A position entry: id, then the positions as an id list.
  Hand& entry(int32_t id, std::vector<int32_t> positions) {
    u32(static_cast<uint32_t>(id)).u32(static_cast<uint32_t>(positions.size()));
    for (int32_t p : positions) u32(static_cast<uint32_t>(p));
    return *this;
  }
};

Document doc(const std::string& filename, const std::string& text, const std::string& hash = "h") {
  return Document{hash, "/src/" + filename + ".pdf", filename, text};
}

using textsearch_testing::find;

TEST(SegmentFormatTest, VariableByteCodes) {
  const std::pair<uint32_t, Bytes> cases[] = {{0, {0x00}},
                                              {127, {0x7F}},
                                              {128, {0x80, 0x01}},
                                              {300, {0xAC, 0x02}},
                                              {4294967295u, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}};
  for (const auto& [value, bytes] : cases) {
    Bytes out;
    Compression::encodeVB(value, out);
    EXPECT_EQ(out, bytes) << value;
    size_t pos = 0;
    EXPECT_EQ(Compression::decodeVB(out, pos), value);
    EXPECT_EQ(pos, out.size());
  }
  Bytes overflow{0x80, 0x80, 0x80, 0x80, 0x80};
  size_t pos = 0;
  try {
    Compression::decodeVB(overflow, pos);
    ADD_FAILURE() << "no overflow error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "VB decoding overflow.");
  }
  Bytes cut{0x81};
  pos = 0;
  EXPECT_EQ(Compression::decodeVB(cut, pos), 1u);
}

TEST(SegmentFormatTest, ColumnBlocksChainGaps) {
  std::vector<int32_t> ids{5, 9, 300};
  auto blocks = Compression::encodeColumn(ids.data(), ids.size());
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].last_doc_id, 300u);
  EXPECT_EQ(blocks[0].data, (Bytes{5, 4, 0xA3, 0x02}));  // gaps 5, 4, 291
  EXPECT_EQ(Compression::decodeBlock(blocks[0], 0), ids);

  std::vector<int32_t> many;
  for (int i = 0; i < 130; ++i) many.push_back(i * 3 + 1);
  blocks = Compression::encodeColumn(many.data(), many.size());
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].last_doc_id, static_cast<uint32_t>(many[127]));
  EXPECT_EQ(blocks[1].data, (Bytes{3, 3}));  // gaps from the 128th id
  auto second = Compression::decodeBlock(blocks[1], static_cast<int32_t>(blocks[0].last_doc_id));
  EXPECT_EQ(second, (std::vector<int32_t>{many[128], many[129]}));
}

// The byte-string sort puts items where std::sort of their keys does, whatever cycles the
// permutation has and however long the shared prefixes; one scratch serves sorts of any size.
TEST(SegmentFormatTest, ByteStringSortMatchesSortingTheKeys) {
  std::mt19937 rng(11);
  const std::string long_prefix(20, 'k');
  std::vector<std::vector<std::string>> cases = {
      {},
      {"one"},
      {"b", "a"},
      {"a", "b", "c", "d"},
      {"d", "c", "b", "a"},
      {"c", "a", "b", "e", "d"},  // two cycles and a fixed point
      {long_prefix + "b", long_prefix + "a", long_prefix, "text_" + long_prefix, "filename_x", "\xff", ""},
  };
  for (size_t n : {100, 2000}) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; ++i) {
      std::string k = (i % 3 == 0 ? long_prefix : std::string()) + std::to_string(rng());
      keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::shuffle(keys.begin(), keys.end(), rng);
    cases.push_back(keys);
  }
  cases.push_back({"z", "y"});  // a small sort after large ones, with the same scratch
  std::vector<StringSortKey> scratch;
  for (const auto& keys : cases) {
    // Items that are not their keys: the sort must move each item with its own key.
    std::vector<std::pair<size_t, std::string>> items;
    for (size_t i = 0; i < keys.size(); ++i) items.emplace_back(i, keys[i]);
    sort_by_string_key(items, [](const auto& item) -> const std::string& { return item.second; }, scratch);
    std::vector<std::string> expected = keys;
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(items.size(), expected.size());
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].second, expected[i]) << "case of " << keys.size() << " keys, place " << i;
      EXPECT_EQ(keys[items[i].first], items[i].second);
    }
  }
}

// The writer's large tables keep their contents as they grow past the size from which they get
// memory of their own (and as they shrink back below it).
TEST(SegmentFormatTest, LargeTablesKeepTheirContentsAcrossTheirAllocations) {
  coding::LargeVector<uint64_t> table;
  const size_t large = coding::LargeTableAllocator<uint64_t>::kLargeFrom / sizeof(uint64_t);
  for (uint64_t i = 0; i < 3 * large; ++i) table.push_back(i * 2654435761u);
  ASSERT_GE(table.capacity() * sizeof(uint64_t), coding::LargeTableAllocator<uint64_t>::kLargeFrom);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(table.data()) % platform::kLargePage, 0u);
  coding::LargeVector<uint64_t> copy = table;
  table.resize(10);
  table.shrink_to_fit();
  for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(table[i], i * 2654435761u);
  for (uint64_t i = 0; i < copy.size(); i += 997) ASSERT_EQ(copy[i], i * 2654435761u) << i;
  EXPECT_EQ(copy.back(), (3 * large - 1) * 2654435761u);
}

// The files of a flushed (growing) index, byte for byte.
TEST(SegmentFormatTest, GoldenFlushedIndex) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  InvertedIndex index;
  index.addDocument(doc("report", "Annual report", "h1"));
  index.addDocument(doc("b", "cats", "h2"));
  ASSERT_TRUE(index.write_index(dir));

  Hand global;
  global.raw("VNIDX_V1", 8).u32(2).u32(1);
  EXPECT_EQ(read_file(dir + "/metadata"), global.b);
  EXPECT_EQ(read_file(dir + "/0/metadata"), Hand().u32(2).b);
  Hand forward;
  forward.u32(0).u64(3).str("h1").str("report").str("Annual report");
  forward.u32(1).u64(2).str("h2").str("b").str("cats");
  EXPECT_EQ(read_file(dir + "/0/forward_index"), forward.b);
  Hand inverted;
  inverted.u32(9);
  auto term = [&](const std::string& t, int32_t id, std::vector<int32_t> pos) {
    inverted.str(t).byte(0).u32(0).u32(1).entry(id, pos);
  };
  term("annual", 0, {1});
  term("b", 1, {0});
  term("cat", 1, {1});
  term("filename_b", 1, {0});
  term("filename_report", 0, {0});
  term("report", 0, {0, 2});
  term("text_annual", 0, {1});
  term("text_cat", 1, {1});
  term("text_report", 0, {2});
  EXPECT_EQ(read_file(dir + "/0/inverted_index"), inverted.b);
}

// A sealed directory, byte for byte: documents ascending, terms ascending, blocks where smaller.
TEST(SegmentFormatTest, GoldenSealedSegment) {
  TempDir tmp;
  std::unordered_map<std::string, TermPostings> postings;
  postings["x"].append(5, {0});
  postings["x"].append(9, {1, 4});
  postings["x"].append(300, {2});
  postings["y"].append(1, {3});
  postings["y"].append(2, {0});
  postings["y"].append(3, {1});
  std::vector<std::pair<int32_t, std::shared_ptr<const Document>>> docs;
  std::vector<uint64_t> lengths;
  for (int32_t id : {300, 5, 9, 3, 1, 2}) {
    docs.emplace_back(id, std::make_shared<Document>(Document{"h", "", "f", "t" + std::to_string(id)}));
    lengths.push_back(static_cast<uint64_t>(id));
  }
  auto seg = SealedSegmentReader::fromInMemory(postings, docs, lengths);
  const std::string dir = (tmp.path() / "0").string();
  ASSERT_TRUE(seg->write_to_directory(dir));

  EXPECT_EQ(read_file(dir + "/metadata"), Hand().u32(6).b);
  Hand forward;
  for (int32_t id : {1, 2, 3, 5, 9, 300}) forward.u32(id).u64(id).str("h").str("f").str("t" + std::to_string(id));
  EXPECT_EQ(read_file(dir + "/forward_index"), forward.b);
  Hand inverted;
  inverted.u32(2);
  // "x": blocks would take 16 bytes, the plain list 16: plain.
  inverted.str("x").byte(0).u32(3).u32(5).u32(9).u32(300).u32(3).entry(5, {0}).entry(9, {1, 4}).entry(300, {2});
  // "y": one block of three one-byte gaps (15 bytes) beats the plain list (16).
  inverted.str("y").byte(1).u32(1).u32(3).u32(3).byte(1).byte(1).byte(1).u32(3).entry(1, {3}).entry(2, {0}).entry(3, {1});
  EXPECT_EQ(read_file(dir + "/inverted_index"), inverted.b);

  auto loaded = SealedSegmentReader::load_from_directory(dir);
  ASSERT_TRUE(loaded);
  auto pl = loaded->getPostings("x");
  ASSERT_TRUE(pl);
  EXPECT_EQ(pl->doc_ids, (std::vector<int32_t>{5, 9, 300}));
  EXPECT_EQ(pl->positions[1], (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(loaded->getPostings("y")->doc_ids, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(loaded->getDocument(300)->text, "t300");
  EXPECT_EQ(loaded->getDocLength(9), 9u);
}

// The sidecar written with a sealed directory is the one rebuilt from its files: for dense and
// sparse ids, runs of 128 postings, several file hashes, and a segment that is not clean (a
// posting without its document), which gets none either way.
TEST(SegmentFormatTest, SidecarBuiltWhileSealingEqualsTheRebuiltOne) {
  std::mt19937 rng(5);
  for (const int32_t stride : {1, 3, 5000}) {
    for (const bool orphan : {false, true}) {
      std::unordered_map<std::string, TermPostings> postings;
      std::vector<std::pair<int32_t, std::shared_ptr<const Document>>> docs;
      std::vector<uint64_t> lengths;
      for (int32_t i = 0; i < 400; ++i) {
        const int32_t id = 7 + i * stride;
        docs.emplace_back(id, std::make_shared<Document>(Document{"h" + std::to_string(i % 9), "", "f", "t"}));
        lengths.push_back(1 + rng() % 90);
        for (const char* term : {"common", "filename_common", "text_common", "rare", "zz"}) {
          if (term[0] == 'r' && rng() % 10 != 0) continue;
          if (term[0] == 'z' && i % 2 == 0) continue;
          std::vector<int32_t> pos;
          for (int32_t k = 0, n = 1 + static_cast<int32_t>(rng() % 6); k < n; ++k) pos.push_back(k * 3 + static_cast<int32_t>(rng() % 3));
          postings[term].append(id, pos);
        }
      }
      if (orphan) postings["zz"].append(1 << 30, {1});
      auto seg = SealedSegmentReader::fromInMemory(postings, docs, lengths);
      SealedFiles files;
      seg->encode(files);
      const std::string rebuilt = MappedSegment::build_dictionary(files.forward, files.inverted);
      EXPECT_EQ(files.dictionary, rebuilt) << stride << orphan;
      EXPECT_EQ(files.dictionary.empty(), orphan) << stride;
      EXPECT_EQ(files.metadata, Hand().u32(400).b);
    }
  }
}

// The in-memory segment seals with the figures it gathered while documents were added (skip
// entries and bounds): the sidecar equals the one rebuilt from the finished files, for a fresh
// segment and for one holding a loaded segment in front, and sealing over a forward_index already
// on disk encodes the same files without copying the documents.
TEST(SegmentFormatTest, InMemorySealingEqualsTheRebuiltSidecar) {
  const std::vector<std::string> words = {"ant", "bee", "cat", "dog", "eel", "fox", "gnu", "hen", "ibis", "jay"};
  std::mt19937 rng(11);
  auto text = [&] {
    std::string t;
    // Long runs of few words: sums past the largest bound (255) next to small ones.
    const int n = static_cast<int>(rng() % (rng() % 8 == 0 ? 400 : 40));
    for (int w = 0; w < n; ++w) t += words[rng() % (w % 7 == 0 ? words.size() : 3)] + (rng() % 5 == 0 ? "s " : " ");
    return t;
  };
  auto add = [&](InMemorySegmentReader& seg, int32_t id) {
    auto d = std::make_shared<const Document>(doc(words[rng() % words.size()] + " the ant", text(), "h" + std::to_string(id / 50)));
    const std::vector<InMemorySegmentReader::TermOccurrences>* terms = nullptr;
    const uint64_t length = InMemorySegmentReader::terms_of(*d, terms);
    seg.add_terms(id, terms->data(), terms->size(), length);
    seg.add_document(id, d, length);
  };
  for (const bool loaded_front : {false, true}) {
    InMemorySegmentReader seg;
    int32_t id = 0;
    if (loaded_front) {
      InMemorySegmentReader first;
      for (; id < 300; ++id) add(first, id);
      SealedFiles files;
      first.encode_sealed(files);
      auto loaded = SealedSegmentReader::load_from_bytes(files.forward, files.inverted);
      ASSERT_TRUE(loaded);
      seg.absorb_front(*loaded);
    }
    for (; id < 1000; ++id) add(seg, id);
    SealedFiles files;
    seg.encode_sealed(files);
    ASSERT_FALSE(files.dictionary.empty());
    EXPECT_EQ(files.dictionary, MappedSegment::build_dictionary(files.forward, files.inverted)) << loaded_front;
    SealedFiles on_disk;
    seg.encode_sealed(on_disk, /*forward_on_disk=*/true);
    EXPECT_TRUE(on_disk.forward.empty());
    EXPECT_EQ(on_disk.forward_size, files.forward.size());
    EXPECT_EQ(on_disk.inverted, files.inverted);
    EXPECT_EQ(on_disk.metadata, files.metadata);
    EXPECT_EQ(on_disk.dictionary, files.dictionary) << loaded_front;
  }
}

TEST(SegmentFormatTest, FlushTwiceThenLoadMergesBatches) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  {
    InvertedIndex index;
    index.load_index(dir);  // nothing there yet
    index.addDocument(doc("one", "alpha beta", "h1"));
    ASSERT_TRUE(index.write_index(dir));
    index.addDocument(doc("two", "alpha gamma", "h2"));
    ASSERT_TRUE(index.write_index(dir));
    ASSERT_TRUE(index.write_index(dir));  // nothing new: metadata only
  }
  EXPECT_EQ(read_file(dir + "/0/metadata"), Hand().u32(2).b);
  InvertedIndex index;
  index.load_index(dir);
  EXPECT_EQ(index.next_doc_id(), 2);
  EXPECT_EQ(find(index, "alpha"), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(find(index, "gamma"), std::vector<int32_t>{1});
  EXPECT_EQ(find(index, "filename:one"), std::vector<int32_t>{0});
  EXPECT_EQ(index.getDocument(1)->filename, "two");
  EXPECT_EQ(index.getDocument(1)->path, "");
  EXPECT_EQ(index.file_count(), 0);  // documents added outside a registered file count no file
  // Later flushes append to the same directory.
  index.addDocument(doc("three", "alpha", "h3"));
  ASSERT_TRUE(index.write_index(dir));
  InvertedIndex again;
  again.load_index(dir);
  EXPECT_EQ(find(again, "alpha"), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(read_file(dir + "/0/metadata"), Hand().u32(3).b);
}

TEST(SegmentFormatTest, SealingWritesSealedDirectoriesAndLoadsBack) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  {
    InvertedIndex index;
    index.addDocument(doc("f", "start"));
    ASSERT_TRUE(index.write_index(dir));
    for (int i = 1; i < 2050; ++i) index.addDocument(doc("f", "word" + std::to_string(i) + " common"));
    ASSERT_TRUE(index.write_index(dir));
  }
  EXPECT_EQ(read_file(dir + "/0/metadata"), Hand().u32(2048).b);
  EXPECT_EQ(read_file(dir + "/1/metadata"), Hand().u32(2).b);
  InvertedIndex index;
  index.load_index(dir);
  EXPECT_EQ(index.next_doc_id(), 2050);
  EXPECT_EQ(index.sealed_segment_count(), 1u);
  EXPECT_EQ(find(index, "word2049"), std::vector<int32_t>{2049});
  EXPECT_EQ(find(index, "word17"), std::vector<int32_t>{17});
  EXPECT_EQ(find(index, "common").size(), 2049u);
  EXPECT_EQ(index.getDocument(0)->text, "start");
}

// Full directories are read in place through the "dictionary" sidecar, which is rebuilt from the
// other files when it is missing, damaged or older than them; those files never change.
TEST(SegmentFormatTest, SealedDirectoriesAreReadInPlace) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  {
    InvertedIndex index;
    index.load_index(dir);
    for (int i = 0; i < 2050; ++i) {
      index.addDocument(doc("f" + std::to_string(i % 7),
                            "common word" + std::to_string(i) + (i % 300 == 0 ? " rare" : ""),
                            "h" + std::to_string(i / 10)));
    }
    ASSERT_TRUE(index.write_index(dir));
  }
  const std::string seg = dir + "/0";
  const std::string inverted = read_file(seg + "/inverted_index");
  const std::string forward = read_file(seg + "/forward_index");
  const std::string sidecar = read_file(seg + "/dictionary");
  ASSERT_GT(sidecar.size(), 64u);

  // The mapped reader answers what the loader that copies everything answers.
  auto mapped = MappedSegment::open(seg);
  auto copied = SealedSegmentReader::load_from_directory(seg);
  ASSERT_TRUE(mapped && copied);
  EXPECT_EQ(mapped->docCount(), 2048u);
  EXPECT_EQ(mapped->totalLength(), copied->totalLength());
  for (const std::string key : {"common", "rare", "text_rare", "filename_f3", "word77", "absent"}) {
    auto a = mapped->getPostings(key);
    auto b = copied->getPostings(key);
    ASSERT_EQ(a == nullptr, b == nullptr) << key;
    if (!a) continue;
    EXPECT_EQ(a->doc_ids, b->doc_ids) << key;
    EXPECT_EQ(a->positions, b->positions) << key;
  }
  EXPECT_EQ(mapped->getDocument(77)->text, "common word77");
  EXPECT_EQ(mapped->getDocLength(77), copied->getDocLength(77));
  EXPECT_EQ(mapped->getDocument(2048), nullptr);
  EXPECT_EQ(mapped->fileHashOf(77), "h7");
  EXPECT_EQ(mapped->fileHashOf(2047), "h204");
  EXPECT_EQ(mapped->fileHashOf(2048), "");
  // Seeks jump over runs of 128 postings.
  PostingCursor c;
  TermBounds bounds;
  ASSERT_TRUE(mapped->openCursor("common", c, &bounds));
  EXPECT_EQ(bounds.count, 2048u);
  EXPECT_EQ(bounds.max_tf, 1u);
  c.seek(1000);
  ASSERT_FALSE(c.at_end());
  EXPECT_EQ(c.doc(), 1000);
  c.seek(1999);
  EXPECT_EQ(c.doc(), 1999);
  c.seek(5000);
  EXPECT_TRUE(c.at_end());

  const std::function<void()> damages[] = {
      [] {},
      [&] { fs::remove(seg + "/dictionary"); },
      [&] { write_file(seg + "/dictionary", "not a dictionary"); },
      [&] { write_file(seg + "/dictionary", sidecar.substr(0, sidecar.size() / 2)); },
      [&] {
        fs::last_write_time(seg + "/dictionary", fs::last_write_time(seg + "/inverted_index") - std::chrono::hours(1));
      },
      // 64 bytes of the document lengths flipped, sizes and dates as they were: its own CRC
      // finds it.
      [&] {
        std::string flipped = sidecar;
        for (size_t k = 80; k < 144; ++k) flipped[k] = static_cast<char>(flipped[k] ^ 0x5A);
        write_file(seg + "/dictionary", flipped);
        fs::last_write_time(seg + "/dictionary", fs::last_write_time(seg + "/inverted_index") + std::chrono::seconds(1));
      },
  };
  for (size_t i = 0; i < std::size(damages); ++i) {
    damages[i]();
    InvertedIndex index;
    index.load_index(dir);
    EXPECT_EQ(index.sealed_segment_count(), 1u) << i;
    EXPECT_EQ(find(index, "common").size(), 2050u) << i;
    EXPECT_EQ(find(index, "rare"), (std::vector<int32_t>{0, 300, 600, 900, 1200, 1500, 1800})) << i;
    EXPECT_EQ(find(index, "word1234"), std::vector<int32_t>{1234}) << i;
    EXPECT_EQ(index.getDocument(5)->text, "common word5") << i;
    EXPECT_EQ(read_file(seg + "/dictionary"), sidecar) << i;
    EXPECT_EQ(read_file(seg + "/inverted_index"), inverted) << i;
    EXPECT_EQ(read_file(seg + "/forward_index"), forward) << i;
  }
}

// Every document's pair bound of a bare term is its largest proximity sum with another bare term,
// rounded up to a quarter; runs and terms carry the largest of theirs; field keys carry none.
TEST(SegmentFormatTest, PairBoundsHoldTheLargestProximityWithAnotherTerm) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  const std::vector<std::string> words = {"ant", "bee", "cat", "dog", "eel", "fox", "gnu", "hen"};
  std::mt19937 rng(7);
  {
    InvertedIndex index;
    index.load_index(dir);
    for (int i = 0; i < 2048; ++i) {
      std::string text;
      const int n = static_cast<int>(rng() % 30);
      for (int w = 0; w < n; ++w) text += words[rng() % (w % 5 == 0 ? words.size() : 3)] + " ";
      index.addDocument(doc(words[rng() % words.size()], text));
    }
    ASSERT_TRUE(index.write_index(dir));
  }
  auto mapped = MappedSegment::open(dir + "/0");
  ASSERT_TRUE(mapped);
  // Each word's positions in each document, as stored.
  std::map<std::string, std::map<int32_t, std::vector<int32_t>>> at;
  for (const auto& w : words) {
    auto pl = mapped->getPostings(w);
    ASSERT_TRUE(pl) << w;
    for (size_t i = 0; i < pl->doc_ids.size(); ++i) at[w][pl->doc_ids[i]] = pl->positions[i];
  }
  auto proximity = [](const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    double sum = 0;
    for (int32_t x : a) {
      for (int32_t y : b) {
        const int d = std::abs(x - y);
        if (d >= 1 && d <= 4) sum += 1.0 / d;
      }
    }
    return sum;
  };
  size_t bounded = 0;
  for (const auto& w : words) {
    PostingCursor c;
    TermBounds bounds;
    ASSERT_TRUE(mapped->openCursor(w, c, &bounds));
    uint8_t term_most = 0;
    std::map<const PostingsBlock*, uint8_t> block_most;
    for (; !c.at_end(); c.next()) {
      double most = 0;
      for (const auto& u : words) {
        auto it = at[u].find(c.doc());
        if (u != w && it != at[u].end()) most = std::max(most, proximity(at[w][c.doc()], it->second));
      }
      const uint8_t q = c.pair_bound();
      ASSERT_NE(q, PostingCursor::kNoPairBound) << w << " " << c.doc();
      // (up to the rounding of sums taken in another order, which the search allows for)
      EXPECT_GE(q / 4.0, most - 1e-9) << w << " " << c.doc();
      EXPECT_LT(q / 4.0, most + 0.25) << w << " " << c.doc();
      bounded += most > 0;
      term_most = std::max(term_most, q);
      if (c.block()) block_most[c.block()] = std::max(block_most[c.block()], q);
    }
    EXPECT_EQ(bounds.max_pair, term_most) << w;
    ASSERT_TRUE(mapped->openCursor(w, c, nullptr));
    for (const auto& [block, q] : block_most) EXPECT_EQ(c.block_pair_bound(block), q) << w;
  }
  EXPECT_GT(bounded, 1000u);
  PostingCursor c;
  TermBounds bounds;
  ASSERT_TRUE(mapped->openCursor("text_ant", c, &bounds));
  EXPECT_EQ(c.pair_bound(), PostingCursor::kNoPairBound);
  EXPECT_EQ(bounds.max_pair, PostingCursor::kNoPairBound);
}

// The in-memory segment hands its cursors the same skip entries and bounds a sealed directory's
// sidecar holds for the same postings, and walks them the same way.
TEST(SegmentFormatTest, InMemoryCursorsMatchTheSealedDirectory) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  InvertedIndex index;
  index.load_index(dir);
  std::mt19937 rng(11);
  for (int i = 0; i < 2048; ++i) {
    std::string text = "common";
    for (int k = 0, n = static_cast<int>(rng() % 40); k < n; ++k) text += (rng() % 3 == 0 ? " often" : " filler");
    if (i % 5 == 0) text += " sparse";
    index.addDocument(doc("f" + std::to_string(i % 3), text));
  }
  const auto memory = index.getView().segments.back();
  ASSERT_EQ(memory->docCount(), 2048u);
  index.addDocument(doc("g", "seals the first 2048"));
  ASSERT_TRUE(index.write_index(dir));
  auto mapped = MappedSegment::open(dir + "/0");
  ASSERT_TRUE(mapped);
  for (const std::string key : {"common", "often", "text_often", "filler", "sparse", "filename_f1", "f2"}) {
    PostingCursor a, b;
    TermBounds ba, bb;
    ASSERT_TRUE(memory->openCursor(key, a, &ba)) << key;
    ASSERT_TRUE(mapped->openCursor(key, b, &bb)) << key;
    EXPECT_EQ(ba.count, bb.count) << key;
    EXPECT_EQ(ba.max_tf, bb.max_tf) << key;
    EXPECT_LE(bb.min_len_per_tf, ba.min_len_per_tf) << key;  // the sidecar's is rounded down
    std::vector<int32_t> pa, pb;
    for (; !a.at_end() && !b.at_end(); a.next(), b.next()) {
      ASSERT_EQ(a.doc(), b.doc()) << key;
      ASSERT_EQ(a.block() == nullptr, b.block() == nullptr) << key;
      if (a.block()) {
        EXPECT_EQ(a.block()->first_id, b.block()->first_id) << key;
        EXPECT_EQ(a.block()->offset, b.block()->offset) << key;
        EXPECT_EQ(a.block()->max_tf, b.block()->max_tf) << key;
        EXPECT_EQ(a.block()->min_len_per_tf, b.block()->min_len_per_tf) << key;
      }
      a.positions().decode(pa);
      b.positions().decode(pb);
      ASSERT_EQ(pa, pb) << key;
    }
    EXPECT_TRUE(a.at_end() && b.at_end()) << key;
    a.reset(nullptr, nullptr, nullptr, 0);
    ASSERT_TRUE(memory->openCursor(key, a, nullptr));
    ASSERT_TRUE(mapped->openCursor(key, b, nullptr));
    for (const int32_t target : {3, 700, 701, 1500, 2047, 5000}) {
      a.seek(target);
      b.seek(target);
      ASSERT_EQ(a.at_end(), b.at_end()) << key << target;
      if (!a.at_end()) {
        EXPECT_EQ(a.doc(), b.doc()) << key << target;
      }
    }
  }
}

// Every key's postings, merged over the segments of a view.
std::map<int32_t, std::vector<int32_t>> postings_of(const InvertedIndex& index, const std::string& key) {
  std::map<int32_t, std::vector<int32_t>> out;
  for (const auto& seg : index.getView().segments) {
    if (auto pl = seg->getPostings(key)) {
      for (size_t i = 0; i < pl->doc_ids.size(); ++i) out[pl->doc_ids[i]] = pl->positions[i];
    }
  }
  return out;
}

// Flushes at irregular intervals (each one writing only the terms changed since the last) and
// a seal in between must reload to exactly the postings of an index that never flushed.
TEST(SegmentFormatTest, IrregularFlushesReloadToTheSamePostings) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  std::mt19937 rng(7);
  auto word = [&](int vocabulary) { return "w" + std::to_string(rng() % vocabulary); };
  InvertedIndex reference;
  {
    InvertedIndex index;
    int next_flush = 1;
    for (int i = 0; i < 2300; ++i) {
      // Rare words appear in a few documents only, so many flushes carry only some terms.
      std::string text = word(8) + " " + word(8) + " " + word(400) + " " + word(3000);
      const Document d = doc(word(5), text, "h" + std::to_string(i));
      index.addDocument(d);
      reference.addDocument(d);
      if (i == next_flush) {
        ASSERT_TRUE(index.write_index(dir));
        next_flush += 1 + static_cast<int>(rng() % 60);
      }
    }
    ASSERT_TRUE(index.write_index(dir));
  }
  InvertedIndex loaded;
  loaded.load_index(dir);
  ASSERT_EQ(loaded.next_doc_id(), 2300);
  ASSERT_EQ(loaded.sealed_segment_count(), 1u);
  for (int w = 0; w < 3000; ++w) {
    const std::string term = "w" + std::to_string(w);
    for (const std::string& key : {term, "filename_" + term, "text_" + term}) {
      ASSERT_EQ(postings_of(loaded, key), postings_of(reference, key)) << key;
    }
  }
}

// The flushed part of a growing directory loaded at start-up is sealed with the documents added
// after the restart.
TEST(SegmentFormatTest, SealingAfterARestartKeepsTheLoadedDocuments) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  {
    InvertedIndex index;
    for (int i = 0; i < 2000; ++i) index.addDocument(doc("f", "old w" + std::to_string(i)));
    ASSERT_TRUE(index.write_index(dir));
  }
  {
    InvertedIndex index;
    index.load_index(dir);
    EXPECT_EQ(find(index, "w1999"), std::vector<int32_t>{1999});
    for (int i = 2000; i < 2100; ++i) index.addDocument(doc("f", "new w" + std::to_string(i)));
    EXPECT_EQ(index.sealed_segment_count(), 1u);
    EXPECT_EQ(index.getView().total_docs, 2100);
    EXPECT_EQ(find(index, "old").size(), 2000u);
    EXPECT_EQ(find(index, "w2047"), std::vector<int32_t>{2047});
    EXPECT_EQ(index.getDocument(5)->text, "old w5");
    ASSERT_TRUE(index.write_index(dir));
  }
  EXPECT_EQ(read_file(dir + "/0/metadata"), Hand().u32(2048).b);
  InvertedIndex index;
  index.load_index(dir);
  EXPECT_EQ(index.next_doc_id(), 2100);
  EXPECT_EQ(find(index, "old").size(), 2000u);
  EXPECT_EQ(find(index, "new").size(), 100u);
  EXPECT_EQ(find(index, "w2099"), std::vector<int32_t>{2099});
}

// A growing directory that reached 2048 documents is loaded as sealed: its ids come back from the
// position entries.
TEST(SegmentFormatTest, FullGrowingDirectoryStaysSearchable) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  {
    InvertedIndex index;
    for (int i = 0; i < 2048; ++i) index.addDocument(doc("f", "w" + std::to_string(i)));
    ASSERT_TRUE(index.write_index(dir));
  }
  InvertedIndex index;
  index.load_index(dir);
  EXPECT_EQ(index.sealed_segment_count(), 1u);
  EXPECT_EQ(find(index, "w7"), std::vector<int32_t>{7});
  index.addDocument(doc("f", "w7"));
  ASSERT_TRUE(index.write_index(dir));
  InvertedIndex again;
  again.load_index(dir);
  EXPECT_EQ(find(again, "w7"), (std::vector<int32_t>{7, 2048}));
}

TEST(SegmentFormatTest, IndexedFilesSurviveARestart) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  {
    InvertedIndex index;
    ASSERT_TRUE(index.register_file("h1", "/papers/a.pdf"));
    index.addDocument(Document{"h1", "/papers/a.pdf", "a", "page one"});
    index.addDocument(Document{"h1", "/papers/a.pdf", "a", "page two"});
    index.set_file_status("/papers/a.pdf", true);
    ASSERT_TRUE(index.register_file("h2", "/papers/b.pdf"));  // still running
    ASSERT_TRUE(index.write_index(dir));
  }
  InvertedIndex index;
  index.load_index(dir);
  EXPECT_EQ(index.finished_files(), std::vector<std::string>{"/papers/a.pdf"});
  EXPECT_EQ(index.get_file_status("/papers/a.pdf"), true);
  EXPECT_EQ(index.get_file_status(""), std::nullopt);
  EXPECT_EQ(index.file_count(), 1);
  EXPECT_TRUE(index.has_file_hash("h1"));
  EXPECT_FALSE(index.has_file_hash("h2"));
}

// Files that join the listing are appended to "indexed_files"; a file that leaves it makes the
// list rewritten whole. Either way a load lists exactly the finished files.
TEST(SegmentFormatTest, TheFileListGrowsByAppendsAndIsRewrittenWhenAFileLeaves) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  auto add_file = [](InvertedIndex& index, const std::string& hash, const std::string& path) {
    ASSERT_TRUE(index.register_file(hash, path));
    index.addDocument(Document{hash, path, "f", "page of " + hash});
    index.set_file_status(path, true);
  };
  auto listed_after_load = [&] {
    InvertedIndex loaded;
    loaded.load_index(dir);
    std::vector<std::string> files = loaded.finished_files();
    std::sort(files.begin(), files.end());
    return files;
  };
  InvertedIndex index;
  add_file(index, "h1", "/p/z.pdf");
  ASSERT_TRUE(index.write_index(dir));
  EXPECT_EQ(read_file(dir + "/indexed_files"), Hand().str("/p/z.pdf").str("h1").b);
  // A flush that lists nothing new leaves the file as it is.
  index.addDocument(Document{"h9", "/p/open.pdf", "f", "loose page"});
  ASSERT_TRUE(index.write_index(dir));
  EXPECT_EQ(read_file(dir + "/indexed_files"), Hand().str("/p/z.pdf").str("h1").b);
  add_file(index, "h2", "/p/a.pdf");
  add_file(index, "h3", "/p/m.pdf");
  ASSERT_TRUE(index.write_index(dir));
  // Appended in the order the files were listed, not sorted.
  EXPECT_EQ(read_file(dir + "/indexed_files"),
            Hand().str("/p/z.pdf").str("h1").str("/p/a.pdf").str("h2").str("/p/m.pdf").str("h3").b);
  EXPECT_EQ(listed_after_load(), (std::vector<std::string>{"/p/a.pdf", "/p/m.pdf", "/p/z.pdf"}));

  ASSERT_TRUE(index.mark_file_deleted("/p/z.pdf"));
  EXPECT_EQ(read_file(dir + "/indexed_files"), Hand().str("/p/a.pdf").str("h2").str("/p/m.pdf").str("h3").b);
  add_file(index, "h4", "/p/b.pdf");
  ASSERT_TRUE(index.write_index(dir));
  EXPECT_EQ(read_file(dir + "/indexed_files"),
            Hand().str("/p/a.pdf").str("h2").str("/p/m.pdf").str("h3").str("/p/b.pdf").str("h4").b);
  // Removed behind the writer's back: written whole again.
  fs::remove(dir + "/indexed_files");
  add_file(index, "h5", "/p/c.pdf");
  ASSERT_TRUE(index.write_index(dir));
  EXPECT_EQ(read_file(dir + "/indexed_files"), Hand()
                                                   .str("/p/a.pdf").str("h2").str("/p/b.pdf").str("h4")
                                                   .str("/p/c.pdf").str("h5").str("/p/m.pdf").str("h3").b);
  EXPECT_EQ(listed_after_load(), (std::vector<std::string>{"/p/a.pdf", "/p/b.pdf", "/p/c.pdf", "/p/m.pdf"}));
}

// A segment flushed whole before its seal already has its documents, count and file records on
// disk in the sealed layout: the seal leaves those files in place and writes the postings.
TEST(SegmentFormatTest, ASealAfterAWholeFlushRewritesOnlyThePostings) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  InvertedIndex index;
  ASSERT_TRUE(index.register_file("h1", "/p/a.pdf"));
  for (int i = 0; i < 2048; ++i) {
    index.addDocument(Document{"h1", "/p/a.pdf", "a", "word" + std::to_string(i) + " common"});
    if (i % 700 == 699) {
      ASSERT_TRUE(index.write_index(dir));
    }
  }
  index.set_file_status("/p/a.pdf", true);
  ASSERT_TRUE(index.write_index(dir));
  const ino_t forward = inode(dir + "/0/forward_index");
  const ino_t metadata = inode(dir + "/0/metadata");
  const ino_t records = inode(dir + "/0/file_records");
  const ino_t inverted = inode(dir + "/0/inverted_index");
  ASSERT_NE(forward, ino_t{0});
  index.addDocument(doc("b", "word9999"));  // seals the full segment
  index.wait_for_sealing();
  ASSERT_TRUE(index.write_index(dir));
  EXPECT_EQ(inode(dir + "/0/forward_index"), forward);
  EXPECT_EQ(inode(dir + "/0/metadata"), metadata);
  EXPECT_EQ(inode(dir + "/0/file_records"), records);
  EXPECT_NE(inode(dir + "/0/inverted_index"), inverted);
  EXPECT_EQ(read_file(dir + "/0/metadata"), Hand().u32(2048).b);
  // What stayed is what a sealed directory holds: it is read in place, sidecar and all, and
  // the sidecar is the one its files give.
  EXPECT_NE(MappedSegment::open(dir + "/0"), nullptr);
  EXPECT_EQ(read_file(dir + "/0/dictionary"),
            MappedSegment::build_dictionary(read_file(dir + "/0/forward_index"), read_file(dir + "/0/inverted_index")));
  InvertedIndex loaded;
  loaded.load_index(dir);
  EXPECT_EQ(loaded.next_doc_id(), 2049);
  EXPECT_EQ(find(loaded, "word2047"), std::vector<int32_t>{2047});
  EXPECT_EQ(find(loaded, "common").size(), 2048u);
  EXPECT_EQ(loaded.finished_files(), std::vector<std::string>{"/p/a.pdf"});
  EXPECT_EQ(loaded.getDocument(5)->text, "word5 common");
}

// A forward_index that no longer holds what the flushes wrote (here: bytes added behind the
// writer's back) is not taken as the sealed one: the seal fails, and the next flush writes the
// whole directory again.
TEST(SegmentFormatTest, ASealOverAForwardIndexChangedSinceItsFlushWritesItAgain) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  InvertedIndex index;
  for (int i = 0; i < 2048; ++i) index.addDocument(doc("a", "word" + std::to_string(i) + " common"));
  ASSERT_TRUE(index.write_index(dir));
  {
    std::ofstream out(dir + "/0/forward_index", std::ios::binary | std::ios::app);
    out << "junk";
  }
  index.addDocument(doc("b", "word9999"));  // seals the full segment
  index.wait_for_sealing();
  ASSERT_TRUE(index.write_index(dir));
  const std::string forward = read_file(dir + "/0/forward_index");
  EXPECT_NE(forward.substr(forward.size() - 4), "junk");
  EXPECT_EQ(read_file(dir + "/0/dictionary"), MappedSegment::build_dictionary(forward, read_file(dir + "/0/inverted_index")));
  InvertedIndex loaded;
  loaded.load_index(dir);
  EXPECT_EQ(loaded.sealed_segment_count(), 1u);
  EXPECT_EQ(find(loaded, "common").size(), 2048u);
  EXPECT_EQ(loaded.getDocument(2047)->text, "word2047 common");
  EXPECT_EQ(find(loaded, "word9999"), std::vector<int32_t>{2048});
}

TEST(SegmentFormatTest, MissingOrForeignMetadataLeavesTheIndexEmpty) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  fs::create_directories(dir);
  for (std::string meta : {std::string("VNIDX_V2") + std::string(8, '\0'), std::string("VNIDX_V1")}) {
    write_file(dir + "/metadata", meta);
    InvertedIndex index;
    index.load_index(dir);
    EXPECT_EQ(index.next_doc_id(), 0);
    EXPECT_EQ(index.getView().total_docs, 0);
    index.addDocument(doc("f", "fresh"));
    ASSERT_TRUE(index.write_index(dir));
    InvertedIndex again;
    again.load_index(dir);
    EXPECT_EQ(find(again, "fresh"), std::vector<int32_t>{0});
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
}

// A directory count naming a directory that does not exist, and a directory past the count left
// by a flush that died before its last metadata write.
TEST(SegmentFormatTest, DirectoryCountMismatches) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  {
    InvertedIndex index;
    for (int i = 0; i < 2049; ++i) index.addDocument(doc("f", "x" + std::to_string(i)));
    ASSERT_TRUE(index.write_index(dir));
  }
  // Count 5, directories 0 and 1 only.
  write_file(dir + "/metadata", Hand().raw("VNIDX_V1", 8).u32(2049).u32(5).b);
  {
    InvertedIndex index;
    index.load_index(dir);
    EXPECT_EQ(index.getView().total_docs, 2049);
    EXPECT_EQ(find(index, "x2048"), std::vector<int32_t>{2048});
  }
  // Count 1 (as before the last flush), but directory 1 holds the flushed documents.
  write_file(dir + "/metadata", Hand().raw("VNIDX_V1", 8).u32(2048).u32(1).b);
  InvertedIndex index;
  index.load_index(dir);
  EXPECT_EQ(index.next_doc_id(), 2049);
  EXPECT_EQ(find(index, "x2048"), std::vector<int32_t>{2048});
  index.addDocument(doc("f", "later"));
  ASSERT_TRUE(index.write_index(dir));
  InvertedIndex again;
  again.load_index(dir);
  EXPECT_EQ(find(again, "later"), std::vector<int32_t>{2049});
  EXPECT_EQ(find(again, "x2048"), std::vector<int32_t>{2048});
}

// Every state a kill in the middle of a flush can leave: the index loads, keeps every document
// of the completed flush, and later flushes stay readable.
TEST(SegmentFormatTest, LoadAfterAKillInTheMiddleOfAFlush) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  const std::vector<std::string> files = {"metadata", "indexed_files", "0/metadata", "0/forward_index",
                                          "0/inverted_index"};
  std::map<std::string, std::string> s1, s2;
  {
    InvertedIndex index;
    for (int i = 0; i < 3; ++i) index.addDocument(doc("f", "first w" + std::to_string(i)));
    ASSERT_TRUE(index.write_index(dir));
    for (const auto& f : files) s1[f] = read_file(dir + "/" + f);
    for (int i = 3; i < 5; ++i) index.addDocument(doc("f", "second w" + std::to_string(i)));
    ASSERT_TRUE(index.write_index(dir));
    for (const auto& f : files) s2[f] = read_file(dir + "/" + f);
  }
  // The flush writes, in order: postings, documents, segment count, global metadata.
  std::vector<std::map<std::string, std::string>> states;
  const std::string inv1 = s1["0/inverted_index"], inv2 = s2["0/inverted_index"];
  const std::string fwd1 = s1["0/forward_index"], fwd2 = s2["0/forward_index"];
  for (size_t k = inv1.size(); k < inv2.size(); ++k) {
    auto st = s1;
    st["0/inverted_index"] = inv2.substr(0, k);
    states.push_back(st);
  }
  for (size_t k = fwd1.size(); k <= fwd2.size(); ++k) {
    auto st = s1;
    st["0/inverted_index"] = inv2;
    st["0/forward_index"] = fwd2.substr(0, k);
    states.push_back(st);
  }
  auto st = s2;
  st["metadata"] = s1["metadata"];
  states.push_back(st);

  for (size_t n = 0; n < states.size(); ++n) {
    SCOPED_TRACE("state " + std::to_string(n));
    fs::remove_all(dir);
    for (const auto& [f, bytes] : states[n]) write_file(dir + "/" + f, bytes);
    InvertedIndex index;
    index.load_index(dir);
    const int32_t docs = index.getView().total_docs;
    ASSERT_GE(docs, 3);
    ASSERT_EQ(index.next_doc_id(), docs);
    for (int32_t i = 0; i < docs; ++i) EXPECT_EQ(find(index, "w" + std::to_string(i)), std::vector<int32_t>{i});
    index.addDocument(doc("f", "third"));
    ASSERT_TRUE(index.write_index(dir));
    InvertedIndex again;
    again.load_index(dir);
    ASSERT_EQ(again.getView().total_docs, docs + 1);
    EXPECT_EQ(find(again, "third"), std::vector<int32_t>{docs});
    EXPECT_EQ(find(again, "first").size(), 3u);
    for (int32_t i = 0; i < docs; ++i) EXPECT_EQ(find(again, "w" + std::to_string(i)), std::vector<int32_t>{i});
  }
}

TEST(SegmentFormatTest, DamagedFilesLoadWithoutCrashing) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  {
    InvertedIndex index;
    for (int i = 0; i < 20; ++i) index.addDocument(doc("f", "alpha w" + std::to_string(i)));
    ASSERT_TRUE(index.write_index(dir));
  }
  const std::string inv = read_file(dir + "/0/inverted_index");
  const std::string fwd = read_file(dir + "/0/forward_index");
  std::mt19937 rng(7);
  const std::vector<std::pair<std::string, std::string>> damage = {
      {"0/inverted_index", Hand().u32(0xFFFFFFFF).str("x").b},
      {"0/inverted_index", Hand().u32(1).u32(0xFFFFFFF0).b},
      {"0/forward_index", Hand().u32(1).u64(1).u32(0xFFFFFFFF).b},
      {"0/inverted_index", Hand().u32(1).str("t").byte(1).u32(0x7FFFFFFF).b},
      {"0/inverted_index", Hand().u32(1).str("t").byte(1).u32(1).u32(3).u32(5).raw("\x80\x80\x80\x80\x80", 5).u32(0).b},
      {"0/inverted_index", Hand().u32(1).str("t").byte(0).u32(0).u32(2).entry(1, {1}).entry(1, {0, 3}).b},
  };
  for (const auto& [file, bytes] : damage) {
    write_file(dir + "/0/inverted_index", inv);
    write_file(dir + "/0/forward_index", fwd);
    write_file(dir + "/" + file, bytes);
    InvertedIndex index;
    index.load_index(dir);
    EXPECT_LE(index.getView().total_docs, 20);
  }
  for (int round = 0; round < 50; ++round) {
    std::string a = inv, b = fwd;
    for (int i = 0; i < 8; ++i) {
      a[rng() % a.size()] = static_cast<char>(rng());
      b[rng() % b.size()] = static_cast<char>(rng());
    }
    write_file(dir + "/0/inverted_index", a);
    write_file(dir + "/0/forward_index", b);
    InvertedIndex index;
    index.load_index(dir);
    find(index, "alpha");
  }
}

// One source file of `pages` pages, the way the indexing worker adds it.
void add_file(InvertedIndex& index, const std::string& name, int pages, bool finish = true) {
  const std::string path = "/papers/" + name + ".pdf";
  ASSERT_TRUE(index.register_file("hash-" + name, path));
  for (int p = 0; p < pages; ++p) {
    index.addDocument(Document{"hash-" + name, path, name, name + " leaf" + std::to_string(p)});
  }
  if (finish) index.set_file_status(path, true);
}

// Documents per file hash.
std::map<std::string, int> pages_by_hash(const InvertedIndex& index) {
  std::map<std::string, int> out;
  for (int32_t id = 0; id < index.next_doc_id(); ++id) {
    if (auto d = index.getDocument(id)) ++out[d->file_hash];
  }
  return out;
}

// A kill while a file's pages were being added, after a full segment holding its first pages
// was sealed to disk: the load drops those pages and forgets the file, which then reads again.
TEST(SegmentFormatTest, AFileSealedHalfwayIsDroppedWholeAndReadAgain) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  {
    InvertedIndex index;
    index.load_index(dir);
    add_file(index, "a", 1000);
    ASSERT_TRUE(index.write_index(dir));
    add_file(index, "b", 1000);                 // finished, not flushed: sealed with the segment
    add_file(index, "c", 100, /*finish=*/false);  // sealed halfway, then the kill
    ASSERT_EQ(index.sealed_segment_count(), 1u);
  }
  InvertedIndex index;
  index.load_index(dir);
  EXPECT_EQ(pages_by_hash(index), (std::map<std::string, int>{{"hash-a", 1000}, {"hash-b", 1000}}));
  std::vector<std::string> listed = index.finished_files();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"/papers/a.pdf", "/papers/b.pdf"}));
  EXPECT_EQ(index.file_count(), 2);
  EXPECT_FALSE(index.has_file_hash("hash-c"));
  add_file(index, "c", 100);
  ASSERT_TRUE(index.write_index(dir));
  InvertedIndex again;
  again.load_index(dir);
  EXPECT_EQ(pages_by_hash(again),
            (std::map<std::string, int>{{"hash-a", 1000}, {"hash-b", 1000}, {"hash-c", 100}}));
  EXPECT_EQ(again.file_count(), 3);
  EXPECT_EQ(find(again, "leaf99").size(), 3u);
}

// A sidecar that lies about the file hashes of its documents (damaged, yet of our layout and
// sizes) does not make the load drop the files it seems to cut short: the directory is read
// again from its own files, and the sidecar rebuilt.
TEST(SegmentFormatTest, ASidecarThatLiesAboutFileHashesCostsNoFiles) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  {
    InvertedIndex index;
    index.load_index(dir);
    add_file(index, "a", 1500);
    add_file(index, "b", 1500);
    add_file(index, "c", 1200);
    ASSERT_TRUE(index.write_index(dir));
    ASSERT_EQ(index.sealed_segment_count(), 2u);
  }
  const std::string sidecar_path = dir + "/0/dictionary";
  const std::string sidecar = read_file(sidecar_path);
  const std::string records = read_file(dir + "/0/file_records");
  std::string lying = sidecar;
  const size_t at = lying.find("hash-a");
  ASSERT_NE(at, std::string::npos);
  lying.replace(at, 6, "hash-z");
  write_file(sidecar_path, lying);
  // Newer than the files it describes, as a sidecar written after them is.
  fs::last_write_time(sidecar_path, fs::last_write_time(dir + "/0/inverted_index") + std::chrono::seconds(1));

  InvertedIndex index;
  index.load_index(dir);
  EXPECT_EQ(pages_by_hash(index),
            (std::map<std::string, int>{{"hash-a", 1500}, {"hash-b", 1500}, {"hash-c", 1200}}));
  EXPECT_EQ(index.file_count(), 3);
  EXPECT_EQ(read_file(dir + "/0/file_records"), records);
  EXPECT_EQ(read_file(sidecar_path), sidecar);
}

// A kill between the writes of one flush: whatever the cut, every file is either whole or
// absent (and then unknown, so it is read again), and what the previous flush made durable stays.
TEST(SegmentFormatTest, AFlushCutAnywhereLeavesWholeFilesOnly) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  const std::vector<std::string> names = {"metadata", "indexed_files", "0/metadata", "0/forward_index",
                                          "0/inverted_index", "0/file_records"};
  std::map<std::string, std::string> s1, s2;
  {
    InvertedIndex index;
    add_file(index, "a", 3);
    ASSERT_TRUE(index.write_index(dir));
    for (const auto& f : names) s1[f] = read_file(dir + "/" + f);
    add_file(index, "b", 4);
    add_file(index, "c", 2);
    ASSERT_TRUE(index.write_index(dir));
    for (const auto& f : names) s2[f] = read_file(dir + "/" + f);
  }
  // The files a flush appends to, in its order; each cut keeps the earlier ones whole.
  const std::vector<std::string> order = {"0/file_records", "0/inverted_index", "0/forward_index"};
  for (size_t k = 0; k < order.size(); ++k) {
    const std::string& file = order[k];
    for (size_t cut = s1[file].size(); cut < s2[file].size(); cut += 7) {
      SCOPED_TRACE(file + " cut at " + std::to_string(cut));
      fs::remove_all(dir);
      for (const auto& [f, bytes] : s1) write_file(dir + "/" + f, bytes);
      for (size_t j = 0; j < k; ++j) write_file(dir + "/" + order[j], s2[order[j]]);
      write_file(dir + "/" + file, s2[file].substr(0, cut));
      InvertedIndex index;
      index.load_index(dir);
      const auto pages = pages_by_hash(index);
      EXPECT_EQ(pages.at("hash-a"), 3);
      for (const auto& [hash, n] : pages) {
        EXPECT_EQ(n, hash == "hash-a" ? 3 : hash == "hash-b" ? 4 : 2) << hash;
        EXPECT_TRUE(index.has_file_hash(hash)) << hash;
      }
      EXPECT_EQ(index.file_count(), static_cast<int32_t>(pages.size()));
      EXPECT_EQ(index.finished_files().size(), pages.size());
      // The files that were dropped read again, and the next flush keeps them.
      for (const std::string name : {"b", "c"}) {
        if (!index.has_file_hash("hash-" + name)) add_file(index, name, name == "b" ? 4 : 2);
      }
      ASSERT_TRUE(index.write_index(dir));
      InvertedIndex again;
      again.load_index(dir);
      EXPECT_EQ(pages_by_hash(again), (std::map<std::string, int>{{"hash-a", 3}, {"hash-b", 4}, {"hash-c", 2}}));
      EXPECT_EQ(again.finished_files().size(), 3u);
    }
  }
}

// Damaged or missing bookkeeping files: the index is rebuilt from its segment directories.
TEST(SegmentFormatTest, DamagedBookkeepingIsRebuiltFromTheSegments) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  const std::vector<std::pair<std::string, std::function<void()>>> damage = {
      {"metadata truncated", [&] { write_file(dir + "/metadata", "VNIDX"); }},
      {"metadata removed", [&] { fs::remove(dir + "/metadata"); }},
      {"indexed_files truncated", [&] { write_file(dir + "/indexed_files", read_file(dir + "/indexed_files").substr(0, 9)); }},
      {"indexed_files removed", [&] { fs::remove(dir + "/indexed_files"); }},
  };
  for (const auto& [name, apply] : damage) {
    SCOPED_TRACE(name);
    fs::remove_all(dir);
    {
      InvertedIndex index;
      add_file(index, "a", 2100);  // a sealed directory and a growing one
      add_file(index, "b", 5);
      ASSERT_TRUE(index.write_index(dir));
    }
    apply();
    testing::internal::CaptureStderr();
    InvertedIndex index;
    index.load_index(dir);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(index.writable());
    EXPECT_EQ(index.next_doc_id(), 2105);
    EXPECT_EQ(pages_by_hash(index), (std::map<std::string, int>{{"hash-a", 2100}, {"hash-b", 5}}));
    EXPECT_EQ(index.finished_files().size(), 2u);
    add_file(index, "c", 1);
    ASSERT_TRUE(index.write_index(dir));
    InvertedIndex again;
    again.load_index(dir);
    EXPECT_EQ(again.file_count(), 3);
    EXPECT_EQ(find(again, "leaf2099"), std::vector<int32_t>{2099});
  }
}

// Full directories are opened on several threads at once; each still ends up in its own place,
// a sidecar rebuilt on one of those threads serves its own directory, and a directory repaired
// afterwards keeps its files.
TEST(SegmentFormatTest, DirectoriesOpenedTogetherLoadAsOneByOne) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  {
    InvertedIndex index;
    for (const char* name : {"a", "b", "c"}) add_file(index, name, 2048);
    add_file(index, "d", 5);
    ASSERT_TRUE(index.write_index(dir));
  }
  fs::remove(dir + "/1/" + MappedSegment::kSidecarName);
  fs::remove(dir + "/1/" + MappedSegment::kChunkSumsName);
  fs::remove(dir + "/2/inverted_index");
  testing::internal::CaptureStderr();
  InvertedIndex index;
  index.load_index(dir);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(dir + "/1/" + MappedSegment::kSidecarName));
  EXPECT_EQ(pages_by_hash(index),
            (std::map<std::string, int>{{"hash-a", 2048}, {"hash-b", 2048}, {"hash-c", 2048}, {"hash-d", 5}}));
  EXPECT_EQ(index.file_count(), 4);
  EXPECT_EQ(index.next_doc_id(), 3 * 2048 + 5);
  EXPECT_EQ(find(index, "leaf7"), (std::vector<int32_t>{7, 2048 + 7, 2 * 2048 + 7}));
  for (int s = 0; s < 3; ++s) {
    const std::string name(1, static_cast<char>('a' + s));
    auto page = index.getDocument(s * 2048 + 2047);
    ASSERT_TRUE(page) << name;
    EXPECT_EQ(page->text, name + " leaf2047");
  }
}

// A segment file that exists but cannot be read: the index loads what it can, is reported, and is
// never written again in this run.
TEST(SegmentFormatTest, AnUnreadableSegmentMakesTheIndexReadOnly) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  {
    InvertedIndex index;
    add_file(index, "a", 3);
    ASSERT_TRUE(index.write_index(dir));
  }
  fs::remove(dir + "/0/forward_index");
  fs::create_directory(dir + "/0/forward_index");
  const std::string metadata = read_file(dir + "/metadata");
  testing::internal::CaptureStderr();
  InvertedIndex index;
  index.load_index(dir);
  add_file(index, "b", 2);
  EXPECT_FALSE(index.write_index(dir));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(index.writable());
  EXPECT_NE(err.find("not loaded completely"), std::string::npos) << err;
  EXPECT_EQ(read_file(dir + "/metadata"), metadata);
  EXPECT_TRUE(fs::is_directory(dir + "/0/forward_index"));
  EXPECT_FALSE(fs::exists(dir + "/0/file_records.tmp"));
}

// Files that could not be read are remembered with their reason, across a restart, and never
// listed or counted; indexing the path later forgets the failure.
TEST(SegmentFormatTest, FailedFilesAreRememberedNotListed) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  {
    InvertedIndex index;
    add_file(index, "a", 1);
    index.record_failure("/papers/locked.pdf", "hash-locked", "password-protected");
    index.record_failure("/papers/gone.pdf", "", "cannot be read");
    ASSERT_TRUE(index.write_index(dir));
  }
  InvertedIndex index;
  index.load_index(dir);
  EXPECT_EQ(index.finished_files(), std::vector<std::string>{"/papers/a.pdf"});
  EXPECT_EQ(index.file_count(), 1);
  EXPECT_EQ(index.failed_files(), (std::vector<FailedFile>{{"/papers/locked.pdf", "hash-locked", "password-protected"},
                                                           {"/papers/gone.pdf", "", "cannot be read"}}));
  EXPECT_FALSE(index.has_file_hash("hash-locked"));
  // Read after all: no longer failed, also after the next restart.
  ASSERT_TRUE(index.register_file("hash-locked", "/papers/locked.pdf"));
  index.addDocument(Document{"hash-locked", "/papers/locked.pdf", "locked", "opened"});
  index.set_file_status("/papers/locked.pdf", true);
  ASSERT_TRUE(index.write_index(dir));
  InvertedIndex again;
  again.load_index(dir);
  EXPECT_EQ(again.failed_files(), (std::vector<FailedFile>{{"/papers/gone.pdf", "", "cannot be read"}}));
  EXPECT_EQ(again.file_count(), 2);
  // A damaged list is dropped (and reported), not trusted.
  std::string bytes = read_file(dir + "/failed_files");
  bytes[12] ^= 1;
  write_file(dir + "/failed_files", bytes);
  testing::internal::CaptureStderr();
  InvertedIndex damaged;
  damaged.load_index(dir);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("damaged"), std::string::npos);
  EXPECT_TRUE(damaged.failed_files().empty());
  EXPECT_EQ(damaged.file_count(), 2);
}

}  // namespace
