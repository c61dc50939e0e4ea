// A long campaign of SIGKILLs at random moments of "/add" through the real service (from this
// build's bin folder, a fresh HOME per trial): each trial kills, restarts, adds the folder again
// and compares every file's pages with a clean run.
//
//   kill_campaign_bench [TRIALS=60] [FILES=120] [MAX_PAGES=90] [SEED=random]
//
// Prints the trials, the files partly indexed (must be 0), the listed files lost (must be 0) and
// the most work lost by one kill (files counted before the kill but not listed after it).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/platform.h"
#include "support/kill_campaign.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const int trials = argc > 1 ? std::atoi(argv[1]) : 60;
  const int files = argc > 2 ? std::atoi(argv[2]) : 120;
  const int max_pages = argc > 3 ? std::atoi(argv[3]) : 90;
  const unsigned seed = argc > 4 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)) : std::random_device{}();
  const fs::path binary = platform::executable_directory() / "quilldex";

  // Under $TMPDIR when set (the campaign writes a library and an index per trial).
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/quilldex-kill-campaign-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "cannot create a folder from %s\n", tmpl.c_str());
    return 1;
  }
  const fs::path root = tmpl;
  const killcampaign::Library lib = killcampaign::make_library(root / "library", files, max_pages, seed);
  std::printf("library: %d files, %zu pages; seed %u\n", files, lib.total_pages, seed);

  std::map<std::string, int> reference;
  std::chrono::milliseconds clean{0};
  {
    const fs::path home = root / "clean";
    fs::create_directories(home);
    killcampaign::Service service(binary, home, killcampaign::free_port());
    if (!service.wait_ready()) {
      std::fprintf(stderr, "the service did not start\n");
      return 1;
    }
    const auto start = killcampaign::Clock::now();
    service.add(lib.folder);
    if (!service.wait_listed(lib.pages.size(), std::chrono::seconds(3600))) {
      std::fprintf(stderr, "the clean run did not list every file\n");
      return 1;
    }
    clean = std::chrono::duration_cast<std::chrono::milliseconds>(killcampaign::Clock::now() - start);
    service.close();
    reference = killcampaign::pages_on_disk(home, lib);
    fs::remove_all(home);
  }
  std::printf("clean run: %lld ms\n", static_cast<long long>(clean.count()));

  std::mt19937 rng(seed);
  size_t partial = 0, lost = 0, most_lost = 0, failed_trials = 0, seal_trials = 0;
  std::vector<size_t> work_lost;
  for (int t = 0; t < trials; ++t) {
    // Every third kill is aimed at the first seal: within 60 ms after its directory filled up.
    const bool at_seal = t % 3 == 2 && lib.total_pages > InvertedIndex::kSegmentCapacity;
    const auto kill_after = std::chrono::milliseconds(
        rng() % static_cast<unsigned>(at_seal ? 60 : clean.count() + 1));
    const fs::path home = root / ("trial" + std::to_string(t));
    killcampaign::TrialResult r = killcampaign::run_trial(binary, home, lib, reference, kill_after,
                                                          std::chrono::seconds(3600), at_seal);
    seal_trials += at_seal;
    partial += r.partial_files;
    lost += r.listed_lost;
    most_lost = std::max(most_lost, r.work_lost);
    work_lost.push_back(r.work_lost);
    if (!r.failures.empty()) {
      ++failed_trials;
      std::printf("trial %d (kill after %lld ms):", t, static_cast<long long>(kill_after.count()));
      for (const auto& f : r.failures) std::printf(" [%s]", f.c_str());
      std::printf("\n");
    }
    fs::remove_all(home);
  }
  std::sort(work_lost.begin(), work_lost.end());
  std::printf("trials: %d (%zu aimed at a seal)\n", trials, seal_trials);
  std::printf("trials with a failed check: %zu\n", failed_trials);
  std::printf("files partly indexed: %zu\n", partial);
  std::printf("listed files lost: %zu\n", lost);
  std::printf("work lost by one kill (files): median %zu, most %zu\n",
              work_lost.empty() ? 0 : work_lost[work_lost.size() / 2], most_lost);
  fs::remove_all(root);
  return partial == 0 && lost == 0 && failed_trials == 0 ? 0 : 1;
}
