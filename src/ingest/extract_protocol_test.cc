/*
 * Checks the byte layouts that encode_request and encode_record_header produce and decode_identity
 * and read_u32le read back, how clean_utf8, valid_utf8 and append_code_point treat valid,
 * noncharacter and ill-formed input, and that ReadFile returns a file's bytes unchanged and throws
 * std::runtime_error for a missing path or a folder.
 */
#include "ingest/extract_protocol.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace ingest {
namespace {

TEST(ExtractProtocol, RequestLayout) {
  EXPECT_EQ(encode_request(DocumentKind::kDocx, "/a b"),
            std::string("\x02\x04\0\0\0/a b", 9) + std::string(kFileIdentitySize, '\0'));
  FileIdentity id{0x0102030405060708, 42, 1u << 31, -5};
  std::string request = encode_request(DocumentKind::kPdf, "/p", id);
  // The identity starts at offset 7: one kind byte, four length bytes, then the two bytes of "/p".
  ASSERT_EQ(request.size(), 7 + kFileIdentitySize);
  // The first identity field is written least significant byte first.
  EXPECT_EQ(request.substr(7, 8), "\x08\x07\x06\x05\x04\x03\x02\x01");
  EXPECT_EQ(decode_identity(reinterpret_cast<const unsigned char*>(request.data() + 7)), id);
  std::string header = encode_record_header(RecordType::kUnit, 0x01020304);
  // A record header is five bytes: the type byte, then the length in little-endian order.
  EXPECT_EQ(header, std::string("\x01\x04\x03\x02\x01", 5));
  EXPECT_EQ(read_u32le(reinterpret_cast<const unsigned char*>(header.data() + 1)), 0x01020304u);
}

TEST(ExtractProtocol, CleanUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x88\x80 \xF0\x9D\x90\x80", "caf\xC3\xA9 \xE2\x88\x80 \xF0\x9D\x90\x80"},
      {"a\xEF\xBF\xBF" "b", "ab"},                  // U+FFFF dropped
      {"a\xEF\xBF\xBE" "b", "ab"},                  // U+FFFE dropped
      {"a\xEF\xB7\x90" "b", "ab"},                  // U+FDD0 dropped
      {"a\xF4\x8F\xBF\xBF" "b", "ab"},              // U+10FFFF dropped
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},           // invalid byte
      {"a\xC3", "a\xEF\xBF\xBD"},                   // cut sequence at the end
      {"a\xED\xA0\x80" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // Noncharacters are dropped, while each ill-formed byte becomes one U+FFFD, so a surrogate's
  // three bytes give three replacements; an embedded NUL is kept.
  for (const Case& c : cases) EXPECT_EQ(clean_utf8(c.in), c.out) << c.in;
  // A file name keeps its noncharacters; only ill-formed bytes are replaced.
  EXPECT_EQ(valid_utf8("a\xEF\xBF\xBF\xFF" "b\xE9.pdf"), "a\xEF\xBF\xBF\xEF\xBF\xBD" "b\xEF\xBF\xBD.pdf");

  std::string out;
  // Only 0x41, 0xFB01 and 0x1F600 reach the output; U+FFFF, a surrogate, a value past U+10FFFF and
  // a negative value append nothing.
  for (std::int32_t cp : {0x41, 0xFB01, 0xFFFF, 0xD800, 0x110000, -1, 0x1F600}) {
    append_code_point(out, cp);
  }
  EXPECT_EQ(out, "A\xEF\xAC\x81\xF0\x9F\x98\x80");
}

TEST(ExtractProtocol, ReadFile) {
  testsupport::TempDir dir;
  testsupport::write_file(dir.path() / "f", std::string("x\0y", 3));
  // Embedded NUL bytes survive the read.
  EXPECT_EQ(ReadFile((dir.path() / "f").c_str()), std::string("x\0y", 3));
  std::string missing = (dir.path() / "none").string();
  try {
    ReadFile(missing.c_str());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The error text names the path that could not be opened.
    EXPECT_EQ(std::string(e.what()), "Failed to open file: " + missing);
  }
  EXPECT_THROW(ReadFile(dir.path().c_str()), std::runtime_error);  // a folder cannot be read
}

}  // namespace
}  // namespace ingest
