#include "textsearch/term_groups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "support/test_support.h"
#include "textsearch/inverted_index.h"
#include "textsearch/searcher.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

constexpr size_t kGroupDocs = TermGroup::kGroupSize * InvertedIndex::kSegmentCapacity;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// One index of a whole group of sealed segments and a few documents more, written once for the
// suite (the words: a few common ones, some of every segment, and rare ones in single segments).
class TermGroupsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    source_ = (tmp_->path() / "index").string();
    InvertedIndex index;
    index.load_index(source_);
    std::mt19937 rng(5);
    const size_t total = kGroupDocs + 700;
    for (size_t i = 0; i < total; ++i) {
      std::string text = "alpha w" + std::to_string(rng() % 300) + " w" + std::to_string(rng() % 300);
      if (i % 3 == 0) text += " beta";
      if (i % 5000 == 17) text += " rare" + std::to_string(i / 5000);
      if (i % 2 == 0) text += " alpha gamma";
      const std::string file = "f" + std::to_string(i / 40);
      if (i % 40 == 0) index.register_file("h" + std::to_string(i / 40), "/src/" + file + ".pdf");
      index.addDocument(Document{"h" + std::to_string(i / 40), "/src/" + file + ".pdf", file, text});
      if (i % 40 == 39) index.set_file_status("/src/" + file + ".pdf", true);
      if (i % 4000 == 3999) {
        ASSERT_TRUE(index.write_index(source_));
      }
    }
    ASSERT_TRUE(index.write_index(source_));
    index.wait_for_sealing();
    index.wait_for_term_groups();
  }
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }

  // A copy of the index written by the suite, for a test to change.
  std::string copy_index() {
    const std::string dir = (own_.path() / "index").string();
    fs::copy(source_, dir, fs::copy_options::recursive);
    return dir;
  }
  static std::string group_file(const std::string& dir) { return dir + "/" + TermGroups::kFolderName + "/g0"; }

  static std::vector<SearchResult> search(const InvertedIndex& index, const std::string& q, bool exhaustive) {
    Searcher s(index);
    s.field_weights = {{"filename", 2.0}, {"text", 1.0}};
    s.exhaustive = exhaustive;
    return s.searchScored(q, 10, "50%");
  }
  // The queries answered with the groups equal the exhaustive answers (which ask each segment).
  static void expect_exact(const InvertedIndex& index) {
    for (const std::string q : {"alpha", "beta gamma", "w7 w12", "rare2 alpha", "rare0", "filename:f3 w1",
                                "absent", "w299 NOT beta", "gamma OR rare3"}) {
      const auto a = search(index, q, false);
      const auto b = search(index, q, true);
      ASSERT_EQ(a.size(), b.size()) << q;
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].doc_id, b[i].doc_id) << q;
        EXPECT_EQ(a[i].score, b[i].score) << q;
      }
    }
  }

  static TempDir* tmp_;
  static std::string source_;
  TempDir own_;
};

TempDir* TermGroupsTest::tmp_ = nullptr;
std::string TermGroupsTest::source_;

TEST_F(TermGroupsTest, RunsListWhatEverySegmentHolds) {
  InvertedIndex index;
  index.load_index(source_);
  const IndexView view = index.getView();
  // Opened by the load itself: the first query already uses it.
  ASSERT_EQ(view.term_groups->size(), 1u);
  const TermGroup& group = *view.term_groups->front();
  EXPECT_EQ(group.first(), 0u);
  ASSERT_EQ(group.segments().size(), TermGroup::kGroupSize);
  for (size_t j = 0; j < TermGroup::kGroupSize; ++j) EXPECT_EQ(group.segments()[j].get(), view.segments[j].get());

  std::string run;
  for (const std::string key : {"alpha", "text_beta", "w5", "rare1", "text_rare6", "filename_f9", "absent", "", "zzzz"}) {
    ASSERT_TRUE(group.lookup(key, run)) << key;
    ASSERT_EQ(run.size() % TermGroup::kRunEntry, 0u);
    size_t e = 0;
    for (uint32_t j = 0; j < TermGroup::kGroupSize; ++j) {
      PostingCursor own, grouped;
      TermBounds own_bounds, grouped_bounds;
      const bool held = group.segments()[j]->openCursor(key, own, &own_bounds);
      const bool listed = e < run.size() && coding::load_u32(reinterpret_cast<const uint8_t*>(run.data()) + e) == j;
      ASSERT_EQ(held, listed) << key << " in segment " << j;
      if (!held) continue;
      ASSERT_TRUE(group.segments()[j]->openCursorAt(reinterpret_cast<const uint8_t*>(run.data()) + e, grouped,
                                                    &grouped_bounds));
      e += TermGroup::kRunEntry;
      EXPECT_EQ(own_bounds.count, grouped_bounds.count);
      EXPECT_EQ(own_bounds.max_tf, grouped_bounds.max_tf);
      EXPECT_EQ(own_bounds.max_pair, grouped_bounds.max_pair);
      for (; !own.at_end(); own.next(), grouped.next()) {
        ASSERT_FALSE(grouped.at_end());
        EXPECT_EQ(own.doc(), grouped.doc());
      }
      EXPECT_TRUE(grouped.at_end());
    }
    EXPECT_EQ(e, run.size()) << key;
  }
  expect_exact(index);
}

TEST_F(TermGroupsTest, SearchesGiveTheSameAnswersWithoutTheGroups) {
  // An index whose groups cannot be written (a file stands where their folder goes).
  const std::string dir = copy_index();
  fs::remove_all(dir + "/" + TermGroups::kFolderName);
  write_file(dir + "/" + TermGroups::kFolderName, "not a folder");
  InvertedIndex without;
  without.load_index(dir);
  without.wait_for_term_groups();
  ASSERT_TRUE(without.getView().term_groups->empty());
  InvertedIndex with;
  with.load_index(source_);
  ASSERT_EQ(with.getView().term_groups->size(), 1u);
  for (const std::string q : {"alpha", "beta gamma", "w7 w12 alpha", "rare2 alpha", "filename:f3 w1"}) {
    const auto a = search(with, q, false);
    const auto b = search(without, q, false);
    ASSERT_EQ(a.size(), b.size()) << q;
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].doc_id, b[i].doc_id) << q;
      EXPECT_EQ(a[i].score, b[i].score) << q;
    }
  }
  expect_exact(without);
}

TEST_F(TermGroupsTest, DamagedOrStaleGroupsAreNotTrustedAndAreRebuilt) {
  const std::string good = read_file(group_file(source_));
  ASSERT_GT(good.size(), 4096u);
  struct Case {
    const char* what;
    std::function<std::string(std::string)> change;
  };
  const std::vector<Case> cases = {
      {"a header byte", [](std::string s) { s[9] ^= 1; return s; }},
      {"a key block byte", [](std::string s) { s[70] ^= 0x20; return s; }},
      {"a run byte", [](std::string s) { s[s.size() / 2] ^= 0x40; return s; }},
      {"the last byte", [](std::string s) { s.back() ^= 1; return s; }},
      {"a torn end", [](std::string s) { return s.substr(0, s.size() - 100); }},
      {"no file", [](std::string) { return std::string(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = copy_index();
    const std::string damaged = c.change(good);
    if (damaged.empty()) {
      fs::remove(group_file(dir));
    } else {
      write_file(group_file(dir), damaged);
    }
    {
      InvertedIndex index;
      index.load_index(dir);
      // Answers stay exact whatever the damage: blocks and runs that do not check send the
      // query to the segments themselves.
      expect_exact(index);
      index.wait_for_term_groups();
      expect_exact(index);
    }
    // Damage that the opening sees gets the group rebuilt, the same bytes as before.
    if (c.change(good).size() != good.size() || std::string(c.what) == "a header byte" ||
        std::string(c.what) == "the last byte") {
      EXPECT_EQ(read_file(group_file(dir)), good);
    }
    fs::remove_all(dir);
  }

  // A group of other segments (here: one more document in segment 3) is stale: not used, and
  // rebuilt for the segments it is opened with.
  const std::string dir = copy_index();
  {
    InvertedIndex other;
    other.load_index(dir);
    ASSERT_EQ(other.getView().term_groups->size(), 1u);
  }
  std::string sidecar = read_file(dir + "/3/dictionary");
  fs::remove(dir + "/3/dictionary");  // rebuilt by the load: same bytes, so the group still holds
  {
    InvertedIndex index;
    index.load_index(dir);
    EXPECT_EQ(index.getView().term_groups->size(), 1u);
  }
  EXPECT_EQ(read_file(dir + "/3/dictionary"), sidecar);
  // Another index's group for these positions does not describe these segments.
  std::string foreign = good;
  {
    TempDir elsewhere;
    const std::string odir = (elsewhere.path() / "i").string();
    InvertedIndex o;
    o.load_index(odir);
    for (size_t i = 0; i < kGroupDocs + 10; ++i) o.addDocument(Document{"x", "/x.pdf", "x", "other words " + std::to_string(i)});
    ASSERT_TRUE(o.write_index(odir));
    o.wait_for_sealing();
    o.wait_for_term_groups();
    foreign = read_file(group_file(odir));
  }
  ASSERT_FALSE(foreign.empty());
  write_file(group_file(dir), foreign);
  InvertedIndex index;
  index.load_index(dir);
  EXPECT_TRUE(index.getView().term_groups->empty());
  expect_exact(index);
  index.wait_for_term_groups();
  EXPECT_EQ(index.getView().term_groups->size(), 1u);
  EXPECT_EQ(read_file(group_file(dir)), good);
}

}  // namespace
