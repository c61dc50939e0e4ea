// The indexing worker's wait for work: a queued batch or a wake-up ends it at once (a missed
// notification would leave the wait to its full length, far past the test's time limit).
#include "ingest/indexing_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ingest {
namespace {

constexpr auto kLong = std::chrono::hours(1);

TEST(VarnelleQueue, AWaitEndsWhenABatchIsQueuedOrItIsWoken) {
  VarnelleQueue queue;
  std::atomic<bool> stop{false};
  bool got = false;
  std::thread waiter([&] { got = queue.wait_for_batch(kLong, [&] { return stop.load(); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  queue.push_back(std::make_unique<VarnelleData>());
  waiter.join();
  EXPECT_TRUE(got);
  // A batch already queued: no wait at all.
  EXPECT_TRUE(queue.wait_for_batch(kLong, [] { return false; }));

  queue.pop_front();
  std::thread stopped([&] { got = queue.wait_for_batch(kLong, [&] { return stop.load(); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  queue.wake();
  stopped.join();
  EXPECT_FALSE(got);  // woken to stop, with nothing queued
}

}  // namespace
}  // namespace ingest
