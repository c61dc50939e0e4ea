/*
 * Keeps OCR results, one per hash, page and languages, in an append-only log file, "pages.log",
 * inside the given folder. Each record is a four-byte magic, a four-byte body length, the body,
 * then the body's CRC-32, with numbers written low byte first. open reads every record once to
 * build an in-memory index from key to body offset and length, and cuts the file at the first bad
 * record. find reads a body back through that index and checks it again. store appends at the end
 * of the last good record. One mutex guards the descriptor, the index and that end offset.
 */
#include "ingest/ocr_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace ingest {
namespace {

constexpr char kMagic[4] = {'Q', 'O', 'C', '1'};
constexpr std::size_t kHeader = 8;   // magic + body length
constexpr std::size_t kTrailer = 4;  // CRC-32

// Low byte first: 0x01020304 becomes the bytes 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t crc_of(std::string_view body) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
}

// pread may return fewer bytes than asked, so it loops until all n arrive; an interrupted call is
// retried, and an error or end of file before n bytes gives false.
bool pread_all(int fd, char* data, std::size_t n, std::uint64_t offset) {
  while (n > 0) {
    ssize_t r = ::pread(fd, data, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    n -= static_cast<std::size_t>(r);
    offset += static_cast<std::uint64_t>(r);
  }
  return true;
}

// The parts of a body; false when it is not well formed.
struct Body {
  std::string_view hash;
  std::uint32_t page = 0;
  std::string_view languages;
  std::uint8_t outcome = 0;
  std::string_view text;
};

// Layout: a one-byte hash length, the hash, a four-byte page, a one-byte languages length, the
// languages, a one-byte outcome, then the text to the end. The views point into b, so b must
// outlive out.
bool parse_body(std::string_view b, Body& out) {
  std::size_t at = 0;
  auto take = [&](std::size_t n) -> std::optional<std::string_view> {
    // This subtraction never wraps, because at only grows by lengths already checked to fit.
    if (b.size() - at < n) return std::nullopt;
    std::string_view v = b.substr(at, n);
    at += n;
    return v;
  };
  auto hash_length = take(1);
  if (!hash_length) return false;
  auto hash = take(static_cast<unsigned char>((*hash_length)[0]));
  auto page = take(4);
  if (!hash || !page) return false;
  auto languages_length = take(1);
  if (!languages_length) return false;
  auto languages = take(static_cast<unsigned char>((*languages_length)[0]));
  auto outcome = take(1);
  if (!languages || !outcome) return false;
  out.hash = *hash;
  out.page = read_u32le(reinterpret_cast<const unsigned char*>(page->data()));
  out.languages = *languages;
  out.outcome = static_cast<std::uint8_t>((*outcome)[0]);
  out.text = b.substr(at);
  // Outcome 0 means no failure; any value above kUnavailable marks the body as not well formed.
  return out.outcome <= static_cast<std::uint8_t>(OcrFailure::kUnavailable);
}

}  // namespace

// Each length is a single byte, so hash and languages must be at most 255 bytes; store checks this
// before calling.
std::string encode_ocr_cache_body(const std::string& hash, std::uint32_t page,
                                  const std::string& languages, const OcrCache::Entry& entry) {
  std::string body;
  body.push_back(static_cast<char>(hash.size()));
  body += hash;
  put_u32(body, page);
  body.push_back(static_cast<char>(languages.size()));
  body += languages;
  body.push_back(static_cast<char>(entry.failure ? static_cast<std::uint8_t>(*entry.failure) : 0));
  body += entry.text;
  return body;
}

OcrCache::~OcrCache() {
  if (fd_ >= 0) ::close(fd_);
}

// Newlines separate the parts; hash "ab", page 3 and "eng" give "ab\n3\neng".
std::string OcrCache::key(const std::string& hash, std::uint32_t page,
                          const std::string& languages) {
  return hash + '\n' + std::to_string(page) + '\n' + languages;
}

bool OcrCache::open(const std::filesystem::path& dir) {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) return true;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    std::cerr << "The OCR cache folder " << dir.string() << " cannot be made: "
              << std::strerror(errno) << "; pages read from images are not kept." << std::endl;
    return false;
  }
  const std::filesystem::path file = dir / "pages.log";
  // O_NOFOLLOW refuses a symbolic link as the final part of the path.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    std::cerr << "The OCR cache " << file.string() << " cannot be opened: " << std::strerror(errno)
              << "; pages read from images are not kept." << std::endl;
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    std::cerr << "The OCR cache " << file.string() << " is not a regular file." << std::endl;
    return false;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t at = 0;
  std::string body;
  // Example: in a 30-byte file, a record with a 10-byte body takes 8 + 10 + 4 = 22 bytes. The 8
  // bytes left cannot hold a header and trailer, so the loop stops at 22 and the tail is cut.
  while (size - at >= kHeader + kTrailer) {
    char header[kHeader];
    if (!pread_all(fd, header, kHeader, at) || std::memcmp(header, kMagic, 4) != 0) break;
    const std::uint32_t length = read_u32le(reinterpret_cast<const unsigned char*>(header + 4));
    // The check subtracts from the remaining size rather than adding to at, so a huge length
    // cannot overflow.
    if (length > kMaxBody || size - at - kHeader - kTrailer < length) break;
    body.resize(length + kTrailer);
    if (!pread_all(fd, body.data(), body.size(), at + kHeader)) break;
    const std::uint32_t crc =
        read_u32le(reinterpret_cast<const unsigned char*>(body.data() + length));
    std::string_view payload(body.data(), length);
    Body parsed;
    if (crc != crc_of(payload) || !parse_body(payload, parsed)) break;
    // A later record with the same key replaces the earlier entry, so the last one stored wins.
    index_[key(std::string(parsed.hash), parsed.page, std::string(parsed.languages))] =
        Where{at + kHeader, length};
    at += kHeader + length + kTrailer;
  }
  if (at < size) {
    // A damaged or unfinished record: it and everything after it is dropped, so that new
    // records follow the last good one.
    dropped_ = 1;
    // When the cut fails, the cache stays closed with an empty index rather than appending after a
    // damaged tail.
    if (::ftruncate(fd, static_cast<off_t>(at)) != 0) {
      std::cerr << "The OCR cache " << file.string() << " cannot be repaired: "
                << std::strerror(errno) << std::endl;
      ::close(fd);
      index_.clear();
      return false;
    }
    std::cerr << "The OCR cache " << file.string() << " ended with a damaged record ("
              << size - at << " bytes), which was dropped." << std::endl;
  }
  fd_ = fd;
  // The end of the last good record, where store writes next.
  end_ = at;
  return true;
}

bool OcrCache::is_open() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

std::size_t OcrCache::size() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

std::optional<OcrCache::Entry> OcrCache::find(const std::string& hash, std::uint32_t page,
                                              const std::string& languages) const {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return std::nullopt;
  auto it = index_.find(key(hash, page, languages));
  if (it == index_.end()) return std::nullopt;
  std::string body(it->second.length + kTrailer, '\0');
  if (!pread_all(fd_, body.data(), body.size(), it->second.offset)) return std::nullopt;
  std::string_view payload(body.data(), it->second.length);
  const std::uint32_t crc =
      read_u32le(reinterpret_cast<const unsigned char*>(body.data() + it->second.length));
  Body parsed;
  // Checked again: the file may have been damaged since it was opened. Such a page is read again.
  if (crc != crc_of(payload) || !parse_body(payload, parsed)) return std::nullopt;
  Entry entry;
  if (parsed.outcome != 0) entry.failure = static_cast<OcrFailure>(parsed.outcome);
  entry.text = std::string(parsed.text);
  return entry;
}

void OcrCache::store(const std::string& hash, std::uint32_t page, const std::string& languages,
                     const Entry& entry) {
  if (hash.size() > 255 || languages.size() > 255) return;
  std::string body = encode_ocr_cache_body(hash, page, languages, entry);
  if (body.size() > kMaxBody) return;
  // The record is built before the lock is taken, so only the write itself holds the mutex.
  std::string record(kMagic, 4);
  put_u32(record, static_cast<std::uint32_t>(body.size()));
  record += body;
  put_u32(record, crc_of(body));
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  // Written at the end known to hold good records, in one call; a failed write is cut off again.
  std::size_t written = 0;
  while (written < record.size()) {
    ssize_t w = ::pwrite(fd_, record.data() + written, record.size() - written,
                         static_cast<off_t>(end_ + written));
    if (w < 0 && errno == EINTR) continue;
    // On an error, the partly written tail is cut back to end_; neither the index nor end_
    // changes, so the page is simply not cached.
    if (w <= 0) {
      if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0) {
        // The tail stays damaged on disk; the next open cuts it.
      }
      return;
    }
    written += static_cast<std::size_t>(w);
  }
  // The index is updated only after the whole record is on disk. Its offset skips the header, as
  // open's entries do.
  index_[key(hash, page, languages)] = Where{end_ + kHeader, static_cast<std::uint32_t>(body.size())};
  end_ += record.size();
}

}  // namespace ingest
