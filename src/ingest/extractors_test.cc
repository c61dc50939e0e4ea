/*
 * Tests the text extractors against a real extraction pool shared by the whole suite, each test
 * writing its inputs into its own temporary directory and checking both the return codes and what
 * lands in fresh general and private indexes. The PDF tests cover page units, first-unit
 * collection, hash deduplication, failures and the page-only overload; the DOCX and PPTX tests
 * cover chunking, tables, archive order and failures; one test checks that a crashing or hanging
 * child costs only that file. getFileSHA256 is checked on its own against fixed digests.
 */
#include "ingest/extractors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>

#include "ingest/test_fixtures.h"
#include "support/test_support.h"
#include "textsearch/inverted_index.h"

namespace ingest {
namespace {

namespace fs = std::filesystem;
using testsupport::write_file;
using namespace ingest::testing;

// Every test gets a new fixture, so its temporary directory and both indexes start empty, while
// the pool is started once for the suite and kept between tests.
class ExtractorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pool is created before any fixture is constructed, which targets_ needs: it binds to
    // *pool_ when the fixture is built.
    pool_ = new ExtractionPool();
    ExtractionPool::Options options;
    options.program = fs::path(QUILLDEX_BIN_DIR) / "quilldex-extract";
    options.processes = 2;
    options.file_time_limit = std::chrono::seconds(5);
    // With "--test-markers", the files named with the crash and hang markers below make the child
    // crash or hang, which the crash test relies on.
    options.extra_arguments = {"--test-markers"};
    ASSERT_TRUE(pool_->start(options));
  }
  static void TearDownTestSuite() {
    delete pool_;
    pool_ = nullptr;
  }

  // Writes `bytes` as `name` in this test's directory and returns the full path, which is also the
  // path the index records.
  std::string put(const std::string& name, const std::string& bytes) {
    fs::path p = dir_.path() / name;
    write_file(p, bytes);
    return p.string();
  }

  static ExtractionPool* pool_;
  testsupport::TempDir dir_;
  InvertedIndex general_;
  InvertedIndex private_;
  // Declared after general_ and private_, so the references it holds bind to members that are
  // already constructed.
  ExtractionTargets targets_{*pool_, general_, private_};
};
ExtractionPool* ExtractorsTest::pool_ = nullptr;

std::vector<std::string> ten_pages() {
  std::vector<std::string> pages;
  // Page 2 is an empty string, giving a ten-page PDF with one page that has no text.
  for (int i = 1; i <= 10; ++i) pages.push_back(i == 2 ? "" : "page number " + std::to_string(i));
  return pages;
}

TEST_F(ExtractorsTest, PdfGivesOneUnitPerPageWithText) {
  std::string path = put("report.pdf", make_pdf(ten_pages()));
  std::vector<std::string> first;
  // Ten pages with page 2 empty give 9 documents with ids 0 to 8, so id 1 is page 3; of pages 1 to
  // 3 only pages 1 and 3 have text, so first_units gets 2 entries.
  ASSERT_EQ(parse_pdf_file(targets_, "report", false, path, first), 0);

  // Page 2 has no text: 9 units, and the first units are pages 1 and 3 only.
  EXPECT_EQ(general_.next_doc_id(), 9);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0].find("page number 1"), std::string::npos);
  EXPECT_NE(first[1].find("page number 3"), std::string::npos);
  auto doc = general_.getDocument(1);
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->text.find("page number 3"), std::string::npos);
  EXPECT_EQ(doc->filename, "report");
  EXPECT_EQ(doc->path, path);
  // The document carries the same hash that getFileSHA256 computes for the file.
  EXPECT_EQ(doc->file_hash, getFileSHA256(path));
  EXPECT_EQ(general_.file_count(), 1);
  // true is the finished status of a registered file.
  EXPECT_EQ(general_.get_file_status(path), std::optional<bool>(true));
  EXPECT_EQ(private_.next_doc_id(), 0);
}

TEST_F(ExtractorsTest, SameContentIsIndexedOncePerIndex) {
  std::string bytes = make_pdf({"alpha", "beta"});
  std::string path = put("a.pdf", bytes);
  std::string copy = put("copy of a.pdf", bytes);
  std::vector<std::string> first;
  ASSERT_EQ(parse_pdf_file(targets_, "a", false, path, first), 0);
  // The second call on the same path and the call on the byte-identical copy are skipped by hash:
  // no documents are added, `first` stays at the 2 texts of the first call, and the copy's path
  // gets no status.
  ASSERT_EQ(parse_pdf_file(targets_, "a", false, path, first), 0);
  ASSERT_EQ(parse_pdf_file(targets_, "copy of a", false, copy, first), 0);
  EXPECT_EQ(general_.next_doc_id(), 2);
  EXPECT_EQ(general_.file_count(), 1);
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(general_.get_file_status(copy), std::nullopt);
  // The private index keeps its own files.
  ASSERT_EQ(parse_pdf_file(targets_, "a", true, path, first), 0);
  EXPECT_EQ(private_.next_doc_id(), 2);
  EXPECT_EQ(private_.file_count(), 1);
}

TEST_F(ExtractorsTest, PdfFailuresAndRecovery) {
  // A fixed seed keeps the noise bytes, and so the library's answer, the same on every run.
  std::mt19937 rng(7);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string whole = make_pdf({"first page text", "second page text"});
  // Cutting before the "xref" keyword drops the cross-reference table and trailer; the library
  // rebuilds the file, so this case succeeds with both pages.
  std::string truncated = whole.substr(0, whole.find("xref"));  // no xref table, no trailer

  struct Case {
    std::string name;
    std::string bytes;  // empty: the file does not exist
    int result;
    int units;
    std::optional<bool> status;
    int file_count;
  };
  const std::vector<Case> cases = {
      {"noise.pdf", noise, -1, 0, std::nullopt, 0},
      {"no-pages.pdf", make_pdf({}), -1, 0, std::nullopt, 0},
      {"missing.pdf", "", -2, 0, std::nullopt, 0},
      {"truncated.pdf", truncated, 0, 2, true, 1},  // rebuilt by the library
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh index per case, so the unit, status and failed-file counts of one case do not add up
    // with those of the others.
    InvertedIndex index;
    ExtractionTargets targets{*pool_, index, private_};
    // An empty bytes field means no file is written, which gives the missing-file case.
    std::string path = c.bytes.empty() ? (dir_.path() / c.name).string() : put(c.name, c.bytes);
    std::vector<std::string> first;
    ::testing::internal::CaptureStderr();
    int result = parse_pdf_file(targets, "k", false, path, first);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(index.next_doc_id(), c.units);
    EXPECT_EQ(index.get_file_status(path), c.status);
    EXPECT_EQ(index.file_count(), c.file_count);
    // A failure is remembered with its reason, never listed as indexed.
    const std::vector<FailedFile> failed = index.failed_files();
    // Exactly one failed-file entry for a failing case and none for a successful one.
    ASSERT_EQ(failed.size(), c.result == 0 ? 0u : 1u);
    if (!failed.empty()) {
      EXPECT_EQ(failed[0].path, path);
      EXPECT_FALSE(failed[0].reason.empty());
    }
    if (c.result == -1) {
      EXPECT_EQ(err, "Failed to load document. Error code: 3\n");
    } else if (c.result == -2) {
      EXPECT_EQ(err, "An error occurred: Failed to open file: " + path + "\n");
    }
  }
}

TEST_F(ExtractorsTest, PdfTextIsCleanedUp) {
  // A hyphen at the end of a line joins the word; the text is valid UTF-8.
  std::string path = put("hyphen.pdf", make_pdf({"an exam-\nple of text"}));
  std::vector<std::string> pages;
  // The page-only overload, which reads the text without touching any index.
  ASSERT_EQ(parse_pdf_file(*pool_, path, pages), 0);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NE(pages[0].find("example"), std::string::npos) << pages[0];
}

TEST_F(ExtractorsTest, PageTextCallReadsPagesWithoutIndexing) {
  std::string path = put("pages.pdf", make_pdf(ten_pages()));
  std::vector<std::string> pages{"kept"};
  ASSERT_EQ(parse_pdf_file(*pool_, path, pages), 0);
  // Pages are appended after the existing "kept" entry, so 10 pages give 11 entries and page n
  // sits at index n.
  ASSERT_EQ(pages.size(), 11u);  // one entry per page, after what was there
  EXPECT_EQ(pages[0], "kept");
  EXPECT_NE(pages[1].find("page number 1"), std::string::npos);
  EXPECT_EQ(pages[2], "");
  EXPECT_NE(pages[10].find("page number 10"), std::string::npos);
  // Reading pages writes nothing to the general index.
  EXPECT_EQ(general_.next_doc_id(), 0);

  std::vector<std::string> none;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(parse_pdf_file(*pool_, (dir_.path() / "absent.pdf").string(), none), -2);
  ::testing::internal::GetCapturedStderr();
  // On failure the output vector is left as it was, here still empty.
  EXPECT_TRUE(none.empty());
}

TEST_F(ExtractorsTest, DocxChunksCloseAtTheFirstParagraphPastTheLimit) {
  std::string body;
  // Each paragraph is 999 copies of one letter plus 'z', exactly 1000 bytes, and counts 1002 bytes
  // in a unit once "\n\n" is added.
  for (int i = 0; i < 100; ++i) body += docx_paragraph(std::string(999, 'a' + i % 26) + "z");
  std::string path = put("long.docx", make_docx(body));
  std::vector<std::string> first;
  ASSERT_EQ(parse_docx_file(targets_, "long", false, path, first), 0);
  // 17 paragraphs of 1000 bytes plus "\n\n" per unit: 100 = 5 * 17 + 15.
  ASSERT_EQ(general_.next_doc_id(), 6);
  for (int id = 0; id < 5; ++id) EXPECT_EQ(general_.getDocument(id)->text.size(), 17u * 1002);
  EXPECT_EQ(general_.getDocument(5)->text.size(), 15u * 1002);
  // first_units holds units 0 to 2, and they equal the stored document texts.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[2], general_.getDocument(2)->text);
  EXPECT_EQ(general_.get_file_status(path), std::optional<bool>(true));
}

TEST_F(ExtractorsTest, DocxTablesAndRuns) {
  std::string cell = "<w:tc><w:p><w:r><w:t>X</w:t></w:r></w:p></w:tc>";
  // Returns a copy of the one-cell template with its 'X' replaced by `t`.
  auto c = [&](const std::string& t) { return std::string(cell).replace(cell.find('X'), 1, t); };
  std::string body =
      "<w:p><w:r><w:t>Hello</w:t></w:r><w:r><w:t xml:space=\"preserve\"> </w:t></w:r>"
      "<w:r><w:t>world</w:t></w:r></w:p>"
      "<w:p/>"  // empty paragraph: nothing
      "<w:tbl><w:tr>" + c("a") + c("b") + "</w:tr><w:tr>" + c("c") + c("d") + "</w:tr></w:tbl>"
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>two</w:t></w:r></w:p><w:p><w:r><w:t>lines</w:t></w:r>"
      "</w:p></w:tc><w:tc/></w:tr></w:tbl>";
  std::string path = put("table.docx", make_docx(body));
  std::vector<std::string> first;
  ASSERT_EQ(parse_docx_file(targets_, "table", false, path, first), 0);
  ASSERT_EQ(general_.next_doc_id(), 1);
  // Runs of a paragraph are joined with nothing between them, paragraphs end with "\n\n" and the
  // empty paragraph adds nothing; each table cell is followed by one space, a cell with two
  // paragraphs gives "twolines", and the empty cell gives the second trailing space.
  EXPECT_EQ(general_.getDocument(0)->text, "Hello world\n\na b c d twolines  ");
}

TEST_F(ExtractorsTest, DocxFailuresLeaveNoTrace) {
  struct Case {
    std::string name;
    std::string bytes;
    int result;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not-a-zip.docx", "this is plain text, not an archive", -1, "Can't open file: "},
      {"no-document.docx", make_zip({{"word/other.xml", "<a/>"}}), -2,
       "Can't find word/document.xml in the zip package"},
      {"bad-xml.docx", make_zip({{"word/document.xml", "<w:document><w:body>"}}), -3,
       "XML parse failed: "},
      {"no-body.docx", make_zip({{"word/document.xml", "<w:document/>"}}), -4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the fixture's general index, so its failed list grows by one per case and
    // back() is the case just run.
    std::string path = put(c.name, c.bytes);
    std::vector<std::string> first;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(parse_docx_file(targets_, "k", false, path, first), c.result);
    std::string err = ::testing::internal::GetCapturedStderr();
    if (c.message.empty()) {
      EXPECT_EQ(err, "");
    } else {
      // rfind with start position 0 checks only that stderr begins with the expected prefix, since
      // the rest varies with the path or the parser's message.
      EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
    }
    EXPECT_EQ(general_.get_file_status(path), std::nullopt);
    ASSERT_FALSE(general_.failed_files().empty());
    EXPECT_EQ(general_.failed_files().back().path, path);
  }
  // No failing case registers a file or adds a document.
  EXPECT_EQ(general_.file_count(), 0);
  EXPECT_EQ(general_.next_doc_id(), 0);
}

TEST_F(ExtractorsTest, PptxFollowsTheArchiveOrder) {
  std::string chart =
      "<c:chartSpace xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\">"
      "<c:tx><c:v>Sales</c:v></c:tx><c:pt><c:v>42</c:v></c:pt><c:v></c:v></c:chartSpace>";
  // Entries are listed out of numeric order so that the text must follow the archive's order:
  // slide10 comes before slide2.
  std::string pptx = make_zip({
      {"ppt/slides/slide10.xml", pptx_slide("Slide ten")},
      {"ppt/slides/slide2.xml", pptx_slide("Slide two")},
      {"ppt/slides/_rels/slide2.xml.rels", pptx_slide("relationships")},
      {"ppt/slideLayouts/slideLayout1.xml", pptx_slide("layout")},
      {"ppt/notesSlides/notesSlide1.xml", pptx_slide("A note")},
      {"ppt/slides/slide3.xml", "<broken"},
      {"ppt/charts/chart1.xml", chart},
  });
  std::string path = put("deck.pptx", pptx);
  std::vector<std::string> first;
  ASSERT_EQ(parse_pptx_file(targets_, "deck", false, path, first), 0);
  ASSERT_EQ(general_.next_doc_id(), 1);
  // The rels part and the slide layout are left out, the broken slide3 adds nothing, and of the
  // chart only its non-empty values are kept; each part ends with " \n".
  EXPECT_EQ(general_.getDocument(0)->text, "Slide ten \nSlide two \nA note \nSales 42 \n");
  EXPECT_EQ(first, std::vector<std::string>{general_.getDocument(0)->text});

  ::testing::internal::CaptureStderr();
  std::string not_zip = put("bad.pptx", "PK but not really");
  // The text is only 17 bytes, so the archive cannot be opened and the call returns -1.
  EXPECT_EQ(parse_pptx_file(targets_, "bad", false, not_zip, first), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Can not open file: " + not_zip + "\n");
}

TEST_F(ExtractorsTest, CrashingOrHangingFileCostsThatFileOnly) {
  std::string pdf = make_pdf({"some text"});
  // Each marker name is taken once as a crash and once as a hang; the hang case waits for the
  // pool's five-second per-file limit.
  for (const std::string name : {"qx-crash-marker.pdf", "qx-hang-marker.pdf"}) {
    SCOPED_TRACE(name);
    // Appending the name makes the two marker files differ, so neither is skipped as already
    // indexed.
    std::string path = put(name, pdf + name);  // distinct content: no dedup by hash
    std::vector<std::string> first;
    int files_before = general_.file_count();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(parse_pdf_file(targets_, "bad", false, path, first), -2);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(path), std::string::npos) << err;
    // The failure is reported on exactly one line of standard error.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(general_.get_file_status(path), std::nullopt);
    EXPECT_EQ(general_.failed_files().back().path, path);
    EXPECT_NE(general_.failed_files().back().reason.find(name == "qx-crash-marker.pdf" ? "crashed" : "too long"),
              std::string::npos);
    EXPECT_EQ(general_.file_count(), files_before);  // not registered: tried again next time
    // The batch goes on: the next files are read by fresh children.
    for (int i = 0; i < 3; ++i) {
      // name.substr(3, 5) gives "crash" or "hang-", so the good files of the two rounds get
      // different names, and their contents differ by marker name and index.
      std::string good = put("good" + std::to_string(i) + name.substr(3, 5) + ".pdf",
                             make_pdf({name, std::to_string(i)}));
      EXPECT_EQ(parse_pdf_file(targets_, "good", false, good, first), 0);
    }
  }
  // Three good files per round, two rounds: 6 files, none of them a marker file.
  EXPECT_EQ(general_.file_count(), 6);
  std::string docx = put("qx-crash-marker.docx", make_docx(docx_paragraph("x")));
  std::vector<std::string> first;
  ::testing::internal::CaptureStderr();
  // A crashing DOCX also returns -2 and registers nothing.
  EXPECT_EQ(parse_docx_file(targets_, "bad", false, docx, first), -2);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(general_.get_file_status(docx), std::nullopt);
}

TEST(GetFileSHA256, DigestsAndErrors) {
  testsupport::TempDir dir;
  struct Case {
    std::string content;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(65536 * 2 + 5, 'a'),
       "99d31cce9bcf8d3c5482530b5ee5c77abedaf5f4e6fc9591e42abf8a0dfcf174"},
  };
  for (const Case& c : cases) {
    // Every case overwrites the same file "f" before hashing it.
    write_file(dir.path() / "f", c.content);
    EXPECT_EQ(getFileSHA256((dir.path() / "f").string()), c.digest);
  }
  // A missing file gives the error text instead of a digest.
  EXPECT_EQ(getFileSHA256((dir.path() / "absent").string()), "Error: Could not open file");
}

}  // namespace
}  // namespace ingest
