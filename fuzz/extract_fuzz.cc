// Fuzzes the extraction program's request handler. The first input byte picks the document kind
// (PDF, DOCX, PPTX), the rest is the document. Besides the sanitizers, it checks what the service
// relies on: exactly one closing record, at the end; unit texts that are valid UTF-8 without
// noncharacters; no payload on page records.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ingest/extract_protocol.h"
#include "ingest/extractor/request_handler.h"

namespace {

using ingest::RecordType;

class CheckingSink : public ingest::extractor::RecordSink {
 public:
  void record(RecordType type, std::string_view payload) override {
    if (closed_) std::abort();  // nothing may follow the closing record
    switch (type) {
      case RecordType::kUnit:
        if (ingest::clean_utf8(payload) != payload) std::abort();
        break;
      case RecordType::kPageNotLoaded:
      case RecordType::kTextNotLoaded:
      case RecordType::kEmptyPage:
      case RecordType::kDone:
        if (!payload.empty()) std::abort();
        closed_ = type == RecordType::kDone;
        break;
      case RecordType::kFailure:
        if (payload.empty()) std::abort();
        closed_ = true;
        break;
      default:
        std::abort();
    }
  }
  bool closed() const { return closed_; }

 private:
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ingest::extractor::RequestHandler* handler = new ingest::extractor::RequestHandler();
  if (size < 1) return 0;
  auto kind = static_cast<ingest::DocumentKind>(1 + data[0] % 3);
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  CheckingSink sink;
  handler->handle_bytes(kind, bytes, sink);
  if (!sink.closed()) std::abort();
  return 0;
}
