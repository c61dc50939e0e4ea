// The batches of files waiting for the indexing worker.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ingest/source_scan.h"

namespace ingest {

// One batch: the files of one request, indexed together and flushed together.
struct VarnelleData {
  std::vector<FileDetail> files;
  std::string status;  // "Waiting"/"waiting" while queued, "Parsing" once the worker has it
  bool is_private = false;
};

// The process-wide queue of batches. Producers (HTTP handlers) append at the back; the one worker
// reads the front, processes it while it stays queued, then removes it. Thread-safe.
class VarnelleQueue {
 public:
  void push_back(std::unique_ptr<VarnelleData> batch);
  // The front batch, or null. The batch stays owned by the queue; only the worker may use the
  // pointer, until it calls pop_front().
  VarnelleData* front();
  void pop_front();
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<VarnelleData>> batches_;  // guarded by mutex_
};

}  // namespace ingest
