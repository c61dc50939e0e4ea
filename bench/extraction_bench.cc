// Pages per second of PDF text extraction through the extraction pool, against pdftotext run over
// the same files in the same run (one process per file, as a user would run it; sequentially and
// with as many parallel jobs as the pool has children). Rounds alternate between the contenders;
// the table shows the median of each.
//
//   extraction_bench [PDF_FOLDER=/tmp/corpus/pdfs] [ROUNDS=3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "ingest/extraction_pool.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using bench::Clock;

using bench::median;
using bench::run_parallel;

int main(int argc, char** argv) {
  fs::path folder = argc > 1 ? argv[1] : "/tmp/corpus/pdfs";
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  std::vector<std::string> files = bench::pdf_files(folder);
  if (files.empty()) {
    std::fprintf(stderr, "no PDF files below %s\n", folder.c_str());
    return 1;
  }

  ingest::ExtractionPool pool;
  ingest::ExtractionPool::Options options;
  options.program = platform::executable_directory() / "quilldex-extract";
  if (!pool.start(options)) return 1;
  const int jobs = pool.process_count();

  std::vector<double> pool_times, seq_times, par_times;
  std::atomic<long> pages{0}, failed_files{0}, pdftotext_failures{0};
  for (int r = 0; r < rounds; ++r) {
    pages = 0;
    failed_files = 0;
    pool_times.push_back(run_parallel(files.size(), jobs, [&](std::size_t i) {
      ingest::ExtractionResult res = pool.extract(ingest::DocumentKind::kPdf, files[i]);
      if (res.outcome == ingest::ExtractionResult::Outcome::kDone) {
        pages += static_cast<long>(res.units.size());
      } else {
        ++failed_files;
      }
    }));
    auto pdftotext = [&](std::size_t i) {
      auto out = platform::run_and_capture({"pdftotext", "-q", files[i], "/dev/null"},
                                           std::chrono::seconds(120));
      if (out.exit_code != 0) ++pdftotext_failures;
    };
    seq_times.push_back(run_parallel(files.size(), 1, pdftotext));
    par_times.push_back(run_parallel(files.size(), jobs, pdftotext));
  }
  pool.stop();

  double p = median(pool_times), s = median(seq_times), q = median(par_times);
  double n = static_cast<double>(pages.load());
  std::printf("PDF text extraction: %zu files, %ld pages, %ld files refused, %d rounds (median), "
              "%u cores\n",
              files.size(), pages.load(), failed_files.load(), rounds,
              std::thread::hardware_concurrency());
  std::printf("%-34s %10s %12s %14s\n", "contender", "seconds", "pages/s", "pool speed-up");
  std::printf("%-34s %10.2f %12.0f %14s\n",
              ("quilldex pool (" + std::to_string(jobs) + " children)").c_str(), p, n / p, "1.00");
  std::printf("%-34s %10.2f %12.0f %13.2fx\n", "pdftotext, one file at a time", s, n / s, s / p);
  std::printf("%-34s %10.2f %12.0f %13.2fx\n",
              ("pdftotext, " + std::to_string(jobs) + " files at a time").c_str(), q, n / q, q / p);
  if (pdftotext_failures > 0) {
    std::printf("(pdftotext failed on %ld runs)\n", pdftotext_failures.load());
  }
  return 0;
}
