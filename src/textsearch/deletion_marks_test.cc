/*
 * Checks run merging, membership and counts, and that encoded marks decode to an equal value while
 * damaged, truncated or extended bytes are refused.
 */
#include "textsearch/deletion_marks.h"

#include <gtest/gtest.h>

namespace {

TEST(DeletionMarksTest, RunsMergeAndAnswerMembership) {
  DeletionMarks m;
  EXPECT_TRUE(m.add(10, 5));   // 10..14
  EXPECT_TRUE(m.add(20, 1));   // 20
  EXPECT_TRUE(m.add(15, 2));   // touches: 10..16
  EXPECT_FALSE(m.add(11, 3));  // nothing new
  // Sorted to 2, 3, 19, 21: 2..3 becomes a new run, and 19 and 21 join 20 into 19..21.
  EXPECT_TRUE(m.add({3, 2, 19, 21, 2}));
  const std::vector<DeletionMarks::Run> want = {{2, 2}, {10, 7}, {19, 3}};
  EXPECT_EQ(m.runs(), want);
  for (int32_t id : {2, 3, 10, 16, 19, 21}) EXPECT_TRUE(m.contains(id)) << id;
  for (int32_t id : {-1, 0, 1, 4, 9, 17, 18, 22}) EXPECT_FALSE(m.contains(id)) << id;
  EXPECT_EQ(m.size(), 12u);
  EXPECT_EQ(m.count_in(12, 20), 7u);
  EXPECT_FALSE(m.add(-3, 2));  // ids are never negative
}

TEST(DeletionMarksTest, FileRoundTripsAndEveryDamageIsRefused) {
  DeletionMarks m;
  m.add(0, 3);
  m.add(4096, 2048);
  const std::string bytes = m.encode();
  // Magic 8, count 4, two runs of 8 each, CRC 4.
  ASSERT_EQ(bytes.size(), 8u + 4 + 2 * 8 + 4);
  auto back = DeletionMarks::decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(DeletionMarks::decode(DeletionMarks().encode()).has_value());

  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string flipped = bytes;
    // Flipping bit 0x20 breaks the magic in the first 8 bytes and the checksum anywhere else.
    flipped[i] = static_cast<char>(flipped[i] ^ 0x20);
    EXPECT_FALSE(DeletionMarks::decode(flipped).has_value()) << "byte " << i;
  }
  EXPECT_FALSE(DeletionMarks::decode(bytes.substr(0, bytes.size() - 1)).has_value());
  EXPECT_FALSE(DeletionMarks::decode(bytes + "x").has_value());
  EXPECT_FALSE(DeletionMarks::decode("").has_value());
}

}  // namespace
