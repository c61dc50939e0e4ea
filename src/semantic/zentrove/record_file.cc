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

namespace zentrove {

static_assert(std::endian::native == std::endian::little, "the file format is written little-endian");

namespace {

constexpr size_t kHeaderBytes = 16;
constexpr size_t kFrameBytes = 8;

std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::string MakeHeader(std::string_view magic) {
  std::string header(magic.substr(0, 8));
  header.resize(8, '\0');
  PutU32(&header, kFormatVersion);
  PutU32(&header, Crc32(header));
  return header;
}

// Checks a header read from a file: "" when it is ours, else the reason.
std::string CheckHeader(std::string_view header, std::string_view magic) {
  if (header.size() != kHeaderBytes) return "file too short for its header";
  if (header.substr(0, 8) != magic.substr(0, 8)) return "not a file of this store (magic)";
  PayloadReader reader(header.substr(8));
  uint32_t version = reader.U32();
  uint32_t crc = reader.U32();
  if (crc != Crc32(header.substr(0, 12))) return "damaged header";
  if (version != kFormatVersion) return "unsupported format version " + std::to_string(version);
  return "";
}

std::string Frame(std::string_view payload) {
  std::string frame;
  frame.reserve(kFrameBytes + payload.size());
  PutU32(&frame, static_cast<uint32_t>(payload.size()));
  uint32_t crc = Crc32(payload, Crc32(frame));
  PutU32(&frame, crc);
  frame.append(payload);
  return frame;
}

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
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = Errno("cannot create", path);
    return false;
  }
  bool ok = WriteFully(fd, 0, data) && fsync(fd) == 0;
  if (!ok) *error = Errno("cannot write", path);
  close(fd);
  if (!ok) unlink(path.c_str());
  return ok;
}

}  // namespace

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
void PutBytes(std::string* out, std::string_view bytes) {
  PutU32(out, static_cast<uint32_t>(bytes.size()));
  out->append(bytes);
}

std::string_view PayloadReader::Raw(size_t n) {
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
std::string_view PayloadReader::Bytes() { return Raw(U32()); }

bool SyncParentDir(const std::string& path, std::string* error) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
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
  if (rename(from.c_str(), to.c_str()) != 0) {
    *error = Errno("cannot rename to", to);
    return false;
  }
  return SyncParentDir(to, error);
}

std::unique_ptr<RecordFile> RecordFile::Open(const std::string& path, std::string_view magic,
                                             const Visitor& visit, std::string* error) {
  if (access(path.c_str(), F_OK) != 0) {
    // A new file appears whole with its header or not at all.
    std::string tmp = path + ".tmp";
    if (!WriteNewFile(tmp, MakeHeader(magic), error) || !RenameDurably(tmp, path, error)) return nullptr;
  }
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno("cannot open", path);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = Errno("cannot stat", path);
    close(fd);
    return nullptr;
  }
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  std::string buffer;
  if (!ReadFully(fd, 0, std::min<uint64_t>(kHeaderBytes, file_size), &buffer)) {
    *error = Errno("cannot read", path);
    close(fd);
    return nullptr;
  }
  if (std::string why = CheckHeader(buffer, magic); !why.empty()) {
    *error = path + ": " + why;
    close(fd);
    return nullptr;
  }
  uint64_t offset = kHeaderBytes;
  std::string damage;
  while (offset < file_size) {
    if (file_size - offset < kFrameBytes) {
      damage = "torn record frame";
      break;
    }
    std::string frame;
    if (!ReadFully(fd, offset, kFrameBytes, &frame)) {
      *error = Errno("cannot read", path);
      close(fd);
      return nullptr;
    }
    PayloadReader reader(frame);
    uint32_t length = reader.U32();
    uint32_t crc = reader.U32();
    if (length > kMaxRecordBytes || length > file_size - offset - kFrameBytes) {
      damage = "torn or damaged record length";
      break;
    }
    std::string payload;
    if (!ReadFully(fd, offset + kFrameBytes, length, &payload)) {
      *error = Errno("cannot read", path);
      close(fd);
      return nullptr;
    }
    if (Crc32(payload, Crc32(std::string_view(frame).substr(0, 4))) != crc) {
      damage = "record checksum mismatch";
      break;
    }
    offset += kFrameBytes + length;
    visit(payload, offset);
  }
  if (offset < file_size) {
    std::fprintf(stderr, "zentrove: %s: %s at offset %llu; cutting %llu bytes\n", path.c_str(),
                 damage.c_str(), static_cast<unsigned long long>(offset),
                 static_cast<unsigned long long>(file_size - offset));
    if (ftruncate(fd, static_cast<off_t>(offset)) != 0 || fsync(fd) != 0) {
      *error = Errno("cannot cut the damaged tail of", path);
      close(fd);
      return nullptr;
    }
  }
  return std::unique_ptr<RecordFile>(new RecordFile(fd, path, offset));
}

RecordFile::~RecordFile() { close(fd_); }

bool RecordFile::Append(std::string_view payload, uint64_t* end_offset, std::string* error) {
  if (payload.size() > kMaxRecordBytes) {
    *error = "record too large";
    return false;
  }
  std::string frame = Frame(payload);
  if (!WriteFully(fd_, size_, frame)) {
    *error = Errno("cannot append to", path_);
    // Leave no partial record behind for the next append to follow.
    if (ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
      *error += " (and cannot cut it back)";
    }
    return false;
  }
  size_ += frame.size();
  *end_offset = size_;
  return true;
}

bool RecordFile::Sync(std::string* error) {
  if (fdatasync(fd_) != 0) {
    *error = Errno("cannot sync", path_);
    return false;
  }
  return true;
}

bool WriteSingleRecordFile(const std::string& path, std::string_view magic, std::string_view payload,
                           std::string* error) {
  std::string data = MakeHeader(magic) + Frame(payload);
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
  bool read_ok = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) <= kMaxRecordBytes + 64 &&
                 ReadFully(fd, 0, static_cast<size_t>(st.st_size), &data);
  close(fd);
  if (!read_ok) {
    *error = "cannot read " + path;
    return false;
  }
  std::string_view view(data);
  if (std::string why = CheckHeader(view.substr(0, std::min(view.size(), kHeaderBytes)), magic); !why.empty()) {
    *error = path + ": " + why;
    return false;
  }
  view.remove_prefix(kHeaderBytes);
  PayloadReader reader(view);
  uint32_t length = reader.U32();
  uint32_t crc = reader.U32();
  std::string_view body = reader.Raw(length);
  if (!reader.ok() || !reader.at_end() || Crc32(body, Crc32(view.substr(0, 4))) != crc) {
    *error = path + ": damaged record";
    return false;
  }
  payload->assign(body);
  return true;
}

}  // namespace zentrove
