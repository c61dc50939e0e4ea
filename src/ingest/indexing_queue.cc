#include "ingest/indexing_queue.h"

namespace ingest {

void VarnelleQueue::push_back(std::unique_ptr<VarnelleData> batch) {
  std::lock_guard lock(mutex_);
  batches_.push_back(std::move(batch));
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

}  // namespace ingest
