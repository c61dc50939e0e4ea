/*
 * Implements an append-only file of checksummed records. It starts with a 16-byte header (8 magic
 * bytes, a version, and a CRC of those 12 bytes); each record is framed by an optional marker, its
 * length and a CRC over the length and payload. Open creates a missing or empty file atomically
 * through a temporary file and a durable rename, checks the header, and hands each intact payload
 * to a visitor. Damage only at the end is cut off; damage between records makes Open write a
 * repaired copy over the file. Append writes frames at the tracked size, and single-record files
 * use the same header and framing.
 */
#include "semantic/zentrove/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace zentrove {

// Integers are stored by copying their native bytes, so a build for a big-endian host fails here
// instead of writing a different format.
static_assert(std::endian::native == std::endian::little, "the file format is written little-endian");

namespace {

// 8 magic bytes, a 4-byte version and a 4-byte CRC.
constexpr size_t kHeaderBytes = 16;
// The marker in front of every record of a version 2 file. 0xE7 followed by 0x5A is never valid
// UTF-8, so the text of a record does not hold it by chance.
constexpr char kRecordMarker[4] = {'\xE7', '\x5A', '\x9C', '\x3B'};

// A marked frame is a 4-byte marker, a 4-byte length and a 4-byte CRC; an unmarked frame omits the
// marker.
size_t FrameBytes(uint32_t version) { return version >= kMarkedFormatVersion ? 12 : 8; }

std::string Errno(const std::string& what, const std::string& path) {
  // Callers build this right after the failing call, before close or unlink, so errno still
  // belongs to that call.
  return what + " " + path + ": " + std::strerror(errno);
}

std::string MakeHeader(std::string_view magic, uint32_t version) {
  // The magic is cut or padded with zero bytes to exactly 8 bytes, so the version always starts at
  // byte 8.
  std::string header(magic.substr(0, 8));
  header.resize(8, '\0');
  PutU32(&header, version);
  PutU32(&header, Crc32(header));
  return header;
}

// Checks a header read from a file: "" when it is ours (its version in `*version`), else the reason.
std::string CheckHeader(std::string_view header, std::string_view magic, uint32_t* version) {
  if (header.size() != kHeaderBytes) return "file too short for its header";
  if (header.substr(0, 8) != magic.substr(0, 8)) return "not a file of this store (magic)";
  PayloadReader reader(header.substr(8));
  *version = reader.U32();
  uint32_t crc = reader.U32();
  // The CRC covers the magic and the version, so a flipped version byte is reported as damage and
  // not as an unknown version.
  if (crc != Crc32(header.substr(0, 12))) return "damaged header";
  if (*version != kFormatVersion && *version != kMarkedFormatVersion) {
    return "unsupported format version " + std::to_string(*version);
  }
  return "";
}

std::string Frame(std::string_view payload, uint32_t version) {
  std::string frame;
  frame.reserve(FrameBytes(version) + payload.size());
  if (version >= kMarkedFormatVersion) frame.append(kRecordMarker, 4);
  std::string length;
  PutU32(&length, static_cast<uint32_t>(payload.size()));
  frame.append(length);
  // The CRC is chained: it starts over the 4 length bytes and continues over the payload. The
  // marker is not covered, because a record is only accepted after the marker has matched.
  PutU32(&frame, Crc32(payload, Crc32(length)));
  frame.append(payload);
  return frame;
}

// Retries on EINTR and continues after short reads. A read of 0 bytes (end of file before `n`
// bytes) counts as failure.
bool ReadFully(int fd, uint64_t offset, size_t n, std::string* out) {
  out->resize(n);
  size_t done = 0;
  while (done < n) {
    ssize_t got = pread(fd, out->data() + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool WriteFully(int fd, uint64_t offset, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t put = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// Writes `data` to a new file `path` and syncs it.
bool WriteNewFile(const std::string& path, std::string_view data, std::string* error) {
  // O_TRUNC overwrites a temporary file left behind by an earlier failed attempt.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = Errno("cannot create", path);
    return false;
  }
  // Synced before the caller renames it, so the final name never points at contents that are not
  // yet on disk.
  bool ok = WriteFully(fd, 0, data) && fsync(fd) == 0;
  if (!ok) *error = Errno("cannot write", path);
  close(fd);
  if (!ok) unlink(path.c_str());
  return ok;
}

enum class Probe { kIntact, kDamaged, kIoError };

// Reads the record framed at `offset` of a file of `file_size` bytes: its payload and the offset
// just past it, or why it is damaged.
Probe ReadRecordAt(int fd, uint64_t offset, uint64_t file_size, uint32_t version, std::string* payload,
                   uint64_t* end, std::string* why) {
  const size_t frame_bytes = FrameBytes(version);
  // Callers keep `offset` at or below `file_size`, so this subtraction cannot wrap.
  if (file_size - offset < frame_bytes) {
    *why = "torn record frame";
    return Probe::kDamaged;
  }
  std::string frame;
  if (!ReadFully(fd, offset, frame_bytes, &frame)) return Probe::kIoError;
  std::string_view view(frame);
  if (version >= kMarkedFormatVersion) {
    if (view.substr(0, 4) != std::string_view(kRecordMarker, 4)) {
      *why = "no record marker";
      return Probe::kDamaged;
    }
    view.remove_prefix(4);
  }
  PayloadReader reader(view);
  const uint32_t length = reader.U32();
  const uint32_t crc = reader.U32();
  // Both bounds are checked before any allocation. The subtraction is safe because the frame check
  // above passed. For example, with 100 bytes left and a 12-byte frame, a length of 90 is
  // rejected.
  if (length > kMaxRecordBytes || length > file_size - offset - frame_bytes) {
    *why = "torn or damaged record length";
    return Probe::kDamaged;
  }
  if (!ReadFully(fd, offset + frame_bytes, length, payload)) return Probe::kIoError;
  // After the marker is removed, `view` starts at the length field, so this repeats the chaining
  // that Frame used.
  if (Crc32(*payload, Crc32(view.substr(0, 4))) != crc) {
    *why = "record checksum mismatch";
    return Probe::kDamaged;
  }
  *end = offset + frame_bytes + length;
  return Probe::kIntact;
}

// Finds the first intact record at or after `from`: `*next` is its offset, or `file_size` when
// there is none. In a marked file only the places holding a marker are tried, and `*markers`
// counts those that did not start an intact record; in a version 1 file every offset whose length
// field fits is tried.
Probe FindNextRecord(int fd, uint64_t from, uint64_t file_size, uint32_t version, uint64_t* next,
                     uint64_t* markers) {
  // Scans in 1 MiB chunks so a long damaged region is not read into memory at once.
  constexpr size_t kChunk = 1 << 20;
  const bool marked = version >= kMarkedFormatVersion;
  const size_t frame_bytes = FrameBytes(version);
  std::string chunk, payload, why;
  // The `file_size >= 4` test keeps `file_size - 4` from wrapping for tiny files.
  for (uint64_t base = from; file_size >= 4 && base <= file_size - 4;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, file_size - base));
    if (!ReadFully(fd, base, n, &chunk)) return Probe::kIoError;
    for (size_t i = 0; i + 4 <= n; ++i) {
      const uint64_t at = base + i;
      if (marked) {
        // Jumps straight to the next marker in the chunk; when none is left, the rest of the chunk
        // is skipped.
        const void* hit = memmem(chunk.data() + i, n - i, kRecordMarker, 4);
        if (hit == nullptr) break;
        // `i` lands on the marker itself. If the probe fails, ++i moves one byte past it, so a
        // marker that overlaps the false one is still tried.
        i = static_cast<size_t>(static_cast<const char*>(hit) - chunk.data());
      } else {
        uint32_t length;
        std::memcpy(&length, chunk.data() + i, 4);
        // In unmarked files any 4 bytes can pass for a length, so only offsets whose length fits
        // in the file are probed.
        if (file_size - at < frame_bytes || length > kMaxRecordBytes || length > file_size - at - frame_bytes) {
          continue;
        }
      }
      uint64_t end = 0;
      // The full CRC check rejects a marker or length that appears by chance inside payload bytes.
      Probe probe = ReadRecordAt(fd, base + i, file_size, version, &payload, &end, &why);
      if (probe == Probe::kIoError) return probe;
      if (probe == Probe::kIntact) {
        *next = base + i;
        return Probe::kIntact;
      }
      // Each false marker is counted, and Open adds it to the damaged records.
      if (marked) ++*markers;
    }
    if (base + n >= file_size) break;
    // A 4-byte marker that straddles two chunks begins in the last three bytes, which the loop
    // above never probes; these become the next chunk's first places.
    base += n - 3;  // the last three bytes start the next chunk's first places
  }
  *next = file_size;
  return Probe::kIntact;
}

// Writes `header` and then the byte ranges `spans` of `from_fd` to the new file `path`, synced.
bool WriteRepairedCopy(int from_fd, const std::string& path, std::string_view header,
                       const std::vector<std::pair<uint64_t, uint64_t>>& spans, std::string* error) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = Errno("cannot create", path);
    return false;
  }
  bool ok = WriteFully(fd, 0, header);
  uint64_t out = header.size();
  std::string buffer;
  for (const auto& [begin, end] : spans) {
    // Copies in pieces of at most 1 MiB and stops at the first failed read or write.
    for (uint64_t at = begin; ok && at < end;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(end - at, 1 << 20));
      ok = ReadFully(from_fd, at, n, &buffer) && WriteFully(fd, out, buffer);
      at += n;
      out += n;
    }
  }
  ok = ok && fsync(fd) == 0;
  if (!ok) *error = Errno("cannot write", path);
  close(fd);
  if (!ok) unlink(path.c_str());
  return ok;
}

}  // namespace

// Passing an earlier result as `crc` continues it, so Crc32(b, Crc32(a)) is the CRC of a followed
// by b.
uint32_t Crc32(std::string_view data, uint32_t crc) {
  // zlib takes at most uInt bytes per call.
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), 1u << 30);
    crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n)));
    data.remove_prefix(n);
  }
  return crc;
}

void PutU32(std::string* out, uint32_t v) { out->append(reinterpret_cast<const char*>(&v), 4); }
void PutU64(std::string* out, uint64_t v) { out->append(reinterpret_cast<const char*>(&v), 8); }
// A 4-byte length followed by the bytes; PayloadReader::Bytes reads this back.
void PutBytes(std::string* out, std::string_view bytes) {
  PutU32(out, static_cast<uint32_t>(bytes.size()));
  out->append(bytes);
}

std::string_view PayloadReader::Raw(size_t n) {
  // Failure is sticky: once a read runs short, every later read returns empty or zero, so callers
  // can check ok() once at the end.
  if (!ok_ || data_.size() < n) {
    ok_ = false;
    return {};
  }
  std::string_view out = data_.substr(0, n);
  data_.remove_prefix(n);
  return out;
}
uint8_t PayloadReader::U8() {
  std::string_view b = Raw(1);
  return b.empty() ? 0 : static_cast<uint8_t>(b[0]);
}
uint32_t PayloadReader::U32() {
  uint32_t v = 0;
  std::string_view b = Raw(4);
  if (!b.empty()) std::memcpy(&v, b.data(), 4);
  return v;
}
uint64_t PayloadReader::U64() {
  uint64_t v = 0;
  std::string_view b = Raw(8);
  if (!b.empty()) std::memcpy(&v, b.data(), 8);
  return v;
}
// When the length itself cannot be read, U32 returns 0 and the reader is already failed, so the
// result is empty.
std::string_view PayloadReader::Bytes() { return Raw(U32()); }

bool SyncParentDir(const std::string& path, std::string* error) {
  // A bare file name has no parent part, so the current directory is synced.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  // Syncing the directory makes a rename into it durable, not only the file's contents.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno("cannot open folder", dir);
    return false;
  }
  bool ok = fsync(fd) == 0;
  if (!ok) *error = Errno("cannot sync folder", dir);
  close(fd);
  return ok;
}

bool RenameDurably(const std::string& from, const std::string& to, std::string* error) {
  // rename replaces an existing target in one step, so readers see either the old file or the new
  // one.
  if (rename(from.c_str(), to.c_str()) != 0) {
    *error = Errno("cannot rename to", to);
    return false;
  }
  return SyncParentDir(to, error);
}

std::unique_ptr<RecordFile> RecordFile::Open(const std::string& path, std::string_view magic,
                                             const Visitor& visit, std::string* error, OpenReport* report_out,
                                             const OpenOptions& options) {
  OpenReport report;
  struct stat st {};
  const bool exists = stat(path.c_str(), &st) == 0;
  // Counts as created only when stat failed with ENOENT. Any other stat failure falls through to
  // open below, which reports it.
  report.created = !exists && errno == ENOENT;
  // An empty regular file, such as one created but never written, is given a header as if it were
  // new.
  report.was_empty = exists && S_ISREG(st.st_mode) && st.st_size == 0;
  if (report.created || report.was_empty) {
    // A new file appears whole with its header or not at all.
    std::string tmp = path + ".tmp";
    // New files always get the marked format; older unmarked files are still read and kept in
    // their own version.
    if (!WriteNewFile(tmp, MakeHeader(magic, kMarkedFormatVersion), error) || !RenameDurably(tmp, path, error)) {
      return nullptr;
    }
  }
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno("cannot open", path);
    return nullptr;
  }
  // Every failure after open goes through this lambda, so the descriptor is closed on each path.
  auto fail = [&](const std::string& why) -> std::unique_ptr<RecordFile> {
    *error = why;
    close(fd);
    return nullptr;
  };
  if (fstat(fd, &st) != 0) return fail(Errno("cannot stat", path));
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  std::string header;
  // Reads at most 16 bytes; a shorter file gives a short header, which CheckHeader rejects.
  if (!ReadFully(fd, 0, std::min<uint64_t>(kHeaderBytes, file_size), &header)) return fail(Errno("cannot read", path));
  uint32_t version = 0;
  if (std::string why = CheckHeader(header, magic, &version); !why.empty()) return fail(path + ": " + why);

  uint64_t offset = kHeaderBytes;
  uint64_t dropped = 0;  // damaged bytes before `offset`
  bool damage_between = false;
  std::vector<std::pair<uint64_t, uint64_t>> intact;  // ranges of intact records, in file order
  std::string payload, why;
  while (offset < file_size) {
    uint64_t end = 0;
    Probe probe = ReadRecordAt(fd, offset, file_size, version, &payload, &end, &why);
    if (probe == Probe::kIoError) return fail(Errno("cannot read", path));
    if (probe == Probe::kIntact) {
      if (dropped != 0) damage_between = true;
      // Adjacent intact records are merged into one range, so the repaired copy is written from as
      // few spans as possible.
      if (!intact.empty() && intact.back().second == offset) {
        intact.back().second = end;
      } else {
        intact.emplace_back(offset, end);
      }
      ++report.records;
      // The end offset is reported with the skipped bytes subtracted: where the record will end
      // once the file is repaired. For example, 100 damaged bytes followed by a record ending at
      // 500 gives 400.
      visit(payload, end - dropped);
      offset = end;
      continue;
    }
    uint64_t next = file_size;
    uint64_t markers = 0;
    if (FindNextRecord(fd, offset + 1, file_size, version, &next, &markers) == Probe::kIoError) {
      return fail(Errno("cannot read", path));
    }
    // One for the record that failed here, plus the false markers passed on the way to the next
    // intact one.
    report.damaged_records += 1 + markers;
    report.damaged_bytes += next - offset;
    if (next < file_size) {
      std::fprintf(stderr, "zentrove: %s: %s at offset %llu; %llu bytes skipped up to the next intact record\n",
                   path.c_str(), why.c_str(), static_cast<unsigned long long>(offset),
                   static_cast<unsigned long long>(next - offset));
    } else {
      std::fprintf(stderr, "zentrove: %s: %s at offset %llu; cutting %llu bytes\n", path.c_str(), why.c_str(),
                   static_cast<unsigned long long>(offset), static_cast<unsigned long long>(file_size - offset));
    }
    dropped += next - offset;
    offset = next;
  }

  // With nothing intact after the damage, file_size - dropped is the end of the last intact
  // record, so truncating there keeps every offset already reported.
  if (dropped != 0 && !damage_between) {
    // Damage at the end only: cutting the file keeps every intact record where it is.
    if (ftruncate(fd, static_cast<off_t>(file_size - dropped)) != 0 || fsync(fd) != 0) {
      return fail(Errno("cannot cut the damaged tail of", path));
    }
  } else if (dropped != 0) {
    // The caller's hook runs before the file is rewritten; if it returns false, Open fails with
    // the hook's error and the file is left untouched.
    if (options.before_repair && !options.before_repair(error)) return fail(*error);
    const std::string tmp = path + ".tmp";
    if (!WriteRepairedCopy(fd, tmp, header, intact, error) || !RenameDurably(tmp, path, error)) return fail(*error);
    close(fd);
    // After the rename, the old descriptor refers to the replaced file, so the new one is opened.
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      *error = Errno("cannot reopen", path);
      return nullptr;
    }
    report.rewritten = true;
  }
  if (report_out != nullptr) *report_out = report;
  // In every case the size is what remains after the damaged bytes are removed, and later appends
  // start there.
  return std::unique_ptr<RecordFile>(new RecordFile(fd, path, file_size - dropped, version));
}

RecordFile::~RecordFile() { close(fd_); }

bool RecordFile::Append(std::string_view payload, uint64_t* end_offset, std::string* error) {
  if (payload.size() > kMaxRecordBytes) {
    *error = "record too large";
    return false;
  }
  // Frames in the file's own version, so records appended to an unmarked file stay unmarked.
  std::string frame = Frame(payload, version_);
  // Writes at the tracked size with pwrite, not at the end of the file, so a tail cut by ftruncate
  // after a failure is overwritten by the next append.
  if (!WriteFully(fd_, size_, frame)) {
    *error = Errno("cannot append to", path_);
    // Leave no partial record behind for the next append to follow.
    if (ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
      *error += " (and cannot cut it back)";
    }
    return false;
  }
  // The size advances only after the whole frame is written.
  size_ += frame.size();
  *end_offset = size_;
  return true;
}

// Append does not sync; callers choose when to call Sync to make appended records durable.
bool RecordFile::Sync(std::string* error) {
  if (fdatasync(fd_) != 0) {
    *error = Errno("cannot sync", path_);
    return false;
  }
  return true;
}

bool WriteSingleRecordFile(const std::string& path, std::string_view magic, std::string_view payload,
                           std::string* error) {
  // Single-record files are written in the unmarked format; the reader below accepts either
  // format.
  std::string data = MakeHeader(magic, kFormatVersion) + Frame(payload, kFormatVersion);
  std::string tmp = path + ".tmp";
  return WriteNewFile(tmp, data, error) && RenameDurably(tmp, path, error);
}

bool ReadSingleRecordFile(const std::string& path, std::string_view magic, std::string* payload,
                          std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno("cannot open", path);
    return false;
  }
  struct stat st {};
  std::string data;
  // Files larger than this cap are reported as unreadable and are never read into memory.
  bool read_ok = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) <= kMaxRecordBytes + 64 &&
                 ReadFully(fd, 0, static_cast<size_t>(st.st_size), &data);
  close(fd);
  if (!read_ok) {
    *error = "cannot read " + path;
    return false;
  }
  std::string_view view(data);
  uint32_t version = 0;
  if (std::string why = CheckHeader(view.substr(0, std::min(view.size(), kHeaderBytes)), magic, &version);
      !why.empty()) {
    *error = path + ": " + why;
    return false;
  }
  view.remove_prefix(kHeaderBytes);
  if (version >= kMarkedFormatVersion) {
    if (view.substr(0, 4) != std::string_view(kRecordMarker, 4)) {
      *error = path + ": damaged record";
      return false;
    }
    view.remove_prefix(4);
  }
  PayloadReader reader(view);
  uint32_t length = reader.U32();
  uint32_t crc = reader.U32();
  std::string_view body = reader.Raw(length);
  // The record must fill the rest of the file exactly; trailing bytes, a short body or a CRC
  // mismatch are all reported as damage.
  if (!reader.ok() || !reader.at_end() || Crc32(body, Crc32(view.substr(0, 4))) != crc) {
    *error = path + ": damaged record";
    return false;
  }
  payload->assign(body);
  return true;
}

}  // namespace zentrove
