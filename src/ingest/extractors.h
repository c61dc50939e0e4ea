// Text extraction of source files into the full-text indexes. Each extractor reads one PDF, DOCX or
// PPTX file through the extraction pool, registers the file in the chosen index's file bookkeeping
// (skipping content indexed before, by SHA-256), adds one Document per unit (a PDF page, or a text
// chunk of a DOCX or PPTX file) and hands back the texts of the first units.
//
// The extractors are meant for the single indexing thread: two calls for the same index must not
// run at once (the registration step is check-then-add). The pool itself is thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ingest/extraction_pool.h"
#include "ingest/hash_cache.h"

#include "textsearch/text_indexes.h"

namespace ingest {

// Where the extractors write: the general and the private index, picked by the private flag, and
// the pool that reads the files. The referenced objects outlive every call.
struct ExtractionTargets {
  ExtractionPool& pool;
  InvertedIndex& general_index;
  InvertedIndex& private_index;
  // When set, a file whose identity matches its cached hash is not read to be hashed, and every
  // hash computed is recorded.
  HashCaches* hashes = nullptr;

  InvertedIndex& index_for(bool is_private) const {
    return is_private ? private_index : general_index;
  }
};

// The targets of the service: its pool and its two text indexes.
inline ExtractionTargets extraction_targets(ExtractionPool& pool, TextIndexes& indexes) {
  return {pool, indexes.varnelle_text_index, indexes.varnelle_private_text_index};
}

// A file read ahead of its turn: its hash and, unless that content was already in the index when
// it was read, the extraction's answer. Lets the indexing worker read the next files of a batch
// in parallel while it adds documents strictly in batch order.
struct PrefetchedFile {
  std::string hash;
  std::string previous_hash;  // the path's hash before this read, when the cache knew one
  std::optional<ExtractionResult> result;  // nullopt: already indexed, not read
  FileIdentity identity;                   // of the file hashed and read
};

// Opens `path` once, without blocking, and refuses it unread (a kFailed answer) when it is not a
// regular file or holds more than the pool's size limit. Otherwise hashes it from that descriptor
// (giving up at the pool's per-file time limit, kTimedOut, or when the pool stops, kUnavailable)
// and, when that content is not in the chosen index yet, reads it through the pool, whose child
// refuses any file but the one hashed. Thread-safe; touches no index state.
PrefetchedFile prefetch_file(const ExtractionTargets& targets, DocumentKind kind, bool is_private,
                             const std::string& path);

// The extractors below accept a `prefetched` file from prefetch_file (consumed); without one they
// read the file themselves.
//
// Indexes a PDF page by page under `key` (the unit's filename). `first_units` receives the texts of
// those of pages 1 to 3 that have text. Returns 0 when done or already indexed (same hash), -1
// when the PDF library rejects the file (also for a PDF with no page; nothing is registered), -2
// when the file cannot be read or its extraction crashed or timed out (one line on standard error;
// the path's status is set to finished).
int parse_pdf_file(const ExtractionTargets& targets, const std::string& key, bool is_private,
                   const std::string& path, std::vector<std::string>& first_units,
                   PrefetchedFile* prefetched = nullptr);

// The page texts of a PDF without touching any index: `pages` receives one string per page, in
// page order (empty for a page without text or one that could not be read). Pages without a
// usable text layer are read from their images. Returns 0, -1 or -2
// as above; on failure `pages` is left unchanged.
int parse_pdf_file(ExtractionPool& pool, const std::string& path, std::vector<std::string>& pages);

// Indexes a DOCX file in chunks of paragraphs and table cells. Returns 0 when done or already
// indexed, -1 when the archive cannot be opened, -2 without "word/document.xml", -3 when that
// part does not parse, -4 without a body, and also -2 when the extraction crashed or timed out
// (one line on standard error). Only 0 registers the file; the other results leave no trace.
int parse_docx_file(const ExtractionTargets& targets, const std::string& key, bool is_private,
                    const std::string& path, std::vector<std::string>& first_units,
                   PrefetchedFile* prefetched = nullptr);

// Indexes a PPTX file in chunks of slide, notes and chart texts, in the archive's entry order.
// Returns 0 when done or already indexed, -1 when the archive cannot be opened, -2 when the
// extraction crashed or timed out (nothing registered).
int parse_pptx_file(const ExtractionTargets& targets, const std::string& key, bool is_private,
                    const std::string& path, std::vector<std::string>& first_units,
                   PrefetchedFile* prefetched = nullptr);

// SHA-256 of the file's bytes as 64 lower-case hex digits, or one of "Error: Could not open file",
// "Error: Init failed", "Error: Update failed", "Error: Finalize failed".
std::string getFileSHA256(const std::string& path);

}  // namespace ingest
