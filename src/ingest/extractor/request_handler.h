// The work of the extraction program: one document in, its units out as protocol records
// (PROTOCOL.md). Holds the program's single MuPDF context; not thread-safe (the program is
// single-threaded by design, one document at a time).
#pragma once

#include <string>
#include <string_view>

#include "ingest/extract_protocol.h"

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
  explicit RequestHandler(Limits limits = {});
  ~RequestHandler();
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  // Opens the file at `path` (see OpenedFile), reads it and extracts it. A file that cannot be read
  // ends with kFailure (kReadFailed for a PDF, kOpenFailed for an archive); so does one that is
  // not a regular file, or not the file `expected` identifies when that is known. A file past the
  // size limit ends with kTooLarge before anything is read.
  void handle_file(DocumentKind kind, const std::string& path, RecordSink& out,
                   const FileIdentity& expected = {});

  // Extracts a document held in memory.
  void handle_bytes(DocumentKind kind, std::string_view bytes, RecordSink& out);

 private:
  void extract_pdf(std::string_view bytes, RecordSink& out);
  Limits limits_;
  struct Impl;
  Impl* impl_;
};

// The XML helper of the PPTX extraction: the text of every "a:t", "c:t" and "c:v" element of an XML part, in document order, each
// followed by one space; empty when the part does not parse.
std::string extract_xml_text(std::string_view xml);

}  // namespace ingest::extractor
