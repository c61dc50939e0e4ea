/*
 * Turns byte strings into well-formed UTF-8, encodes single code points and cuts text at a
 * character boundary. clean_utf8 and valid_utf8 share one scanner, repair_utf8, which walks the
 * input once. It copies each well-formed sequence unchanged and puts U+FFFD in place of each
 * ill-formed run, and its flag decides whether noncharacters are kept.
 */
#include "base/utf8.h"

namespace {

// The mask test matches the last two code points of every plane, for example U+FFFE, U+1FFFF and
// U+10FFFE.
bool is_noncharacter(std::uint32_t cp) { return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE; }

// Encodes without any checks; the only caller is append_code_point, which has already refused
// negatives, surrogates and values above U+10FFFF.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string repair_utf8(std::string_view text, bool drop_noncharacters) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length and bounds of the second byte (Unicode Table 3-7, well-formed sequences).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t k = 1;
    if (len != 0) {
      for (; k < len && i + k < n; ++k) {
        const unsigned char b = s[i + k];
        // Only the second byte has a narrowed range, and later bytes accept 80..BF. For E0 80 the
        // loop stops at k=1 because 80 is below A0, so one U+FFFD stands for E0 and the lone 80
        // then gets its own.
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
        cp = (cp << 6) | (b & 0x3F);
      }
    }
    if (len == 0 || k < len) {
      // Maximal subpart replaced by one U+FFFD.
      out += "\xEF\xBF\xBD";
      // A truncated E2 82 at the end of the input leaves k=2, so both bytes are consumed by one
      // replacement; a byte that cannot start a sequence consumes only itself.
      i += (len == 0) ? 1 : k;
      continue;
    }
    // The sequence is copied from the input bytes rather than re-encoded from cp.
    if (!drop_noncharacters || !is_noncharacter(cp)) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

std::string clean_utf8(std::string_view text) { return repair_utf8(text, true); }

std::string valid_utf8(std::string_view text) { return repair_utf8(text, false); }

void append_code_point(std::string& out, std::int32_t cp) {
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return;
  if (is_noncharacter(static_cast<std::uint32_t>(cp))) return;
  put_utf8(out, static_cast<std::uint32_t>(cp));
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the lead byte of the cut sequence, which then starts the
  // part left out.
  while (end > 0 && utf8_continuation(text[end])) --end;
  return text.substr(0, end);
}
