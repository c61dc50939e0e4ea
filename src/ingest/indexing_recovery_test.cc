// The real service against SIGKILL during "/add" and against damaged files in its data directory:
// the indexes come back whole, consistent and never overwritten.
#include <gtest/gtest.h>

#include <functional>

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
  for (int trial = 0; trial < 20; ++trial) {
    const auto kill_after = std::chrono::milliseconds(rng() % static_cast<unsigned>(clean.count() + 1));
    SCOPED_TRACE("trial " + std::to_string(trial) + ", kill after " + std::to_string(kill_after.count()) + " ms");
    const fs::path home = tmp.path() / ("trial" + std::to_string(trial));
    const killcampaign::TrialResult r =
        killcampaign::run_trial(service_binary(), home, lib, reference, kill_after, std::chrono::seconds(300));
    EXPECT_TRUE(r.failures.empty()) << ::testing::PrintToString(r.failures) << "\n" << log_of(home);
    EXPECT_EQ(r.listed_lost, 0u);
    EXPECT_EQ(r.partial_files, 0u);
    most_lost = std::max(most_lost, r.work_lost);
    fs::remove_all(home);
  }
  std::cout << "clean run " << clean.count() << " ms; most files lost by one kill: " << most_lost << std::endl;
}

// Damage done to the data directory between two runs. The index holds six files; each case says
// what the next start must show and whether the index may still be written.
TEST(IndexingRecoveryTest, DamagedFilesInTheDataDirectory) {
  testsupport::TempDir tmp;
  const Library lib = killcampaign::make_library(tmp.path() / "library", 6, 5, 3);
  const Library extra = killcampaign::make_library(tmp.path() / "extra", 1, 2, 4);
  const fs::path original = tmp.path() / "original";
  {
    fs::create_directories(original);
    Service service(service_binary(), original, testsupport::free_port());
    ASSERT_TRUE(service.wait_ready());
    ASSERT_TRUE(service.add(lib.folder));
    ASSERT_TRUE(service.wait_listed(6, std::chrono::seconds(120))) << log_of(original);
    ASSERT_TRUE(service.close());
  }
  const fs::path data = ".quilldex";
  const fs::path index = data / "standard-text-index";

  struct Case {
    std::string name;
    std::function<void(const fs::path& home)> damage;
    std::string reported;  // in the service's console output
    bool writable;
  };
  auto truncate_to = [](const fs::path& file, size_t n) {
    testsupport::write_file(file, testsupport::read_file(file).substr(0, n));
  };
  const std::vector<Case> cases = {
      {"agent.sqlite: first KB overwritten",
       [&](const fs::path& home) {
         const fs::path db = home / data / "agent.sqlite";
         std::string bytes = testsupport::read_file(db);
         testsupport::write_file(db, std::string(1024, '\x5a') + bytes.substr(1024));
       },
       "is damaged", true},
      {"global metadata truncated", [&](const fs::path& home) { truncate_to(home / index / "metadata", 5); },
       "rebuilding", true},
      {"global metadata removed", [&](const fs::path& home) { fs::remove(home / index / "metadata"); },
       "rebuilding", true},
      {"indexed_files truncated", [&](const fs::path& home) { truncate_to(home / index / "indexed_files", 30); },
       "", true},
      {"indexed_files removed", [&](const fs::path& home) { fs::remove(home / index / "indexed_files"); }, "",
       true},
      {"a segment file that cannot be read",
       [&](const fs::path& home) {
         fs::remove(home / index / "0" / "forward_index");
         fs::create_directory(home / index / "0" / "forward_index");
       },
       "not loaded completely", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = tmp.path() / "case";
    fs::remove_all(home);
    fs::create_directories(home);
    fs::copy(original / data, home / data, fs::copy_options::recursive);
    c.damage(home);
    const auto index_before = tree_of(home / index);

    Service service(service_binary(), home, testsupport::free_port());
    ASSERT_TRUE(service.wait_ready());
    Service::Snapshot s = service.snapshot();
    if (c.writable) {
      EXPECT_EQ(s.listed.size(), 6u) << log_of(home);
      EXPECT_EQ(s.ping, 6);
      EXPECT_EQ(s.status, 6);
    }
    if (!c.reported.empty()) {
      EXPECT_NE(log_of(home).find(c.reported), std::string::npos) << log_of(home);
    }
    ASSERT_TRUE(service.add(extra.folder));
    if (c.writable) {
      // Indexing goes on: the new file joins the six, also after another restart.
      ASSERT_TRUE(service.wait_listed(7, std::chrono::seconds(60))) << log_of(home);
      ASSERT_TRUE(service.close());
      Service again(service_binary(), home, testsupport::free_port());
      ASSERT_TRUE(again.wait_ready());
      Service::Snapshot t = again.snapshot();
      EXPECT_EQ(t.listed.size(), 7u) << log_of(home);
      EXPECT_EQ(t.ping, 7);
      ASSERT_TRUE(again.close());
    } else {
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
