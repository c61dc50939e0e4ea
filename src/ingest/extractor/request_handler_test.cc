// The limits of the extraction program on one document: declared pages, unpacked bytes, text, file
// size, and the one open that refuses what is not the regular file the service checked.
#include "ingest/extractor/request_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ingest/extractor/ligature_names.h"
#include "ingest/test_fixtures.h"
#include "support/test_support.h"

namespace ingest::extractor {
namespace {

using namespace ingest::testing;

// Keeps an answer's records.
struct Answer : RecordSink {
  // Every record of the answer in arrival order, with the payload copied out of the view it
  // arrived in.
  std::vector<std::pair<RecordType, std::string>> records;
  void record(RecordType type, std::string_view payload) override {
    records.emplace_back(type, std::string(payload));
  }
  // An empty answer reports kUnit, so it never passes as kDone or kFailure in the checks below.
  RecordType last() const { return records.empty() ? RecordType::kUnit : records.back().first; }
  // The failure code and message of a failed answer.
  FailureCode code() const { return static_cast<FailureCode>(records.back().second.at(0)); }
  // The payload of a failure is one byte of FailureCode followed by the message (see fail()), so
  // this is meaningful only when the last record is kFailure.
  std::string message() const { return records.back().second.substr(1); }
};

// A PPTX of `count` slide parts whose names pass is_pptx_text_part, slide i holding `size` copies
// of the letter 'a' + i. With the small limits, each part is read with a cap of min(4096, bytes
// left of 6000); once two parts over 2500 bytes are read, under 1000 bytes are left, so the third
// fails and the message names 6000, because the cap equalled what was left.
std::string slides(int count, std::size_t size) {
  std::vector<std::pair<std::string, std::string>> entries{{"[Content_Types].xml", "<Types/>"}};
  for (int i = 1; i <= count; ++i) {
    entries.emplace_back("ppt/slides/slide" + std::to_string(i) + ".xml",
                         pptx_slide(std::string(size, 'a' + i)));
  }
  return make_zip(entries);
}

// `count` lines of 59 copies of `c`.
std::string lines(int count, char c) {
  // Each line is 60 bytes with its line feed: 200 lines make 12000 bytes, so the first page fits
  // the 20000-byte text budget and the second pushes the answer over it.
  std::string page;
  for (int i = 0; i < count; ++i) page += std::string(59, c) + "\n";
  return page;
}

TEST(RequestHandlerLimits, DocumentsPastALimitEndWithTooLarge) {
  // Limits small enough for tiny generated documents to cross each one.
  Limits small;
  small.max_pages = 3;
  small.max_part_bytes = 4096;
  small.max_unpacked_bytes = 6000;
  small.max_text_bytes = 20000;
  struct Case {
    const char* name;
    DocumentKind kind;
    std::string bytes;
    Limits limits;
    std::string failure;  // expected message part; empty: the document is read (kDone)
  } cases[] = {
      {"pdf declaring 2^31-1 pages", DocumentKind::kPdf, make_pdf_declaring_pages("2147483647"),
       Limits{}, "declares 2147483647 pages, more than the limit of 20000"},
      {"pdf over the page limit", DocumentKind::kPdf, make_pdf({"a", "b", "c", "d"}), small,
       "declares 4 pages, more than the limit of 3"},
      {"pdf at the page limit", DocumentKind::kPdf, make_pdf({"a", "b", "c"}), small, ""},
      {"pdf text over the text limit", DocumentKind::kPdf,
       make_pdf({lines(200, 'x'), lines(200, 'y')}), small,
       "text is larger than the limit of 20000 bytes"},
      {"docx part over the part limit", DocumentKind::kDocx,
       make_docx(docx_paragraph(std::string(5000, 'w'))), small,
       "more than the limit of 4096 bytes (word/document.xml)"},
      {"docx within the limits", DocumentKind::kDocx,
       make_docx(docx_paragraph(std::string(3000, 'w'))), small, ""},
      {"docx bomb", DocumentKind::kDocx, make_docx_bomb(64u << 20), Limits{.max_part_bytes = 8u << 20},
       "more than the limit of 8388608 bytes (word/document.xml)"},
      {"pptx parts together over the total", DocumentKind::kPptx, slides(3, 2500), small,
       "more than the limit of 6000 bytes"},
      {"pptx one part over the part limit", DocumentKind::kPptx, slides(1, 5000), small,
       "more than the limit of 4096 bytes (ppt/slides/slide1.xml)"},
      {"pptx within the limits", DocumentKind::kPptx, slides(2, 1000), small, ""},
  };
  for (const Case& c : cases) {
    // A handler per case, since its limits are fixed when it is built.
    RequestHandler handler(c.limits);
    Answer answer;
    handler.handle_bytes(c.kind, c.bytes, answer);
    // An empty expected message means the document must be read to the end.
    if (c.failure.empty()) {
      EXPECT_EQ(answer.last(), RecordType::kDone) << c.name;
      continue;
    }
    // ASSERT rather than EXPECT: code() and message() read the last record's payload, which must
    // be a failure.
    ASSERT_EQ(answer.last(), RecordType::kFailure) << c.name;
    EXPECT_EQ(answer.code(), FailureCode::kTooLarge) << c.name;
    EXPECT_NE(answer.message().find(c.failure), std::string::npos) << c.name << ": " << answer.message();
    // Nothing is declared page by page before the refusal.
    if (c.kind == DocumentKind::kPdf && c.failure.find("pages") != std::string::npos) {
      // The page count is checked before any page is loaded, so the refusal is the only record.
      EXPECT_EQ(answer.records.size(), 1u) << c.name;
    }
  }
}

TEST(RequestHandlerLimits, OnlyTheCheckedRegularFileIsRead) {
  testsupport::TempDir dir;
  const std::string pdf = (dir.path() / "a.pdf").string();
  testsupport::write_file(pdf, make_pdf({"alpha"}));
  // The identity taken here is the one the service would have checked; later cases compare against
  // it.
  OpenedFile checked(pdf, kDefaultMaxFileSize);
  ASSERT_TRUE(checked.ok());
  const std::string fifo = (dir.path() / "pipe.pdf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = (dir.path() / "sparse.pdf").string();
  testsupport::write_file(sparse, "");
  // A sparse file of 4 GiB holding no data, refused for its size alone against the 1 MiB limit.
  std::filesystem::resize_file(sparse, 4ull << 30);

  Limits limits;
  limits.max_file_size = 1u << 20;
  RequestHandler handler(limits);
  FileIdentity other = checked.identity();
  // One nanosecond of difference in the modification time is enough for the identity to differ.
  other.mtime_ns += 1;
  struct Case {
    std::string path;
    DocumentKind kind;
    FileIdentity expected;
    RecordType last;
    FailureCode code;
    std::string message;
  } cases[] = {
      {pdf, DocumentKind::kPdf, checked.identity(), RecordType::kDone, {}, ""},
      {pdf, DocumentKind::kPdf, {}, RecordType::kDone, {}, ""},
      {pdf, DocumentKind::kPdf, other, RecordType::kFailure, FailureCode::kReadFailed,
       "The file changed while it was read: " + pdf},
      // A FIFO would block a plain open for ever; it is refused at once.
      {fifo, DocumentKind::kPdf, {}, RecordType::kFailure, FailureCode::kReadFailed,
       "Not a regular file: " + fifo},
      {fifo, DocumentKind::kDocx, {}, RecordType::kFailure, FailureCode::kOpenFailed,
       "Not a regular file: " + fifo},
      {dir.path().string(), DocumentKind::kPdf, {}, RecordType::kFailure,
       FailureCode::kReadFailed, "Not a regular file: " + dir.path().string()},
      {sparse, DocumentKind::kPdf, {}, RecordType::kFailure, FailureCode::kTooLarge,
       "The file holds 4294967296 bytes, more than the limit of 1048576"},
      {(dir.path() / "none").string(), DocumentKind::kPdf, {}, RecordType::kFailure,
       FailureCode::kReadFailed, "Failed to open file: " + (dir.path() / "none").string()},
  };
  // One handler serves every case: a refused file must leave it able to handle the next.
  for (const Case& c : cases) {
    Answer answer;
    handler.handle_file(c.kind, c.path, answer, c.expected);
    ASSERT_EQ(answer.last(), c.last) << c.path;
    // Code and message are compared only for failures; a kDone answer carries no failure byte.
    if (c.last == RecordType::kFailure) {
      EXPECT_EQ(answer.code(), c.code) << c.path;
      EXPECT_EQ(answer.message(), c.message);
    }
  }
}

TEST(OpenedFile, ReadAllNoticesAFileThatChangedLength) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "f").string();
  testsupport::write_file(path, "12345");
  for (const std::string& now : {std::string("123456789"), std::string("12")}) {
    // The identity is taken at open, while the file holds 5 bytes.
    OpenedFile file(path, 100);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.identity().size, 5u);
    // Rewriting after the open, longer in the first round and shorter in the second, must make
    // read_all fail.
    testsupport::write_file(path, now);
    std::string bytes;
    EXPECT_FALSE(file.read_all(bytes)) << now;
    EXPECT_EQ(file.message(), "The file changed while it was read: " + path);
    // Restores the 5 bytes, so the next round opens the same starting file.
    testsupport::write_file(path, "12345");
  }
  // An untouched file reads back whole.
  OpenedFile same(path, 100);
  std::string bytes;
  ASSERT_TRUE(same.read_all(bytes));
  EXPECT_EQ(bytes, "12345");
}

// A page in a Type 3 font of empty glyphs named by their codes (/a65 for 'A'), as TeX's bitmap
// fonts are: a reader can only take the name's number for the character, so the ligatures of the
// Cork encoding (0x1B..0x1F) come out as control codes.
std::string type3_pdf(const std::string& text) {
  // Every code 0..255 gets a glyph named /a followed by its number, all drawn by the same empty
  // procedure (object 5), so the text layer can only take each name's number for the character.
  std::string differences = "0";
  std::string procs;
  for (int code = 0; code < 256; ++code) {
    differences += " /a" + std::to_string(code);
    procs += "/a" + std::to_string(code) + " 5 0 R ";
  }
  std::string escaped;
  // Escapes the text as a PDF string literal; a line feed closes the string, moves to the next
  // line with T* and opens a new one.
  for (char c : text) {
    if (c == '\n') {
      escaped += ") Tj T* (";
      continue;
    }
    if (c == '(' || c == ')' || c == '\\') escaped += '\\';
    escaped += c;
  }
  const std::string content = "BT /T3 12 Tf 72 720 Td 14 TL (" + escaped + ") Tj ET";
  return assemble_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /T3 4 0 R >> "
      ">> /Contents 6 0 R >>",
      "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 500 700] /FontMatrix [0.001 0 0 0.001 0 0] "
      "/CharProcs << " + procs + " >> /Encoding << /Type /Encoding /Differences [" + differences +
          "] >> /FirstChar 0 /LastChar 255 /Widths [" + [] {
            // One width of 500 for each of the 256 codes.
            std::string w;
            for (int i = 0; i < 256; ++i) w += "500 ";
            return w;
          }() + "] /Resources << >> >>",
      "<< /Length 8 >>\nstream\n500 0 d0\nendstream",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  });
}

TEST(RequestHandlerText, LigatureCodesOfFontsWithoutMappingBecomeLetters) {
  const std::string pdf = type3_pdf(
      "prede\x1C" "ned Di\x1B" "erential Con\x1D" "icts e\x1E" "cient ba\x1F" "ing \x1C" "eld o\x1B" "\n"
      "alone \x1C \x1E and \x02 stay out");
  RequestHandler handler({}, {});
  Answer answer;
  handler.handle_bytes(DocumentKind::kPdf, pdf, answer);
  // One page of text gives one kUnit, then kDone.
  ASSERT_EQ(answer.records.size(), 2u);
  EXPECT_EQ(answer.records[0].first, RecordType::kUnit);
  EXPECT_EQ(answer.records[0].second,
            "predefined Differential Conflicts efficient baffling field off\n"
            "alone   and  stay out\n\n");
}

// A simple font whose encoding names its ligatures by their letters joined with underscores, as
// Linux Libertine does, and no ToUnicode map: the first line in the page's own font, the second
// in a form drawn on the page with a font of its own resources.
std::string ligature_names_pdf() {
  // Codes 1..10 name f_i, f_l, f_f, f_f_i, f_f_l, T_h, f_i.sc, fi, a_b_x17 and underscore; the
  // content and the form strings below use them as octal escapes \001..\012.
  const std::string font =
      "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding << /Type /Encoding "
      "/Differences [1 /f_i /f_l /f_f /f_f_i /f_f_l /T_h /f_i.sc /fi /a_b_x17 /underscore] >> >>";
  const std::string content =
      "BT /F1 12 Tf 72 720 Td (prede\\001ned \\002ow e\\003ort e\\004cient ba\\005ing \\006e) Tj "
      "ET /X1 Do";
  // The form draws through F2, object 7, a second copy of the same font, so the second line checks
  // that a font found in a form's own resources comes out like the page's.
  const std::string form = "BT /F2 12 Tf 72 600 Td (o\\007ce \\010ve \\011 \\012) Tj ET";
  return assemble_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> "
      "/XObject << /X1 6 0 R >> >> /Contents 5 0 R >>",
      font,
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F2 7 0 R >> "
      ">> /Length " + std::to_string(form.size()) + " >>\nstream\n" + form + "\nendstream",
      font,
  });
}

TEST(RequestHandlerText, LigaturesNamedByTheirLettersKeepAllLetters) {
  RequestHandler handler({}, {});
  Answer answer;
  handler.handle_bytes(DocumentKind::kPdf, ligature_names_pdf(), answer);
  // The page's two blocks, the content line and the form line, arrive together as one kUnit, then
  // kDone.
  ASSERT_EQ(answer.records.size(), 2u);
  EXPECT_EQ(answer.records[0].first, RecordType::kUnit);
  // fi (a standard name) was read before; a name whose parts are not all characters is left as
  // the library reads it (up to its first underscore).
  EXPECT_EQ(answer.records[0].second,
            "predefined flow effort efficient baffling The\n\nofice five a _\n\n");
}

// Names whose parts are single letters or uniXXXX codes give their letters; a suffix after a dot
// is ignored; a name with an empty part, a part that is not one character, or more letters than
// fit gives none.
TEST(LigatureNames, LettersOfAName) {
  struct Case {
    const char* name;
    std::vector<int> letters;
  } cases[] = {
      {"f_i", {'f', 'i'}},           {"f_f_l", {'f', 'f', 'l'}},
      {"T_h.alt", {'T', 'h'}},       {"uni0066_uni006C", {'f', 'l'}},
      {"fi", {}},                    {"f", {}},
      {"f_", {}},                    {"_f", {}},
      {"a_b_x17", {}},               {"f_i_f_i_f_i_f_i_f", {}},  // more than 8 letters
      {"", {}},                      {".f_i", {}},
  };
  for (const Case& c : cases) {
    // Room for 8 letters, the same count passed as the limit.
    int out[8];
    // Only the first n entries of `out` are filled; the rest stay uninitialised and are never
    // compared.
    const int n = ligature_letters_of_name(c.name, out, 8);
    EXPECT_EQ(std::vector<int>(out, out + n), c.letters) << c.name;
  }
}

}  // namespace
}  // namespace ingest::extractor
