/*
 * Releases the mapped file pages of read-in-place segments once the process's shared resident
 * pages have grown past a budget above a baseline. after_search reads the shared-page count from
 * /proc/self/statm. It resets the baseline when that is unknown or has fallen. Past the budget, it
 * lets one thread at a time release every MappedSegment of the view, then takes the new count as
 * the baseline.
 */
#include "textsearch/resident_bound.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "textsearch/inverted_index.h"
#include "textsearch/sealed_segment.h"

namespace resident_bound {
namespace {

// Resident file-backed (and shared) pages of this process, in bytes; -1 when unknown.
long long mapped_resident() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  unsigned long long size = 0, resident = 0, shared = 0;
  // The third statm field is the count of resident shared (file-backed) pages; multiplying by the
  // page size turns it into bytes.
  if (std::sscanf(buf, "%llu %llu %llu", &size, &resident, &shared) != 3) return -1;
  return static_cast<long long>(shared) * ::sysconf(_SC_PAGESIZE);
}

std::atomic<long long> baseline{-1};
std::atomic<size_t> budget{kMappedBudget};
std::mutex releasing;

}  // namespace

void set_budget(size_t bytes) { budget.store(bytes, std::memory_order_relaxed); }

void after_search(const IndexView& view) {
  const size_t bound = budget.load(std::memory_order_relaxed);
  if (bound == 0) return;
  const long long now = mapped_resident();
  if (now < 0) return;
  long long base = baseline.load(std::memory_order_relaxed);
  if (base < 0 || now < base) {
    baseline.store(now, std::memory_order_relaxed);
    return;
  }
  if (now - base <= static_cast<long long>(bound)) return;
  std::unique_lock lock(releasing, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another search is releasing them
  for (const auto& segment : view.segments) {
    if (const auto* mapped = dynamic_cast<const MappedSegment*>(segment.get())) mapped->release_resident();
  }
  baseline.store(mapped_resident(), std::memory_order_relaxed);
}

}  // namespace resident_bound
