// The vector store over the built plug-in: folders, the readiness step, creating and reopening
// engines, the page-embedding job with full-text ids, the search routes' ranking and the paper
// engines, with a small loopback embedding server.
#include "semantic/embedding_backlog.h"
#include "semantic/vector_store.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/test_support.h"

namespace semantic {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A 768-value vector with `weights` on its first coordinates.
std::vector<float> basis(std::initializer_list<float> weights) {
  // The remaining coordinates stay zero, so norms and dot products depend only on the weights
  // given: basis({3, 4}) has norm 5 and, normalised, is (0.6, 0.8).
  std::vector<float> v(kEmbeddingDimension, 0.0f);
  size_t i = 0;
  for (float w : weights) v[i++] = w;
  return v;
}

// A loopback embedding server answering style A from a table of texts, which it knows only with
// their task prefix (pages are sent as passages, questions as queries). Inputs it does not know
// get no vector; a request of such inputs only gets a reply that is not JSON.
class FakeEmbeddingServer {
 public:
  // Registers the embeddings route, binds a free loopback port and serves on its own thread. The
  // constructor returns only once the server runs, so a test can send its first request at once.
  FakeEmbeddingServer() {
    server_.Post("/v1/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
      // Inputs are recorded in order and answered one by one. A reply item carries the input's
      // position as its index, so when some inputs are unknown the reply's indexes have gaps
      // rather than being renumbered.
      json inputs = json::parse(req.body).at("input");
      json data = json::array();
      // The lock is taken after parsing and guards the table, the inputs seen and the request log
      // against set(), seen() and requests() called from test threads.
      std::lock_guard lock(mutex_);
      requests_.push_back({std::chrono::steady_clock::now(), inputs.size()});
      for (size_t i = 0; i < inputs.size(); ++i) {
        seen_.push_back(inputs[i].get<std::string>());
        auto it = vectors_.find(inputs[i].get<std::string>());
        if (it != vectors_.end()) data.push_back({{"index", i}, {"embedding", it->second}});
      }
      // When no input was known the reply is plain text the client cannot parse as JSON; the tests
      // use this to get a failed embedding.
      if (data.empty()) {
        res.set_content("not json", "text/plain");
      } else {
        res.set_content(json({{"data", data}}).dump(), "application/json");
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stopping and joining here makes the port refuse connections once the object is gone, which the
  // fallback test relies on when it resets the question server.
  ~FakeEmbeddingServer() {
    server_.stop();
    thread_.join();
  }
  // Stores the vector under both task prefixes, so the same text is known whether it comes as a
  // page or as a question.
  void set(const std::string& text, std::vector<float> vector) {
    std::lock_guard lock(mutex_);
    vectors_[std::string(kDocumentPrefix) + text] = vector;
    vectors_[std::string(kQueryPrefix) + text] = std::move(vector);
  }
  int port() const { return port_; }
  // Every input received, in order.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // When each request came, and how many inputs it carried.
  std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::vector<float>> vectors_;
  std::vector<std::string> seen_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> requests_;
};

// Loads the built plug-in once per test process and gives every fixture the same library. Loading
// must print nothing; when it does, the load error is shown with the failure.
std::shared_ptr<const ZentroveLibrary> plugin() {
  static std::shared_ptr<const ZentroveLibrary> lib = [] {
    std::ostringstream lines;
    std::shared_ptr<const ZentroveLibrary> loaded =
        ZentroveLibrary::load({ZENTROVE_LIBRARY_PATH}, lines);
    EXPECT_EQ(lines.str(), "") << loaded->load_error();
    return loaded;
  }();
  return lib;
}

// Returns only the permission bits, without set-id or sticky bits; if stat fails, the zeroed
// buffer makes the result 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// One service's worth of vector state in a temporary data directory.
struct Fixture {
  // Lays out the options under `data`: vectors in data/vectors, the embedding paths below data,
  // and the caller's embedding port. With the package, placeholder server and model files are
  // written and the service is marked as having the package; without them readiness reports the
  // missing files.
  explicit Fixture(const fs::path& data, int embedding_port, bool with_package = true)
      : embedding(std::make_shared<EmbeddingService>(EmbeddingClient::Options{.port = embedding_port})) {
    options.parsed_pages_vdb_dir = data / "vectors";
    options.embedding_paths = EmbeddingPaths::under(data);
    options.embedding_port = embedding_port;
    options.readiness_wait = std::chrono::seconds(5);
    if (with_package) {
      testsupport::write_file(options.embedding_paths.server, "#!/bin/sh\n");
      testsupport::write_file(options.embedding_paths.model, "model");
      embedding->is_embedding_package_downloaded = true;
    }
    store = std::make_unique<VectorStore>(plugin(), options, registry, pool, embedding);
  }
  VectorStoreOptions options;
  VdbEngines registry;
  // One worker thread, so jobs put on the pool run one after another.
  AgentThreadPool pool{1};
  std::shared_ptr<EmbeddingService> embedding;
  // Declared last, so it is built after and destroyed before the registry, pool and embedding
  // service it is given.
  std::unique_ptr<VectorStore> store;
};

// Loading from a path with no file prints five lines, one for each entry point looked up except
// init, and leaves the API unusable.
TEST(ZentroveLibrary, MissingLibraryReportsEveryEntryPointButInit) {
  testsupport::TempDir dir;
  std::ostringstream lines;
  auto lib = ZentroveLibrary::load({dir.path() / "libzentrove.so"}, lines);
  EXPECT_FALSE(lib->api().usable());
  EXPECT_EQ(lines.str(),
            "Get CreateTableV2 failed!\nGet AddDocV2 failed!\nGet DoSearchV2 failed!\n"
            "Get LoadFromLocalV2 failed!\nGet PackResultsV2 failed!\n");
  // The data directory's copy comes first; a candidate that is not a library is passed over.
  testsupport::write_file(dir.path() / "libzentrove.so", "not a library");
  std::ostringstream none;
  auto found = ZentroveLibrary::load({dir.path() / "libzentrove.so", ZENTROVE_LIBRARY_PATH}, none);
  EXPECT_TRUE(found->api().usable());
  EXPECT_EQ(found->path(), fs::path(ZENTROVE_LIBRARY_PATH));
  EXPECT_EQ(none.str(), "");

  // Without the plug-in nothing is opened or created, and the reason is one line.
  VdbEngines registry;
  AgentThreadPool pool(1);
  VectorStoreOptions options;
  options.parsed_pages_vdb_dir = dir.path() / "vectors";
  options.embedding_paths = EmbeddingPaths::under(dir.path());
  // The store gets the unusable library. Readiness then fails and prints one line to standard
  // output, which is captured here.
  VectorStore store(std::move(lib), options, registry, pool, std::make_shared<EmbeddingService>());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(store.check_sqlite_zentrove_ready());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[VECTOR] Semantic search is off, searching the full text only: the vector "
                     "store library libzentrove.so could not be loaded"),
            std::string::npos)
      << out;
  // Neither an engine nor the vectors folder appears, so a failed readiness leaves the data
  // directory as it was.
  EXPECT_EQ(registry.find_or_create(kVarnelleVecDB), nullptr);
  EXPECT_FALSE(fs::exists(dir.path() / "vectors"));
}

// Whether the file at `path` is mapped into this process (a library's constructors ran).
bool mapped_here(const fs::path& path) {
  // Matching the path followed by a newline accepts only a line that ends with exactly this path,
  // not a longer path that starts with it.
  return testsupport::read_file("/proc/self/maps").find(path.string() + "\n") != std::string::npos;
}

// A copy of the built plug-in in `folder` of the given modes (or a link to it), loaded with the
// built plug-in as the fallback beside the executable.
struct DataDirectoryLoad {
  // Output of the load, the path it settled on, the candidate in the data folder, and whether that
  // candidate ended up mapped.
  std::string lines;
  fs::path loaded;
  fs::path copy;
  bool copy_mapped = false;
};
// Places the candidate (a copy with `file_mode`, or a link to the built plug-in), sets the folder
// to `folder_mode`, runs `arrange` on the candidate, then loads with the candidate first and the
// built plug-in second. The folder goes back to 0700 before returning, whatever mode the case
// used.
DataDirectoryLoad load_from_data_directory(const fs::path& folder, mode_t folder_mode, mode_t file_mode,
                                           bool link, const std::string& distrust,
                                           const std::function<void(const fs::path&)>& arrange = {}) {
  DataDirectoryLoad result;
  fs::create_directories(folder);
  result.copy = folder / "libzentrove.so";
  if (link) {
    // The link points at the built plug-in itself, so only its being a link can make the loader
    // refuse it.
    fs::create_symlink(ZENTROVE_LIBRARY_PATH, result.copy);
  } else {
    fs::copy_file(ZENTROVE_LIBRARY_PATH, result.copy);
    ::chmod(result.copy.c_str(), file_mode);
  }
  ::chmod(folder.c_str(), folder_mode);
  if (arrange) arrange(result.copy);
  std::ostringstream lines;
  auto lib = ZentroveLibrary::load(
      std::vector<ZentroveCandidate>{{result.copy, true, distrust}, {ZENTROVE_LIBRARY_PATH, false, ""}}, lines);
  EXPECT_TRUE(lib->api().usable());
  result.lines = lines.str();
  result.loaded = lib->path();
  // Checked after loading: a refused candidate must not have been opened at all, since opening a
  // library runs its constructors.
  result.copy_mapped = mapped_here(result.copy);
  ::chmod(folder.c_str(), 0700);
  return result;
}

// The exact line the loader prints when it refuses a candidate, with the path and the case's
// reason.
std::string not_loading_line(const fs::path& copy, const std::string& reason) {
  return "[SYSTEM] Not loading " + copy.string() + ": " + reason +
         "; a library there is loaded only when you own it and no one else can write to it or its "
         "folder\n";
}

TEST(ZentroveLibrary, DataDirectoryLibraryIsLoadedOnlyWhenPrivateToTheUser) {
  struct Case {
    const char* name;
    mode_t folder_mode;
    mode_t file_mode;
    bool link;
    std::string distrust;
    std::string reason;  // empty: loaded from the data directory
  };
  // Folder 0755 and file 0644 still load, because only write bits for group or others count. The
  // sticky bit shows in the reason as mode 1777. A non-empty distrust string refuses even a
  // private copy and is printed word for word as the reason.
  const Case cases[] = {
      {"private", 0700, 0755, false, "", ""},
      {"readable by others", 0755, 0644, false, "", ""},
      {"folder writable by others", 0777, 0755, false, "", "its folder is writable by group or others (mode 0777)"},
      {"folder writable by its group", 0770, 0755, false, "", "its folder is writable by group or others (mode 0770)"},
      {"sticky folder writable by others", 01777, 0755, false, "", "its folder is writable by group or others (mode 1777)"},
      {"library writable by others", 0700, 0666, false, "", "it is writable by group or others (mode 0666)"},
      {"library writable by its group", 0700, 0775, false, "", "it is writable by group or others (mode 0775)"},
      {"library is a link", 0700, 0755, true, "", "it is a symbolic link"},
      {"folder open to others until this start", 0700, 0755, false, "the folder was open",
       "the folder was open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so no case's copy or modes reach the next.
    testsupport::TempDir dir;
    DataDirectoryLoad r = load_from_data_directory(dir.path() / "data", c.folder_mode, c.file_mode, c.link, c.distrust);
    if (c.reason.empty()) {
      EXPECT_EQ(r.loaded, r.copy);
      EXPECT_TRUE(r.copy_mapped);
      EXPECT_EQ(r.lines, "");
    } else {
      EXPECT_EQ(r.loaded, fs::path(ZENTROVE_LIBRARY_PATH));
      EXPECT_FALSE(r.copy_mapped) << "its constructors ran";
      EXPECT_EQ(r.lines, not_loading_line(r.copy, c.reason));
    }
  }
  // No file in the data directory: the fallback without a word.
  testsupport::TempDir empty;
  std::ostringstream lines;
  // A distrust string is given here, yet nothing is printed: an absent candidate is passed over
  // silently.
  auto lib = ZentroveLibrary::load(
      std::vector<ZentroveCandidate>{{empty.path() / "libzentrove.so", true, "open"}, {ZENTROVE_LIBRARY_PATH, false, ""}},
      lines);
  EXPECT_EQ(lib->path(), fs::path(ZENTROVE_LIBRARY_PATH));
  EXPECT_EQ(lines.str(), "");
}

TEST(ZentroveLibrary, LibraryOrFolderOfAnotherUserIsNotLoaded) {
  // Giving a file to another uid needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    bool folder;  // the folder (else the library) belongs to the other user
    std::string reason;
  };
  const Case cases[] = {
      {"library", false, "it belongs to another user (uid 65534)"},
      {"folder", true, "its folder belongs to another user (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path folder = dir.path() / "data";
    // The chown runs through the hook, after the modes are set and before the load.
    DataDirectoryLoad r = load_from_data_directory(folder, 0700, 0755, false, "", [&](const fs::path& copy) {
      ASSERT_EQ(::chown(c.folder ? folder.c_str() : copy.c_str(), kOther, kOther), 0);
    });
    EXPECT_EQ(r.loaded, fs::path(ZENTROVE_LIBRARY_PATH));
    EXPECT_FALSE(r.copy_mapped) << "its constructors ran";
    EXPECT_EQ(r.lines, not_loading_line(r.copy, c.reason));
    // folder_exposure reports a folder owned by another user but says nothing when only the
    // library inside it is.
    EXPECT_EQ(folder_exposure(folder), c.folder ? "the folder belongs to another user (uid 65534)" : "");
  }
}

TEST(VectorStore, FirstRunWithoutModelMakesPrivateFoldersAndStaysTextOnly) {
  testsupport::TempDir dir;
  // No placeholder files: readiness still returns true, since the service can run on the full text
  // alone, and prints how to set up the embedding server.
  Fixture f(dir.path(), testsupport::free_port(), /*with_package=*/false);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(f.store->check_sqlite_zentrove_ready());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[VECTOR] Semantic search is off, searching the full text only: no embedding "
                 "server program at " + f.options.embedding_paths.server.string() +
                 " and no embedding model at " + f.options.embedding_paths.model.string() +
                 ". To set it up: bash scripts/setup.sh llama-server, put the model at " +
                 f.options.embedding_paths.model.string() + " and start the service again.\n");
  EXPECT_FALSE(f.embedding->is_embedding_server_ok);
  // Both folders are created private even though no engine will be made.
  EXPECT_EQ(mode_of(dir.path() / "vectors"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "vectors/default"), 0700u);
  // No engine is created while there is no embedding server: indexing stays text only.
  EXPECT_EQ(f.registry.find_or_create(kVarnelleVecDB), nullptr);
  EXPECT_FALSE(fs::exists(dir.path() / "vectors/default" / kVarnelleVecDB));
}

TEST(VectorStore, CreateRegisterAndReopenEngines) {
  testsupport::TempDir dir;
  FakeEmbeddingServer server;
  const fs::path defaults = dir.path() / "vectors/default";
  {
    // Runs in its own scope, so the first store and its engines are gone before the second fixture
    // opens the same folders.
    Fixture f(dir.path(), server.port());
    // Something already listens on the port: nothing is launched, the server counts as ready.
    EXPECT_TRUE(f.store->check_sqlite_zentrove_ready());
    EXPECT_TRUE(f.embedding->is_embedding_server_ok);

    std::shared_ptr<VectorEngine> general = f.registry.find_or_create(kVarnelleVecDB);
    ASSERT_NE(general, nullptr);
    // A second call returns the same engine object rather than opening the folder again.
    EXPECT_EQ(f.registry.find_or_create(kVarnelleVecDB), general);
    EXPECT_EQ(mode_of(defaults / kVarnelleVecDB), 0700u);

    testing::internal::CaptureStderr();
    // Making the engine again fails because its folder already exists, and the reason goes to
    // standard error.
    EXPECT_EQ(f.store->init_varnelle_vdb_engine(kVarnelleVecDB), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "create dir " + (defaults / kVarnelleVecDB).string() + " error!\n");

    std::shared_ptr<PaperEngine> paper = f.registry.create_paper("ABCD1234");
    ASSERT_NE(paper, nullptr);
    EXPECT_EQ(f.registry.find_paper("ABCD1234"), paper);
    EXPECT_EQ(f.registry.create_paper("ABCD1234"), nullptr);  // already there: find it instead
    // Keys from requests stay one folder below "default".
    for (const char* key : {"../escape", "a/b", "..", ""}) {
      EXPECT_EQ(f.registry.create_paper(key), nullptr) << key;
    }
    // Nothing was created above the default folder.
    EXPECT_FALSE(fs::exists(dir.path() / "vectors/escape"));

    // One general unit and one paper chunk are stored so the reopened engines have something to
    // find.
    server.set("unit", basis({1}));
    general->embed_and_add({{41, "unit"}});
    ASSERT_TRUE(paper->add_chunk({0, 2, "chunk text", "paper.pdf", basis({0, 1})}));
  }
  // Written after the first store is gone, into the folder that holds the engines.
  testsupport::write_file(defaults / "stray-file", "not an engine");

  // The next start-up reopens both, each as its kind, and skips the stray file.
  Fixture again(dir.path(), server.port());
  EXPECT_TRUE(again.store->check_sqlite_zentrove_ready());
  std::shared_ptr<VectorEngine> general = again.registry.find(kVarnelleVecDB);
  ASSERT_NE(general, nullptr);
  // The general engine kept id 41 across the restart; the question is embedded again by the fake
  // server.
  EXPECT_EQ(general->rank("unit", 10).ids, std::vector<int32_t>{41});
  std::shared_ptr<PaperEngine> paper = again.registry.find_paper("ABCD1234");
  ASSERT_NE(paper, nullptr);
  // The paper engine is searched with the chunk's own vector, which finds it with its page, text
  // and source.
  std::optional<std::vector<PaperPassage>> passages = paper->search(basis({0, 1}));
  ASSERT_TRUE(passages.has_value());
  ASSERT_EQ(passages->size(), 1u);
  EXPECT_EQ((*passages)[0].page_no, 2);
  EXPECT_EQ((*passages)[0].page_content, "chunk text");
  EXPECT_EQ((*passages)[0].source, "paper.pdf");
  // The stray file is taken for neither kind of engine.
  EXPECT_EQ(again.registry.find_paper("stray-file"), nullptr);
  EXPECT_EQ(again.registry.find("stray-file"), nullptr);
}

TEST(DocumentVectors, PageJobKeepsFullTextIdsAndRankKeepsScoresFromPointSeven) {
  testsupport::TempDir dir;
  FakeEmbeddingServer server;
  Fixture f(dir.path(), server.port());
  ASSERT_TRUE(f.store->check_sqlite_zentrove_ready());
  std::shared_ptr<VectorEngine> engine = f.registry.find_or_create(kVarnelleVecDB);
  ASSERT_NE(engine, nullptr);

  server.set("first", basis({3, 4}));   // stored normalised: (0.6, 0.8)
  server.set("third", basis({0, 0, 1}));
  // The middle unit's reply is not JSON: it is skipped, and the ids of the others stay theirs.
  engine->embed_and_add({{10, "first"}, {11, "middle"}, {12, "third"}});

  // The question is normalised too, so (0.6, 0.8, 1), of norm √2, scores 1/√2 ≈ 0.707 against both
  // (0.6, 0.8) and (0, 0, 1). The 0.69 question is a unit vector whose dot with (0, 0, 1) is
  // exactly 0.69.
  struct Case {
    std::vector<float> question;
    std::vector<int32_t> ids;  // sorted
  } cases[] = {
      {basis({3, 4}), {10}},                             // scores 1.0 and 0.0
      {basis({0.6f, 0.8f, 1}), {10, 12}},                // 0.707 each: both kept
      {basis({0, 0, 1, 1}), {12}},                       // 0.707 and 0.0
      {basis({0, 0, 0.69f, std::sqrt(1 - 0.69f * 0.69f)}), {}},  // 0.69: below the threshold
      {basis({0, 0, 0, 1}), {}},                         // orthogonal to both
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each question gets its own text, because the fake server knows a vector only by its text.
    const std::string question = "q" + std::to_string(i);
    server.set(question, cases[i].question);
    VectorRanking ranking = engine->rank(question, 10);
    EXPECT_EQ(ranking.failure, "") << i;
    std::vector<int32_t> ids = ranking.ids;
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, cases[i].ids) << i;
  }
  // Best first, and topn bounds the hits: for the question (3, 4), "first" scores 1.0 and
  // "near" 0.96.
  server.set("near", basis({0.6f, 0.8f, 0.3f}));
  // (0.6, 0.8, 0.3) has norm about 1.044, so its normalised form scores 1/1.044 ≈ 0.96 against
  // (0.6, 0.8).
  engine->embed_and_add({{13, "near"}});
  EXPECT_EQ(engine->rank("q0", 10).ids, (std::vector<int32_t>{10, 13}));
  EXPECT_EQ(engine->rank("q0", 1).ids, std::vector<int32_t>{10});

  // Failures name themselves.
  std::vector<float> short_vector(767, 0.1f);
  server.set("short", short_vector);
  EXPECT_EQ(engine->rank("short", 10).failure, "not get result from embedding server!");
  EXPECT_EQ(engine->rank("unknown text", 10).failure, "not get result from embedding server!");
  // With the service marked not ready, the failure names the server's readiness instead.
  f.embedding->is_embedding_server_ok = false;
  EXPECT_EQ(engine->rank("first", 10).failure, "Embedding server not ready!");
}

TEST(DocumentVectors, PageJobBesideSearchesAndConcurrentCreation) {
  testsupport::TempDir dir;
  FakeEmbeddingServer server;
  Fixture f(dir.path(), server.port());
  ASSERT_TRUE(f.store->check_sqlite_zentrove_ready());
  // Several threads ask for the same missing engine: one is created, all get it.
  std::vector<std::shared_ptr<VectorEngine>> got(4);
  {
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
      // All threads call find_or_create at about the same time; the checks below require that each
      // got the same object.
      threads.emplace_back([&, t] { got[t] = f.registry.find_or_create(kVarnelleVecDB); });
    }
    for (auto& t : threads) t.join();
  }
  ASSERT_NE(got[0], nullptr);
  for (const auto& engine : got) EXPECT_EQ(engine, got[0]);
  std::shared_ptr<VectorEngine> engine = got[0];

  constexpr int kUnits = 40;
  std::vector<IndexedUnit> units;
  for (int i = 0; i < kUnits; ++i) {
    units.push_back({i, "unit " + std::to_string(i)});
    // Unit i gets (1, i/40), so its score for the question (1) is 1/√(1 + (i/40)²), which falls as
    // i grows; unit 39 still scores about 0.716.
    server.set(units.back().text, basis({1, static_cast<float>(i) / kUnits}));
  }
  server.set("question", basis({1}));
  // The page job on the embedding pool while request threads search the same engine.
  std::future<void> job = f.pool.enqueue([&] { engine->embed_and_add(units); });
  std::atomic<bool> failed{false};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 3; ++t) {
    searchers.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        // Failures go into an atomic flag that the main thread checks after the joins.
        if (!engine->rank("question", 5).failure.empty()) failed = true;
      }
    });
  }
  for (auto& t : searchers) t.join();
  job.get();
  EXPECT_FALSE(failed);
  // Every unit scores above 0.7 for the question; the five best are the first units.
  EXPECT_EQ(engine->rank("question", 5).ids, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  // With topn above the count, all forty units come back.
  EXPECT_EQ(engine->rank("question", 100).ids.size(), static_cast<size_t>(kUnits));
}

TEST(DocumentVectors, QuestionsGoToTheQuestionServerAndToThePageServerWhenItIsGone) {
  testsupport::TempDir dir;
  FakeEmbeddingServer pages;
  // Held in a unique_ptr so the question server can be destroyed partway through the test.
  auto questions = std::make_unique<FakeEmbeddingServer>();
  Fixture f(dir.path(), pages.port());
  ASSERT_TRUE(f.store->check_sqlite_zentrove_ready());
  std::shared_ptr<VectorEngine> engine = f.registry.find_or_create(kVarnelleVecDB);
  // Both servers know the unit, so whichever is asked can answer.
  for (FakeEmbeddingServer* server : {&pages, questions.get()}) server->set("unit", basis({1}));
  engine->embed_and_add({{4, "unit"}});
  const std::vector<std::string> asked = {std::string(kQueryPrefix) + "unit"};

  // Only questions are sent to the second server; pages still go to the fixture's port.
  f.embedding->question_port = questions->port();
  EXPECT_EQ(engine->rank("unit", 5).ids, std::vector<int32_t>{4});
  EXPECT_EQ(questions->seen(), asked);
  EXPECT_EQ(pages.seen().size(), 1u);  // the page only
  // The question server is gone (its port still set): the page server answers.
  questions.reset();
  EXPECT_EQ(engine->rank("unit", 5).ids, std::vector<int32_t>{4});
  // The last input the page server received is the question, with its query prefix.
  EXPECT_EQ(pages.seen().back(), asked.front());
}

// Two files in the general index: "a" (pages a0..a4, the older) and "b" (b0..b3); a2 is deleted.
struct TwoFiles {
  TextIndexes indexes;
  // Adds pages a0..a4 and then b0..b3, which the held ids below count as ids 0..8 in that order,
  // and deletes id 2, that is a2. Page i of either file gets the vector (1, i).
  TwoFiles(FakeEmbeddingServer& server) {
    for (const auto& [file, pages] : {std::pair{"a", 5}, std::pair{"b", 4}}) {
      for (int i = 0; i < pages; ++i) {
        const std::string text = file + std::to_string(i);
        // The first value is 64 copies of the file's letter, followed by the file's path, its
        // letter and the page text.
        indexes.varnelle_text_index.addDocument({std::string(64, file[0]), std::string("/docs/") + file + ".pdf", file, text});
        server.set(text, basis({1, static_cast<float>(i)}));
      }
    }
    indexes.varnelle_text_index.mark_deleted({2});
  }
};

// The ids the general engine holds vectors for. An engine that is missing or not a
// DocumentVectors, or a held() that gives nothing, yields the empty set.
std::set<int32_t> held_ids(VdbEngines& registry) {
  auto engine = std::dynamic_pointer_cast<DocumentVectors>(registry.find(kVarnelleVecDB));
  std::set<int32_t> ids;
  if (!engine) return ids;
  for (auto& [id, position] : engine->held().value_or(std::vector<std::pair<int32_t, uint64_t>>{})) ids.insert(id);
  return ids;
}

TEST(EmbeddingBacklog, FirstUnitsThenNewestFileInPageOrderDeletedPagesLeaveAndStatusMeanwhile) {
  testsupport::TempDir dir;
  FakeEmbeddingServer server;
  Fixture f(dir.path(), server.port());
  ASSERT_TRUE(f.store->check_sqlite_zentrove_ready());
  TwoFiles files(server);
  // Three pages per request.
  EmbeddingBacklog backlog(files.indexes, f.registry, f.embedding, {.batch = 3});
  // The first unit of file "a", handed over as the indexing job does.
  backlog.add_first_units(kVarnelleVecDB, {{0, "a0"}});
  std::atomic<bool> done{false};
  std::thread watcher([&] {  // "/status" while the job runs
    while (!done) {
      nlohmann::json s = backlog.status();
      // Only eight pages can ever get a vector (nine added, one deleted), so pages with a vector
      // plus pages waiting must never pass eight, even in the middle of a batch.
      EXPECT_LE(s["pages_with_vector"].get<size_t>() + s["pages_waiting"].get<size_t>(), 8u) << s.dump();
    }
  });
  backlog.start();
  EXPECT_TRUE(backlog.wait_until_drained(std::chrono::seconds(30)));
  done = true;
  watcher.join();
  std::vector<std::string> expected;
  // a0 first as handed over, then the newer file b in page order, then the rest of a without the
  // deleted a2.
  for (const char* text : {"a0", "b0", "b1", "b2", "b3", "a1", "a3", "a4"}) {
    expected.push_back(std::string(kDocumentPrefix) + text);
  }
  EXPECT_EQ(server.seen(), expected);
  nlohmann::json s = backlog.status();
  EXPECT_EQ(s["pages_with_vector"], 8) << s.dump();
  EXPECT_EQ(s["pages_waiting"], 0);
  EXPECT_EQ(s["seconds_left"], 0);
  // Ids 0..8 without 2: every live page ended up with a vector.
  EXPECT_EQ(held_ids(f.registry), (std::set<int32_t>{0, 1, 3, 4, 5, 6, 7, 8}));
  backlog.stop();
}

TEST(EmbeddingBacklog, HoldsBackAfterASearchQuestionThenSendsSmallRequests) {
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "a question came just before" : "no question");
    testsupport::TempDir dir;
    FakeEmbeddingServer server;
    Fixture f(dir.path(), server.port());
    ASSERT_TRUE(f.store->check_sqlite_zentrove_ready());
    TwoFiles files(server);
    // Batches of three, but after a question the backlog waits 400 ms and then sends one page per
    // request. With an hour as the recent window, the single question counts for the whole run.
    BacklogOptions options{.batch = 3,
                           .search_quiet = std::chrono::milliseconds(400),
                           .search_recent = std::chrono::hours(1),
                           .batch_after_search = 1};
    EmbeddingBacklog backlog(files.indexes, f.registry, f.embedding, options);
    const auto asked_at = std::chrono::steady_clock::now();
    // The question is noted before the backlog starts, so the first request must come at least the
    // quiet period later.
    if (asked) f.embedding->note_question();
    backlog.start();
    ASSERT_TRUE(backlog.wait_until_drained(std::chrono::seconds(30)));
    backlog.stop();
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    std::vector<size_t> sizes;
    for (const auto& [when, size] : requests) sizes.push_back(size);
    if (asked) {
      // Nothing while questions may still come, then one page at a time.
      EXPECT_GE(requests.front().first - asked_at, options.search_quiet);
      EXPECT_EQ(sizes, std::vector<size_t>(8, 1));
    } else {
      // Without a question the eight pages go in two full batches of three and a last one of two.
      EXPECT_EQ(sizes, (std::vector<size_t>{3, 3, 2}));
    }
    EXPECT_EQ(held_ids(f.registry), (std::set<int32_t>{0, 1, 3, 4, 5, 6, 7, 8}));
  }
}

TEST(EmbeddingBacklog, SearchesThatNeverPauseDoNotStopIt) {
  testsupport::TempDir dir;
  FakeEmbeddingServer server;
  Fixture f(dir.path(), server.port());
  ASSERT_TRUE(f.store->check_sqlite_zentrove_ready());
  TwoFiles files(server);
  // A one-second quiet period that questions every 20 ms never allow, with a longest hold of 100
  // ms.
  EmbeddingBacklog backlog(files.indexes, f.registry, f.embedding,
                           {.search_quiet = std::chrono::seconds(1),
                            .search_hold_longest = std::chrono::milliseconds(100)});
  std::atomic<bool> done{false};
  std::thread asker([&] {  // a client polling "/search"
    while (!done) {
      f.embedding->note_question();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  backlog.start();
  // Draining within the limit shows that the hold gave way even though a quiet second never came.
  EXPECT_TRUE(backlog.wait_until_drained(std::chrono::seconds(30)));
  done = true;
  asker.join();
  backlog.stop();
  EXPECT_EQ(held_ids(f.registry), (std::set<int32_t>{0, 1, 3, 4, 5, 6, 7, 8}));
}

TEST(EmbeddingBacklog, FirstThreeModeEmbedsOnlyTheUnitsHandedOver) {
  testsupport::TempDir dir;
  FakeEmbeddingServer server;
  Fixture f(dir.path(), server.port());
  ASSERT_TRUE(f.store->check_sqlite_zentrove_ready());
  TwoFiles files(server);
  // In this mode only the units handed over are embedded; the rest of the index is left without
  // vectors.
  EmbeddingBacklog backlog(files.indexes, f.registry, f.embedding, {.pages = EmbedPages::kFirst3});
  // b0..b2 are ids 5..7.
  backlog.add_first_units(kVarnelleVecDB, {{5, "b0"}, {6, "b1"}, {7, "b2"}});
  backlog.start();
  EXPECT_TRUE(backlog.wait_until_drained(std::chrono::seconds(30)));
  EXPECT_EQ(held_ids(f.registry), (std::set<int32_t>{5, 6, 7}));
  // The status reports the mode as "first3".
  EXPECT_EQ(backlog.status()["embed_pages"], "first3");
  EXPECT_EQ(backlog.status()["pages_with_vector"], 3);
}

}  // namespace
}  // namespace semantic
