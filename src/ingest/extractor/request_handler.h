// The work of the extraction program: one document in, its units out as protocol records
// (PROTOCOL.md). Holds the program's single MuPDF context; not thread-safe (the program is
// single-threaded by design, one document at a time).
#pragma once

#include <string>
#include <string_view>

#include "ingest/extract_protocol.h"
#include "ingest/extractor/page_ocr.h"

namespace ingest::extractor {

// Receives the records of one answer, in order. The last record is kDone or kFailure.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void record(RecordType type, std::string_view payload) = 0;
};

// What one document may cost the program; a document past a limit ends with kTooLarge.
struct Limits {
  std::uint64_t max_file_size = kDefaultMaxFileSize;
  std::uint32_t max_pages = kDefaultMaxPages;
  std::uint64_t max_part_bytes = kDefaultMaxPartBytes;          // one unpacked DOCX/PPTX entry
  std::uint64_t max_unpacked_bytes = kDefaultMaxUnpackedBytes;  // every entry read, together
  std::uint64_t max_text_bytes = kMaxDocumentText;              // the units of one answer
};

class RequestHandler {
 public:
  explicit RequestHandler(Limits limits = {}, OcrOptions ocr = {});
  ~RequestHandler();
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  // Opens the file at `path` (see OpenedFile), reads it and extracts it. A file that cannot be read
  // ends with kFailure (kReadFailed for a PDF, kOpenFailed for an archive); so does one that is
  // not a regular file, or not the file `expected` identifies when that is known. A file past the
  // size limit ends with kTooLarge before anything is read.
  void handle_file(DocumentKind kind, const std::string& path, RecordSink& out,
                   const FileIdentity& expected = {});

  // Reads page `page` (0-based) of the PDF at `path` from its image: the page is drawn in grey at
  // the OCR resolution (lower when it would pass the pixel cap) and recognised. The answer is one
  // kUnit with the text (possibly empty) or one kOcrFailed, then kDone; a file that cannot be read
  // or opened ends with kFailure as for a PDF request, a page past the end with kBadRequest.
  void handle_ocr_page(const std::string& path, const FileIdentity& expected, std::uint32_t page,
                       RecordSink& out);

  // Extracts a document held in memory.
  void handle_bytes(DocumentKind kind, std::string_view bytes, RecordSink& out);

 private:
  void extract_pdf(std::string_view bytes, RecordSink& out);
  // Opens the file and reads it whole into `bytes`; false after a kFailure record.
  bool read_checked(DocumentKind kind, const std::string& path, const FileIdentity& expected,
                    std::string& bytes, RecordSink& out);
  Limits limits_;
  PageOcr ocr_;
  struct Impl;
  Impl* impl_;
};

// The XML helper of the PPTX extraction: the text of every "a:t", "c:t" and "c:v" element of an XML part, in document order, each
// followed by one space; empty when the part does not parse.
std::string extract_xml_text(std::string_view xml);

}  // namespace ingest::extractor
