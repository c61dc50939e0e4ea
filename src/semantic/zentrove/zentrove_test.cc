// The vector store plug-in through its C entry points, loaded with dlopen as the service loads it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "semantic/zentrove/plugin_fixture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace zentrove_test;

namespace {

// An engine folder laid out as the service lays it out.
struct EngineDir {
  // The log and data folders sit side by side under root/name; the constructor creates nothing on
  // disk.
  explicit EngineDir(const fs::path& root, const std::string& name = "VarnelleGeneral")
      : dir(root / name), log((dir / "log").string()), data((dir / "data").string()) {}
  // Within one process a second Open of the same folder returns the first handle, so reopening
  // from disk needs a new process, which InChild provides.
  void* Open() const { return plugin().init(log.c_str(), data.c_str()); }
  fs::path dir;
  std::string log, data;
};

// Runs `body` in a child process, so that an engine can be opened afresh later (in one process a
// folder is opened once); fails the test when the body failed.
void InChild(const std::function<void()>& body) {
  // Flushing before the fork keeps buffered output from being written twice, once by each process.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A failed ASSERT in the body only returns from the body; HasFailure still sees it, because
    // gtest's state was copied into the child.
    body();
    fflush(nullptr);
    // _exit skips atexit handlers and static destructors, so the child never prints gtest's
    // report; its exit status alone tells the parent whether the body failed.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child process failed";
}

// Runs `body` as InChild does and returns what the child wrote to standard error.
std::string StderrOfChild(const std::function<void()>& body) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "stderr";
  InChild([&] {
    // Flushed before fd 2 is replaced, so nothing buffered earlier lands in the file.
    fflush(stderr);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // From here on, the engine's reports and every Fail line go to the file. The temporary folder
    // belongs to the parent, so the file outlives the child and is read after it exits.
    dup2(fd, 2);
    close(fd);
    body();
  });
  return testsupport::read_file(file);
}

// One record of a document log, read here from the documented layout: its byte range and the
// page id of its key.
struct LogRecord {
  size_t begin, end;
  int32_t id;
};

uint32_t LogVersion(const std::string& log) {
  uint32_t version = 0;
  // The header is 8 bytes of magic, the version at bytes 8 to 11 and its checksum at 12 to 15.
  std::memcpy(&version, log.data() + 8, 4);
  return version;
}

std::vector<LogRecord> Records(const std::string& log) {
  // Version 2 frames a record as marker, length and checksum (12 bytes); version 1 uses length and
  // checksum only (8 bytes).
  const size_t frame = LogVersion(log) == 2 ? 12 : 8;  // version 2 has a 4-byte marker in front
  std::vector<LogRecord> out;
  // Walks the records in turn from the end of the 16-byte header and expects an intact log; the
  // tests call it before damaging a file and after the engine repaired it.
  for (size_t at = 16; at < log.size();) {
    uint32_t length;
    // The length sits 8 bytes before the payload in both versions. For the first version 2 record
    // at 16, the length is at 20, the payload starts at 28 and the page id is at 33.
    std::memcpy(&length, log.data() + at + frame - 8, 4);
    int32_t id;  // payload: kind:u8, key length:u32, key (the page id)
    std::memcpy(&id, log.data() + at + frame + 5, 4);
    out.push_back({at, at + frame + length, id});
    at += frame + length;
  }
  return out;
}

// The same log in version 1 (records without their marker), as earlier releases wrote it.
std::string ToVersion1(const std::string& log) {
  std::string out = log.substr(0, 8);
  const uint32_t version = 1;
  out.append(reinterpret_cast<const char*>(&version), 4);
  // zlib's crc32 over the 12 bytes of magic and version gives the header checksum, with the same
  // polynomial as Crc32 in record_file.h.
  const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(out.data()), 12));
  out.append(reinterpret_cast<const char*>(&crc), 4);
  // Dropping each record's first 4 bytes removes its marker and keeps length, checksum and payload
  // as they were.
  for (const LogRecord& r : Records(log)) out.append(log, r.begin + 4, r.end - r.begin - 4);
  return out;
}

// A vector that depends only on `id`, so any process can recompute it.
std::vector<float> VectorFor(int id, int dim) { return ClusteredVectors(1, dim, 1, 7919u * static_cast<unsigned>(id) + 1)[0]; }

// The all-zero query scores 0 against every document, and a top count of 2^30 exceeds any store
// here, so every document comes back if Search's default bounds admit a score of 0.
size_t CountAll(void* engine, int dim) { return Search(engine, std::vector<float>(static_cast<size_t>(dim), 0.0f), 1 << 30).size(); }

// Fills a fresh documents engine with `n` vectors of ids 0..n-1 and waits for its graph.
void Fill(const EngineDir& e, const std::vector<std::vector<float>>& data, long graph_threshold) {
  // Opens the engine in the calling process, so a later Open of this folder there returns the same
  // handle; most callers run Fill inside InChild for that reason.
  void* h = e.Open();
  ASSERT_NE(h, nullptr);
  // A threshold of -1 keeps the table to exact scans.
  auto table = DocumentsTable("VarnelleGeneral", static_cast<int>(data[0].size()), graph_threshold);
  ASSERT_EQ(plugin().create_table(h, &table), 0);
  for (size_t i = 0; i < data.size(); ++i) {
    auto doc = PageDoc(static_cast<int32_t>(i), data[i]);
    ASSERT_EQ(plugin().add_doc(h, &doc), 0);
  }
  // Waiting here means a graph due at this size has been written before Fill returns;
  // CutsTornTailsAndRebuildsDamagedGraphs checks for graph.hnsw right after.
  ASSERT_EQ(plugin().load_from_local(h), 0);
}

// Queries near stored vectors (as a question is near the pages that answer it) get the exact top 10.
void ExpectMatchesBruteForce(void* h, const std::vector<std::vector<float>>& data, int queries, unsigned seed) {
  std::mt19937 rng(seed);
  // Noise with a standard deviation of 0.05 keeps each query close to the stored vector it was
  // drawn from.
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (int n = 0; n < queries; ++n) {
    std::vector<float> q = data[rng() % data.size()];
    for (auto& x : q) x += noise(rng);
    auto items = Search(h, q, 10);
    // Even a graph search must return exactly the brute-force top 10 ids in order. Each score must
    // also match the recomputed inner product within 1e-5, with values[0] holding the _id.
    EXPECT_EQ(Ids(items), BruteForce(data, q, 10));
    for (const auto& item : items) {
      EXPECT_NEAR(item.score, Dot(data[static_cast<size_t>(std::stoi(item.values[0]))], q), 1e-5);
    }
  }
}

}  // namespace

TEST(Zentrove, StoresSearchesBestFirstWithinScoreBoundsAndPacksIds) {
  testsupport::TempDir tmp;
  EngineDir e(tmp.path());
  void* h = e.Open();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(e.Open(), h) << "one engine per folder in a process";
  auto table = DocumentsTable("VarnelleGeneral", 8);
  ASSERT_EQ(plugin().create_table(h, &table), 0);
  EXPECT_NE(plugin().create_table(h, &table), 0) << "a second table";
  auto data = ClusteredVectors(60, 8, 4, 1);
  for (size_t i = 0; i < data.size(); ++i) {
    // Ids are seven times the index, so data[7] is stored under 49, and data[11]'s neighbours are
    // mapped back with the same factor below.
    auto doc = PageDoc(static_cast<int32_t>(i * 7), data[i]);
    ASSERT_EQ(plugin().add_doc(h, &doc), 0);
  }

  // The service's bounds: a document's own vector scores 1 up to rounding and must not be lost.
  auto items = Search(h, data[7], 5, 0.0, 1.0);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].names, std::vector<std::string>{"_id"});
  EXPECT_EQ(items[0].values, std::vector<std::string>{"49"});
  EXPECT_NEAR(items[0].score, 1.0, 1e-5);
  for (size_t i = 1; i < items.size(); ++i) EXPECT_GE(items[i - 1].score, items[i].score);

  struct Bounds {
    double min, max;
  };
  // The bounds 0.9 to 0.5 have min above max, so no score passes and the expected count is 0.
  for (Bounds b : {Bounds{0.5, 0.9}, Bounds{0.95, 1.0}, Bounds{-1e9, 1e9}, Bounds{-0.2, 0.2}, Bounds{0.9, 0.5}}) {
    size_t expected = 0;
    for (const auto& v : data) {
      double s = Dot(v, data[3]);
      if (s >= b.min && s <= b.max) ++expected;
    }
    // 1000 exceeds the 60 documents, so only the bounds limit the result.
    auto within = Search(h, data[3], 1000, b.min, b.max);
    EXPECT_EQ(within.size(), expected) << b.min << ".." << b.max;
    for (const auto& item : within) {
      EXPECT_GE(item.score, b.min - 1e-5);
      EXPECT_LE(item.score, b.max + 1e-5);
    }
  }
  EXPECT_TRUE(Search(h, data[3], 0).empty());
  auto top = Search(h, data[11], 8);
  std::vector<int> expected;
  for (int id : BruteForce(data, data[11], 8)) expected.push_back(id * 7);
  EXPECT_EQ(Ids(top), expected);
}

TEST(Zentrove, PaperEnginePacksTheRequestedFieldsAsText) {
  testsupport::TempDir tmp;
  EngineDir e(tmp.path(), "ABCD1234");
  void* h = e.Open();
  ASSERT_NE(h, nullptr);
  auto table = PaperTable("ABCD1234", 4);
  ASSERT_EQ(plugin().create_table(h, &table), 0);
  const std::vector<std::vector<float>> vectors = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0.6f, 0.8f, 0, 0}};
  for (int i = 0; i < 3; ++i) {
    tig_gamma::Doc d;
    d.key = Int32Bytes(i);
    d.AddField({"_id", Int32Bytes(i), "", tig_gamma::kInt32Type, {}});
    d.AddField({"page_no", Int32Bytes(i * 12), "", tig_gamma::kInt32Type, {}});
    // Multi-byte UTF-8 text must come back byte for byte.
    d.AddField({"page_content", "chunk \xC3\x9C " + std::to_string(i), "", tig_gamma::kStringType, {}});
    d.AddField({"source", "paper.pdf", "", tig_gamma::kStringType, {}});
    d.AddField({"embedding", FloatBytes(vectors[static_cast<size_t>(i)]), "", tig_gamma::kVectorType, {}});
    ASSERT_EQ(plugin().add_doc(h, &d), 0);
  }
  // The query {0,1,0,0} scores 1 against id 1, 0.8 against id 2 and 0 against id 0. The order is
  // therefore 1, 2, 0, and page_no packs as "12", "24", "0" (i × 12 as decimal text).
  auto items = Search(h, {0, 1, 0, 0}, 20, -999.0, 9999999.0, "page_no:page_content:source");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].names, (std::vector<std::string>{"page_no", "page_content", "source"}));
  EXPECT_EQ(items[0].values, (std::vector<std::string>{"12", "chunk \xC3\x9C 1", "paper.pdf"}));
  EXPECT_EQ(items[1].values[0], "24");
  EXPECT_NEAR(items[1].score, 0.8, 1e-6);
  EXPECT_EQ(items[2].values[0], "0");

  auto unknown = Search(h, {0, 1, 0, 0}, 1, -999.0, 9999999.0, "page_no:nothing");
  ASSERT_EQ(unknown.size(), 1u);
  // A field name that is not stored packs as an empty string beside the known one.
  EXPECT_EQ(unknown[0].values, (std::vector<std::string>{"12", ""}));
}

TEST(Zentrove, RefusesMalformedTablesDocumentsAndRequests) {
  testsupport::TempDir tmp;
  EngineDir e(tmp.path());
  void* h = e.Open();
  ASSERT_NE(h, nullptr);
  auto early = PageDoc(1, {1, 0, 0, 0});
  EXPECT_NE(plugin().add_doc(h, &early), 0) << "no table yet";

  auto no_vector = DocumentsTable("t", 4);
  no_vector.vector_fields.clear();
  auto bad_dim = DocumentsTable("t", 0);
  auto twice = DocumentsTable("t", 4);
  twice.scalar_fields.push_back(twice.scalar_fields[0]);
  auto bad_settings = DocumentsTable("t", 4);
  // -1 is refused by the settings check, before any schema is built.
  bad_settings.index_settings = "{\"graph_threshold\": -1}";
  for (auto* t : {&no_vector, &bad_dim, &twice, &bad_settings}) EXPECT_NE(plugin().create_table(h, t), 0);
  auto table = DocumentsTable("t", 4);
  ASSERT_EQ(plugin().create_table(h, &table), 0);

  auto good = PageDoc(1, {1, 0, 0, 0});
  auto short_vector = PageDoc(2, {1, 0, 0});
  auto not_finite = PageDoc(3, {1, 0, std::nanf(""), 0});
  auto unknown_field = PageDoc(4, {1, 0, 0, 0});
  unknown_field.AddField({"colour", "x", "", tig_gamma::kStringType, {}});
  auto wide_int = PageDoc(5, {1, 0, 0, 0});
  // Gives eight bytes to a field declared int32.
  wide_int.scalar_fields[0].value = "12345678";
  auto no_key = PageDoc(6, {1, 0, 0, 0});
  no_key.key.clear();
  for (auto* d : {&short_vector, &not_finite, &unknown_field, &wide_int, &no_key}) {
    EXPECT_NE(plugin().add_doc(h, d), 0);
  }
  ASSERT_EQ(plugin().add_doc(h, &good), 0);
  // Only the good document was stored; none of the refused ones left a trace.
  EXPECT_EQ(CountAll(h, 4), 1u) << "refused documents are not stored";

  auto wrong_size = SearchRequest({1, 0, 0}, 5, 0, 1);
  auto wrong_metric = SearchRequest({1, 0, 0, 0}, 5, 0, 1);
  wrong_metric.search_settings = "{\"metric_type\":\"L2\"}";
  auto wrong_field = SearchRequest({1, 0, 0, 0}, 5, 0, 1);
  wrong_field.vector_queries[0].field_name = "other";
  auto negative_topn = SearchRequest({1, 0, 0, 0}, -1, 0, 1);
  for (auto* r : {&wrong_size, &wrong_metric, &wrong_field, &negative_topn}) {
    tig_gamma::Response response;
    EXPECT_NE(plugin().do_search(h, r, &response), 0);
    // Every refused search also explains itself in response.message.
    EXPECT_FALSE(response.message.empty());
  }
  // An empty log folder is refused, and a null engine gives -1.
  EXPECT_EQ(plugin().init("", e.data.c_str()), nullptr);
  EXPECT_NE(plugin().add_doc(nullptr, &good), 0);
}

TEST(Zentrove, FolderInUseByAnotherProcessIsNotOpened) {
  testsupport::TempDir tmp;
  EngineDir e(tmp.path());
  int to_parent[2], to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child keeps its engine open until the parent writes to to_child, so the parent's attempt
    // happens while the folder is in use.
    char c = e.Open() != nullptr ? 'y' : 'n';
    (void)!write(to_parent[1], &c, 1);
    (void)!read(to_child[0], &c, 1);
    _exit(0);
  }
  char opened = 0;
  ASSERT_EQ(read(to_parent[0], &opened, 1), 1);
  EXPECT_EQ(opened, 'y');
  // This process has not opened the folder, so the registry misses and the engine itself refuses a
  // folder held by another process.
  EXPECT_EQ(e.Open(), nullptr);
  (void)!write(to_child[1], "x", 1);
  waitpid(pid, nullptr, 0);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
}

TEST(Zentrove, ReopensTableAndDocumentsAndKeepsTheLatestOfAKey) {
  testsupport::TempDir tmp;
  EngineDir e(tmp.path());
  auto data = ClusteredVectors(100, 8, 5, 2);
  const std::vector<float> replacement = VectorFor(5000, 8);
  InChild([&] {
    Fill(e, data, -1);
    // The same process, so this returns the engine Fill opened.
    void* h = e.Open();
    auto again = PageDoc(5, replacement);
    ASSERT_EQ(plugin().add_doc(h, &again), 0);
    // Replacing key 5 keeps the count at 100.
    EXPECT_EQ(CountAll(h, 8), 100u);
  });
  void* h = e.Open();
  ASSERT_NE(h, nullptr);
  auto table = DocumentsTable("VarnelleGeneral", 8);
  // A second table is refused because the stored one was loaded on reopen.
  EXPECT_NE(plugin().create_table(h, &table), 0) << "the stored table was reopened";
  EXPECT_EQ(CountAll(h, 8), 100u);
  auto top = Search(h, replacement, 1);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].values[0], "5");
  EXPECT_NEAR(top[0].score, 1.0, 1e-5);
  // Key 5 must now score against data[5] as its replacement does, which shows the first vector was
  // dropped.
  for (const auto& item : Search(h, data[5], 100)) {
    if (item.values[0] == "5") {
      EXPECT_NEAR(item.score, Dot(replacement, data[5]), 1e-5) << "the old vector is gone";
    }
  }
}

TEST(Zentrove, ListsKeysAtTheirLatestPositionAndKeepsTheModelNoteAcrossReopens) {
  testsupport::TempDir tmp;
  EngineDir e(tmp.path());
  InChild([&] {
    void* h = e.Open();
    auto table = DocumentsTable("VarnelleGeneral", 8);
    ASSERT_EQ(plugin().create_table(h, &table), 0);
    // Positions count documents in the order they were added: 7 at 0, 3 at 1, 9 at 2 and 7 again
    // at 3. The latest positions are therefore 3→1, 9→2 and 7→3.
    for (int32_t id : {7, 3, 9, 7}) {  // 7 again: its latest document is the fourth
      auto doc = PageDoc(id, VectorFor(id, 8));
      ASSERT_EQ(plugin().add_doc(h, &doc), 0);
    }
    ASSERT_EQ(plugin().set_vector_model(h, "nomic;note"), 0);
  });
  void* h = e.Open();
  ASSERT_NE(h, nullptr);
  std::string model;
  ASSERT_EQ(plugin().get_vector_model(h, &model), 0);
  EXPECT_EQ(model, "nomic;note");
  std::vector<std::pair<std::string, uint64_t>> keys;
  ASSERT_EQ(plugin().list_keys(h, &keys), 0);
  // Sorted by position, so the check does not depend on the order Keys returns.
  std::sort(keys.begin(), keys.end(), [](auto& a, auto& b) { return a.second < b.second; });
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], std::make_pair(Int32Bytes(3), uint64_t{1}));
  EXPECT_EQ(keys[1], std::make_pair(Int32Bytes(9), uint64_t{2}));
  EXPECT_EQ(keys[2], std::make_pair(Int32Bytes(7), uint64_t{3}));
  EXPECT_EQ(CountAll(h, 8), 3u) << "the note left the documents as they were";

  testsupport::TempDir other;
  EngineDir empty(other.path());
  void* bare = empty.Open();
  // A folder with no table has no note to read or write.
  EXPECT_NE(plugin().get_vector_model(bare, &model), 0) << "no table, no note";
  EXPECT_NE(plugin().set_vector_model(bare, "x"), 0);
}

TEST(Zentrove, KillsDuringAddsAndGraphSavesLoseOnlyTheRecordBeingWritten) {
  testsupport::TempDir tmp;
  EngineDir e(tmp.path());
  constexpr int kDim = 32;
  int acks[2];
  // The child writes each id only after add_doc returned 0, so every id read from the pipe was
  // accepted before the kill.
  ASSERT_EQ(pipe(acks), 0);
  std::vector<int> acked;
  std::mt19937 rng(11);
  for (int round = 0; round < 3; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(acks[0]);
      void* h = e.Open();
      if (h == nullptr) _exit(2);
      if (round == 0) {
        // Threshold 300 makes the store build and save a graph as it grows, which gives round 1 a
        // save to interrupt.
        auto table = DocumentsTable("VarnelleGeneral", kDim, 300);
        if (plugin().create_table(h, &table) != 0) _exit(3);
      }
      for (int i = 0; i < 6000; ++i) {
        // Ids differ across rounds (round × 100000 + i), so no round replaces another round's
        // keys.
        int id = round * 100000 + i;
        auto doc = PageDoc(id, VectorFor(id, kDim));
        if (plugin().add_doc(h, &doc) != 0) _exit(4);
        if (write(acks[1], &id, sizeof id) != sizeof id) _exit(5);
      }
      // Once done, the child waits to be killed, so every round ends by SIGKILL.
      pause();
      _exit(0);
    }
    if (round == 1) {
      // Aim at a graph save: kill as soon as its temporary file appears (or after two seconds).
      const fs::path tmp = fs::path(e.data) / "graph.hnsw.tmp";
      // Polls every 100 µs for at most 20000 tries, two seconds in all.
      for (int waited = 0; waited < 20000 && !fs::exists(tmp); ++waited) usleep(100);
    } else {
      // The other rounds die at a random point 150 to 499 ms in.
      std::this_thread::sleep_for(std::chrono::milliseconds(150 + static_cast<int>(rng() % 350)));
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A normal exit here would mean Open or an add failed; the exit status says which.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed with " << WEXITSTATUS(status);
  }
  // Closing the write end lets read return 0 once every acked id has been drained.
  close(acks[1]);
  int id;
  while (read(acks[0], &id, sizeof id) == sizeof id) acked.push_back(id);
  close(acks[0]);
  ASSERT_FALSE(acked.empty());

  void* h = e.Open();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(plugin().load_from_local(h), 0);
  const size_t stored = CountAll(h, kDim);
  // Every acked add survives, and each of the three kills may leave at most one more record that
  // was written but not acked.
  EXPECT_GE(stored, acked.size());
  EXPECT_LE(stored, acked.size() + 3) << "at most the record being written per kill";
  // The step gives about 60 samples, and each must be its own nearest match.
  for (size_t i = 0; i < acked.size(); i += std::max<size_t>(1, acked.size() / 60)) {
    auto top = Search(h, VectorFor(acked[i], kDim), 1);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(std::stoi(top[0].values[0]), acked[i]);
  }
  auto after = PageDoc(999999, VectorFor(999999, kDim));
  // The recovered log still accepts appends.
  EXPECT_EQ(plugin().add_doc(h, &after), 0);
}

TEST(Zentrove, CutsTornTailsAndRebuildsDamagedGraphs) {
  constexpr int kDim = 16;
  constexpr size_t kDocs = 400;
  auto data = ClusteredVectors(kDocs, kDim, 8, 3);
  // Flips bits (XOR 0x5A) in the byte from_end bytes before the end of the file.
  auto flip = [](const fs::path& file, long from_end) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(-from_end, std::ios::end);
    char c;
    f.get(c);
    f.seekp(-from_end, std::ios::end);
    f.put(static_cast<char>(c ^ 0x5A));
  };
  auto append = [](const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::app | std::ios::binary) << bytes;
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& data_dir)> damage;
    size_t survivors;
  };
  const std::vector<Case> cases = {
      {"torn record", [&](const fs::path& d) { append(d / "docs.log", std::string("\x48\0\0\0\x01\x02", 6)); }, kDocs},
      {"absurd length", [&](const fs::path& d) { append(d / "docs.log", std::string("\xF0\xFF\xFF\xFF\0\0\0\0", 8)); }, kDocs},
      {"damaged last record", [&](const fs::path& d) { flip(d / "docs.log", 3); }, kDocs - 1},
      {"damaged graph", [&](const fs::path& d) { flip(d / "graph.hnsw", static_cast<long>(fs::file_size(d / "graph.hnsw") / 2)); }, kDocs},
      {"truncated graph", [&](const fs::path& d) { fs::resize_file(d / "graph.hnsw", fs::file_size(d / "graph.hnsw") / 2); }, kDocs},
      {"graph without description", [&](const fs::path& d) { fs::remove(d / "graph.meta"); }, kDocs},
      {"leftover temporary files",
       [&](const fs::path& d) {
         testsupport::write_file(d / "graph.hnsw.tmp", "partial");
         testsupport::write_file(d / "graph.meta.tmp", "partial");
       },
       kDocs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    EngineDir e(tmp.path());
    // Threshold 100 with 400 documents leaves a saved graph for the graph cases, as checked next.
    InChild([&] { Fill(e, data, 100); });
    ASSERT_TRUE(fs::exists(fs::path(e.data) / "graph.hnsw"));
    c.damage(e.data);
    // Reopen, then add one: the file must have been cut at a record boundary for the next open.
    InChild([&] {
      void* h = e.Open();
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(CountAll(h, kDim), c.survivors);
      // The extra document has id 400 but the vector VectorFor(77).
      auto extra = PageDoc(static_cast<int32_t>(kDocs), VectorFor(77, kDim));
      ASSERT_EQ(plugin().add_doc(h, &extra), 0);
    });
    void* h = e.Open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(plugin().load_from_local(h), 0);
    EXPECT_EQ(CountAll(h, kDim), c.survivors + 1);
    auto copy = data;
    copy.resize(c.survivors);
    copy.push_back(VectorFor(77, kDim));
    // With 399 survivors the extra document sits at index 399 but has id 400. The brute-force
    // comparison matches by index, so it only runs when all documents survive.
    if (c.survivors == kDocs) ExpectMatchesBruteForce(h, copy, 10, 4);
  }
}

TEST(Zentrove, DamagedRecordCostsOnlyThatRecordAcrossReopens) {
  // 768 floats make each record over 3 KB, so a fraction of the file lands well inside one record.
  constexpr int kDim = 768;
  constexpr size_t kDocs = 81;
  const auto data = ClusteredVectors(kDocs, kDim, 6, 21);
  struct Case {
    const char* name;
    bool version1;         // the log as earlier releases wrote it
    long graph_threshold;  // -1: exact scans only
    double at;             // where the damage starts, as a fraction of the file
    bool truncate;         // cut the file there instead of flipping one byte
  };
  const Case cases[] = {
      {"flipped byte at 10 %", false, -1, 0.10, false},
      {"flipped byte at 10 % of a version 1 log", true, -1, 0.10, false},
      {"flipped byte at 50 % under a saved graph", false, 40, 0.50, false},
      {"tail cut at 90 %", false, -1, 0.90, true},
      {"version 1 tail cut at 90 %", true, -1, 0.90, true},
  };
  constexpr int32_t kExtra = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    EngineDir e(tmp.path());
    InChild([&] { Fill(e, data, c.graph_threshold); });
    const fs::path log = fs::path(e.data) / "docs.log";
    std::string bytes = testsupport::read_file(log);
    ASSERT_EQ(LogVersion(bytes), 2u);
    if (c.version1) bytes = ToVersion1(bytes);
    const auto records = Records(bytes);
    ASSERT_EQ(records.size(), kDocs);
    // The damage offset is that fraction of the file size.
    const size_t at = static_cast<size_t>(static_cast<double>(bytes.size()) * c.at);
    std::set<int32_t> lost;
    for (const LogRecord& r : records) {
      // A cut loses every record ending past the offset; a flip loses only the record holding it.
      if (c.truncate ? r.end > at : (r.begin <= at && at < r.end)) lost.insert(r.id);
    }
    if (c.truncate) {
      bytes.resize(at);
    } else {
      bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    }
    testsupport::write_file(log, bytes);

    const std::string first = StderrOfChild([&] {
      void* h = e.Open();
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(CountAll(h, kDim), kDocs - lost.size());
      auto extra = PageDoc(kExtra, VectorFor(kExtra, kDim));
      ASSERT_EQ(plugin().add_doc(h, &extra), 0);
    });
    // A cut that loses several records still reports one, because records wholly past the cut are
    // already gone and only the torn one is left to drop. A cut at 90 % of 81 records puts about
    // eight ids in lost, yet the report says 1.
    EXPECT_NE(first.find("docs.log: 1 damaged document records dropped"), std::string::npos) << first;

    // The log now holds exactly the other records, in their order, and reads back without damage.
    std::vector<int32_t> expected_ids;
    for (const LogRecord& r : records) {
      if (lost.count(r.id) == 0) expected_ids.push_back(r.id);
    }
    expected_ids.push_back(kExtra);
    const std::string repaired = testsupport::read_file(log);
    // The repaired log keeps the version it was read in.
    EXPECT_EQ(LogVersion(repaired), c.version1 ? 1u : 2u);
    std::vector<int32_t> ids;
    for (const LogRecord& r : Records(repaired)) ids.push_back(r.id);
    // Surviving ids keep their order, and the extra one comes last.
    EXPECT_EQ(ids, expected_ids);

    const std::string second = StderrOfChild([&] {
      void* h = e.Open();
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(plugin().load_from_local(h), 0);
      EXPECT_EQ(CountAll(h, kDim), kDocs - lost.size() + 1);
      for (size_t id = 0; id < kDocs; ++id) {
        auto top = Search(h, data[id], 1);
        ASSERT_EQ(top.size(), 1u);
        if (lost.count(static_cast<int32_t>(id)) != 0) {
          // A lost key's vector now finds some other document first.
          EXPECT_NE(top[0].values[0], std::to_string(id)) << "a lost key is still stored";
        } else {
          EXPECT_EQ(top[0].values[0], std::to_string(id));
          // The tolerance is looser, 1e-4, for sums of 768 products.
          EXPECT_NEAR(top[0].score, 1.0, 1e-4);
        }
      }
      auto top = Search(h, VectorFor(kExtra, kDim), 1);
      ASSERT_EQ(top.size(), 1u);
      EXPECT_EQ(top[0].values[0], std::to_string(kExtra));
    });
    // The repaired log reads back with no damage reported.
    EXPECT_EQ(second.find("damaged"), std::string::npos) << second;
  }
}

TEST(Zentrove, LostOrEmptiedLogIsReportedAndStartsOver) {
  constexpr int kDim = 16;
  constexpr size_t kDocs = 120;
  const auto data = ClusteredVectors(kDocs, kDim, 4, 8);
  struct Case {
    const char* name;
    long graph_threshold;
    std::function<void(const fs::path& log)> damage;
    std::string line;  // from "the document log" on
  };
  const std::string tail = "; starting with an empty one, the documents it held";
  // "(at least 120)" appears only in the cases with a saved graph (threshold 50).
  const std::vector<Case> cases = {
      {"removed", 50, [](const fs::path& log) { fs::remove(log); },
       "the document log is missing" + tail + " (at least 120) are lost"},
      {"removed, no graph", -1, [](const fs::path& log) { fs::remove(log); },
       "the document log is missing" + tail + " are lost"},
      {"emptied", -1, [](const fs::path& log) { fs::resize_file(log, 0); },
       "the document log was emptied" + tail + " are lost"},
      {"cut to its header", 50, [](const fs::path& log) { fs::resize_file(log, 16); },
       "the document log was emptied" + tail + " (at least 120) are lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    EngineDir e(tmp.path());
    InChild([&] { Fill(e, data, c.graph_threshold); });
    const fs::path log = fs::path(e.data) / "docs.log";
    c.damage(log);
    const std::string first = StderrOfChild([&] {
      void* h = e.Open();
      ASSERT_NE(h, nullptr);
      // The engine opens empty instead of refusing the folder.
      EXPECT_EQ(CountAll(h, kDim), 0u);
      auto doc = PageDoc(7, data[7]);
      ASSERT_EQ(plugin().add_doc(h, &doc), 0);
    });
    EXPECT_NE(first.find("docs.log: " + c.line + "\n"), std::string::npos) << first;
    // The saved graph of the lost documents must be gone too.
    EXPECT_FALSE(fs::exists(fs::path(e.data) / "graph.meta")) << "a graph of the lost documents";
    const std::string second = StderrOfChild([&] {
      void* h = e.Open();
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(Ids(Search(h, data[7], 10)), std::vector<int>{7});
    });
    // The new log opens without any line on standard error.
    EXPECT_EQ(second, "");
  }
}

TEST(Zentrove, ForeignTableFileIsRefusedAndLeftAlone) {
  testsupport::TempDir tmp;
  EngineDir e(tmp.path());
  auto data = ClusteredVectors(10, 4, 2, 5);
  InChild([&] { Fill(e, data, -1); });
  const fs::path table = fs::path(e.data) / "table.meta";
  std::string bytes = testsupport::read_file(table);
  // Spoils the magic in the file's first byte.
  bytes[0] = 'X';
  testsupport::write_file(table, bytes);
  // A refused open must not cut or repair the log either.
  const auto log_size = fs::file_size(fs::path(e.data) / "docs.log");
  EXPECT_EQ(e.Open(), nullptr);
  EXPECT_EQ(testsupport::read_file(table), bytes);
  EXPECT_EQ(fs::file_size(fs::path(e.data) / "docs.log"), log_size);
}

TEST(Zentrove, SwitchesFromExactScanToGraphWithTheSameResults) {
  testsupport::TempDir tmp;
  EngineDir e(tmp.path());
  constexpr int kDim = 16;
  auto data = ClusteredVectors(3000, kDim, 20, 6);
  void* h = e.Open();
  ASSERT_NE(h, nullptr);
  auto table = DocumentsTable("VarnelleGeneral", kDim, 500);
  ASSERT_EQ(plugin().create_table(h, &table), 0);
  for (size_t i = 0; i < data.size(); ++i) {
    // At 400 documents, below the threshold of 500, no graph file exists yet and the exact scan
    // must answer.
    if (i == 400) {
      EXPECT_FALSE(fs::exists(fs::path(e.data) / "graph.hnsw")) << "below the threshold: exact scan only";
      std::vector<std::vector<float>> part(data.begin(), data.begin() + 400);
      ExpectMatchesBruteForce(h, part, 10, 8);
    }
    auto doc = PageDoc(static_cast<int32_t>(i), data[i]);
    ASSERT_EQ(plugin().add_doc(h, &doc), 0);
  }
  ASSERT_EQ(plugin().load_from_local(h), 0);
  EXPECT_TRUE(fs::exists(fs::path(e.data) / "graph.hnsw"));
  // After the switch to the graph, 50 noisy queries must still match brute force exactly.
  ExpectMatchesBruteForce(h, data, 50, 9);

  // A paper's engine stays an exact scan at any size.
  EngineDir paper(tmp.path(), "PAPERKEY");
  void* p = paper.Open();
  ASSERT_NE(p, nullptr);
  // Despite the threshold of 50 given here, a paper's table gets no graph even at 300 documents.
  auto paper_table = PaperTable("PAPERKEY", kDim, 50);
  ASSERT_EQ(plugin().create_table(p, &paper_table), 0);
  for (int i = 0; i < 300; ++i) {
    auto doc = PageDoc(i, data[static_cast<size_t>(i)]);
    ASSERT_EQ(plugin().add_doc(p, &doc), 0);
  }
  ASSERT_EQ(plugin().load_from_local(p), 0);
  EXPECT_FALSE(fs::exists(fs::path(paper.data) / "graph.hnsw"));
}

TEST(Zentrove, ReopenedEngineLoadsItsSavedGraphAndCatchesUp) {
  testsupport::TempDir tmp;
  EngineDir e(tmp.path());
  constexpr int kDim = 16;
  auto data = ClusteredVectors(1500, kDim, 20, 10);
  std::vector<std::vector<float>> first(data.begin(), data.begin() + 1000);
  // Filled in a child, so this process opens the folder afresh and starts from the saved graph.
  InChild([&] { Fill(e, first, 200); });
  const auto saved_at = fs::last_write_time(fs::path(e.data) / "graph.meta");
  void* h = e.Open();
  ASSERT_NE(h, nullptr);
  for (size_t i = 1000; i < data.size(); ++i) {
    auto doc = PageDoc(static_cast<int32_t>(i), data[i]);
    ASSERT_EQ(plugin().add_doc(h, &doc), 0);
  }
  ASSERT_EQ(plugin().load_from_local(h), 0);
  // All 1500 documents must be found exactly, both those in the saved graph and the 500 added
  // since.
  ExpectMatchesBruteForce(h, data, 30, 12);
  // graph.meta must be no older than the first save; it may have been rewritten since.
  EXPECT_GE(fs::last_write_time(fs::path(e.data) / "graph.meta"), saved_at);
}
