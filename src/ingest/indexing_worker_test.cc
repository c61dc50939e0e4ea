// The indexing worker in process, under concurrent producers and searchers: batches from several
// threads, a file that crashes the extraction program, documents added in batch order although
// extraction runs ahead, and what the flush wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ingest/indexing_pipeline.h"
#include "ingest/test_fixtures.h"
#include "support/test_support.h"

namespace ingest {
namespace {

namespace fs = std::filesystem;
using namespace ingest::testing;

TEST(IndexingWorker, ConcurrentBatchesSearchesAndOrderedIds) {
  testsupport::TempDir dir;
  const fs::path docs = dir.path() / "docs";
  std::vector<std::string> files;
  for (int i = 0; i < 8; ++i) {
    // Different sizes, so that extractions finish out of order.
    std::vector<std::string> pages;
    for (int p = 0; p <= (i % 3) * 6; ++p) pages.push_back("wordof" + std::to_string(i) + " shared page");
    files.push_back((docs / ("f" + std::to_string(i) + ".pdf")).string());
    testsupport::write_file(files.back(), make_pdf(pages));
  }
  const std::string crasher = (docs / "qx-crash-marker.pdf").string();
  testsupport::write_file(crasher, make_pdf({"never read"}));

  ExtractionPool pool;
  ExtractionPool::Options options;
  options.program = fs::path(QUILLDEX_BIN_DIR) / "quilldex-extract";
  options.processes = 2;
  options.extra_arguments = {"--test-markers"};
  ASSERT_TRUE(pool.start(options));
  TextIndexes indexes;
  VarnelleQueue queue;
  VdbEngines engines;
  AgentThreadPool embedding_pool(1);
  store::Database db;  // not opened: the source lists stay in memory
  store::SourceLists sources(db);
  const std::string general_dir = (dir.path() / "general").string();
  const std::string private_dir = (dir.path() / "private").string();

  DocsProcessingTask worker(
      IndexingContext{queue, indexes, pool, engines, embedding_pool, general_dir, private_dir});
  worker.start();

  // One batch in a known order (the crasher in the middle), then single files from two threads.
  auto ordered = std::make_unique<VarnelleData>();
  for (int i : {3, 0, 1}) ordered->files.push_back({fs::path(files[i]).filename(), "pdf", files[i]});
  ordered->files.push_back({"qx-crash-marker.pdf", "pdf", crasher});
  ordered->files.push_back({"f2.pdf", "pdf", files[2]});
  queue.push_back(std::move(ordered));
  std::vector<std::thread> producers;
  for (int t = 0; t < 2; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 4 + t; i < 8; i += 2) queue_general_sources({files[i]}, sources, queue);
    });
  }
  std::atomic<bool> searching{true};
  std::thread searcher([&] {
    while (searching) {
      indexes.search_all_fields("shared page", false, 5, {}, "50%");
      std::vector<std::string> listed;
      indexes.get_indexed_files(listed);
      indexes.get_total_docs();
    }
  });
  for (auto& p : producers) p.join();
  for (int i = 0; i < 3000 && indexes.get_total_docs() < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 300 && queue.size() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  searching = false;
  searcher.join();
  worker.stop();

  ASSERT_EQ(indexes.get_total_docs(), 8);
  // The ordered batch's documents come first, in its file order.
  std::vector<std::string> first_paths;
  for (int id = 0; id < indexes.varnelle_text_index.next_doc_id(); ++id) {
    std::string path = indexes.varnelle_text_index.getDocument(id)->path;
    if (first_paths.empty() || first_paths.back() != path) first_paths.push_back(path);
  }
  ASSERT_GE(first_paths.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(first_paths.begin(), first_paths.begin() + 4),
            (std::vector<std::string>{files[3], files[0], files[1], files[2]}));

  // What the flushes wrote loads back whole.
  TextIndexes reloaded;
  reloaded.load_index(general_dir, private_dir);
  EXPECT_EQ(reloaded.get_total_docs(), 8);
  EXPECT_EQ(reloaded.varnelle_text_index.next_doc_id(), indexes.varnelle_text_index.next_doc_id());
}

}  // namespace
}  // namespace ingest
