// Scans through the real service: an image-only PDF made here from a text PDF is found by
// "/search" on the right page, the text pages of a mixed PDF keep their own text, a restart or a
// copy of the scan costs no OCR, a page past the time limit is cut off while its file completes,
// and "--ocr off".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "ingest/extractor/scan_maker.h"
#include "ingest/test_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::listed;
using testsupport::ServiceProcess;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

using namespace ingest::testing;

// The texts of the hits for `query`.
std::vector<std::string> hits(int port, const std::string& query) {
  json reply = json::parse(
      testsupport::post(port, "/search", json{{"query", query}, {"topn", 5}}.dump()));
  std::vector<std::string> out;
  if (reply["result_items"].is_array()) {
    for (const auto& hit : reply["result_items"]) out.push_back(hit["context"]);
  }
  return out;
}

// Waits until every file is listed and no page waits for OCR.
bool indexed(ServiceProcess& p, int port, const std::vector<fs::path>& files) {
  return testsupport::eventually([&] {
    std::set<std::string> now = listed(port);
    for (const auto& f : files) {
      if (now.count(f.string()) == 0) return false;
    }
    return json::parse(testsupport::get(port, "/status"))["ocr_pages_waiting"] == 0;
  }, std::chrono::seconds(180), std::chrono::milliseconds(200)) || (ADD_FAILURE() << p.err() << p.out(), false);
}

const std::vector<std::string> kPages = {
    "The first page speaks of a patient aardvark\nwho digs beneath the orchard at night",
    "The lighthouse keeper counted seventeen herons\nbeside the quiet harbour before breakfast"};

TEST(OcrIndexing, ScansAreFoundOnTheirPageAndReadOnce) {
  TempDir home;
  TempDir root;
  const fs::path docs = root.path() / "docs";
  const std::string scan = image_only_copy(make_pdf(kPages), 200);
  write_file(docs / "scan.pdf", scan);
  write_file(docs / "mixed.pdf",
             make_scanned_pdf({std::string("zeppelin quorum on a page of real text"),
                               render_pages(make_pdf({"walrus tundra expedition\nnorthern "
                                                      "glacier survey"}),
                                            200)
                                   .at(0)}));
  const int port = testsupport::free_port();
  {
    ServiceProcess p(home.path(), {"-p", std::to_string(port)});
    ASSERT_TRUE(p.wait_ready(port)) << p.err();
    testsupport::post(port, "/add", json{{"source", {docs.string()}}}.dump());
    ASSERT_TRUE(indexed(p, port, {docs / "scan.pdf", docs / "mixed.pdf"}));
    // One hit, the second page, whose text came from its image.
    std::vector<std::string> found = hits(port, "lighthouse herons");
    ASSERT_EQ(found.size(), 1u) << p.out();
    EXPECT_NE(found[0].find("seventeen"), std::string::npos) << found[0];
    EXPECT_EQ(found[0].find("aardvark"), std::string::npos) << found[0];
    found = hits(port, "aardvark orchard");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].find("lighthouse"), std::string::npos) << found[0];
    // The mixed file: its text page as written, its scanned page read from the image.
    found = hits(port, "zeppelin");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].find("zeppelin quorum on a page of real text"), 0u) << found[0];
    found = hits(port, "walrus glacier");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("expedition"), std::string::npos) << found[0];
    EXPECT_NE(p.out().find("[OCR] " + (docs / "scan.pdf").string() +
                           ": 2 page(s) read from their images (0 from the cache)"),
              std::string::npos)
        << p.out();
    testsupport::get(port, "/close");
    EXPECT_EQ(p.wait_exit(), 0);
  }
  // After a restart, with the text index gone and a time limit no page can be read in: a copy
  // of the scan is found all the same (its pages come from the cache), while a new scan is cut
  // off and still completes.
  fs::remove_all(home.path() / ".quilldex" / "standard-text-index");
  const fs::path more = root.path() / "more";
  write_file(more / "copy.pdf", scan);
  write_file(more / "slow.pdf",
             image_only_copy(make_pdf({"pelican marmalade\nsaxophone rehearsal"}), 200));
  ServiceProcess p(home.path(), {"-p", std::to_string(port), "--ocr-page-time-limit", "0.001"});
  ASSERT_TRUE(p.wait_ready(port)) << p.err();
  testsupport::post(port, "/add", json{{"source", {more.string()}}}.dump());
  ASSERT_TRUE(indexed(p, port, {more / "copy.pdf", more / "slow.pdf"}));
  EXPECT_EQ(hits(port, "lighthouse herons").size(), 1u);
  EXPECT_NE(p.out().find("[OCR] " + (more / "copy.pdf").string() +
                         ": 2 page(s) read from their images (2 from the cache)"),
            std::string::npos)
      << p.out();
  EXPECT_TRUE(hits(port, "pelican").empty());
  EXPECT_EQ(json::parse(testsupport::get(port, "/status"))["ocr_pages_failed"], 1);
  EXPECT_NE(p.err().find("[OCR] " + (more / "slow.pdf").string() +
                         ": 1 page(s) could not be read"),
            std::string::npos)
      << p.err();
  testsupport::get(port, "/close");
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST(OcrIndexing, OcrOffLeavesScansEmpty) {
  TempDir home;
  TempDir root;
  const fs::path docs = root.path() / "docs";
  write_file(docs / "scan.pdf", image_only_copy(make_pdf(kPages), 200));
  write_file(docs / "text.pdf", make_pdf({"zeppelin quorum"}));
  const int port = testsupport::free_port();
  ServiceProcess p(home.path(), {"-p", std::to_string(port), "--ocr", "off"});
  ASSERT_TRUE(p.wait_ready(port)) << p.err();
  testsupport::post(port, "/add", json{{"source", {docs.string()}}}.dump());
  ASSERT_TRUE(indexed(p, port, {docs / "scan.pdf", docs / "text.pdf"}));
  EXPECT_EQ(hits(port, "zeppelin").size(), 1u);
  EXPECT_TRUE(hits(port, "lighthouse").empty());
  EXPECT_EQ(p.out().find("[OCR]"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.path() / ".quilldex" / "ocr-cache" / "pages.log"));
  testsupport::get(port, "/close");
  EXPECT_EQ(p.wait_exit(), 0);
}

}  // namespace
