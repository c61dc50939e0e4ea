#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "textsearch/dictionary_format.h"
#include "textsearch/inverted_index.h"
#include "textsearch/sealed_segment.h"
#include "textsearch/searcher.h"
#include "textsearch/test_search.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

using textsearch_testing::find;

class ChunkSumsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (tmp_.path() / "idx").string();
    seg_ = dir_ + "/0";
    {
      InvertedIndex index;
      index.load_index(dir_);
      for (int i = 0; i < 2050; ++i) {
        index.addDocument(Document{"h" + std::to_string(i / 10), "/src/f.pdf", "f", "common word" + std::to_string(i)});
      }
      ASSERT_TRUE(index.write_index(dir_));
    }  // and the sealed directory is written whole
    sidecar_ = read_file(seg_ + "/dictionary");
    sums_ = read_file(seg_ + "/" + MappedSegment::kChunkSumsName);
    dictionary_format::DictionaryLayout layout{};
    ASSERT_GT(sidecar_.size(), 72u);
    ASSERT_TRUE(layout.read(reinterpret_cast<const uint8_t*>(sidecar_.data()), sidecar_.size()));
    terms_end_ = layout.terms + 36 * size_t{layout.term_count};
    ASSERT_GT(layout.blocks - layout.terms, 3 * 4096u);  // the term entries span several chunks
  }
  // 64 bytes of the entries of bare keys ("wordN" sort last) flipped, far from what a load reads;
  // sizes and dates as they were.
  std::string flipped_terms() const {
    std::string bytes = sidecar_;
    for (size_t k = terms_end_ - 36 * 500; k < terms_end_ - 36 * 500 + 64; ++k) bytes[k] = static_cast<char>(bytes[k] ^ 0x5A);
    return bytes;
  }
  void put(const std::string& name, const std::string& bytes) {
    write_file(seg_ + "/" + name, bytes);
    fs::last_write_time(seg_ + "/" + name, fs::last_write_time(seg_ + "/inverted_index") + std::chrono::seconds(1));
  }
  // Every key of the segment answers as written.
  void expect_exact(const InvertedIndex& index) {
    for (int i = 0; i < 2050; ++i) ASSERT_EQ(find(index, "word" + std::to_string(i)), std::vector<int32_t>{i}) << i;
    EXPECT_EQ(find(index, "common").size(), 2050u);
  }

  TempDir tmp_;
  std::string dir_, seg_, sidecar_, sums_;
  size_t terms_end_ = 0;
};

// A start verifies only the sidecar chunks it reads. A damaged chunk is noticed when a query first
// reads it: the answer comes from a sidecar rebuilt from the segment's files, never from the bad
// bytes, and the rebuilt sidecar is written back.
TEST_F(ChunkSumsTest, ADamagedChunkIsNoticedWhenReadAndNeverChangesAnswers) {
  ASSERT_FALSE(sums_.empty());  // left by the seal
  const std::string flipped = flipped_terms();
  put("dictionary", flipped);

  testing::internal::CaptureStderr();
  InvertedIndex index;
  index.load_index(dir_);
  EXPECT_TRUE(read_file(seg_ + "/dictionary") == flipped);  // the load did not read those bytes
  expect_exact(index);
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("dictionary sidecar of " + seg_ + " is damaged; rebuilt it"), std::string::npos) << console;
  EXPECT_TRUE(read_file(seg_ + "/dictionary") == sidecar_);
  EXPECT_TRUE(read_file(seg_ + "/" + MappedSegment::kChunkSumsName) == sums_);

  // The next start finds everything sound.
  testing::internal::CaptureStderr();
  InvertedIndex again;
  again.load_index(dir_);
  expect_exact(again);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("damaged"), std::string::npos);
}

// Sums that are missing, damaged or of another sidecar are not trusted: the sidecar is checked
// whole (a damaged one rebuilt at once) and the sums are written again.
TEST_F(ChunkSumsTest, SumsThatDoNotCheckMeanAWholeCheck) {
  const struct {
    const char* name;
    bool sums_present;
    std::string sums;
    bool damage_sidecar;
  } cases[] = {
      {"missing", false, "", false},
      {"missing, sidecar damaged", false, "", true},
      {"flipped", true, std::string(sums_).replace(60, 1, 1, static_cast<char>(sums_[60] ^ 1)), false},
      {"flipped, sidecar damaged", true, std::string(sums_).replace(60, 1, 1, static_cast<char>(sums_[60] ^ 1)), true},
      {"cut short", true, sums_.substr(0, sums_.size() - 8), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("dictionary", c.damage_sidecar ? flipped_terms() : sidecar_);
    fs::remove(seg_ + "/" + MappedSegment::kChunkSumsName);
    if (c.sums_present) put(MappedSegment::kChunkSumsName, c.sums);
    InvertedIndex index;
    index.load_index(dir_);
    // Checked whole by the load itself: a damaged sidecar is already rebuilt.
    EXPECT_TRUE(read_file(seg_ + "/dictionary") == sidecar_);
    EXPECT_TRUE(read_file(seg_ + "/" + MappedSegment::kChunkSumsName) == sums_);
    expect_exact(index);
  }
}

}  // namespace
