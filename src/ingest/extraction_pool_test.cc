/*
 * Runs ExtractionPool against the real quilldex-extract started with --test-markers, where a
 * marker in a file's name makes the child crash, hang or take memory, and against small shell
 * scripts that answer with broken records. Several caller threads share one or two children, and
 * each test checks that every outcome belongs to its own document and that a crash, a time-out or
 * stop() costs only the document involved. Other tests check that a request waiting in a busy
 * child's input survives what ends the one before it, and that page images yield to text-layer
 * work and are read only once. Standard error is captured so that the one line per crash or
 * time-out can be counted.
 */
#include "ingest/extraction_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "ingest/extractor/scan_maker.h"
#include "ingest/test_fixtures.h"
#include "support/test_support.h"

namespace ingest {
namespace {

namespace fs = std::filesystem;
using Outcome = ExtractionResult::Outcome;

// Two children and the given per-file limit (5 s unless stated); every other field keeps its
// Options default, so tests change only what they exercise.
ExtractionPool::Options test_options(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  ExtractionPool::Options options;
  options.program = fs::path(QUILLDEX_BIN_DIR) / "quilldex-extract";
  options.processes = 2;
  options.file_time_limit = limit;
  options.extra_arguments = {"--test-markers"};
  return options;
}

// Twelve PDFs, of which i = 3, 7 and 11 carry the crash marker, so 9 reads and 3 crashes are
// expected; with four threads stepping by 4, thread 3 gets all three crash files while the other
// threads read only good ones.
TEST(ExtractionPool, ParallelCallersAndCrashesShareTheChildren) {
  testsupport::TempDir dir;
  ExtractionPool pool;
  ASSERT_TRUE(pool.start(test_options()));
  EXPECT_EQ(pool.process_count(), 2);
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) {
    bool crash = i % 4 == 3;
    fs::path p = dir.path() / ((crash ? "qx-crash-marker-" : "doc-") + std::to_string(i) + ".pdf");
    testsupport::write_file(p, testing::make_pdf({"document " + std::to_string(i), "end"}));
    paths.push_back(p.string());
  }
  std::atomic<int> done{0}, crashed{0}, wrong{0};
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); i < paths.size(); i += 4) {
        ExtractionResult r = pool.extract(DocumentKind::kPdf, paths[i]);
        if (r.outcome == Outcome::kCrashed) {
          ++crashed;
        } else if (r.outcome == Outcome::kDone && r.units.size() == 2 &&
                   r.units[0].text.find("document " + std::to_string(i)) != std::string::npos) {
          ++done;
        } else {
          ++wrong;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(done, 9);
  EXPECT_EQ(crashed, 3);
  EXPECT_EQ(wrong, 0);
  // Exactly one console line per crash, and the line names the signal the child died of.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
  EXPECT_NE(err.find("(signal 6)"), std::string::npos) << err;

  // A path with a NUL never reaches a child (it would name another file there).
  ExtractionResult cut = pool.extract(DocumentKind::kPdf, paths[0] + std::string(1, '\0') + "x");
  // The NUL is refused as a read failure of that document, not a crash: no child is touched or
  // replaced.
  EXPECT_EQ(cut.outcome, Outcome::kFailed);
  EXPECT_EQ(cut.failure, FailureCode::kReadFailed);
}

// Pids of quilldex-extract processes whose parent is this test process, i.e. the pool's own
// children.
std::vector<int> extractor_children() {
  std::vector<int> pids;
  for (const auto& p : platform::list_processes()) {
    if (p.ppid == ::getpid() && p.name == "quilldex-extract") pids.push_back(p.pid);
  }
  return pids;
}

TEST(ExtractionPool, ChildIsReplacedAfterItsShareOfDocuments) {
  testsupport::TempDir dir;
  fs::path doc = dir.path() / "a.pdf";
  testsupport::write_file(doc, testing::make_pdf({"text"}));
  ExtractionPool::Options options = test_options();
  options.processes = 1;
  ExtractionPool pool;
  ASSERT_TRUE(pool.start(options));
  std::vector<int> first = extractor_children();
  ASSERT_EQ(first.size(), 1u);
  ::testing::internal::CaptureStderr();
  // 203 reads through a single child cross the kDocumentsPerChild boundary once, so exactly one
  // planned replacement happens during the loop.
  for (int i = 0; i < ExtractionPool::kDocumentsPerChild + 3; ++i) {
    ASSERT_EQ(pool.extract(DocumentKind::kPdf, doc.string()).outcome, Outcome::kDone) << i;
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // a planned replacement is no crash
  std::vector<int> now = extractor_children();
  ASSERT_EQ(now.size(), 1u);
  // A different pid is the proof that the child was swapped, since all 203 reads succeeded.
  EXPECT_NE(now[0], first[0]);
}

TEST(ExtractionPool, StopEndsAnExtractionInProgress) {
  testsupport::TempDir dir;
  fs::path hang = dir.path() / "qx-hang-marker.pdf";
  testsupport::write_file(hang, "x");
  ExtractionPool pool;
  // A five-minute limit means only stop() can end the hanging read; the 300 ms sleep lets the
  // caller take the child first.
  ASSERT_TRUE(pool.start(test_options(std::chrono::minutes(5))));
  ExtractionResult result;
  std::thread caller([&] { result = pool.extract(DocumentKind::kPdf, hang.string()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto before = std::chrono::steady_clock::now();
  pool.stop();
  caller.join();
  // Far below the file limit, so stop() killed the child instead of waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  EXPECT_EQ(result.outcome, Outcome::kUnavailable);
  EXPECT_FALSE(pool.running());
  // A stopped pool answers at once without starting children.
  EXPECT_EQ(pool.extract(DocumentKind::kPdf, hang.string()).outcome, Outcome::kUnavailable);
}

TEST(ExtractionPool, ChildMemoryIsLimited) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's runtime has no hard memory limit";
#endif
  // The stand-in document takes memory 16 MiB at a time up to 4 GiB; the child is stopped near
  // the limit and only that document is lost.
  testsupport::TempDir dir;
  fs::path hog = dir.path() / "qx-hog-marker.pdf";
  testsupport::write_file(hog, testing::make_pdf({"hog"}));
  fs::path doc = dir.path() / "a.pdf";
  testsupport::write_file(doc, testing::make_pdf({"text"}));
  // The 120 s limit keeps the time limit from ending the read before the memory limit of 384 MiB
  // does.
  ExtractionPool::Options options = test_options(std::chrono::seconds(120));
  options.processes = 1;
  options.memory_limit = 384ull << 20;
  ExtractionPool pool;
  ASSERT_TRUE(pool.start(options));
  ::testing::internal::CaptureStderr();
  ExtractionResult r = pool.extract(DocumentKind::kPdf, hog.string());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.outcome, Outcome::kCrashed) << err;
  // The replacement child reads the next document normally.
  EXPECT_EQ(pool.extract(DocumentKind::kPdf, doc.string()).outcome, Outcome::kDone);
}

TEST(ExtractionPool, MisbehavingProgramsAreContained) {
  testsupport::TempDir dir;
  fs::path doc = dir.path() / "a.pdf";
  testsupport::write_file(doc, testing::make_pdf({"text"}));

  ExtractionPool::Options missing = test_options();
  missing.program = dir.path() / "no-such-extractor";
  ExtractionPool pool;
  ::testing::internal::CaptureStderr();
  // start() fails, writes its line, and leaves the pool stopped, so extract() below answers
  // kUnavailable.
  EXPECT_FALSE(pool.start(missing));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Cannot start the extraction program"),
            std::string::npos);
  EXPECT_EQ(pool.extract(DocumentKind::kPdf, doc.string()).outcome, Outcome::kUnavailable);

  // Stand-in programs that answer with garbage: an unknown record, a huge length, a cut record,
  // more page records than the page limit (2 here) allows.
  const std::vector<std::string> scripts = {
      "printf 'garbage'; sleep 5",
      "printf '\\001\\377\\377\\377\\377'; sleep 5",
      "printf '\\001\\010\\000\\000\\000abc'",
      "printf '\\004\\000\\000\\000\\000\\004\\000\\000\\000\\000\\004\\000\\000\\000\\000'; sleep 5",
  };
  for (const std::string& body : scripts) {
    SCOPED_TRACE(body);
    fs::path program = dir.path() / "fake-extract";
    // Each script swallows 10 bytes of its input and then writes its answer; the same pool object
    // is started and stopped once per script, which also shows that it can be restarted.
    testsupport::write_file(program, "#!/bin/sh\nhead -c 10 >/dev/null\n" + body + "\n");
    fs::permissions(program, fs::perms::owner_all);
    ExtractionPool::Options options = test_options();
    options.program = program;
    options.extra_arguments.clear();
    // Two pages allowed, so the script with three page records exceeds the limit.
    options.max_pages = 2;
    ASSERT_TRUE(pool.start(options));
    ::testing::internal::CaptureStderr();
    // The path need not exist: the script never opens it, and the console line must still name it.
    ExtractionResult r = pool.extract(DocumentKind::kPdf, "/x.pdf");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.outcome, Outcome::kCrashed);
    EXPECT_TRUE(r.units.empty());
    EXPECT_NE(err.find("/x.pdf"), std::string::npos);
    pool.stop();
  }
}

TEST(ExtractionPool, PageImagesWaitForTextLayerWorkAndAreReadOnce) {
  testsupport::TempDir dir;
  ExtractionPool pool;
  ExtractionPool::Options options = test_options(std::chrono::milliseconds(1500));
  // One child, and a 1500 ms file limit, so the hanging holder frees it after 1.5 s.
  options.processes = 1;
  options.ocr.cache_dir = dir.path() / "cache";
  ASSERT_TRUE(pool.start(options));
  const fs::path scan = dir.path() / "scan.pdf";
  testsupport::write_file(scan, testing::image_only_copy(
                                    testing::make_pdf({"The heron watched the lighthouse"}), 200));
  const fs::path text = dir.path() / "text.pdf";
  testsupport::write_file(text, testing::make_pdf({"plain words"}));
  const fs::path hang = dir.path() / "qx-hang-marker.pdf";
  testsupport::write_file(hang, testing::make_pdf({"never read"}));

  ::testing::internal::CaptureStderr();
  using Clock = std::chrono::steady_clock;
  Clock::time_point ocr_end, text_end;
  OcrPageResult page;
  ExtractionResult plain;
  // The only child is held by a file that hangs until its time limit; a page image is asked for
  // first, a text-layer file after it: the file goes first.
  std::thread holder([&] { pool.extract(DocumentKind::kPdf, hang.string()); });
  // Sleeps order the requests: the holder takes the child, the page waits from 300 ms, the text
  // file from 600 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::thread ocr([&] {
    page = pool.ocr_page("content-hash", scan.string(), {}, 0);
    ocr_end = Clock::now();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::thread file([&] {
    plain = pool.extract(DocumentKind::kPdf, text.string());
    text_end = Clock::now();
  });
  holder.join();
  ocr.join();
  file.join();
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(plain.outcome, Outcome::kDone);
  // Although the page asked first, the text-layer file got the freed child first, because page
  // images wait while an extract() waits.
  EXPECT_LT(text_end, ocr_end);
  ASSERT_FALSE(page.failure);
  EXPECT_FALSE(page.from_cache);
  EXPECT_NE(page.text.find("lighthouse"), std::string::npos) << page.text;

  // Asked again, even by a pool started afresh: from the cache.
  pool.stop();
  // The cache lives in cache_dir on disk, so a restarted pool finds the page by hash, page number
  // and the default languages.
  ASSERT_TRUE(pool.start(options));
  OcrPageResult again = pool.ocr_page("content-hash", scan.string(), {}, 0);
  EXPECT_TRUE(again.from_cache);
  EXPECT_EQ(again.text, page.text);
}

TEST(ExtractionPool, ARequestWaitingInABusyChildSurvivesWhatEndsTheOneBefore) {
  // One child: the second file's request is written to its input while it is stuck on the first.
  // Whatever ends the first (its time limit, or the pool stopping), the second is not blamed: it
  // is read by the fresh child, or answered as a stopped pool answers.
  struct Case {
    // `stop` chooses whether stop() ends the stuck first file instead of its time limit; `first`
    // and `second` are the outcomes expected for each caller.
    const char* name;
    bool stop;
    Outcome first, second;
  };
  for (const Case& c : {Case{"time limit", false, Outcome::kTimedOut, Outcome::kDone},
                        Case{"stop", true, Outcome::kUnavailable, Outcome::kUnavailable}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    ExtractionPool pool;
    ExtractionPool::Options options = test_options(std::chrono::milliseconds(1500));
    options.processes = 1;
    ASSERT_TRUE(pool.start(options));
    const fs::path hang = dir.path() / "qx-hang-marker.pdf";
    testsupport::write_file(hang, testing::make_pdf({"never read"}));
    const fs::path text = dir.path() / "text.pdf";
    testsupport::write_file(text, testing::make_pdf({"plain words"}));
    ::testing::internal::CaptureStderr();
    ExtractionResult first, second;
    std::thread a([&] { first = pool.extract(DocumentKind::kPdf, hang.string()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread b([&] { second = pool.extract(DocumentKind::kPdf, text.string()); });
    // Polls for up to 100 × 10 ms = 1 s until the second request has been written ahead into the
    // busy child's input.
    for (int i = 0; i < 100 && pool.requests_sent_ahead() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Exactly one request waits, since at most one may queue behind each child.
    EXPECT_EQ(pool.requests_sent_ahead(), 1u);
    // Without stop(), the first file ends at its 1.5 s limit, and its killed child must not take
    // the queued request's answer with it.
    if (c.stop) pool.stop();
    a.join();
    b.join();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first.outcome, c.first);
    EXPECT_EQ(second.outcome, c.second);
    if (c.second == Outcome::kDone) {
      ASSERT_EQ(second.units.size(), 1u);
      EXPECT_NE(second.units[0].text.find("plain words"), std::string::npos);
    }
    // Only the stuck file is reported.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.stop ? 0 : 1) << err;
  }
}

TEST(ExtractionPool, AnswersOfRequestsWaitingInOneChildStayApart) {
  // One child, three callers of many small files: most requests wait in the child's input, and
  // every answer still belongs to its own file.
  testsupport::TempDir dir;
  ExtractionPool pool;
  ExtractionPool::Options options = test_options();
  options.processes = 1;
  ASSERT_TRUE(pool.start(options));
  std::vector<std::string> paths;
  // Thirty small files through one child with three callers makes writing requests ahead the
  // common path.
  for (int i = 0; i < 30; ++i) {
    fs::path p = dir.path() / ("doc-" + std::to_string(i) + ".pdf");
    testsupport::write_file(p, testing::make_pdf({"document " + std::to_string(i) + " text"}));
    paths.push_back(p.string());
  }
  std::atomic<int> right{0}, wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); i < paths.size(); i += 3) {
        ExtractionResult r = pool.extract(DocumentKind::kPdf, paths[i]);
        // The trailing space in "document i " keeps doc 1's check from matching doc 10's or 11's
        // text.
        const bool own = r.outcome == Outcome::kDone && r.units.size() == 1 &&
                         r.units[0].text.find("document " + std::to_string(i) + " ") !=
                             std::string::npos;
        ++(own ? right : wrong);
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(right.load(), 30);
  EXPECT_EQ(wrong.load(), 0);
  // At least one request really was written ahead, so the interleaving of answers was exercised.
  EXPECT_GT(pool.requests_sent_ahead(), 0u);
}

TEST(ExtractionPool, PagesTakeAFreedChildOnceNoTextWorkIsComing) {
  // One child reads a page that never ends; the other is kept busy by text-layer files, which
  // keep it for themselves while they come. Once the pool hears that no more are coming, a page
  // takes that child between two of them.
  testsupport::TempDir dir;
  ExtractionPool pool;
  // Two children here: one is held by the hanging page, the other by the text loop.
  ExtractionPool::Options options = test_options();
  options.ocr.cache_dir = dir.path() / "cache";
  ASSERT_TRUE(pool.start(options));
  const fs::path hang = dir.path() / "qx-hang-marker.pdf";
  testsupport::write_file(hang, testing::make_pdf({"never read"}));
  const fs::path text = dir.path() / "text.pdf";
  testsupport::write_file(text, testing::make_pdf({"plain words"}));
  const fs::path scan = dir.path() / "scan.pdf";
  testsupport::write_file(scan, testing::image_only_copy(
                                    testing::make_pdf({"The heron watched the lighthouse"}), 200));

  ::testing::internal::CaptureStderr();
  // A page from the hang-marker file occupies one child until stop(), its result ignored.
  std::thread hung([&] { pool.ocr_page("hash-hang", hang.string(), {}, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::atomic<bool> stop_text{false};
  std::atomic<int> text_done{0};
  std::thread text_work([&] {
    // A text-layer extraction every 20 ms or so keeps the second child busy and counts as text
    // work coming.
    while (!stop_text) {
      if (pool.extract(DocumentKind::kPdf, text.string()).outcome == Outcome::kDone) ++text_done;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // From here pages may take an idle child without the quiet second, so ocr_page below can get the
  // child between two text files.
  pool.text_work_drained();
  OcrPageResult page = pool.ocr_page("hash-scan", scan.string(), {}, 0);
  const int text_before = text_done.load();
  // The text-layer files still come afterwards, on the same child.
  for (int i = 0; i < 500 && text_done.load() < text_before + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop_text = true;
  text_work.join();
  // stop() ends the hung page long before the 30 s default per-page limit, letting `hung` join.
  pool.stop();
  hung.join();
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(page.failure);
  // The page was really read, not cancelled by the stop() that came after it.
  EXPECT_FALSE(page.cancelled);
  EXPECT_NE(page.text.find("lighthouse"), std::string::npos) << page.text;
  EXPECT_GE(text_done.load(), text_before + 2);
}

}  // namespace
}  // namespace ingest
