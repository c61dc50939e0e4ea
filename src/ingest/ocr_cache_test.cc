// The cache of pages read from images: records survive a reopen, a damaged or cut record and all
// after it are dropped (and later records follow the last good one), keys keep pages, contents
// and languages apart.
#include "ingest/ocr_cache.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_support.h"

namespace ingest {
namespace {

namespace fs = std::filesystem;
using Entry = OcrCache::Entry;

const std::string kHash(64, 'a');
const std::string kOther(64, 'b');

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OcrCache, KeepsPagesAcrossReopen) {
  testsupport::TempDir dir;
  {
    OcrCache cache;
    ASSERT_TRUE(cache.open(dir.path() / "c"));
    cache.store(kHash, 0, "eng", Entry{std::nullopt, "first page"});
    cache.store(kHash, 1, "eng", Entry{OcrFailure::kTimedOut, ""});
    cache.store(kOther, 0, "eng", Entry{std::nullopt, "another scan"});
    cache.store(kHash, 0, "eng+deu", Entry{std::nullopt, "erste Seite"});
  }
  EXPECT_EQ(fs::status(dir.path() / "c").permissions() & fs::perms::all, fs::perms::owner_all);
  OcrCache cache;
  ASSERT_TRUE(cache.open(dir.path() / "c"));
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_EQ(cache.find(kHash, 0, "eng"), (Entry{std::nullopt, "first page"}));
  EXPECT_EQ(cache.find(kHash, 1, "eng"), (Entry{OcrFailure::kTimedOut, ""}));
  EXPECT_EQ(cache.find(kOther, 0, "eng"), (Entry{std::nullopt, "another scan"}));
  EXPECT_EQ(cache.find(kHash, 0, "eng+deu"), (Entry{std::nullopt, "erste Seite"}));
  EXPECT_FALSE(cache.find(kHash, 2, "eng"));
  EXPECT_FALSE(cache.find(kOther, 1, "eng"));
}

TEST(OcrCache, DamagedRecordsAreDroppedWithWhatFollows) {
  const fs::path file = "pages.log";
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;  // applied to the bytes of two records
    std::size_t kept;                          // records found after the damage
  } cases[] = {
      {"a flipped byte in the second text", [](std::string& b) { b[b.size() - 6] ^= 1; }, 1},
      {"a flipped byte in the first record", [](std::string& b) { b[12] ^= 0x40; }, 0},
      {"cut inside the second record", [](std::string& b) { b.resize(b.size() - 3); }, 1},
      {"stray bytes after the records", [](std::string& b) { b += "QOC1\x05"; }, 2},
      {"intact", [](std::string&) {}, 2},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    {
      OcrCache cache;
      ASSERT_TRUE(cache.open(dir.path()));
      cache.store(kHash, 0, "eng", Entry{std::nullopt, "page zero text"});
      cache.store(kHash, 1, "eng", Entry{std::nullopt, "page one text"});
    }
    std::string bytes = read_all(dir.path() / file);
    c.damage(bytes);
    testsupport::write_file(dir.path() / file, bytes);
    OcrCache cache;
    ASSERT_TRUE(cache.open(dir.path())) << c.name;
    EXPECT_EQ(cache.size(), c.kept) << c.name;
    EXPECT_EQ(cache.dropped_on_open(), std::string(c.name) == "intact" ? 0u : 1u) << c.name;
    // A record stored now follows the good ones and is found after another reopen.
    cache.store(kOther, 7, "eng", Entry{std::nullopt, "after the repair"});
    OcrCache again;
    ASSERT_TRUE(again.open(dir.path()));
    EXPECT_EQ(again.size(), c.kept + 1) << c.name;
    EXPECT_EQ(again.find(kOther, 7, "eng"), (Entry{std::nullopt, "after the repair"})) << c.name;
    EXPECT_EQ(again.dropped_on_open(), 0u) << c.name;
  }
}

TEST(OcrCache, AFileDamagedWhileOpenIsNotBelieved) {
  testsupport::TempDir dir;
  OcrCache cache;
  ASSERT_TRUE(cache.open(dir.path()));
  cache.store(kHash, 0, "eng", Entry{std::nullopt, "page zero text"});
  std::string bytes = read_all(dir.path() / "pages.log");
  bytes[bytes.size() - 6] ^= 1;
  // Same length, written in place: the open descriptor sees the change.
  std::fstream out(dir.path() / "pages.log", std::ios::in | std::ios::out | std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  EXPECT_FALSE(cache.find(kHash, 0, "eng"));
}

}  // namespace
}  // namespace ingest
