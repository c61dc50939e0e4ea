// The wire format between the service and the extraction program (quilldex-extract), and the
// small helpers both sides share: whole-file reads and UTF-8 clean-up. The format is described in
// extractor/PROTOCOL.md; keep the two in step.
//
// Nothing here keeps state: every function may be called from any thread.
#pragma once

#include "base/utf8.h"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ingest {

// What a request asks the program to read. Values are part of the wire format.
// kOcrPage asks for the text of one PDF page read from its image (the request carries the page).
enum class DocumentKind : std::uint8_t { kPdf = 1, kDocx = 2, kPptx = 3, kOcrPage = 4 };

// Record types of an answer. Values are part of the wire format.
enum class RecordType : std::uint8_t {
  kUnit = 1,           // payload: one unit's text (valid UTF-8)
  kPageNotLoaded = 2,  // PDF page that could not be loaded; no payload
  kTextNotLoaded = 3,  // PDF page whose text could not be read; no payload
  kEmptyPage = 4,      // PDF page without any character; no payload
  kDone = 5,           // end of a successful answer; no payload
  kFailure = 6,        // end of a failed answer; payload: FailureCode byte, then a message
  kOcrNeeded = 7,      // PDF page without a usable text layer; payload: what text it has (the
                       // page's text when it is not read from its image)
  kOcrFailed = 8,      // answer to kOcrPage: the page could not be read; payload: OcrFailure byte
};

// Why a page could not be read from its image. Values are part of the wire format.
enum class OcrFailure : std::uint8_t {
  kTimedOut = 1,       // recognition passed the per-page time limit
  kNotRendered = 2,    // the page could not be loaded or drawn
  kNotRecognised = 3,  // the recognition engine failed on it
  kUnavailable = 4,    // the engine or its language data could not be loaded, or OCR is off
};

// Why a document gave no units. Values are part of the wire format.
enum class FailureCode : std::uint8_t {
  kOpenFailed = 1,      // PDF: the library rejects it (message: the error code digits);
                        // DOCX/PPTX: the file is not a ZIP archive that can be read
  kReadFailed = 2,      // the file cannot be read (message: "Failed to open file: <path>" or
                        // "Failed to read file: <path>")
  kNoDocumentXml = 3,   // DOCX without a readable "word/document.xml"
  kXmlParseFailed = 4,  // DOCX whose document part does not parse (message: the parser's text)
  kNoBody = 5,          // DOCX without w:document/w:body
  kBadRequest = 6,      // unknown kind or malformed request
  kTooLarge = 7,        // the document passes a limit: file size, pages, unpacked bytes or text
                        // (message: which limit, in a sentence without the path)
};

// Chunk threshold for DOCX and PPTX, in bytes of UTF-8 text: a unit closes at the first paragraph,
// cell or part boundary after it has reached this size.
inline constexpr std::size_t kMaxCharactersLength = 16384;

inline constexpr std::size_t kRecordHeaderSize = 5;         // type byte + 32-bit length
inline constexpr std::uint32_t kMaxPathLength = 64 * 1024;   // longest path a request may carry
inline constexpr std::uint32_t kMaxRecordLength = 256u << 20;  // longest payload a reader accepts

// Limits on the work one document may cause. The defaults are the service's; the command line of
// the service changes the file size and page limits, and passes every limit to the program.
inline constexpr std::uint64_t kDefaultMaxFileSize = 1ull << 30;        // bytes of the file
inline constexpr std::uint32_t kDefaultMaxPages = 20000;                // pages of a PDF
inline constexpr std::uint64_t kDefaultMaxPartBytes = 128ull << 20;     // one unpacked ZIP entry
inline constexpr std::uint64_t kDefaultMaxUnpackedBytes = 512ull << 20; // all entries read
inline constexpr std::uint64_t kMaxDocumentText = 256ull << 20;         // text of one answer

// What identifies the file the service checked and hashed, so that the program reads that same
// file and no other (not one swapped in under the same path since). All zero: not checked.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool known() const { return device != 0 || inode != 0; }
  bool operator==(const FileIdentity&) const = default;
};
inline constexpr std::size_t kFileIdentitySize = 32;

// A request: kind byte, 32-bit little-endian path length, path bytes, then the expected file's
// identity (device, inode, size, modification time in nanoseconds, 64 bits each).
std::string encode_request(DocumentKind kind, std::string_view path,
                           const FileIdentity& expected = {});
// A kOcrPage request: the request above for `path`, then the 0-based page number (32 bits).
std::string encode_ocr_request(std::string_view path, const FileIdentity& expected,
                               std::uint32_t page);
// The identity at the end of a request.
FileIdentity decode_identity(const unsigned char* p);

// A source file opened for reading, by either side: opened once without blocking (so a FIFO or a
// device cannot hold the open) and checked with fstat on that same descriptor. Closes the
// descriptor when destroyed. Not copyable.
class OpenedFile {
 public:
  // Opens `path` read-only. On failure fd() is -1 and failure()/message() say why: kReadFailed
  // ("Failed to open file: PATH" or "Not a regular file: PATH") or kTooLarge when the file holds
  // more than `max_size` bytes (the message names the sizes, not the path).
  OpenedFile(const std::string& path, std::uint64_t max_size);
  ~OpenedFile();
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const FileIdentity& identity() const { return identity_; }
  FailureCode failure() const { return failure_; }
  const std::string& message() const { return message_; }

  // Reads the whole file (identity().size bytes) from the start. False, with message() set, on a
  // read error or when the file's length changed meanwhile.
  bool read_all(std::string& out);

 private:
  std::string path_;
  int fd_ = -1;
  FileIdentity identity_;
  FailureCode failure_ = FailureCode::kReadFailed;
  std::string message_;
};

// The 5-byte header of a record with `length` payload bytes.
std::string encode_record_header(RecordType type, std::uint32_t length);

// Little-endian 32-bit read from 4 bytes.
std::uint32_t read_u32le(const unsigned char* p);

// Reads the whole file. Throws std::runtime_error "Failed to open file: <path>" or
// "Failed to read file: <path>".
std::string ReadFile(const char* path);

// The UTF-8 repairs (clean_utf8 for page texts, valid_utf8 for file names) live in base.
using ::append_code_point;
using ::clean_utf8;
using ::valid_utf8;

}  // namespace ingest
