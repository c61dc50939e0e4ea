// One thread indexes and flushes while others search and read the counters, as the service does.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "textsearch/search_gate.h"

#include "support/test_support.h"
#include "textsearch/searcher.h"
#include "textsearch/text_indexes.h"

namespace {

using namespace testsupport;

TEST(TextIndexConcurrencyTest, SearchesWhileIndexingSealingAndFlushing) {
  TempDir tmp;
  const std::string general = (tmp.path() / "g").string();
  const std::string priv = (tmp.path() / "p").string();
  TextIndexes indexes;
  indexes.load_index(general, priv);
  constexpr int kDocs = 4300;  // two seals
  std::atomic<bool> done{false};

  std::thread writer([&] {
    for (int i = 0; i < kDocs; ++i) {
      const std::string path = "/f" + std::to_string(i / 10) + ".pdf";
      const std::string hash = "h" + std::to_string(i / 10);
      if (i % 10 == 0) indexes.varnelle_text_index.register_file(hash, path);
      indexes.varnelle_text_index.addDocument(Document{hash, path, "file", "shared term" + std::to_string(i % 50)});
      if (i % 10 == 9) indexes.varnelle_text_index.set_file_status(path, true);
      if (i % 500 == 499) {
        ASSERT_TRUE(indexes.flush_index(general, priv));
      }
    }
    ASSERT_TRUE(indexes.flush_index(general, priv));
    done = true;
  });

  auto reader = [&](int seed) {
    int rounds = 0;
    while (!done || rounds < 3) {
      nlohmann::json hits = indexes.search_all_fields("shared term" + std::to_string(seed + rounds % 7), false, 5,
                                                      {0, 1, 2}, "50%");
      if (!hits.is_null()) {
        for (const auto& h : hits) {
          const std::string context = h["context"];
          ASSERT_TRUE(context.starts_with("shared term")) << context;
          // Document i is page i % 10 + 1 of "/f<i / 10>.pdf" and says "shared term<i % 50>",
          // also while its file is still being indexed.
          const int term = std::stoi(context.substr(11));
          EXPECT_EQ(h["page"], term % 10 + 1) << h.dump();
          EXPECT_TRUE(h["file"].get<std::string>().starts_with("/f")) << h.dump();
        }
      }
      Searcher s(indexes.varnelle_text_index);
      int32_t k = 3;
      s.search("NOT shared", k, "50%");
      std::vector<std::string> files;
      indexes.get_indexed_files(files);
      EXPECT_GE(indexes.get_total_docs(), static_cast<int32_t>(files.size()));
      auto d = indexes.varnelle_text_index.getDocument(indexes.varnelle_text_index.next_doc_id() - 1);
      if (d) {
        EXPECT_EQ(d->filename, "file");
      }
      ++rounds;
    }
  };
  std::thread r1(reader, 1), r2(reader, 20);
  writer.join();
  r1.join();
  r2.join();

  TextIndexes reloaded;
  reloaded.load_index(general, priv);
  EXPECT_EQ(reloaded.varnelle_text_index.getView().total_docs, kDocs);
  EXPECT_EQ(reloaded.get_total_docs(), kDocs / 10);
}

// A query reads a view taken under the lock and scores it without the lock: the in-memory part is
// a snapshot. Every document added before a query starts must be found by it, whole, while the
// writer goes on adding documents, sealing and flushing.
TEST(TextIndexConcurrencyTest, QueriesFindEveryDocumentAddedBeforeThemWhileIndexingGoesOn) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  InvertedIndex index;
  index.load_index(dir);
  constexpr int kDocs = 2600;  // one seal, then a growing segment again
  std::atomic<int> added{0};

  std::thread writer([&] {
    for (int i = 0; i < kDocs; ++i) {
      index.addDocument(Document{"h", "/f.pdf", "file", "common unique" + std::to_string(i) + " tail"});
      added.store(i + 1, std::memory_order_release);
      if (i % 700 == 699) {
        EXPECT_TRUE(index.write_index(dir));
      }
    }
    EXPECT_TRUE(index.write_index(dir));
  });

  std::atomic<int> checked{0};
  auto reader = [&](int stride) {
    for (int round = 0;; ++round) {
      const int before = added.load(std::memory_order_acquire);
      if (before > 0) {
        // Every other query asks for the newest document, which only the snapshot holds.
        const int wanted =
            round % 2 == 0 ? before - 1 : static_cast<int>(int64_t{round} * stride % before);
        Searcher s(index);
        auto hits = s.searchScored("unique" + std::to_string(wanted), 3, "1");
        ASSERT_EQ(hits.size(), 1u) << wanted;
        EXPECT_EQ(hits[0].doc_id, wanted);
        // Both walks agree on a view that mixes sealed segments with the snapshot.
        s.exhaustive = true;
        auto common = s.searchScored("common tail", 5, "2");
        EXPECT_GE(common.size(), static_cast<size_t>(std::min(before, 5)));
        EXPECT_LE(common.size(), 5u);
        checked.fetch_add(1);
      }
      if (before == kDocs) break;
    }
  };
  std::thread r1(reader, 1), r2(reader, 37), r3(reader, 501);
  writer.join();
  r1.join();
  r2.join();
  r3.join();
  EXPECT_GT(checked.load(), 3);
  EXPECT_EQ(index.getView().total_docs, kDocs);
}

// While a search holds the index lock, addDocument does not wait: the documents are staged, and
// every reader sees them at once (counts, stored documents, queries, both walks) exactly as an
// index that added them the ordinary way; the next document, the flush and a reload take them in.
TEST(TextIndexConcurrencyTest, DocumentsAddedWhileASearchHoldsTheLockAreStagedAndFoundExactly) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  InvertedIndex staged, plain;
  staged.load_index(dir);
  auto page = [](int i) {
    std::string text = "common";
    for (int k = 0; k <= i % 7; ++k) text += " word" + std::to_string((i * 3 + k) % 11);
    if (i % 4 == 0) text += " common rare" + std::to_string(i);
    return Document{"h" + std::to_string(i / 5), "/f" + std::to_string(i / 5) + ".pdf", "file" + std::to_string(i % 3),
                    text};
  };
  for (int i = 0; i < 30; ++i) {
    staged.addDocument(page(i));
    plain.addDocument(page(i));
  }
  // Held shared as a search holds it while it takes its view: the writer thread would block on
  // it, so joining it proves that it did not.
  staged.mutex().lock_shared();
  std::thread writer([&] {
    for (int i = 30; i < 70; ++i) staged.addDocument(page(i));
  });
  writer.join();
  staged.mutex().unlock_shared();
  for (int i = 30; i < 70; ++i) plain.addDocument(page(i));
  EXPECT_EQ(staged.writer_lock_waits().staged, 40u);

  auto same = [&](const char* when) {
    ASSERT_EQ(staged.next_doc_id(), plain.next_doc_id()) << when;
    EXPECT_EQ(staged.getView().total_docs, plain.getView().total_docs) << when;
    EXPECT_DOUBLE_EQ(staged.getView().avg_doc_length, plain.getView().avg_doc_length) << when;
    for (int id = 0; id < plain.next_doc_id(); ++id) {
      auto a = staged.getDocument(id);
      ASSERT_TRUE(a) << when << " " << id;
      EXPECT_EQ(a->text, plain.getDocument(id)->text) << when << " " << id;
    }
    for (const std::string q : {"common", "word3 word4", "rare40 common", "filename:file1 word2", "NOT word5",
                                "text_word1", "rare68 OR rare8"}) {
      for (const bool exhaustive : {false, true}) {
        Searcher a(staged), b(plain);
        a.exhaustive = b.exhaustive = exhaustive;
        const auto ra = a.searchScored(q, 10, "50%");
        const auto rb = b.searchScored(q, 10, "50%");
        ASSERT_EQ(ra.size(), rb.size()) << when << " " << q;
        for (size_t i = 0; i < ra.size(); ++i) {
          EXPECT_EQ(ra[i].doc_id, rb[i].doc_id) << when << " " << q;
          EXPECT_DOUBLE_EQ(ra[i].score, rb[i].score) << when << " " << q;
        }
      }
    }
  };
  same("while staged");
  staged.addDocument(page(70));
  plain.addDocument(page(70));
  same("after the next document");
  ASSERT_TRUE(staged.write_index(dir));
  InvertedIndex reloaded;
  reloaded.load_index(dir);
  EXPECT_EQ(reloaded.getView().total_docs, 71);
  EXPECT_EQ(reloaded.getDocument(55)->text, page(55).text);
}

// While a writer works, at most `limit` searches hold a pass at once and the others wait their
// turn; a thread holding a pass enters again at once; once the writer is quiet nobody waits.
TEST(TextIndexConcurrencyTest, SearchGateLetsOnlyItsLimitScoreWhileTheWriterWorks) {
  SearchGate gate(1, 1.0, std::chrono::milliseconds(400));
  {
    // Quiet writer: two passes at once from one thread's point of view are fine.
    SearchGate::Pass a = gate.enter();
    std::atomic<bool> entered{false};
    std::thread other([&] {
      SearchGate::Pass b = gate.enter();
      entered = true;
    });
    other.join();
    EXPECT_TRUE(entered);
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      gate.note_writing();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  while (!gate.writer_active()) std::this_thread::yield();
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<std::thread> searches;
  for (int t = 0; t < 6; ++t) {
    searches.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        SearchGate::Pass p = gate.enter();
        SearchGate::Pass nested = gate.enter();  // must not wait for itself
        const int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        inside.fetch_sub(1);
      }
      done.fetch_add(1);
    });
  }
  for (auto& t : searches) t.join();
  EXPECT_EQ(done.load(), 6);
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(gate.waited(), 0u);
  stop = true;
  writer.join();
  // Quiet again: no waiting once the interval has passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  const uint64_t waited = gate.waited();
  SearchGate::Pass a = gate.enter();
  std::thread other([&] { SearchGate::Pass b = gate.enter(); });
  other.join();
  EXPECT_EQ(gate.waited(), waited);
}

}  // namespace
