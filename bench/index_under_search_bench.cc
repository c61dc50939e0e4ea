// Indexing under search: pages indexed per second by the indexing thread (flushing every 500
// pages, as the service does) while nobody searches, and while 50 client threads search the same
// index, each pausing between its queries. Prints both figures, their ratio, the CPU of every
// thread of the process beside the wall time, the query figures and the load average.
//
//   index_under_search_bench --work /tmp/dir [--base 20000] [--pages 30000] [--clients 50]
//                            [--pause-ms 20] [--rounds 2]
//
// Pages: synthetic, 150 Zipf-drawn words over a 50,000-word vocabulary; queries: two Zipf-drawn
// words, min_should_match "50%", K = 40. The index first gets `base` pages; then each round runs
// an idle phase and a searched phase of `pages` pages each. The ratio is of the rounds' medians.
// Any failure (a work folder that cannot be created, a flush that fails) ends the run with a
// non-zero status.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "textsearch/inverted_index.h"
#include "textsearch/searcher.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class Words {
 public:
  explicit Words(size_t vocab, uint32_t seed) : rng_(seed) {
    std::uniform_int_distribution<int> len(3, 10), ch('a', 'z');
    double sum = 0;
    for (size_t i = 0; i < vocab; ++i) {
      std::string w;
      for (int k = 0, n = len(rng_); k < n; ++k) w.push_back(static_cast<char>(ch(rng_)));
      words_.push_back(w);
      sum += 1.0 / static_cast<double>(i + 1);
      cdf_.push_back(sum);
    }
    for (double& c : cdf_) c /= sum;
  }
  const std::string& draw() {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    const size_t i = static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
    return words_[std::min(i, words_.size() - 1)];
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
  std::vector<double> cdf_;
};

Document page(Words& words, size_t n) {
  Document d;
  d.file_hash = "h" + std::to_string(n / 10);
  d.path = "/bench/f" + std::to_string(n / 10) + ".pdf";
  d.filename = "f" + std::to_string(n / 10);
  for (int k = 0; k < 150; ++k) {
    if (k) d.text.push_back(' ');
    d.text += words.draw();
  }
  return d;
}

double cpu_seconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Phase {
  double pages_per_s = 0;
  double wall = 0;
  double cpu_all = 0;       // every thread of the process
  double cpu_indexer = 0;   // the indexing thread
  size_t queries = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  auto num = [&](const char* name, long fallback) {
    auto it = args.find(name);
    return it == args.end() ? fallback : std::atol(it->second.c_str());
  };
  if (!args.count("--work")) {
    std::cerr << "usage: index_under_search_bench --work DIR [--base N] [--pages N] [--clients N] "
                 "[--pause-ms N] [--rounds N]"
              << std::endl;
    return 2;
  }
  const fs::path work = fs::path(args["--work"]) / "index_under_search";
  const size_t base = static_cast<size_t>(num("--base", 20000));
  const size_t pages = static_cast<size_t>(num("--pages", 30000));
  const int clients = static_cast<int>(num("--clients", 50));
  const int pause_ms = static_cast<int>(num("--pause-ms", 20));
  const int rounds = static_cast<int>(std::max(1L, num("--rounds", 2)));
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work, ec);
  if (ec) {
    std::cerr << "cannot create " << work << ": " << ec.message() << std::endl;
    return 1;
  }
  const std::string dir = (work / "idx").string();

  // Quiet: the searcher logs each query on standard output.
  std::cout.setstate(std::ios::failbit);
  InvertedIndex index;
  index.load_index(dir);
  Words words(50000, 42);
  size_t next = 0;
  auto index_pages = [&](size_t n) {
    for (size_t i = 0; i < n; ++i, ++next) {
      index.addDocument(page(words, next));
      if (next % 500 == 499 && !index.write_index(dir)) return false;
    }
    return index.write_index(dir);
  };
  if (!index_pages(base)) {
    std::cerr << "flush failed" << std::endl;
    return 1;
  }

  auto run_phase = [&](bool searched, Phase& out) {
    std::atomic<bool> stop{false};
    std::mutex lat_mutex;
    std::vector<double> latencies;
    std::vector<std::thread> pool;
    if (searched) {
      for (int c = 0; c < clients; ++c) {
        pool.emplace_back([&, c] {
          Words query_words(50000, 42);  // the same vocabulary; its own draws
          for (int skip = 0; skip < c * 7; ++skip) query_words.draw();
          std::vector<double> mine;
          while (!stop.load(std::memory_order_relaxed)) {
            const std::string q = query_words.draw() + " " + query_words.draw();
            const auto t0 = Clock::now();
            Searcher s(index);
            s.field_weights = {{"filename", 2.0}, {"text", 1.0}};
            int32_t k = 40;
            s.search(q, k, "50%");
            mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
          }
          std::lock_guard lock(lat_mutex);
          latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
      }
      // The clients are all running before the clock starts.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    const double thread0 = cpu_seconds(RUSAGE_THREAD);
    const auto t0 = Clock::now();
    const bool ok = index_pages(pages);
    index.wait_for_sealing();
    out.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    out.cpu_all = cpu_seconds(RUSAGE_SELF) - cpu0;
    out.cpu_indexer = cpu_seconds(RUSAGE_THREAD) - thread0;
    stop = true;
    for (auto& t : pool) t.join();
    out.pages_per_s = static_cast<double>(pages) / out.wall;
    out.queries = latencies.size();
    out.p50_ms = bench::quantile(latencies, 0.5);
    out.p99_ms = bench::quantile(latencies, 0.99);
    return ok;
  };

  std::vector<double> idle_rates, searched_rates;
  std::printf("index_under_search_bench: base %zu pages, %zu pages a phase, %d clients pausing %d ms, %d round(s)\n",
              base, pages, clients, pause_ms, rounds);
  std::printf("%-6s %-9s %12s %8s %10s %12s %9s %9s %9s\n", "round", "phase", "pages/s", "wall s", "cpu s all",
              "cpu s index", "queries", "p50 ms", "p99 ms");
  for (int r = 0; r < rounds; ++r) {
    for (const bool searched : {false, true}) {
      Phase p;
      if (!run_phase(searched, p)) {
        std::cerr << "flush failed" << std::endl;
        return 1;
      }
      (searched ? searched_rates : idle_rates).push_back(p.pages_per_s);
      std::printf("%-6d %-9s %12.0f %8.2f %10.2f %12.2f %9zu %9.2f %9.2f\n", r + 1, searched ? "searched" : "idle",
                  p.pages_per_s, p.wall, p.cpu_all, p.cpu_indexer, p.queries, p.p50_ms, p.p99_ms);
      std::fflush(stdout);
    }
  }
  const double idle = bench::median(idle_rates);
  const double searched = bench::median(searched_rates);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("median pages/s: idle %.0f, with %d searching clients %.0f; ratio %.2f (goal >= 0.80)\n", idle, clients,
              searched, idle > 0 ? searched / idle : 0.0);
  std::printf("index: %d documents; load average %.2f %.2f %.2f on %u cores\n", index.next_doc_id(), load[0], load[1],
              load[2], std::thread::hardware_concurrency());
  fs::remove_all(work, ec);
  return 0;
}
