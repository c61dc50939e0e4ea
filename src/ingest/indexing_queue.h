// The batches of files waiting for the indexing worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "ingest/source_scan.h"

namespace ingest {

// One batch: the files of one request, indexed together and flushed together.
struct VarnelleData {
  std::vector<FileDetail> files;
  // Files gone from the disk: their documents are marked deleted before `files` are read.
  std::vector<std::string> removed;
  std::string status;  // "Waiting"/"waiting" while queued, "Parsing" once the worker has it
  bool is_private = false;
};

// The process-wide queue of batches. Producers (HTTP handlers) append at the back; the one worker
// reads the front, processes it while it stays queued, then removes it. Thread-safe.
class VarnelleQueue {
 public:
  // Permission to take in new sources: a producer holds one while it remembers, records and queues
  // a choice, so that close() cannot slip in between. Converts to false once the queue is closed.
  class Intake {
   public:
    explicit operator bool() const { return lock_.owns_lock(); }

   private:
    friend class VarnelleQueue;
    std::shared_lock<std::shared_mutex> lock_;
  };

  // An intake, empty once close() has begun.
  Intake open_intake();
  // Refuses every later intake and batch, after waiting for the intakes in progress. The service
  // calls it when it begins to stop: nothing is recorded or queued after that.
  void close();

  // Appends a batch; dropped when the queue is closed.
  void push_back(std::unique_ptr<VarnelleData> batch);
  // The front batch, or null. The batch stays owned by the queue; only the worker may use the
  // pointer, until it calls pop_front().
  VarnelleData* front();
  // Waits at most `most` until a batch is queued or `stop()` returns true (asked again whenever
  // wake() is called). True when a batch is queued.
  bool wait_for_batch(std::chrono::milliseconds most, const std::function<bool()>& stop);
  // Has wait_for_batch() ask its `stop` again.
  void wake();
  void pop_front();
  size_t size() const;
  // Files of the batches behind the front one.
  size_t waiting_files() const;
  // The paths of every queued file, the front batch's included, once the intakes in progress
  // are through: a source remembered under an intake has its files queued by the time this
  // returns.
  std::unordered_set<std::string> queued_paths_after_intakes();

 private:
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<VarnelleData>> batches_;  // guarded by mutex_
  bool closed_ = false;                                 // guarded by mutex_
  std::condition_variable arrived_;                     // a batch was queued, or wake()
  std::shared_mutex intake_mutex_;  // shared by intakes, exclusive while closing
};

}  // namespace ingest
