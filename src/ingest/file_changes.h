// The indexing worker's side of files that change or go: the old documents of a changed or
// removed file are marked deleted (searches, counts and the listing leave them out; their vectors
// are dropped from every search by the same marks), and files skipped as copies of one that is
// gone are queued again. Writer thread only (the indexing worker).
#pragma once

#include <string>

#include "ingest/extractors.h"
#include "ingest/hash_cache.h"
#include "ingest/indexing_progress.h"
#include "ingest/indexing_queue.h"

namespace ingest {

struct ChangeContext {
  InvertedIndex& index;
  bool is_private = false;
  HashCaches* hashes = nullptr;         // optional
  IndexingProgress* progress = nullptr;  // optional
  VarnelleQueue& queue;
};

// The batch's removed files: each one indexed is marked deleted and forgotten; returns how many.
size_t apply_removals(const ChangeContext& ctx, const std::vector<std::string>& removed);

// Before a file read ahead is indexed: when the path is indexed with other content than the file
// now holds, its old documents are marked deleted (so the new text takes their place). True when
// that happened.
bool retire_changed_file(const ChangeContext& ctx, const std::string& path,
                         const PrefetchedFile& file);

// The path indexed with content `hash` other than `path`, or "" when none is known.
std::string find_original(const InvertedIndex& index, const HashCache& cache,
                          IndexingProgress* progress, const std::string& path,
                          const std::string& hash);

// After a file was handled: when it is not indexed itself but its content is, under another path,
// it is remembered as a copy of that path; otherwise it is no copy.
void note_copy(const ChangeContext& ctx, const std::string& path, const std::string& hash);

}  // namespace ingest
