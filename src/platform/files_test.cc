/*
 * Tests the platform file functions: the replace, append, truncate, directory and read calls, and
 * the fault injector that can fail any of their steps. Each test works in its own TempDir and
 * reads results back through the support helpers. Fault objects are installed only inside a
 * ScopedFileFaults block, so calls made outside that block run without injection. The step-by-step
 * case first records the order in which steps are counted and then fails each step in that order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/file_faults.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::FailNthFileStep;
using platform::FileStep;
using platform::ScopedFileFaults;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// True while any entry directly in `dir` ends in ".tmp", which is the name replace_file gives its
// temporary copy; subfolders are not searched.
bool tmp_left(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".tmp") return true;
  }
  return false;
}

TEST(PlatformFiles, ReplaceWritesTheWholeContentPrivately) {
  TempDir tmp;
  const fs::path path = tmp.path() / "meta";
  ASSERT_TRUE(platform::replace_file(path, "first"));
  // The second content holds a NUL byte, so it checks that all 7 bytes are written by length and
  // not cut at the NUL as a C string would be.
  ASSERT_TRUE(platform::replace_file(path, std::string("sec\0ond", 7)));
  EXPECT_EQ(read_file(path), std::string("sec\0ond", 7));
  EXPECT_FALSE(tmp_left(tmp.path()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each step of a replacement failing in turn: the old content stays whole, no temporary file is
// left, and the error names the step, the file and the reason. Only a failed folder sync leaves
// the new content in place (the rename had happened), and still reports the failure.
TEST(PlatformFiles, ReplaceFailingAtEachStepKeepsTheOldFile) {
  TempDir tmp;
  const fs::path path = tmp.path() / "meta";
  ASSERT_TRUE(platform::replace_file(path, "old content"));
  // Built without a failing index, this injector only logs and counts the write steps asked about
  // below the folder; the replacement under it therefore succeeds.
  FailNthFileStep counter(tmp.path(), FailNthFileStep::kWriteSteps);
  {
    ScopedFileFaults on(&counter);
    ASSERT_TRUE(platform::replace_file(path, "old content"));
  }
  // The log gives the order in which the steps are counted: case i below fails count i + 1, so the
  // cases must stay in this order.
  const std::vector<std::string> expected_steps = {"open " + path.string() + ".tmp", "write " + path.string() + ".tmp",
                                                   "sync " + path.string() + ".tmp", "rename " + path.string(),
                                                   "sync directory " + tmp.path().string()};
  ASSERT_EQ(counter.log(), expected_steps);

  const struct {
    FileStep step;
    int error;
    const char* message;
    fs::path failed_on;
    const char* content_after;
  } cases[] = {
      {FileStep::kOpen, EACCES, "cannot open", path.string() + ".tmp", "old content"},
      {FileStep::kWrite, ENOSPC, "cannot write", path.string() + ".tmp", "old content"},
      {FileStep::kSync, EIO, "cannot write", path.string() + ".tmp", "old content"},
      {FileStep::kRename, EXDEV, "cannot replace", path, "old content"},
      {FileStep::kSyncDirectory, EIO, "cannot sync directory", tmp.path(), "new content"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(platform::file_step_name(c.step));
    // Puts the old content back before the injector is installed, so each case starts from the
    // same file.
    ASSERT_TRUE(platform::replace_file(path, "old content"));
    // Fails the (i + 1)th counted step with the case's errno, e.g. i = 3 fails the fourth step,
    // the rename.
    FailNthFileStep faults(tmp.path(), FailNthFileStep::kWriteSteps, static_cast<int>(i) + 1, c.error);
    platform::FileResult r;
    {
      ScopedFileFaults on(&faults);
      r = platform::replace_file(path, "new content");
    }
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.step, c.step);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(faults.failures(), 1);
    EXPECT_EQ(r.path, c.failed_on);
    EXPECT_EQ(r.message(), std::string(c.message) + " " + c.failed_on.string() + ": " + std::strerror(c.error));
    EXPECT_EQ(read_file(path), c.content_after);
    EXPECT_FALSE(tmp_left(tmp.path()));
  }
}

// A failed append may leave part of its bytes (a full disk writes some); truncate_file cuts them
// and the retried append lands right after the old content.
TEST(PlatformFiles, FailedAppendIsCutBackAndRetried) {
  TempDir tmp;
  const fs::path path = tmp.path() / "log";
  ASSERT_TRUE(platform::append_file(path, "one|", platform::AppendMode::kTruncate));
  ASSERT_TRUE(platform::append_file(path, "two|"));
  const std::string before = read_file(path);
  EXPECT_EQ(before, "one|two|");
  for (FileStep step : {FileStep::kWrite, FileStep::kSync}) {
    SCOPED_TRACE(platform::file_step_name(step));
    // Only the given step is counted, so the first write (or sync) of the next append fails with
    // ENOSPC.
    FailNthFileStep faults(tmp.path(), {step}, 1, ENOSPC);
    platform::FileResult r;
    {
      ScopedFileFaults on(&faults);
      r = platform::append_file(path, "three-three|");
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.step, step);
    // Torn by a write: half of the bytes; by a sync: all of them, not known to be durable.
    EXPECT_EQ(read_file(path), before + (step == FileStep::kWrite ? "three-" : "three-three|"));
    // Cuts the file back to the 8 bytes of "one|two|", removing the torn tail before the next try.
    ASSERT_TRUE(platform::truncate_file(path, before.size()));
    EXPECT_EQ(read_file(path), before);
  }
  ASSERT_TRUE(platform::append_file(path, "three|"));
  EXPECT_EQ(read_file(path), "one|two|three|");
  // kTruncate starts the file from empty instead of appending.
  ASSERT_TRUE(platform::append_file(path, "fresh", platform::AppendMode::kTruncate));
  EXPECT_EQ(read_file(path), "fresh");
}

TEST(PlatformFiles, DirectoriesAndReadsReportTheirErrors) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "index";
  ASSERT_TRUE(platform::create_directory(dir));
  ASSERT_TRUE(platform::create_directory(dir));  // already there
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(platform::sync_directory(dir));

  // The parent "missing" does not exist, and create_directory makes only one level, so mkdir fails
  // with ENOENT.
  platform::FileResult r = platform::create_directory(tmp.path() / "missing" / "child");
  EXPECT_EQ(r.step, FileStep::kCreateDirectory);
  EXPECT_EQ(r.error, ENOENT);
  EXPECT_EQ(r.message(), "cannot create directory " + (tmp.path() / "missing" / "child").string() + ": " +
                             std::strerror(ENOENT));
  EXPECT_EQ(platform::sync_directory(tmp.path() / "missing").error, ENOENT);
  EXPECT_EQ(platform::truncate_file(tmp.path() / "missing", 0).error, ENOENT);

  std::string out = "stale";
  r = platform::read_file(tmp.path() / "missing", out);
  EXPECT_EQ(r.error, ENOENT);
  EXPECT_TRUE(out.empty());
  const std::string big(300000, 'q');
  write_file(dir / "big", big);
  ASSERT_TRUE(platform::read_file(dir / "big", out));
  EXPECT_EQ(out, big);
  // Opening a folder read-only succeeds; the read that follows fails with EISDIR.
  EXPECT_EQ(platform::read_file(dir, out).error, EISDIR);
}

// The injector counts only matching steps below its root, from every thread, fails exactly the
// nth (or, sticky, every one from the nth), and is gone once its scope ends.
TEST(PlatformFiles, FaultInjectorCountsFiltersAndFailsTheNth) {
  TempDir tmp;
  const fs::path watched = tmp.path() / "watched";
  const fs::path other = tmp.path() / "other";
  ASSERT_TRUE(platform::create_directory(watched));
  ASSERT_TRUE(platform::create_directory(other));
  // Counts only renames below `watched` and fails the third.
  FailNthFileStep faults(watched, {FileStep::kRename}, 3);
  std::vector<bool> results;
  {
    ScopedFileFaults on(&faults);
    for (int i = 0; i < 4; ++i) {
      // This rename is outside the root, so it is neither counted nor failed, and faults.count()
      // stays at the four watched renames.
      EXPECT_TRUE(platform::replace_file(other / "f", "x"));  // not below the root
      // The watched replacement runs on a new thread to show that steps are counted from any
      // thread; the join before the next loop keeps the push_back calls one at a time.
      std::thread t([&] { results.push_back(platform::replace_file(watched / "f", "y").ok()); });
      t.join();
    }
  }
  EXPECT_EQ(results, (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(faults.count(), 4);
  EXPECT_EQ(faults.failures(), 1);
  EXPECT_EQ(faults.failed_step(), "rename " + (watched / "f").string());
  EXPECT_TRUE(platform::replace_file(watched / "f", "z"));  // uninstalled

  // Sticky from the second open, so the second and third appends both fail and the file keeps only
  // "a".
  FailNthFileStep sticky(watched, {FileStep::kOpen}, 2, EIO, /*sticky=*/true);
  {
    ScopedFileFaults on(&sticky);
    EXPECT_TRUE(platform::append_file(watched / "g", "a"));
    EXPECT_FALSE(platform::append_file(watched / "g", "b"));
    EXPECT_FALSE(platform::append_file(watched / "g", "c"));
  }
  EXPECT_EQ(sticky.failures(), 2);
  EXPECT_EQ(read_file(watched / "g"), "a");

  // The predicate accepts a path only when it sits directly in the folder, not deeper.
  const auto direct = FailNthFileStep::directly_in(tmp.path());
  EXPECT_TRUE(direct(tmp.path() / "metadata"));
  EXPECT_FALSE(direct(watched / "metadata"));
}

}  // namespace
