/*
 * Reads and writes the two bookkeeping files. "file_records" is an 8-byte magic followed by
 * entries that each carry their own length and CRC-32, so encode() output can be appended after
 * header() and decode() keeps every entry up to the first bad one. "failed_files" is a magic, a
 * count and entries sealed by one CRC-32 over all of it, so decode_failed() accepts the file whole
 * or not at all. crc32c() checks with the SSE4.2 instruction on x86-64 when the processor has it,
 * and otherwise with a table.
 */
#include "textsearch/file_records.h"

#include <array>
#include <cstring>

#include "textsearch/sealed_segment.h"

namespace file_records {
namespace {

constexpr char kRecordsMagic[] = "QXFREC01";  // 8 bytes on disk
constexpr char kFailedMagic[] = "QXFAIL01";

std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Each entry is the byte put through eight shift-and-xor steps with the reflected CRC-32
    // polynomial, so crc32 handles a whole byte with one lookup.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

// Inputs shorter than 8 bytes are false, so callers may skip 8 bytes once this holds.
bool has_magic(std::string_view bytes, const char* magic) {
  return bytes.size() >= 8 && std::memcmp(bytes.data(), magic, 8) == 0;
}

// Same construction with the Castagnoli polynomial, used only by the portable path of crc32c.
std::array<uint32_t, 256> make_table_c() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0x82F63B78u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

// The caller does the inversion before and after; here crc goes in and out raw.
uint32_t crc32c_table(const uint8_t* p, size_t n, uint32_t crc) {
  static const std::array<uint32_t, 256> table = make_table_c();
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
// Takes 8 bytes per instruction (memcpy avoids an unaligned load), then the last 0 to 7 bytes one
// at a time.
__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(const uint8_t* p, size_t n, uint32_t crc) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    n -= 8;
  }
  // The 64-bit form leaves the CRC in the low 32 bits, so the truncation loses nothing.
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n > 0) {
    c32 = __builtin_ia32_crc32qi(c32, *p++);
    --n;
  }
  return c32;
}
#endif

}  // namespace

uint32_t crc32c(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  // Probed once, on the first call.
  static const bool hardware = __builtin_cpu_supports("sse4.2");
  if (hardware) return ~crc32c_sse42(p, size, ~0u);
#endif
  return ~crc32c_table(p, size, ~0u);
}

uint32_t crc32(std::string_view bytes, uint32_t crc) {
  static const std::array<uint32_t, 256> table = make_table();
  // Inverting on entry undoes the inversion on exit, so crc32(b, crc32(a)) equals the CRC of a
  // followed by b.
  crc = ~crc;
  for (char ch : bytes) crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::string header() { return std::string(kRecordsMagic, 8); }

std::string encode(const FileRecord& record) {
  std::string payload;
  BinaryIO::writeString(payload, record.path);
  BinaryIO::writeString(payload, record.hash);
  // The id is stored as its u32 bits; decode casts it back and rejects negatives.
  BinaryIO::writeValue(payload, static_cast<uint32_t>(record.first_id));
  BinaryIO::writeValue(payload, record.count);
  std::string out;
  // The length and CRC cover only the payload, so a torn tail shows up as a short read or a
  // checksum mismatch.
  BinaryIO::writeValue(out, static_cast<uint32_t>(payload.size()));
  BinaryIO::writeValue(out, crc32(payload));
  return out + payload;
}

std::string encode_all(const std::vector<FileRecord>& records) {
  std::string out = header();
  for (const auto& r : records) out += encode(r);
  return out;
}

std::optional<std::vector<FileRecord>> decode(std::string_view bytes, bool* damaged) {
  if (damaged) *damaged = false;
  // A header with no entries yields an empty vector with damaged false, unlike a missing header.
  if (!has_magic(bytes, kRecordsMagic)) return std::nullopt;
  std::vector<FileRecord> out;
  BinaryIO::Reader r(bytes.data() + 8, bytes.size() - 8);
  try {
    while (!r.at_end()) {
      const uint32_t size = r.readValue();
      const uint32_t crc = r.readValue();
      const std::string_view payload(r.take(size), size);
      if (crc32(payload) != crc) throw BinaryIO::FormatError("checksum");
      BinaryIO::Reader p(payload.data(), payload.size());
      FileRecord rec;
      rec.path = p.readString();
      rec.hash = p.readString();
      rec.first_id = static_cast<int32_t>(p.readValue());
      rec.count = p.readValue();
      // The payload must be used up exactly; a count of kOpen is accepted as an open record.
      if (!p.at_end() || rec.first_id < 0) throw BinaryIO::FormatError("record");
      out.push_back(std::move(rec));
    }
  } catch (const BinaryIO::FormatError&) {
    // Entries decoded before the bad one are returned; any after it are dropped even if intact.
    if (damaged) *damaged = true;
  }
  return out;
}

std::string encode_failed(const std::vector<FailedFile>& failed) {
  std::string out(kFailedMagic, 8);
  BinaryIO::writeValue(out, static_cast<uint32_t>(failed.size()));
  for (const auto& f : failed) {
    BinaryIO::writeString(out, f.path);
    BinaryIO::writeString(out, f.hash);
    BinaryIO::writeString(out, f.reason);
  }
  // The CRC also covers the magic and the count.
  BinaryIO::writeValue(out, crc32(out));
  return out;
}

std::optional<std::vector<FailedFile>> decode_failed(std::string_view bytes) {
  // 16 is the smallest valid file: 8 magic, 4 count, 4 CRC for an empty list.
  if (!has_magic(bytes, kFailedMagic) || bytes.size() < 16) return std::nullopt;
  const std::string_view body = bytes.substr(0, bytes.size() - 4);
  BinaryIO::Reader tail(bytes.data() + body.size(), 4);
  if (crc32(body) != tail.readValue()) return std::nullopt;
  std::vector<FailedFile> out;
  BinaryIO::Reader r(body.data() + 8, body.size() - 8);
  try {
    const uint32_t n = r.readValue();
    for (uint32_t i = 0; i < n; ++i) {
      FailedFile f;
      f.path = r.readString();
      f.hash = r.readString();
      f.reason = r.readString();
      out.push_back(std::move(f));
    }
    // Bytes left over between the last entry and the CRC reject the file.
    if (!r.at_end()) return std::nullopt;
  } catch (const BinaryIO::FormatError&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace file_records
