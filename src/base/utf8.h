// UTF-8 helpers shared by every module: repairing bytes that should be UTF-8 (page texts, file
// names shown in replies) and cutting text at a character boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A byte inside a UTF-8 character (not its first).
inline bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal subpart) and every
// Unicode noncharacter (U+FDD0..U+FDEF and the code points ending in FFFE or FFFF) removed. Always
// valid UTF-8.
std::string clean_utf8(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD and everything else kept: the
// display form of a file name, which is bytes.
std::string valid_utf8(std::string_view text);

// Appends code point `cp` as UTF-8 unless it is a surrogate, a noncharacter or out of range
// (then nothing is appended).
void append_code_point(std::string& out, std::int32_t cp);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a UTF-8
// sequence (empty when the first character is longer than `max_bytes`).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);
