// Every file step of the flush and the seal failing in turn: what an earlier flush made durable
// survives, the index in memory stays whole and usable, nothing is left partly indexed on disk,
// and the next flush writes everything.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "platform/file_faults.h"
#include "support/test_support.h"
#include "textsearch/inverted_index.h"
#include "textsearch/searcher.h"

namespace {

namespace fs = std::filesystem;
using platform::FailNthFileStep;
using platform::FileStep;
using platform::ScopedFileFaults;

// A source file of the test library: each page holds a word of the file's and one of its own.
struct Source {
  int number;
  int pages;
};

std::string path_of(int f) { return "/library/paper" + std::to_string(f) + ".pdf"; }
std::string file_word(int f) { return "kfile" + std::to_string(f) + "z"; }
std::string page_word(int f, int p) { return "kf" + std::to_string(f) + "pg" + std::to_string(p) + "z"; }

void index_file(InvertedIndex& index, const Source& f) {
  const std::string hash = "hash" + std::to_string(f.number);
  ASSERT_TRUE(index.register_file(hash, path_of(f.number)));
  for (int p = 0; p < f.pages; ++p) {
    index.addDocument(Document{hash, path_of(f.number), "paper" + std::to_string(f.number),
                               file_word(f.number) + " " + page_word(f.number, p) + " shared text"});
  }
  index.set_file_status(path_of(f.number), true);
}

size_t hits(const InvertedIndex& index, const std::string& word) {
  Searcher s(index);
  int32_t k = -1;
  return s.search(word, k, "1").size();
}

std::set<std::string> listed(const InvertedIndex& index) {
  std::vector<std::string> files = index.finished_files();
  return {files.begin(), files.end()};
}

// Each file is whole (every page found once, listed) or absent (no page found, not listed).
// Returns the files that are there.
std::set<std::string> whole_or_absent(const InvertedIndex& index, const std::vector<Source>& files) {
  const std::set<std::string> shown = listed(index);
  std::set<std::string> present;
  for (const Source& f : files) {
    SCOPED_TRACE(path_of(f.number));
    const size_t found = hits(index, file_word(f.number));
    EXPECT_TRUE(found == 0 || found == static_cast<size_t>(f.pages)) << found << " of " << f.pages << " pages";
    const bool whole = found == static_cast<size_t>(f.pages);
    EXPECT_EQ(shown.count(path_of(f.number)) == 1, whole);
    // Each page once (the file's word already counts the large files' pages).
    if (f.pages <= 8) {
      for (int p = 0; p < f.pages; ++p) EXPECT_EQ(hits(index, page_word(f.number, p)), whole ? 1u : 0u) << p;
    }
    if (whole) present.insert(path_of(f.number));
  }
  EXPECT_EQ(index.file_count(), static_cast<int32_t>(present.size()));
  return present;
}

struct Scenario {
  const char* name;
  std::vector<Source> before;  // indexed and flushed without faults
  std::vector<Source> during;  // indexed and flushed while one step fails
  // The groups of steps failed in turn (each group is counted alone, so that steps of the
  // sealing thread and of the flush do not change order between runs).
  std::vector<std::pair<const char*, std::function<FailNthFileStep::PathFilter(const fs::path&)>>> groups;
};

// The index directory itself and its own files (not the numbered directories).
FailNthFileStep::PathFilter global_files(const fs::path& dir) {
  return [dir, direct = FailNthFileStep::directly_in(dir)](const fs::path& p) {
    const std::string name = p.filename().string();
    return p == dir || (direct(p) && name.find_first_not_of("0123456789") != std::string::npos);
  };
}

std::vector<Scenario> scenarios() {
  const auto all = [](const fs::path& dir) { return FailNthFileStep::below(dir); };
  std::vector<Scenario> out;
  out.push_back({"first flush", {}, {{0, 2}, {1, 3}}, {{"index", all}}});
  out.push_back({"later flush", {{0, 2}, {1, 3}, {2, 1}}, {{3, 4}, {4, 2}}, {{"index", all}}});
  // 2044 pages on disk; then file 5 ends at the segment's last page and file 6 starts it: the
  // full segment is flushed, sealed and rewritten, and file 6 goes on in a new directory.
  std::vector<Source> big;
  for (int f = 0; f < 4; ++f) big.push_back({f, 511});
  out.push_back({"seal",
                 big,
                 {{5, 3}, {6, 5}},
                 {{"sealed directory", [](const fs::path& dir) { return FailNthFileStep::below(dir / "0"); }},
                  {"next directory", [](const fs::path& dir) { return FailNthFileStep::below(dir / "1"); }},
                  {"global files", global_files}}});
  return out;
}

// Runs the scenario once per step of each group with that step failing (with `sticky`, that step
// and every later one of the group, as when a disk fills up or goes away), then without faults.
void sweep(const Scenario& sc, bool sticky) {
  testsupport::TempDir tmp;
  {
    std::vector<Source> all_files = sc.before;
    all_files.insert(all_files.end(), sc.during.begin(), sc.during.end());
    const Source later{99, 2};
    std::vector<Source> with_later = all_files;
    with_later.push_back(later);
    int total_pages = 0;
    for (const Source& f : with_later) total_pages += f.pages;

    for (const auto& [group_name, group] : sc.groups) {
      int steps = -1;
      for (int n = 0; n <= steps || steps < 0; ++n) {  // n == 0: the counting run
        SCOPED_TRACE(std::string(sc.name) + ", " + group_name + ", step " + std::to_string(n));
        const fs::path dir = tmp.path() / "index";
        const fs::path snapshot = tmp.path() / "snapshot";
        fs::remove_all(dir);
        fs::remove_all(snapshot);
        auto index = std::make_unique<InvertedIndex>();
        for (const Source& f : sc.before) index_file(*index, f);
        ASSERT_TRUE(index->write_index(dir.string()));
        const std::set<std::string> durable = listed(*index);

        FailNthFileStep faults(group(dir), FailNthFileStep::kWriteSteps, n, EIO, sticky);
        bool flushed;
        {
          ScopedFileFaults on(&faults);
          for (const Source& f : sc.during) index_file(*index, f);
          flushed = index->write_index(dir.string());
          index->wait_for_sealing();
        }
        if (n == 0) {
          ASSERT_TRUE(flushed);
          steps = faults.count();
          ASSERT_GT(steps, 0);
          continue;
        }
        if (sticky) {
          ASSERT_GE(faults.failures(), 1) << "no step " << n;
        } else {
          ASSERT_EQ(faults.failures(), 1) << "no step " << n;
        }
        SCOPED_TRACE(faults.failed_step());
        const std::set<std::string> claimed = listed(*index);
        // A flush that waited for every write it did says so when one failed; a failure of the
        // sealing thread is taken up by the next flush instead.
        if (group(dir)(dir / "1") || std::string(group_name) == "index") EXPECT_FALSE(flushed);

        // In memory the index is whole and answers for every page.
        EXPECT_EQ(index->getView().total_docs, total_pages - later.pages);
        for (const Source& f : all_files) EXPECT_EQ(hits(*index, file_word(f.number)), static_cast<size_t>(f.pages));

        // On disk, as a crash now would leave it: what was durable is there, and what the index
        // lists as durable; nothing is there in part.
        fs::copy(dir, snapshot, fs::copy_options::recursive);
        {
          InvertedIndex reopened;
          reopened.load_index(snapshot.string());
          const std::set<std::string> present = whole_or_absent(reopened, all_files);
          for (const std::string& p : durable) EXPECT_TRUE(present.count(p)) << "lost " << p;
          for (const std::string& p : claimed) EXPECT_TRUE(present.count(p)) << "listed but not durable " << p;
        }

        // The next flush writes everything, and later flushes go on from there.
        ASSERT_TRUE(index->write_index(dir.string()));
        index_file(*index, later);
        ASSERT_TRUE(index->write_index(dir.string()));
        index->wait_for_sealing();
        EXPECT_EQ(listed(*index).size(), with_later.size());
        index.reset();
        InvertedIndex reopened;
        reopened.load_index(dir.string());
        EXPECT_EQ(whole_or_absent(reopened, with_later).size(), with_later.size());
        EXPECT_EQ(reopened.next_doc_id(), total_pages);
        EXPECT_EQ(reopened.getView().total_docs, total_pages);
      }
    }
  }
}

TEST(WriteFaults, EveryFlushAndSealStepFailingInTurn) {
  for (const Scenario& sc : scenarios()) sweep(sc, /*sticky=*/false);
}

// From each step on, everything fails (clean-ups included) until the disk is back.
TEST(WriteFaults, EveryStepOnwardsFailingUntilTheDiskIsBack) {
  for (Scenario sc : scenarios()) {
    if (std::string(sc.name) == "seal") sc.groups.resize(1);  // the sealed directory's steps
    sweep(sc, /*sticky=*/true);
  }
}

// Fails each step of `steps` the first time it is taken on a path ending in its file name.
class FailOnce : public platform::FileFaults {
 public:
  explicit FailOnce(std::vector<std::pair<FileStep, std::string>> steps) : steps_(std::move(steps)) {}
  int before(FileStep step, const fs::path& path) override {
    std::lock_guard lock(mutex_);
    for (auto it = steps_.begin(); it != steps_.end(); ++it) {
      if (it->first == step && path.filename() == it->second) {
        steps_.erase(it);
        return EIO;
      }
    }
    return 0;
  }
  bool all_failed() const {
    std::lock_guard lock(mutex_);
    return steps_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<FileStep, std::string>> steps_;
};

// A flush torn in the middle of an append whose clean-up fails too: later flushes must not
// append after the torn bytes, which would hide everything written after them.
TEST(WriteFaults, TornAppendThatCannotBeCutIsCutByTheNextFlush) {
  testsupport::TempDir tmp;
  const std::string dir = (tmp.path() / "index").string();
  const std::vector<Source> files = {{0, 3}, {1, 2}, {2, 4}};
  for (const char* torn : {"file_records", "inverted_index", "forward_index"}) {
    SCOPED_TRACE(torn);
    fs::remove_all(dir);
    auto index = std::make_unique<InvertedIndex>();
    index_file(*index, files[0]);
    ASSERT_TRUE(index->write_index(dir));
    index_file(*index, files[1]);
    FailOnce faults({{FileStep::kWrite, torn}, {FileStep::kTruncate, torn}});
    {
      ScopedFileFaults on(&faults);
      EXPECT_FALSE(index->write_index(dir));
      EXPECT_TRUE(faults.all_failed());
    }
    ASSERT_TRUE(index->write_index(dir));
    index_file(*index, files[2]);
    ASSERT_TRUE(index->write_index(dir));
    index.reset();
    InvertedIndex reopened;
    reopened.load_index(dir);
    EXPECT_EQ(whole_or_absent(reopened, files).size(), files.size());
    EXPECT_EQ(reopened.next_doc_id(), 9);
  }
}

}  // namespace
