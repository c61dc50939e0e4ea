#include "ingest/file_changes.h"

#include <iostream>
#include <memory>

#include "ingest/source_routes.h"

namespace ingest {
namespace {

bool is_hash(const std::string& hash) { return !hash.empty() && hash.rfind("Error: ", 0) != 0; }

// The file is gone or changed: its documents are marked and the copies skipped because of it
// are queued again, so that its content stays searchable under a path that still holds it.
void retire(const ChangeContext& ctx, const std::string& path) {
  if (!ctx.index.mark_file_deleted(path)) {
    std::cerr << "[INDEX] The old pages of " << path
              << " could not be marked deleted; they are marked at the next flush." << std::endl;
  }
  if (!ctx.progress) return;
  std::vector<std::string> copies = ctx.progress->take_copies_of(path);
  if (copies.empty()) return;
  VarnelleQueue::Intake intake = ctx.queue.open_intake();
  if (!intake) return;
  auto batch = std::make_unique<VarnelleData>();
  batch->is_private = ctx.is_private;
  for (const std::string& copy : copies) add_file_to_batch(copy, *batch, "waiting");
  if (!batch->files.empty()) ctx.queue.push_back(std::move(batch));
}

}  // namespace

size_t apply_removals(const ChangeContext& ctx, const std::vector<std::string>& removed) {
  size_t count = 0;
  for (const std::string& path : removed) {
    if (ctx.progress) ctx.progress->forget_copy(path);
    if (ctx.hashes) ctx.hashes->for_index(ctx.is_private).forget(path);
    if (ctx.index.get_file_status(path).value_or(false)) {
      retire(ctx, path);
      ++count;
    }
  }
  if (count > 0) {
    std::cout << "[INDEX] " << count << " file(s) gone from the disk: their pages are no longer "
              << "searched." << std::endl;
  }
  return count;
}

bool retire_changed_file(const ChangeContext& ctx, const std::string& path,
                         const PrefetchedFile& file) {
  if (!is_hash(file.hash) || !ctx.index.get_file_status(path).value_or(false)) return false;
  // Content not in the index yet, or content indexed under another path while this path last
  // held something else: either way the path's documents are out of date.
  const bool changed = file.result.has_value() ||
                       (!file.previous_hash.empty() && file.previous_hash != file.hash);
  if (!changed) return false;
  retire(ctx, path);
  return true;
}

std::string find_original(const InvertedIndex& index, const HashCache& cache,
                          IndexingProgress* progress, const std::string& path,
                          const std::string& hash) {
  if (progress) {
    std::string hint = progress->original_hint(hash);
    if (!hint.empty() && hint != path && index.get_file_status(hint).value_or(false)) return hint;
  }
  for (const std::string& other : cache.paths_with_hash(hash)) {
    if (other != path && index.get_file_status(other).value_or(false)) {
      if (progress) progress->set_original_hint(hash, other);
      return other;
    }
  }
  return {};
}

void note_copy(const ChangeContext& ctx, const std::string& path, const std::string& hash) {
  if (!ctx.progress) return;
  if (ctx.index.get_file_status(path).value_or(false)) {
    ctx.progress->forget_copy(path);
    ctx.progress->set_original_hint(hash, path);
    return;
  }
  if (!is_hash(hash) || !ctx.index.has_file_hash(hash)) {
    ctx.progress->forget_copy(path);
    return;
  }
  std::string original;
  if (ctx.hashes) {
    original = find_original(ctx.index, ctx.hashes->for_index(ctx.is_private), ctx.progress, path, hash);
  }
  ctx.progress->record_copy(path, ctx.is_private, original);
}

}  // namespace ingest
