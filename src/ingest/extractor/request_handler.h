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

class RequestHandler {
 public:
  RequestHandler();
  ~RequestHandler();
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  // Reads the file at `path` and extracts it. A file that cannot be read ends with kFailure
  // (kReadFailed for a PDF, kOpenFailed for an archive).
  void handle_file(DocumentKind kind, const std::string& path, RecordSink& out);

  // Extracts a document held in memory.
  void handle_bytes(DocumentKind kind, std::string_view bytes, RecordSink& out);

 private:
  void extract_pdf(std::string_view bytes, RecordSink& out);
  struct Impl;
  Impl* impl_;
};

// The XML helper of the PPTX extraction: the text of every "a:t", "c:t" and "c:v" element of an XML part, in document order, each
// followed by one space; empty when the part does not parse.
std::string extract_xml_text(std::string_view xml);

}  // namespace ingest::extractor
