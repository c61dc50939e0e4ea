// Files of a batch whose pages must be read from their images, completed aside by the indexing
// worker: their text-layer extraction is done, their OCR pages go to the extraction pool's
// children when no text-layer work waits, and the worker adds each file once its pages are read,
// while it goes on with the files after it. Used by the one indexing thread only.
#pragma once

#include <cstddef>
#include <list>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "ingest/extractors.h"
#include "ingest/ocr_pages.h"

namespace ingest {

class DeferredOcrFiles {
 public:
  // Files whose pages are read at the same time: two, and more while fewer pages than the pool
  // has children wait for one (a file's last page keeps one child busy while the next file's
  // pages could take the others), up to kMaxFilesAtOnce. The others wait their turn.
  static constexpr std::size_t kFilesAtOnce = 2;
  static constexpr std::size_t kMaxFilesAtOnce = 8;

  explicit DeferredOcrFiles(ExtractionPool& pool) : pool_(pool) {}
  // Waits for the files being read (a stopped pool ends them at once).
  ~DeferredOcrFiles();
  DeferredOcrFiles(const DeferredOcrFiles&) = delete;
  DeferredOcrFiles& operator=(const DeferredOcrFiles&) = delete;

  // When `file` (batch entry `index`) has pages to be read from their images, takes it over (the
  // pages count in ocr_pages_waiting() until read) and returns true; otherwise leaves it alone.
  bool defer(std::size_t index, const std::string& path, PrefetchedFile& file);

  // The files whose pages are all read, in the order they were deferred. With `wait`, waits for
  // every file. A file whose reading was cancelled by a stop is dropped (left for the next run).
  std::vector<std::pair<std::size_t, PrefetchedFile>> take_finished(bool wait);

  std::size_t size() const { return files_.size(); }

 private:
  struct Entry {
    std::size_t index;
    std::string path;
    std::size_t pages;
    PrefetchedFile file;
    std::future<OcrReport> reading;  // not valid until started
  };
  void start_more();

  ExtractionPool& pool_;
  std::list<Entry> files_;  // a list: running tasks hold pointers into their entries
};

}  // namespace ingest
