/*
 * Settles the pages a text-layer extraction marked kOcrNeeded by asking the extraction pool for
 * each one, and keeps two process-wide counters, pages waiting and pages failed. Callers add a
 * file's pages through count_ocr_pages_waiting(), and complete_ocr() takes back at most the
 * `counted` pages it is given, whether the pages are read, skipped or cut off. Pages are read on
 * up to process_count() threads, and their results are written into the units only after all
 * threads finish. A cancelled run returns before touching any unit.
 */
#include "ingest/ocr_pages.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <iostream>
#include <vector>

namespace ingest {
namespace {

std::atomic<std::uint64_t> g_waiting{0};
std::atomic<std::uint64_t> g_failed{0};

}  // namespace

std::size_t pages_needing_ocr(const ExtractionResult& result) {
  if (result.outcome != ExtractionResult::Outcome::kDone) return 0;
  return static_cast<std::size_t>(
      std::count_if(result.units.begin(), result.units.end(),
                    [](const ExtractedUnit& u) { return u.state == RecordType::kOcrNeeded; }));
}

std::uint64_t ocr_pages_waiting() { return g_waiting.load(); }

std::uint64_t ocr_pages_failed() { return g_failed.load(); }

void count_ocr_pages_waiting(std::int64_t pages) {
  // A negative count becomes a huge unsigned value, and adding it wraps. For example, -3 subtracts
  // 3.
  g_waiting += static_cast<std::uint64_t>(pages);  // wraps back for a negative count
}

OcrReport complete_ocr(ExtractionPool& pool, const std::string& hash, const std::string& path,
                       const FileIdentity& identity, ExtractionResult& result,
                       std::size_t counted) {
  OcrReport report;
  const ExtractionPool::Options options = pool.options();
  std::vector<std::uint32_t> pages;
  for (std::size_t i = 0; i < result.units.size(); ++i) {
    ExtractedUnit& unit = result.units[i];
    if (unit.state != RecordType::kOcrNeeded) continue;
    // With OCR off every marked page is skipped. Otherwise, for 600 marked pages and a limit of
    // 500, the first 500 are sent and 100 are skipped.
    if (options.ocr.enabled && pages.size() < options.ocr.max_pages_per_file) {
      pages.push_back(static_cast<std::uint32_t>(i));
    } else {
      ++report.skipped;
    }
  }
  // `uncounted` caps what this call removes at `counted`, so g_waiting never falls by more than
  // the caller added.
  std::size_t uncounted = counted;
  auto done_one = [&uncounted](std::size_t n) {
    n = std::min(n, uncounted);
    uncounted -= n;
    g_waiting -= n;
  };
  done_one(report.skipped);

  std::vector<OcrPageResult> results(pages.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> cancelled{false};
  std::mutex count_mu;
  auto worker = [&] {
    // The shared atomic `next` gives each page index to exactly one worker. Once any page reports
    // cancellation, workers take no new pages.
    for (std::size_t k = next++; k < pages.size() && !cancelled; k = next++) {
      results[k] = pool.ocr_page(hash, path, identity, pages[k]);
      if (results[k].cancelled) cancelled = true;
      // `uncounted` is a plain variable shared by the workers, so done_one() runs under the lock.
      std::lock_guard lock(count_mu);
      done_one(1);
    }
  };
  // With zero pages no worker runs. Otherwise the calling thread is one of the workers, so only
  // threads - 1 extra tasks are started.
  const std::size_t threads =
      std::min<std::size_t>(pages.size(), static_cast<std::size_t>(std::max(1, pool.process_count())));
  std::vector<std::future<void>> running;
  for (std::size_t t = 1; t < threads; ++t) running.push_back(std::async(std::launch::async, worker));
  if (threads > 0) worker();
  for (auto& f : running) f.get();
  // This removes what is still counted: pages not reached after a cancellation, or counted pages
  // beyond those marked.
  done_one(uncounted);  // pages not reached (a stop)
  if (cancelled) {
    report.cancelled = true;
    return report;
  }

  for (std::size_t k = 0; k < pages.size(); ++k) {
    ExtractedUnit& unit = result.units[pages[k]];
    OcrPageResult& r = results[k];
    // A failed page keeps the text the text-layer pass left in it.
    if (r.failure) {
      ++report.failed;
      continue;  // keeps its own text
    }
    ++report.read;
    if (r.from_cache) ++report.cached;
    unit.text = std::move(r.text);
  }
  // Every page marked is settled: read, or left with its own text.
  for (ExtractedUnit& unit : result.units) {
    if (unit.state == RecordType::kOcrNeeded) {
      unit.state = unit.text.find_first_not_of(" \n\t\f\r") == std::string::npos
                       ? RecordType::kEmptyPage
                       : RecordType::kUnit;
      if (unit.state == RecordType::kEmptyPage) unit.text.clear();
    }
  }
  g_failed += report.failed;
  if (report.read > 0) {
    std::cout << "[OCR] " << path << ": " << report.read << " page(s) read from their images ("
              << report.cached << " from the cache)." << std::endl;
  }
  if (report.failed > 0 || report.skipped > 0) {
    std::cerr << "[OCR] " << path << ": " << report.failed << " page(s) could not be read from "
              << "their image, " << report.skipped << " page(s) not read (past the limit of "
              << options.ocr.max_pages_per_file << " pages a file, or OCR off)." << std::endl;
  }
  return report;
}

}  // namespace ingest
