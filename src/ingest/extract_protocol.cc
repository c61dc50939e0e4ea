/*
 * Builds the byte strings of requests and record headers, lowest byte first, and decodes the
 * 32-byte file identity that ends a request. OpenedFile opens a source once, checks it with fstat
 * on that descriptor and records its identity; read_all then reads exactly that many bytes and
 * notices growth or shrinking. ReadFile is a separate stream-based whole-file read that reports
 * failure by throwing.
 */
#include "ingest/extract_protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace ingest {
namespace {

// Appends the lowest byte first: 0x01020304 becomes the bytes 04 03 02 01.
void put_u32le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_u64le(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Walks from p[7] down to p[0], shifting left each time, so p[0] ends up as the lowest byte; this
// undoes put_u64le.
std::uint64_t read_u64le(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// The result is 1 kind byte, 4 length bytes, the path, then 32 identity bytes: for "/a.pdf" (6
// bytes) that is 43 bytes. A default identity sends 32 zero bytes.
std::string encode_request(DocumentKind kind, std::string_view path,
                           const FileIdentity& expected) {
  std::string out;
  out.push_back(static_cast<char>(kind));
  put_u32le(out, static_cast<std::uint32_t>(path.size()));
  out.append(path);
  put_u64le(out, expected.device);
  put_u64le(out, expected.inode);
  put_u64le(out, expected.size);
  // The signed time is sent as its unsigned bit pattern, and decode_identity casts it back, so a
  // negative time survives the round trip.
  put_u64le(out, static_cast<std::uint64_t>(expected.mtime_ns));
  return out;
}

// The page number follows the 32 identity bytes, so the "/a.pdf" example grows from 43 to 47
// bytes.
std::string encode_ocr_request(std::string_view path, const FileIdentity& expected,
                               std::uint32_t page) {
  std::string out = encode_request(DocumentKind::kOcrPage, path, expected);
  put_u32le(out, page);
  return out;
}

// `p` must point at the 32 identity bytes. The fields are read in the order encode_request writes
// them.
FileIdentity decode_identity(const unsigned char* p) {
  FileIdentity id;
  id.device = read_u64le(p);
  id.inode = read_u64le(p + 8);
  id.size = read_u64le(p + 16);
  id.mtime_ns = static_cast<std::int64_t>(read_u64le(p + 24));
  return id;
}

OpenedFile::OpenedFile(const std::string& path, std::uint64_t max_size) : path_(path) {
  // O_NONBLOCK keeps a FIFO with no writer from holding the open, and O_CLOEXEC keeps the
  // descriptor out of any program the process starts.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    message_ = "Failed to open file: " + path;
    return;
  }
  struct stat st;
  // fstat on the same descriptor, not stat on the path, so the checks and the identity belong to
  // the file that was actually opened.
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    message_ = "Failed to open file: " + path;
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    message_ = "Not a regular file: " + path;
    return;
  }
  // Only this branch sets kTooLarge; the earlier failures keep the member's default kReadFailed.
  // On every failure the identity stays all zero, so known() is false.
  if (static_cast<std::uint64_t>(st.st_size) > max_size) {
    ::close(fd);
    failure_ = FailureCode::kTooLarge;
    message_ = "The file holds " + std::to_string(st.st_size) + " bytes, more than the limit of " +
               std::to_string(max_size);
    return;
  }
  identity_.device = static_cast<std::uint64_t>(st.st_dev);
  identity_.inode = static_cast<std::uint64_t>(st.st_ino);
  identity_.size = static_cast<std::uint64_t>(st.st_size);
  // Whole seconds become nanoseconds before the remainder is added: 1 s and 500 ns give
  // 1000000500.
  identity_.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  fd_ = fd;
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Needs ok(): it reads through fd_ and trusts identity_.size from the constructor's fstat.
bool OpenedFile::read_all(std::string& out) {
  out.assign(static_cast<std::size_t>(identity_.size), '\0');
  std::size_t got = 0;
  for (;;) {
    // One byte more than expected tells a file that grew from one that did not.
    char extra;
    // Once all expected bytes are in, one more byte is asked for into `extra`. For a 10-byte file,
    // a read at offset 10 that returns 1 makes `got` 11, the loop stops, and the size check below
    // fails.
    char* at = got < out.size() ? out.data() + got : &extra;
    std::size_t want = got < out.size() ? out.size() - got : 1;
    ssize_t n = ::pread(fd_, at, want, static_cast<off_t>(got));
    // A read interrupted by a signal is retried at the same offset, since `got` has not moved.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      message_ = "Failed to read file: " + path_;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > out.size()) break;
  }
  // This catches both directions: a file that shrank hits end of file with `got` below the size,
  // and one that grew leaves `got` one above it.
  if (got != out.size()) {
    message_ = "The file changed while it was read: " + path_;
    return false;
  }
  return true;
}

// The header is always kRecordHeaderSize (5) bytes: the type byte, then the length, lowest byte
// first.
std::string encode_record_header(RecordType type, std::uint32_t length) {
  std::string out;
  out.push_back(static_cast<char>(type));
  put_u32le(out, length);
  return out;
}

// Undoes put_u32le: p[0] becomes the lowest byte.
std::uint32_t read_u32le(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string ReadFile(const char* path) {
  // Opening at the end makes tellg return the file's length without a separate stat.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error(std::string("Failed to open file: ") + path);
  std::error_code ec;
  std::streamoff size = in.tellg();
  // A folder opens as a stream on Linux but has no bytes to give.
  if (size < 0 || std::filesystem::is_directory(path, ec)) throw std::runtime_error(std::string("Failed to read file: ") + path);
  std::string data(static_cast<std::size_t>(size), '\0');
  // Returns to the start after measuring; if the file shrank in between, the read below comes up
  // short and throws.
  in.seekg(0);
  if (!in.read(data.data(), size)) {
    throw std::runtime_error(std::string("Failed to read file: ") + path);
  }
  return data;
}

}  // namespace ingest
