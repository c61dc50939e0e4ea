// Pages without a usable text layer: which pages the program marks for OCR, and reading a page
// from its image (text found, time limit, OCR off, page out of range).
#include <gtest/gtest.h>

#include "ingest/extractor/page_ocr.h"
#include "ingest/extractor/request_handler.h"
#include "ingest/extractor/scan_maker.h"
#include "ingest/test_fixtures.h"
#include "support/test_support.h"

namespace ingest::extractor {
namespace {

using namespace ingest::testing;

struct Answer : RecordSink {
  std::vector<std::pair<RecordType, std::string>> records;
  void record(RecordType type, std::string_view payload) override {
    records.emplace_back(type, std::string(payload));
  }
};

constexpr const char* kScanText = "The lighthouse keeper counted seventeen herons\n"
                                  "beside the quiet harbour before breakfast";

GreyPage scan_of(const std::string& text) {
  return render_pages(make_pdf({text}), 200).at(0);
}

TEST(PageOcr, PagesWithoutUsableTextAreMarked) {
  // Control codes in a simple font: a text layer of glyphs that mean nothing.
  const std::string garbage(60, '\x02');
  const std::string pdf = make_scanned_pdf(
      {std::string("an ordinary page of text"), scan_of(kScanText), garbage, std::string()});
  struct Case {
    bool ocr;
    std::vector<RecordType> pages;
  } cases[] = {
      {true, {RecordType::kUnit, RecordType::kOcrNeeded, RecordType::kOcrNeeded,
              RecordType::kEmptyPage}},
      {false, {RecordType::kUnit, RecordType::kEmptyPage, RecordType::kEmptyPage,
               RecordType::kEmptyPage}},
  };
  for (const Case& c : cases) {
    OcrOptions ocr;
    ocr.enabled = c.ocr;
    RequestHandler handler({}, ocr);
    Answer answer;
    handler.handle_bytes(DocumentKind::kPdf, pdf, answer);
    ASSERT_EQ(answer.records.size(), c.pages.size() + 1) << c.ocr;
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      EXPECT_EQ(answer.records[i].first, c.pages[i]) << "ocr " << c.ocr << ", page " << i;
      // No undecodable glyph ever reaches a payload.
      EXPECT_EQ(answer.records[i].second.find('\x02'), std::string::npos);
    }
    EXPECT_EQ(answer.records[0].second.find("an ordinary page of text"), 0u);
    EXPECT_EQ(answer.records.back().first, RecordType::kDone);
  }
}

TEST(PageOcr, APageIsReadFromItsImage) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "scan.pdf").string();
  testsupport::write_file(path, make_scanned_pdf({std::string("text page"), scan_of(kScanText)}));

  struct Case {
    const char* name;
    OcrOptions ocr;
    std::uint32_t page;
    RecordType first;
    std::string expect;  // kUnit: words the text holds; kOcrFailed: the failure byte
  } cases[] = {
      {"read", {}, 1, RecordType::kUnit, "lighthouse keeper counted seventeen herons"},
      {"time limit", {.page_time_limit_ms = 1}, 1, RecordType::kOcrFailed,
       std::string(1, static_cast<char>(OcrFailure::kTimedOut))},
      {"off", {.enabled = false}, 1, RecordType::kOcrFailed,
       std::string(1, static_cast<char>(OcrFailure::kUnavailable))},
      {"unknown language", {.languages = "qqq"}, 1, RecordType::kOcrFailed,
       std::string(1, static_cast<char>(OcrFailure::kUnavailable))},
      {"past the end", {}, 2, RecordType::kFailure, ""},
  };
  for (const Case& c : cases) {
    RequestHandler handler({}, c.ocr);
    Answer answer;
    handler.handle_ocr_page(path, {}, c.page, answer);
    ASSERT_FALSE(answer.records.empty()) << c.name;
    EXPECT_EQ(answer.records[0].first, c.first) << c.name;
    if (c.first == RecordType::kFailure) {
      EXPECT_EQ(answer.records[0].second[0], static_cast<char>(FailureCode::kBadRequest));
      continue;
    }
    ASSERT_EQ(answer.records.size(), 2u) << c.name;
    EXPECT_EQ(answer.records[1].first, RecordType::kDone);
    if (c.first == RecordType::kUnit) {
      EXPECT_NE(answer.records[0].second.find(c.expect), std::string::npos)
          << c.name << ": " << answer.records[0].second;
    } else {
      EXPECT_EQ(answer.records[0].second, c.expect) << c.name;
    }
  }
}

TEST(PageOcr, TextOnATintedBoxIsRead) {
  // The words sit on a grey box that covers a fifth of the page; the rest of the page is white.
  GreyPage page = scan_of(kScanText);
  for (int y = page.height / 20; y < page.height / 4; ++y) {
    for (int x = page.width / 20; x < page.width * 19 / 20; ++x) {
      auto& p = reinterpret_cast<unsigned char&>(page.pixels[static_cast<std::size_t>(y) * page.width + x]);
      p = static_cast<unsigned char>(p * 3 / 4);
    }
  }
  PageOcr ocr({});
  std::string text;
  ASSERT_FALSE(ocr.recognise(reinterpret_cast<const unsigned char*>(page.pixels.data()), page.width,
                             page.height, page.width, 200, text));
  EXPECT_NE(text.find("lighthouse keeper counted seventeen herons"), std::string::npos) << text;
}

TEST(PageOcr, RecognisedTextIsTidiedLikeTextLayers) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"prede\xEF\xAC\x81" "ned e\xEF\xAC\x80" "ect \xEF\xAC\x82" "ow o\xEF\xAC\x83" "ce",
       "predefined effect flow office"},
      {"a pre-\ndefined set", "a predefined set"},
      {"soft\xC2\xAD\nhyphen", "softhyphen"},
      // Kept: a dash before a capital or a digit, a lone dash, a hyphen inside a line, a
      // hyphen at the very end, and bytes that are not UTF-8.
      {"Jean-\nPierre 1990-\n1995 -\nx well-known end-", "Jean-\nPierre 1990-\n1995 -\nx well-known end-"},
      {"bad \xFF\xEF\xAC" " byte", "bad \xFF\xEF\xAC" " byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(tidy_ocr_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ingest::extractor
