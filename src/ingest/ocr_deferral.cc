#include "ingest/ocr_deferral.h"

#include <chrono>
#include <iostream>

namespace ingest {

DeferredOcrFiles::~DeferredOcrFiles() {
  for (Entry& e : files_) {
    if (e.reading.valid()) e.reading.wait();
  }
  // Files never started were counted as waiting: they are not any more.
  for (Entry& e : files_) {
    if (!e.reading.valid()) count_ocr_pages_waiting(-static_cast<std::int64_t>(e.pages));
  }
}

bool DeferredOcrFiles::defer(std::size_t index, const std::string& path, PrefetchedFile& file) {
  if (!file.result || file.hash.rfind("Error: ", 0) == 0) return false;
  const std::size_t pages = pages_needing_ocr(*file.result);
  if (pages == 0) return false;
  count_ocr_pages_waiting(static_cast<std::int64_t>(pages));
  files_.push_back(Entry{index, path, pages, std::move(file), {}});
  start_more();
  return true;
}

void DeferredOcrFiles::start_more() {
  std::size_t running = 0;
  for (Entry& e : files_) {
    if (e.reading.valid()) ++running;
  }
  for (Entry& e : files_) {
    if (e.reading.valid()) continue;
    // A file just started has not asked for its pages yet, so the pool's count lags: past the
    // first two, one file starts per call.
    const bool children_short =
        running < kMaxFilesAtOnce && pool_.pages_waiting_for_child() < pool_.process_count();
    if (running >= kFilesAtOnce && !children_short) break;
    ExtractionResult* result = &*e.file.result;
    e.reading = std::async(std::launch::async, [this, hash = e.file.hash, path = e.path,
                                                identity = e.file.identity, result,
                                                pages = e.pages] {
      return complete_ocr(pool_, hash, path, identity, *result, pages);
    });
    if (++running > kFilesAtOnce) break;
  }
}

std::vector<std::pair<std::size_t, PrefetchedFile>> DeferredOcrFiles::take_finished(bool wait) {
  std::vector<std::pair<std::size_t, PrefetchedFile>> finished;
  for (;;) {
    bool progress = false;
    for (auto it = files_.begin(); it != files_.end();) {
      if (!it->reading.valid() ||
          (!wait && it->reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready)) {
        ++it;
        continue;
      }
      OcrReport report = it->reading.get();
      if (!report.cancelled) finished.emplace_back(it->index, std::move(it->file));
      it = files_.erase(it);
      progress = true;
    }
    start_more();
    if (!wait || files_.empty()) break;
    if (!progress) {
      // Wait a little for the first file being read; the loop then takes it, or starts the next
      // files when the children run short of pages meanwhile.
      for (Entry& e : files_) {
        if (e.reading.valid()) {
          e.reading.wait_for(std::chrono::milliseconds(10));
          break;
        }
      }
    }
  }
  return finished;
}

}  // namespace ingest
