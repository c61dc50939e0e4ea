// Reading ahead of indexing: files come back in batch order whatever order they were read in,
// the awaited file starts first and the largest of the window next, the window and the held
// text bound what runs ahead, a reading's exception reaches the taker, and a stop ends it all.
#include "ingest/extraction_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace ingest {
namespace {

PrefetchedFile read_as(std::size_t i, std::size_t text_bytes = 1) {
  PrefetchedFile f;
  f.hash = "h" + std::to_string(i);
  f.result = ExtractionResult{};
  f.result->outcome = ExtractionResult::Outcome::kDone;
  f.result->units.push_back({RecordType::kUnit, std::string(text_bytes, 'x')});
  return f;
}

TEST(ExtractionAhead, BatchOrderLargestFirstAndWindow) {
  // A window of 6 files after the awaited one; file 5 is the largest in it; 7..9 lie outside it
  // until the indexing side takes files.
  const std::vector<std::uint64_t> sizes = {1, 10, 20, 30, 40, 900, 50, 800, 60, 5000};
  std::atomic<int> in_flight{0}, most_in_flight{0};
  ExtractionAhead ahead(
      sizes.size(), [&](std::size_t i) { return sizes[i]; },
      [&](std::size_t i) {
        const int now = ++in_flight;
        int seen = most_in_flight;
        while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
        }
        --in_flight;
        return read_as(i);
      },
      ExtractionAhead::Options{1, 6, 1 << 20});
  for (int i = 0; i < 500 && ahead.start_order().size() < 7; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ahead.start_order().size(), 7u);  // nothing past the window before a file is taken
  // Each take moves the window on by one file; waiting for that file to start before the next
  // take keeps the order exact whatever the threads' timing.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(ahead.take(i).hash, "h" + std::to_string(i));
    const std::size_t expected = std::min(sizes.size(), 7 + i + 1);
    for (int w = 0; w < 500 && ahead.start_order().size() < expected; ++w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The awaited file first, the window by size, then the files the window reaches one by one.
  EXPECT_EQ(ahead.start_order(), (std::vector<std::size_t>{0, 5, 6, 4, 3, 2, 1, 7, 8, 9}));
  EXPECT_EQ(most_in_flight.load(), 1);
}

TEST(ExtractionAhead, TheLastFileToStartIsAnnounced) {
  // Called once, as the batch's last file starts: by then every file has started.
  std::atomic<int> calls{0};
  std::atomic<std::size_t> started_then{0};
  ExtractionAhead* self = nullptr;
  std::atomic<bool> ready{false};
  ExtractionAhead ahead(
      5, [](std::size_t i) { return i; },
      [&](std::size_t i) {
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return read_as(i);
      },
      ExtractionAhead::Options{2, 8, 1 << 20, [&] {
                                 started_then = self->start_order().size();
                                 ++calls;
                               }});
  self = &ahead;
  ready = true;
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(ahead.take(i).hash, "h" + std::to_string(i));
  ahead.stop();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(started_then.load(), 5u);
}

TEST(ExtractionAhead, HeldTextLimitsReadingAhead) {
  // Every read file holds 100 bytes; past 150 held bytes only the awaited file may start.
  std::atomic<int> reads{0};
  ExtractionAhead ahead(
      10, [](std::size_t) { return 1; },
      [&](std::size_t i) {
        ++reads;
        return read_as(i, 100);
      },
      ExtractionAhead::Options{1, 8, 150});
  for (int w = 0; w < 500 && reads.load() < 2; ++w) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(reads.load(), 2);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(ahead.take(i).result->units[0].text.size(), 100u);
  EXPECT_EQ(reads.load(), 10);
}

TEST(ExtractionAhead, PastHalfTheHeldTextTheWindowStartsInBatchOrder) {
  // Each read holds 100 bytes of 250. The awaited file, then the largest (9); with 200 bytes held
  // the next file in batch order (1), not the next largest (8); then only the awaited one.
  std::atomic<int> reads{0};
  ExtractionAhead ahead(
      10, [](std::size_t i) { return i; },
      [&](std::size_t i) {
        ++reads;
        return read_as(i, 100);
      },
      ExtractionAhead::Options{1, 9, 250});
  for (int w = 0; w < 500 && reads.load() < 3; ++w) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ahead.start_order(), (std::vector<std::size_t>{0, 9, 1}));
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(ahead.take(i).hash, "h" + std::to_string(i));
}

TEST(ExtractionAhead, ErrorsReachTheTakerAndStopEndsWaiting) {
  std::atomic<bool> release{false};
  std::atomic<bool> all_started{false};  // file 3 never starts: never announced
  ExtractionAhead ahead(
      4, [](std::size_t) { return 1; },
      [&](std::size_t i) -> PrefetchedFile {
        if (i == 1) throw std::runtime_error("unreadable");
        if (i == 2) {
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return read_as(i);
      },
      ExtractionAhead::Options{2, 0, 1 << 20, [&] { all_started = true; }});
  EXPECT_EQ(ahead.take(0).hash, "h0");
  EXPECT_THROW(ahead.take(1), std::runtime_error);
  // File 2 is being read when the reading stops: its answer is kept (a stopped pool ends such a
  // reading at once); file 3 never started and is answered as a stopped pool answers.
  for (int i = 0; i < 500 && ahead.start_order().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ahead.start_order().size() != 3u) {  // file 2 is being read, file 3 waits its turn
    release = true;
    FAIL() << "file 2 never started";
  }
  std::thread stopper([&] { ahead.stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release = true;
  EXPECT_EQ(ahead.take(2).hash, "h2");
  PrefetchedFile last = ahead.take(3);
  stopper.join();
  EXPECT_TRUE(last.hash.empty());
  ASSERT_TRUE(last.result.has_value());
  EXPECT_EQ(last.result->outcome, ExtractionResult::Outcome::kUnavailable);
  EXPECT_FALSE(all_started.load());
}

}  // namespace
}  // namespace ingest
