// quilldex-extract: reads document requests on standard input and answers with the documents'
// texts on standard output, one request at a time, until standard input closes. The service runs
// a few of these as long-lived children, so a document that crashes or hangs the PDF library costs
// that one document only. The wire format is in PROTOCOL.md.
//
// Options (the limits are per document; the service passes its own):
//   --max-file-size N       bytes of a file (larger files are refused unread)
//   --max-pages N           pages a PDF may declare
//   --max-part-bytes N      unpacked bytes of one DOCX/PPTX entry
//   --max-unpacked-bytes N  unpacked bytes of all entries of one document
//   --ocr off               pages without a usable text layer are not marked for OCR, and OCR
//                           requests are answered "unavailable"
//   --ocr-languages L       Tesseract languages, "eng+deu" (default eng)
//   --ocr-page-ms N         time limit of the recognition of one page, in milliseconds
//   --ocr-max-pixels N      pixels a page is drawn with at most for OCR
//   --test-markers          for tests only: a file whose name contains "qx-crash-marker" aborts
//                           the program, "qx-hang-marker" makes it sleep forever, and
//                           "qx-hog-marker" makes it take memory, 16 MiB at a time, up to 4 GiB.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ingest/extract_protocol.h"
#include "ingest/extractor/request_handler.h"

namespace {

using ingest::DocumentKind;
using ingest::RecordType;

// Reads exactly `n` bytes. False on end of input or an error.
bool read_exact(int fd, char* data, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, data, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Buffers the records of one answer and writes them out in large pieces.
class StdoutSink : public ingest::extractor::RecordSink {
 public:
  void record(RecordType type, std::string_view payload) override {
    buffer_ += ingest::encode_record_header(type, static_cast<std::uint32_t>(payload.size()));
    buffer_.append(payload);
    if (buffer_.size() >= (1u << 20) || type == RecordType::kDone ||
        type == RecordType::kFailure) {
      flush();
    }
  }
  void flush() {
    if (!write_all(STDOUT_FILENO, buffer_.data(), buffer_.size())) std::_Exit(3);  // reader gone
    buffer_.clear();
  }

 private:
  std::string buffer_;
};

void apply_test_markers(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  if (name.find("qx-crash-marker") != std::string::npos) std::abort();
  if (name.find("qx-hang-marker") != std::string::npos) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (name.find("qx-hog-marker") != std::string::npos) {
    std::vector<std::unique_ptr<char[]>> held;
    for (int i = 0; i < 256; ++i) {
      constexpr std::size_t kChunk = 16u << 20;
      held.emplace_back(new char[kChunk]);
      std::memset(held.back().get(), i + 1, kChunk);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

// Parses a whole decimal number into `out`; false when `text` is not one.
bool parse_count(const char* text, std::uint64_t& out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // One thread per child: the service runs one child per core, and recognition spreading over
  // every core from each of them would only make them fight. The OpenMP runtime reads its limit
  // when it is loaded, before main: the program starts itself again once with the limit set.
  const char* thread_limit = std::getenv("OMP_THREAD_LIMIT");
  if (thread_limit == nullptr || std::strcmp(thread_limit, "1") != 0) {
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    ::execv("/proc/self/exe", argv);  // on failure, go on with the threads the runtime allows
  }
  bool test_markers = false;
  ingest::extractor::Limits limits;
  ingest::extractor::OcrOptions ocr;
  for (int i = 1; i < argc; ++i) {
    std::uint64_t value = 0;
    bool ok = true;
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (std::strcmp(argv[i], "--test-markers") == 0) {
      test_markers = true;
    } else if (std::strcmp(argv[i], "--max-file-size") == 0) {
      ok = parse_count(next(), limits.max_file_size);
    } else if (std::strcmp(argv[i], "--max-pages") == 0) {
      ok = parse_count(next(), value) && value > 0 && value <= 0x7FFFFFFF;
      limits.max_pages = static_cast<std::uint32_t>(value);
    } else if (std::strcmp(argv[i], "--max-part-bytes") == 0) {
      ok = parse_count(next(), limits.max_part_bytes);
    } else if (std::strcmp(argv[i], "--max-unpacked-bytes") == 0) {
      ok = parse_count(next(), limits.max_unpacked_bytes);
    } else if (std::strcmp(argv[i], "--ocr") == 0) {
      const char* v = next();
      ok = v != nullptr && (std::strcmp(v, "on") == 0 || std::strcmp(v, "off") == 0);
      ocr.enabled = ok && std::strcmp(v, "on") == 0;
    } else if (std::strcmp(argv[i], "--ocr-languages") == 0) {
      const char* v = next();
      ok = v != nullptr && *v != '\0';
      if (ok) ocr.languages = v;
    } else if (std::strcmp(argv[i], "--ocr-page-ms") == 0) {
      ok = parse_count(next(), value) && value > 0 && value <= 0x7FFFFFFF;
      ocr.page_time_limit_ms = static_cast<int>(value);
    } else if (std::strcmp(argv[i], "--ocr-max-pixels") == 0) {
      ok = parse_count(next(), ocr.max_pixels) && ocr.max_pixels >= 10000;
    } else {
      ok = false;
    }
    if (!ok) {
      std::cerr << "usage: quilldex-extract [--max-file-size N] [--max-pages N] "
                   "[--max-part-bytes N] [--max-unpacked-bytes N] [--ocr on|off] "
                   "[--ocr-languages L] [--ocr-page-ms N] [--ocr-max-pixels N] [--test-markers] "
                   "< requests > answers"
                << std::endl;
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);

  ingest::extractor::RequestHandler handler(limits, ocr);
  StdoutSink out;
  for (;;) {
    char header[5];
    if (!read_exact(STDIN_FILENO, header, sizeof header)) return 0;  // the service closed the pipe
    auto kind = static_cast<unsigned char>(header[0]);
    std::uint32_t length = ingest::read_u32le(reinterpret_cast<const unsigned char*>(header + 1));
    if (length > ingest::kMaxPathLength) {
      // The stream cannot be trusted past a bad length: answer and stop.
      std::string payload(1, static_cast<char>(ingest::FailureCode::kBadRequest));
      payload += "path too long";
      out.record(RecordType::kFailure, payload);
      return 2;
    }
    std::string path(length, '\0');
    if (!read_exact(STDIN_FILENO, path.data(), length)) return 0;
    unsigned char identity[ingest::kFileIdentitySize];
    if (!read_exact(STDIN_FILENO, reinterpret_cast<char*>(identity), sizeof identity)) return 0;
    unsigned char page[4] = {0, 0, 0, 0};
    if (kind == static_cast<unsigned char>(DocumentKind::kOcrPage) &&
        !read_exact(STDIN_FILENO, reinterpret_cast<char*>(page), sizeof page)) {
      return 0;
    }
    if (kind < 1 || kind > 4) {
      std::string payload(1, static_cast<char>(ingest::FailureCode::kBadRequest));
      payload += "unknown document kind";
      out.record(RecordType::kFailure, payload);
      continue;
    }
    if (test_markers) apply_test_markers(path);
    if (kind == static_cast<unsigned char>(DocumentKind::kOcrPage)) {
      handler.handle_ocr_page(path, ingest::decode_identity(identity), ingest::read_u32le(page),
                              out);
    } else {
      handler.handle_file(static_cast<DocumentKind>(kind), path, out,
                          ingest::decode_identity(identity));
    }
  }
}
