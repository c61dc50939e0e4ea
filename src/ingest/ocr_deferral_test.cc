// Scanned files completed aside: while the files being read leave a child without a page, the
// next file starts, so a child is never idle while pages wait.
#include "ingest/ocr_deferral.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ingest/extractor/scan_maker.h"
#include "ingest/test_fixtures.h"
#include "support/test_support.h"

namespace ingest {
namespace {

namespace fs = std::filesystem;

// A one-page scan as the text-layer pass leaves it: its page marked to be read from its image.
PrefetchedFile marked_scan(const std::string& hash) {
  PrefetchedFile file;
  file.hash = hash;
  file.result = ExtractionResult{};
  file.result->outcome = ExtractionResult::Outcome::kDone;
  file.result->units.push_back({RecordType::kOcrNeeded, ""});
  return file;
}

TEST(DeferredOcrFiles, AFileStartsWhenAChildHasNoPage) {
  testsupport::TempDir dir;
  ExtractionPool pool;
  ExtractionPool::Options options;
  options.program = fs::path(QUILLDEX_BIN_DIR) / "quilldex-extract";
  options.processes = 3;
  options.extra_arguments = {"--test-markers"};
  options.ocr.cache_dir = dir.path() / "cache";
  ASSERT_TRUE(pool.start(options));
  // Two files whose pages never finish hold two children; the third child must get the third
  // file's page rather than wait for them.
  const fs::path hang1 = dir.path() / "qx-hang-marker-1.pdf";
  const fs::path hang2 = dir.path() / "qx-hang-marker-2.pdf";
  const fs::path scan = dir.path() / "scan.pdf";
  testsupport::write_file(hang1, testing::make_pdf({"never read"}));
  testsupport::write_file(hang2, testing::make_pdf({"never read"}));
  testsupport::write_file(scan, testing::image_only_copy(
                                    testing::make_pdf({"The heron watched the lighthouse"}), 200));
  {
    DeferredOcrFiles deferred(pool);
    PrefetchedFile a = marked_scan("hash-hang-1"), b = marked_scan("hash-hang-2"),
                   c = marked_scan("hash-scan");
    ASSERT_TRUE(deferred.defer(0, hang1.string(), a));
    ASSERT_TRUE(deferred.defer(1, hang2.string(), b));
    ASSERT_TRUE(deferred.defer(2, scan.string(), c));
    std::vector<std::pair<std::size_t, PrefetchedFile>> finished;
    // Bounded: the page takes a second or two; the hung pages never end before the stop.
    for (int i = 0; i < 1200 && finished.empty(); ++i) {
      finished = deferred.take_finished(false);
      if (finished.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].first, 2u);
    const ExtractedUnit& page = finished[0].second.result->units.at(0);
    EXPECT_EQ(page.state, RecordType::kUnit);
    EXPECT_NE(page.text.find("lighthouse"), std::string::npos) << page.text;
    EXPECT_EQ(deferred.size(), 2u);
    // The hung pages end with the pool: those files are left for the next run.
    pool.stop();
    EXPECT_TRUE(deferred.take_finished(true).empty());
  }
}

}  // namespace
}  // namespace ingest
