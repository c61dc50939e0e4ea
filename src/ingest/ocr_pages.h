// Pages read from their images, for the indexing worker: which files have pages to be read that
// way, reading them (in parallel on the extraction pool's children, after text-layer work), and
// the count of pages still waiting, for "/status".
#pragma once

#include <cstdint>
#include <string>

#include "ingest/extraction_pool.h"

namespace ingest {

// Pages of `result` marked to be read from their images.
std::size_t pages_needing_ocr(const ExtractionResult& result);

// Pages marked in answers that the indexing worker holds and has not read yet, over the whole
// service (shown by "/status").
std::uint64_t ocr_pages_waiting();

// Pages that could not be read from their images (failed or timed out) since the service started.
std::uint64_t ocr_pages_failed();

// What complete_ocr did for one file.
struct OcrReport {
  std::size_t read = 0;       // pages read from their images (or taken from the cache)
  std::size_t cached = 0;     // of those, taken from the cache
  std::size_t failed = 0;     // pages that could not be read or timed out: they keep their own text
  std::size_t skipped = 0;    // pages past the per-file limit, or OCR off: they keep their own text
  bool cancelled = false;     // the pool stopped: the file is not complete
};

// Reads the pages of `result` marked kOcrNeeded from their images through `pool`, as many at a
// time as the pool has children, up to the pool's per-file page limit; each page becomes a kUnit
// with its text. A page that fails, times out or is past the limit keeps the text of its own text
// layer (often none). Writes one line on standard error when pages failed or were skipped.
// `counted` pages are taken off ocr_pages_waiting() as they are done (pass 0 when the caller did
// not add them there).
OcrReport complete_ocr(ExtractionPool& pool, const std::string& hash, const std::string& path,
                       const FileIdentity& identity, ExtractionResult& result,
                       std::size_t counted = 0);

// Adds `pages` to ocr_pages_waiting() (the pages a file waits for, before complete_ocr), or takes
// them off when negative.
void count_ocr_pages_waiting(std::int64_t pages);

}  // namespace ingest
