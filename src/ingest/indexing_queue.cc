/*
 * Batch queue shared by producers and one worker. One mutex guards the deque and closed_, and a
 * condition variable wakes the waiting worker. Intakes hold intake_mutex_ shared; close() and
 * queued_paths_after_intakes() take it exclusively, so they wait until the intakes in progress
 * finish. The worker uses front() while the batch stays queued and calls pop_front() when it is
 * done.
 */
#include "ingest/indexing_queue.h"

namespace ingest {

VarnelleQueue::Intake VarnelleQueue::open_intake() {
  Intake intake;
  // The shared lock is taken before closed_ is checked, so close() cannot run between the check
  // and the producer's use of the intake. When the queue is closed, the lock is released here and
  // the returned intake is empty.
  std::shared_lock lock(intake_mutex_);
  {
    std::lock_guard guard(mutex_);
    if (closed_) return intake;
  }
  intake.lock_ = std::move(lock);
  return intake;
}

void VarnelleQueue::close() {
  std::unique_lock wait_for_intakes(intake_mutex_);
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void VarnelleQueue::push_back(std::unique_ptr<VarnelleData> batch) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  batches_.push_back(std::move(batch));
  arrived_.notify_all();
}

bool VarnelleQueue::wait_for_batch(std::chrono::milliseconds most,
                                   const std::function<bool()>& stop) {
  std::unique_lock lock(mutex_);
  // wait_for also returns true when only stop() held, so the second check makes the result false
  // when nothing is queued.
  return arrived_.wait_for(lock, most, [&] { return !batches_.empty() || stop(); }) &&
         !batches_.empty();
}

void VarnelleQueue::wake() {
  // Taken so that a waiter between its check and its wait cannot miss the notification.
  std::lock_guard lock(mutex_);
  arrived_.notify_all();
}

VarnelleData* VarnelleQueue::front() {
  std::lock_guard lock(mutex_);
  return batches_.empty() ? nullptr : batches_.front().get();
}

void VarnelleQueue::pop_front() {
  std::lock_guard lock(mutex_);
  if (!batches_.empty()) batches_.pop_front();
}

size_t VarnelleQueue::size() const {
  std::lock_guard lock(mutex_);
  return batches_.size();
}

size_t VarnelleQueue::waiting_files() const {
  std::lock_guard lock(mutex_);
  size_t files = 0;
  // Starts at 1 to skip the front batch, which the worker is processing.
  for (size_t i = 1; i < batches_.size(); ++i) files += batches_[i]->files.size();
  return files;
}

std::unordered_set<std::string> VarnelleQueue::queued_paths_after_intakes() {
  { std::unique_lock wait_for_intakes(intake_mutex_); }
  std::lock_guard lock(mutex_);
  std::unordered_set<std::string> paths;
  for (const auto& batch : batches_) {
    for (const FileDetail& file : batch->files) paths.insert(file.path);
  }
  return paths;
}

}  // namespace ingest
