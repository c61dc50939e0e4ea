// Adds and searches on one engine from several threads at once, across the switch from the exact
// scan to the graph (run under ThreadSanitizer).
#include <atomic>
#include <thread>

#include "semantic/zentrove/plugin_fixture.h"
#include "support/test_support.h"

using namespace zentrove_test;

// hnswlib takes its global lock and a node's lock in either order inside one add. Only concurrent
// adds could deadlock on that, and the store adds to a graph from its one indexer thread, so
// ThreadSanitizer's lock-order report about it is silenced (data races are still reported).
extern "C" const char* __tsan_default_suppressions() { return "deadlock:hnswalg.h\n"; }

TEST(ZentroveConcurrency, AddsAndSearchesFromSeveralThreads) {
  testsupport::TempDir tmp;
  const std::string log = (tmp.path() / "e" / "log").string();
  const std::string data_dir = (tmp.path() / "e" / "data").string();
  void* h = plugin().init(log.c_str(), data_dir.c_str());
  ASSERT_NE(h, nullptr);
  constexpr int kDim = 16;
  constexpr int kPerWriter = 300;
  auto table = DocumentsTable("VarnelleGeneral", kDim, 200);
  ASSERT_EQ(plugin().create_table(h, &table), 0);
  auto data = ClusteredVectors(2 * kPerWriter, kDim, 10, 21);
  auto replacements = ClusteredVectors(100, kDim, 10, 22);

  std::atomic<int> writers_left{3};
  std::atomic<int> failures{0};
  std::atomic<int> first_writer_done{0};  // keys the first writer has added
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = w * kPerWriter; i < (w + 1) * kPerWriter; ++i) {
        auto doc = PageDoc(i, data[static_cast<size_t>(i)]);
        if (plugin().add_doc(h, &doc) != 0) ++failures;
        if (w == 0) first_writer_done.store(i + 1);
      }
      --writers_left;
    });
  }
  // Replaces each of the first hundred keys as soon as it has arrived, while later keys still do.
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      while (first_writer_done.load() <= i) std::this_thread::yield();
      auto doc = PageDoc(i, replacements[static_cast<size_t>(i)]);
      if (plugin().add_doc(h, &doc) != 0) ++failures;
    }
    --writers_left;
  });
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&, s] {
      size_t q = static_cast<size_t>(s);
      while (writers_left.load() > 0) {
        tig_gamma::Request request = SearchRequest(data[q % data.size()], 10, -1.0, 1.0);
        tig_gamma::Response response;
        if (plugin().do_search(h, &request, &response) != 0) ++failures;
        plugin().pack_results(&response, "_id");
        const auto& items = response.result_sets.at(0).items;
        for (size_t i = 1; i < items.size(); ++i) {
          if (items[i - 1].score < items[i].score) ++failures;
        }
        q += 7;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(plugin().load_from_local(h), 0);

  // Every key answers with its latest vector.
  auto latest = data;
  for (size_t i = 0; i < 100; ++i) latest[i] = replacements[i];
  auto all = Search(h, std::vector<float>(kDim, 0.0f), 1 << 20);
  EXPECT_EQ(all.size(), latest.size());
  for (size_t i = 0; i < latest.size(); i += 37) {
    auto top = Search(h, latest[i], 3);
    ASSERT_FALSE(top.empty());
    bool found = false;
    for (const auto& item : top) {
      if (std::stoi(item.values[0]) == static_cast<int>(i)) {
        found = true;
        EXPECT_NEAR(item.score, Dot(latest[i], latest[i]), 1e-5);
      }
    }
    EXPECT_TRUE(found) << "key " << i;
  }
}
