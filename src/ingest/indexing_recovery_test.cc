// The real service against SIGKILL during "/add" and against damaged files in its data directory:
// the indexes come back whole, consistent and never overwritten.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include "support/kill_campaign.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using killcampaign::Library;
using killcampaign::Service;

fs::path service_binary() { return fs::path(QUILLDEX_BIN_DIR) / "quilldex"; }

std::string log_of(const fs::path& home) { return testsupport::read_file(home / "service.log"); }

// Every file below `dir` with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = testsupport::read_file(e.path());
  }
  return out;
}

// What a reader that knows nothing but the published layout finds wrong with an index directory
// (after a clean stop): the global metadata names every segment directory; sealed directory s
// (below the last) holds exactly the ids s*2048 .. s*2048+2047 and counts 2048; the last holds
// the ids that follow, its count matching; ids are dense from 0 and the next id follows them.
std::vector<std::string> layout_faults(const fs::path& index) {
  std::vector<std::string> faults;
  auto u32 = [](const std::string& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  const std::string meta = testsupport::read_file(index / "metadata");
  if (meta.size() != 16 || meta.compare(0, 8, "VNIDX_V1") != 0) return {"global metadata"};
  const int32_t next_id = static_cast<int32_t>(u32(meta, 8));
  const uint32_t count = u32(meta, 12);
  constexpr int64_t kCap = 2048;
  int64_t expected = 0;  // the next id the layout must hold
  for (uint32_t s = 0; s < count; ++s) {
    const fs::path dir = index / std::to_string(s);
    const bool sealed = s + 1 < count;
    const std::string where = "directory " + std::to_string(s) + ": ";
    if (!fs::exists(dir)) {
      if (sealed) faults.push_back(where + "missing");
      continue;
    }
    const std::string forward = testsupport::read_file(dir / "forward_index");
    std::vector<int32_t> ids;
    size_t at = 0;
    auto string_at = [&](size_t& p) {
      if (p + 4 > forward.size()) return false;
      const uint32_t n = u32(forward, p);
      if (forward.size() - p - 4 < n) return false;
      p += 4 + n;
      return true;
    };
    while (at + 12 <= forward.size()) {
      size_t p = at + 12;
      if (!string_at(p) || !string_at(p) || !string_at(p)) break;
      ids.push_back(static_cast<int32_t>(u32(forward, at)));
      at = p;
    }
    if (at != forward.size()) faults.push_back(where + "forward_index ends inside a record");
    std::sort(ids.begin(), ids.end());
    const std::string md = testsupport::read_file(dir / "metadata");
    if (md.size() != 4 || u32(md, 0) != ids.size()) faults.push_back(where + "metadata does not count its records");
    if (sealed && static_cast<int64_t>(ids.size()) != kCap) {
      faults.push_back(where + "holds " + std::to_string(ids.size()) + " documents");
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] != s * kCap + static_cast<int64_t>(i) || ids[i] != expected) {
        faults.push_back(where + "id " + std::to_string(ids[i]) + " out of place");
        break;
      }
      ++expected;
    }
  }
  if (next_id != expected) faults.push_back("next id " + std::to_string(next_id) + ", ids up to " + std::to_string(expected));
  return faults;
}

// The ids of a segment directory's "forward_index" that are whole records.
std::set<int32_t> record_ids(const fs::path& forward_index) {
  const std::string b = fs::is_regular_file(forward_index) ? testsupport::read_file(forward_index) : std::string();
  std::set<int32_t> out;
  size_t at = 0;
  auto skip = [&](size_t& p) {
    if (p + 4 > b.size()) return false;
    uint32_t n = 0;
    std::memcpy(&n, b.data() + p, 4);
    if (b.size() - p - 4 < n) return false;
    p += 4 + n;
    return true;
  };
  while (at + 12 <= b.size()) {
    size_t p = at + 12;
    if (!skip(p) || !skip(p) || !skip(p)) break;
    int32_t id = 0;
    std::memcpy(&id, b.data() + at, 4);
    out.insert(id);
    at = p;
  }
  return out;
}

// The file hash of every record of a segment directory's "forward_index", by id.
std::map<int32_t, std::string> record_hashes(const fs::path& forward_index) {
  const std::string b = testsupport::read_file(forward_index);
  std::map<int32_t, std::string> out;
  for (size_t at = 0; at + 16 <= b.size();) {
    int32_t id = 0;
    uint32_t n = 0;
    std::memcpy(&id, b.data() + at, 4);
    std::memcpy(&n, b.data() + at + 12, 4);
    if (b.size() - at - 16 < n) break;
    out[id] = b.substr(at + 16, n);
    size_t p = at + 16 + n;
    for (int k = 0; k < 2 && p + 4 <= b.size(); ++k) {
      std::memcpy(&n, b.data() + p, 4);
      p += 4 + n;
    }
    at = p;
  }
  return out;
}

// At least 20 kills at random moments of an "/add" of PDFs of different lengths (more than one
// sealed segment's worth of pages); after each: nothing listed is lost, the counts and the
// listing agree, and once the folder is added again every file has exactly its pages.
TEST(IndexingRecoveryTest, KillsDuringAddLoseNothingAndLeaveNoFilePartlyIndexed) {
  testsupport::TempDir tmp;
  const Library lib = killcampaign::make_library(tmp.path() / "library", 48, 90, 11);
  ASSERT_GT(lib.total_pages, 2048u);

  // The clean run: the reference pages and the time a whole "/add" takes.
  std::map<std::string, int> reference;
  std::chrono::milliseconds clean{0};
  {
    const fs::path home = tmp.path() / "clean";
    fs::create_directories(home);
    Service service(service_binary(), home, testsupport::free_port());
    ASSERT_TRUE(service.wait_ready());
    const auto start = killcampaign::Clock::now();
    ASSERT_TRUE(service.add(lib.folder));
    ASSERT_TRUE(service.wait_listed(lib.pages.size(), std::chrono::seconds(300))) << log_of(home);
    clean = std::chrono::duration_cast<std::chrono::milliseconds>(killcampaign::Clock::now() - start);
    ASSERT_TRUE(service.close());
    reference = killcampaign::pages_on_disk(home, lib);
    ASSERT_EQ(reference, lib.pages);
  }

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed) + ", clean run " + std::to_string(clean.count()) + " ms");
  size_t most_lost = 0;
  size_t partial = 0, listed_lost = 0, seal_kills = 0, layout_broken = 0;
  for (int trial = 0; trial < 21; ++trial) {
    // Every third kill is aimed at the first seal: within 60 ms after its directory filled up.
    const bool at_seal = trial % 3 == 2;
    seal_kills += at_seal;
    const auto kill_after = std::chrono::milliseconds(rng() % static_cast<unsigned>(at_seal ? 60 : clean.count() + 1));
    SCOPED_TRACE("trial " + std::to_string(trial) + ", kill after " + std::to_string(kill_after.count()) + " ms" +
                 (at_seal ? " of the first seal" : ""));
    const fs::path home = tmp.path() / ("trial" + std::to_string(trial));
    const killcampaign::TrialResult r = killcampaign::run_trial(service_binary(), home, lib, reference, kill_after,
                                                                std::chrono::seconds(300), at_seal);
    EXPECT_TRUE(r.failures.empty()) << ::testing::PrintToString(r.failures) << "\n" << log_of(home);
    EXPECT_EQ(r.listed_lost, 0u);
    EXPECT_EQ(r.partial_files, 0u);
    const auto faults = layout_faults(home / ".quilldex" / "standard-text-index");
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults) << "\n" << log_of(home);
    partial += r.partial_files;
    listed_lost += r.listed_lost;
    layout_broken += !faults.empty();
    most_lost = std::max(most_lost, r.work_lost);
    fs::remove_all(home);
  }
  std::cout << "clean run " << clean.count() << " ms; 21 kills, " << seal_kills << " aimed at a seal; files partly "
            << "indexed or duplicated: " << partial << "; listed files lost: " << listed_lost
            << "; layouts broken: " << layout_broken << "; most files lost by one kill: " << most_lost << std::endl;
}

// Damage done to the data directory between two runs. The index holds two sealed directories
// and a growing one; each case says what the next start must report and whether the index may
// still be written. A writable index loses at most the files whose own page texts are gone (and
// names them), never rewrites a healthy sealed directory, keeps the published layout, and once
// the folder is added again holds every file exactly once.
TEST(IndexingRecoveryTest, DamagedFilesInTheDataDirectory) {
  testsupport::TempDir tmp;
  const Library lib = killcampaign::make_library(tmp.path() / "library", 26, 360, 3);
  ASSERT_GT(lib.total_pages, 2 * 2048u);
  const Library extra = killcampaign::make_library(tmp.path() / "extra", 1, 2, 4);
  const size_t n = lib.pages.size();
  const fs::path original = tmp.path() / "original";
  {
    fs::create_directories(original);
    Service service(service_binary(), original, testsupport::free_port());
    ASSERT_TRUE(service.wait_ready());
    ASSERT_TRUE(service.add(lib.folder));
    ASSERT_TRUE(service.wait_listed(n, std::chrono::seconds(300))) << log_of(original);
    ASSERT_TRUE(service.close());
  }
  const fs::path data = ".quilldex";
  const fs::path index = data / "standard-text-index";
  ASSERT_EQ(layout_faults(original / index), std::vector<std::string>{});
  // Directories 0 and 1 are sealed, 2 is growing.
  ASSERT_TRUE(fs::exists(original / index / "2"));
  ASSERT_FALSE(fs::exists(original / index / "3"));
  // Which file each id belongs to, from the records as written.
  std::map<int32_t, std::string> path_of_id;
  for (int s = 0; fs::exists(original / index / std::to_string(s)); ++s) {
    for (const auto& [id, hash] : record_hashes(original / index / std::to_string(s) / "forward_index")) {
      path_of_id[id] = lib.path_of.at(hash);
    }
  }

  struct Case {
    std::string name;
    std::function<void(const fs::path& home)> damage;
    std::string reported;  // in the service's console output
    bool writable;
    std::set<int> damaged_dirs;  // sealed directories the load may write
  };
  auto truncate_to = [](const fs::path& file, size_t n) {
    testsupport::write_file(file, testsupport::read_file(file).substr(0, n));
  };
  auto seg = [&](const fs::path& home, int s) { return home / index / std::to_string(s); };
  const std::vector<Case> cases = {
      {"agent.sqlite: first KB overwritten",
       [&](const fs::path& home) {
         const fs::path db = home / data / "agent.sqlite";
         std::string bytes = testsupport::read_file(db);
         testsupport::write_file(db, std::string(1024, '\x5a') + bytes.substr(1024));
       },
       "is damaged", true, {}},
      {"global metadata truncated", [&](const fs::path& home) { truncate_to(home / index / "metadata", 5); },
       "rebuilding", true, {}},
      {"global metadata removed", [&](const fs::path& home) { fs::remove(home / index / "metadata"); },
       "rebuilding", true, {}},
      {"indexed_files truncated", [&](const fs::path& home) { truncate_to(home / index / "indexed_files", 30); },
       "", true, {}},
      {"indexed_files removed", [&](const fs::path& home) { fs::remove(home / index / "indexed_files"); }, "",
       true, {}},
      {"a sealed directory's forward_index removed", [&](const fs::path& home) { fs::remove(seg(home, 1) / "forward_index"); },
       "forward_index is missing", true, {1}},
      {"a sealed directory's forward_index cut in the middle",
       [&](const fs::path& home) { truncate_to(seg(home, 0) / "forward_index", fs::file_size(seg(home, 0) / "forward_index") / 2); },
       "forward_index is damaged", true, {0}},
      {"a sealed directory's inverted_index removed", [&](const fs::path& home) { fs::remove(seg(home, 0) / "inverted_index"); },
       "inverted_index is missing", true, {0}},
      {"a sealed directory's metadata removed", [&](const fs::path& home) { fs::remove(seg(home, 1) / "metadata"); },
       "metadata is rebuilt", true, {1}},
      {"a sealed directory's file_records removed", [&](const fs::path& home) { fs::remove(seg(home, 1) / "file_records"); },
       "no file records", true, {}},
      {"written by another writer of the format: no file records, no file list",
       [&](const fs::path& home) {
         for (int s = 0; fs::exists(seg(home, s)); ++s) fs::remove(seg(home, s) / "file_records");
         fs::remove(home / index / "indexed_files");
       },
       "no file records", true, {}},
      {"a segment file that cannot be read",
       [&](const fs::path& home) {
         fs::remove(seg(home, 0) / "forward_index");
         fs::create_directory(seg(home, 0) / "forward_index");
       },
       "not loaded completely", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = tmp.path() / "case";
    fs::remove_all(home);
    fs::create_directories(home);
    fs::copy(original / data, home / data, fs::copy_options::recursive);
    c.damage(home);
    const auto index_before = tree_of(home / index);
    // The files whose page texts the damage took: every file with a record no longer whole.
    std::set<std::string> lost;
    for (int s = 0; c.writable && fs::exists(seg(home, s)); ++s) {
      const std::set<int32_t> left = record_ids(seg(home, s) / "forward_index");
      for (const auto& [id, hash] : record_hashes(seg(original, s) / "forward_index")) {
        if (!left.count(id)) lost.insert(path_of_id.at(id));
      }
    }
    if (c.damaged_dirs.count(1) && c.name.find("forward_index") != std::string::npos) {
      ASSERT_FALSE(lost.empty());
    }

    Service service(service_binary(), home, testsupport::free_port());
    ASSERT_TRUE(service.wait_ready());
    Service::Snapshot s = service.snapshot();
    if (c.writable) {
      EXPECT_EQ(s.listed.size(), n - lost.size()) << log_of(home);
      EXPECT_EQ(s.ping, static_cast<long>(n - lost.size()));
      EXPECT_EQ(s.status, s.ping);
      for (const auto& path : lost) {
        EXPECT_FALSE(s.listed.count(path)) << path;
        EXPECT_NE(log_of(home).find(path), std::string::npos) << "the console names " << path;
      }
      // Healthy sealed directories are left exactly as they were.
      const auto after = tree_of(home / index);
      for (int d = 0; d < 2; ++d) {
        if (c.damaged_dirs.count(d)) continue;
        for (const char* file : {"forward_index", "inverted_index", "metadata"}) {
          const std::string name = std::to_string(d) + "/" + file;
          ASSERT_TRUE(index_before.count(name) || c.name.find("removed") != std::string::npos) << name;
          if (!index_before.count(name)) continue;
          EXPECT_EQ(after.count(name) ? after.at(name) : std::string("(gone)"), index_before.at(name)) << name;
        }
      }
    }
    if (!c.reported.empty()) {
      EXPECT_NE(log_of(home).find(c.reported), std::string::npos) << log_of(home);
    }
    if (c.writable) {
      // Indexing goes on: the lost files are read again, the new one joins, also after another
      // restart; every file holds its pages exactly once and the layout holds.
      ASSERT_TRUE(service.add(lib.folder));
      ASSERT_TRUE(service.add(extra.folder));
      ASSERT_TRUE(service.wait_listed(n + 1, std::chrono::seconds(300))) << log_of(home);
      ASSERT_TRUE(service.close());
      Service again(service_binary(), home, testsupport::free_port());
      ASSERT_TRUE(again.wait_ready());
      Service::Snapshot t = again.snapshot();
      EXPECT_EQ(t.listed.size(), n + 1) << log_of(home);
      EXPECT_EQ(t.ping, static_cast<long>(n + 1));
      ASSERT_TRUE(again.close());
      Library both = lib;
      both.pages.insert(extra.pages.begin(), extra.pages.end());
      both.path_of.insert(extra.path_of.begin(), extra.path_of.end());
      EXPECT_EQ(killcampaign::pages_on_disk(home, both), both.pages);
      const auto faults = layout_faults(home / index);
      EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
    } else {
      ASSERT_TRUE(service.add(extra.folder));
      // The batch is refused and the damaged index stays exactly as it was.
      for (int i = 0; i < 100 && log_of(home).find("left untouched: 1 file(s)") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_NE(log_of(home).find("left untouched: 1 file(s)"), std::string::npos) << log_of(home);
      ASSERT_TRUE(service.close());
      EXPECT_EQ(tree_of(home / index), index_before) << log_of(home);
    }
    if (c.name.rfind("agent.sqlite", 0) == 0) {
      size_t aside = 0;
      for (const auto& e : fs::directory_iterator(home / data)) {
        aside += e.path().filename().string().rfind("agent.sqlite.damaged-", 0) == 0;
      }
      EXPECT_EQ(aside, 1u);
    }
  }
}

}  // namespace
