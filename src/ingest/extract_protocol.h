// The wire format between the service and the extraction program (quilldex-extract), and the
// small helpers both sides share: whole-file reads and UTF-8 clean-up. The format is described in
// extractor/PROTOCOL.md; keep the two in step.
//
// Nothing here keeps state: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ingest {

// What a request asks the program to read. Values are part of the wire format.
enum class DocumentKind : std::uint8_t { kPdf = 1, kDocx = 2, kPptx = 3 };

// Record types of an answer. Values are part of the wire format.
enum class RecordType : std::uint8_t {
  kUnit = 1,           // payload: one unit's text (valid UTF-8)
  kPageNotLoaded = 2,  // PDF page that could not be loaded; no payload
  kTextNotLoaded = 3,  // PDF page whose text could not be read; no payload
  kEmptyPage = 4,      // PDF page without any character; no payload
  kDone = 5,           // end of a successful answer; no payload
  kFailure = 6,        // end of a failed answer; payload: FailureCode byte, then a message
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
};

// Chunk threshold for DOCX and PPTX, in bytes of UTF-8 text: a unit closes at the first paragraph,
// cell or part boundary after it has reached this size.
inline constexpr std::size_t kMaxCharactersLength = 16384;

inline constexpr std::size_t kRecordHeaderSize = 5;         // type byte + 32-bit length
inline constexpr std::uint32_t kMaxPathLength = 64 * 1024;   // longest path a request may carry
inline constexpr std::uint32_t kMaxRecordLength = 256u << 20;  // longest payload a reader accepts

// A request: kind byte, 32-bit little-endian path length, path bytes.
std::string encode_request(DocumentKind kind, std::string_view path);

// The 5-byte header of a record with `length` payload bytes.
std::string encode_record_header(RecordType type, std::uint32_t length);

// Little-endian 32-bit read from 4 bytes.
std::uint32_t read_u32le(const unsigned char* p);

// Reads the whole file. Throws std::runtime_error "Failed to open file: <path>" or
// "Failed to read file: <path>".
std::string ReadFile(const char* path);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD and every Unicode noncharacter
// (U+FDD0..U+FDEF and the code points ending in FFFE or FFFF) removed. Always valid UTF-8.
std::string clean_utf8(std::string_view text);

// Appends code point `cp` as UTF-8 unless it is a surrogate, a noncharacter or out of range
// (then nothing is appended).
void append_code_point(std::string& out, std::int32_t cp);

}  // namespace ingest
