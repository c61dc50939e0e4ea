// Indexing under search: pages indexed per second by the indexing thread (flushing every 500
// pages, as the service does) while nobody searches, and while 50 client threads search the same
// index, each pausing between its queries. Prints both figures, their ratio, the CPU of every
// thread of the process beside the wall time, the query figures and the load average.
//
//   index_under_search_bench --work /tmp/dir [--base 20000] [--pages 30000] [--clients 50]
//                            [--pause-ms 20] [--rounds 2] [--gate 1] [--share-pct N]
//
// --gate 0 lets every search score at once while indexing goes on (the engine's search gate
// opened wide, for comparison); --share-pct sets the gate's share of the time for searches.
// Per phase, beside the rate: the CPU of every thread and of the indexing thread, the indexing
// thread's time runnable but waiting for a CPU (runq), waiting for the index lock (lock) and
// inside flushes (flush, wall), its lock acquisitions (waited / taken / documents staged instead
// of waiting), the queries' count and latency, and how many waited at the gate.
//
// Pages: synthetic, 150 Zipf-drawn words over a 50,000-word vocabulary; queries: two Zipf-drawn
// words, min_should_match "50%", K = 40. The index first gets `base` pages; then each round runs
// an idle phase and a searched phase of `pages` pages each. The ratio is of the rounds' medians.
// Any failure (a work folder that cannot be created, a flush that fails) ends the run with a
// non-zero status.
#include <sys/resource.h>
#include <time.h>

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
#include "textsearch/search_gate.h"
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

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The calling thread's time waiting for a CPU while runnable (the kernel's schedstat).
double thread_runqueue_seconds() {
  FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
  if (f == nullptr) return 0;
  unsigned long long run = 0, wait = 0;
  const int got = std::fscanf(f, "%llu %llu", &run, &wait);
  std::fclose(f);
  return got == 2 ? static_cast<double>(wait) / 1e9 : 0;
}

struct Phase {
  double pages_per_s = 0;
  double wall = 0;
  double cpu_all = 0;       // every thread of the process
  double cpu_indexer = 0;   // the indexing thread
  double lock_wait = 0;     // the indexing thread waiting for the index lock
  double runqueue = 0;      // the indexing thread runnable but waiting for a CPU
  double flush_wall = 0;    // wall time inside the flushes
  uint64_t contended = 0;   // lock acquisitions of the indexing thread that had to wait
  uint64_t acquisitions = 0;
  uint64_t staged = 0;      // documents staged because a search held the lock
  size_t queries = 0;
  uint64_t gate_waits = 0;  // searches that waited at the gate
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
  // --gate 0 lets every search score at once even while indexing goes on (for comparison).
  const bool gate = num("--gate", 1) != 0;
  if (!gate) {
    SearchGate::shared().set_limit(1u << 20);
    SearchGate::shared().set_share(1.0);
  }
  // --share-pct N: the searches' share of the time while indexing goes on (the gate's default).
  if (args.count("--share-pct")) SearchGate::shared().set_share(static_cast<double>(num("--share-pct", 25)) / 100.0);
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
  double flush_seconds = 0;
  auto flush = [&] {
    const auto t0 = Clock::now();
    const bool ok = index.write_index(dir);
    flush_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    return ok;
  };
  auto index_pages = [&](size_t n) {
    for (size_t i = 0; i < n; ++i, ++next) {
      index.addDocument(page(words, next));
      if (next % 500 == 499 && !flush()) return false;
    }
    return flush();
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
    const double thread0 = thread_cpu_seconds();
    const InvertedIndex::WriterLockWaits waits0 = index.writer_lock_waits();
    const uint64_t gate0 = SearchGate::shared().waited();
    const double runq0 = thread_runqueue_seconds();
    const double flush0 = flush_seconds;
    const auto t0 = Clock::now();
    const bool ok = index_pages(pages);
    index.wait_for_sealing();
    out.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    out.cpu_all = cpu_seconds(RUSAGE_SELF) - cpu0;
    out.cpu_indexer = thread_cpu_seconds() - thread0;
    out.runqueue = thread_runqueue_seconds() - runq0;
    out.flush_wall = flush_seconds - flush0;
    const InvertedIndex::WriterLockWaits waits1 = index.writer_lock_waits();
    out.lock_wait = waits1.wait_seconds - waits0.wait_seconds;
    out.contended = waits1.contended - waits0.contended;
    out.acquisitions = waits1.acquisitions - waits0.acquisitions;
    out.staged = waits1.staged - waits0.staged;
    out.gate_waits = SearchGate::shared().waited() - gate0;
    stop = true;
    for (auto& t : pool) t.join();
    out.pages_per_s = static_cast<double>(pages) / out.wall;
    out.queries = latencies.size();
    out.p50_ms = bench::quantile(latencies, 0.5);
    out.p99_ms = bench::quantile(latencies, 0.99);
    return ok;
  };

  std::vector<double> idle_rates, searched_rates;
  std::printf("index_under_search_bench: base %zu pages, %zu pages a phase, %d clients pausing %d ms, %d round(s), "
              "search gate %s (limit %u, share %.2f)\n",
              base, pages, clients, pause_ms, rounds, gate ? "on" : "off", SearchGate::shared().limit(),
              SearchGate::shared().share());
  std::printf("%-6s %-9s %8s %7s %8s %8s %7s %7s %7s %20s %8s %8s %8s %8s\n", "round", "phase", "pages/s", "wall s",
              "cpu all", "cpu idx", "runq s", "lock s", "flush s", "waited/taken/staged", "queries", "p50 ms",
              "p99 ms", "gated");
  for (int r = 0; r < rounds; ++r) {
    for (const bool searched : {false, true}) {
      Phase p;
      if (!run_phase(searched, p)) {
        std::cerr << "flush failed" << std::endl;
        return 1;
      }
      (searched ? searched_rates : idle_rates).push_back(p.pages_per_s);
      const std::string waited =
          std::to_string(p.contended) + "/" + std::to_string(p.acquisitions) + "/" + std::to_string(p.staged);
      std::printf("%-6d %-9s %8.0f %7.2f %8.2f %8.2f %7.2f %7.2f %7.2f %20s %8zu %8.2f %8.2f %8llu\n", r + 1,
                  searched ? "searched" : "idle", p.pages_per_s, p.wall, p.cpu_all, p.cpu_indexer, p.runqueue,
                  p.lock_wait, p.flush_wall, waited.c_str(), p.queries, p.p50_ms, p.p99_ms, static_cast<unsigned long long>(p.gate_waits));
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
