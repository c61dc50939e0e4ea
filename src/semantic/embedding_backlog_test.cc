// The page backlog end to end with the real embedding server (llama.cpp's llama-server on a small
// random-weight 768-dimension model) on the fixed port 9099: every page gets a vector, pages
// indexed while semantic search was off get theirs once it is on, a kill loses nothing and makes
// nothing twice, a lost vector log and vectors made without the passage prefix are made again, and
// a server that dies is started again. The model means nothing: the tests check ids and counts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "ingest/test_fixtures.h"
#include "platform/platform.h"
#include "semantic/embedding.h"
#include "semantic/embedding_backlog.h"
#include "semantic/question_server.h"
#include "semantic/vector_store.h"
#include "semantic/zentrove_library.h"
#include "support/llama_models.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ServiceProcess;
using testsupport::TempDir;

// Only stop words: the full text finds nothing for them, so a hit comes from the vectors.
constexpr const char* kStopWords = "the of and to in";

TEST(NotePositions, SayWhichVectorsCarryThePrefix) {
  const std::string p = semantic::kPrefixedNote;
  struct Case {
    std::string note;
    uint64_t position;
    bool prefixed;
  } cases[] = {{p, 0, true},          {"nomic", 5, false},     {p + "@10", 9, false},
               {p + "@10", 10, true}, {p + "@x", 99, false},   {p + "@", 0, false},
               {p + "@10 ", 50, false}, {"", 0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(semantic::note_says_prefixed(c.note, c.position), c.prefixed) << c.note << " " << c.position;
  }
  EXPECT_EQ(semantic::parse_embed_pages("all"), semantic::EmbedPages::kAll);
  EXPECT_EQ(semantic::parse_embed_pages("first3"), semantic::EmbedPages::kFirst3);
  EXPECT_EQ(semantic::parse_embed_pages("first"), std::nullopt);
}

// A data directory with the embedding server and the model installed where the service looks.
struct Library {
  TempDir home, docs;
  fs::path data = home.path() / ".quilldex";
  semantic::EmbeddingPaths paths = semantic::EmbeddingPaths::under(data);
  int port = testsupport::free_port();

  void install(const fs::path& server, const fs::path& model) {
    fs::create_directories(paths.server.parent_path());
    fs::copy_file(server, paths.server, fs::copy_options::overwrite_existing);
    ::chmod(paths.server.c_str(), 0755);
    fs::create_directories(paths.embeddings_dir);
    if (!fs::exists(paths.model)) fs::create_symlink(model, paths.model);
  }
  // A PDF of `pages` pages; page `stop_page` (from 1) holds only stop words.
  fs::path pdf(const std::string& name, int pages, int stop_page) {
    std::vector<std::string> texts;
    for (int i = 1; i <= pages; ++i) {
      texts.push_back(i == stop_page ? kStopWords
                                     : "page " + std::to_string(i) + " of " + name + " alpha beta gamma delta " +
                                           std::string(static_cast<size_t>(i % 7) * 6, 'x'));
    }
    fs::path path = docs.path() / (name + ".pdf");
    testsupport::write_file(path, ingest::testing::make_pdf(texts));
    return path;
  }
  void add(const fs::path& file) {
    testsupport::post(port, "/add", json({{"source", {file.string()}}}).dump());
  }
  json vectors() {
    json status = json::parse(testsupport::get(port, "/status"));
    return status.value("vectors", json());
  }
  // Polls "/status" until `pages` pages have a vector and none waits.
  json wait_for_vectors(size_t pages, std::chrono::seconds limit = std::chrono::seconds(120)) {
    json v;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      v = vectors();
      if (v.is_object() && v["pages_with_vector"] == pages && v["pages_waiting"] == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return v;
  }
  // The engine's keys (as ids) with their record positions, read with the service stopped.
  std::vector<std::pair<int32_t, uint64_t>> stored(std::string* note = nullptr) {
    std::ostringstream lines;
    auto lib = semantic::ZentroveLibrary::load({testsupport::bin_dir() / "libzentrove.so"}, lines);
    EXPECT_TRUE(lib->api().usable() && lib->api().lists_keys());
    const fs::path engine_dir = data / "vectors/default/VarnelleGeneral";
    // A child process: one process opens an engine folder once.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    if (child == 0) {
      void* h = lib->api().InitV2((engine_dir / "log").c_str(), (engine_dir / "data").c_str());
      std::vector<std::pair<std::string, uint64_t>> keys;
      std::string model;
      std::string out;
      if (h && lib->api().ListKeysV2(h, &keys) == 0 && lib->api().GetVectorModelV2(h, &model) == 0) {
        out = model + "\n";
        for (auto& [key, position] : keys) {
          int32_t id = 0;
          std::memcpy(&id, key.data(), 4);
          out += std::to_string(id) + " " + std::to_string(position) + "\n";
        }
      }
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    std::istringstream in(text);
    std::string model;
    std::getline(in, model);
    if (note) *note = model;
    std::vector<std::pair<int32_t, uint64_t>> out;
    for (int32_t id; in >> id;) {
      uint64_t position = 0;
      in >> position;
      out.emplace_back(id, position);
    }
    return out;
  }
};

std::set<int32_t> ids_of(const std::vector<std::pair<int32_t, uint64_t>>& held) {
  std::set<int32_t> ids;
  for (auto& [id, position] : held) ids.insert(id);
  return ids;
}
uint64_t records_of(const std::vector<std::pair<int32_t, uint64_t>>& held) {
  uint64_t n = 0;
  for (auto& [id, position] : held) n = std::max(n, position + 1);
  return n;
}
std::set<int32_t> range(int32_t n) {
  std::set<int32_t> ids;
  for (int32_t i = 0; i < n; ++i) ids.insert(i);
  return ids;
}

// The embedding servers the service `parent` started: the page server (on 9099) or the others.
std::vector<int> embedding_servers(int parent, bool page_server) {
  std::vector<int> pids;
  for (const auto& p : platform::list_processes()) {
    if (p.name != semantic::kEmbeddingServerName || p.ppid != parent) continue;
    std::ifstream in("/proc/" + std::to_string(p.pid) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string on_9099 = std::string("--port") + '\0' + "9099" + '\0';
    if ((args.find(on_9099) != std::string::npos) == page_server) pids.push_back(p.pid);
  }
  return pids;
}

// The question server on its own: it answers questions, comes back on a new port after a kill,
// and stop() ends it; questions then go to the page server (none here).
TEST(QuestionServer, AnswersComesBackAfterAKillAndEndsWithStop) {
  std::optional<fs::path> server = testsupport::llama_server();
  std::optional<fs::path> model = testsupport::test_model(testsupport::TestModel::kEmbedding);
  if (!server || !model) GTEST_SKIP() << testsupport::llama_missing_reason();
  semantic::EmbeddingPaths paths;
  paths.server = *server;
  paths.model = *model;
  auto embedding = std::make_shared<semantic::EmbeddingService>(
      semantic::EmbeddingClient::Options{.port = testsupport::free_port()});
  semantic::QuestionServer questions(embedding, {.paths = paths,
                                                 .tick = std::chrono::milliseconds(200),
                                                 .first_backoff = std::chrono::milliseconds(100)});
  auto wait_answering = [&](int not_pid) {
    for (int i = 0; i < 1200 && (questions.port() == 0 || questions.pid() == not_pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return questions.port() != 0 && questions.pid() != not_pid;
  };
  auto asked = [&] { return embedding->embed_question(std::string(semantic::kQueryPrefix) + "what"); };
  questions.start();
  ASSERT_TRUE(wait_answering(-2));
  EXPECT_EQ(asked().vector.size(), semantic::kEmbeddingDimension);

  const int first = questions.pid();
  ::kill(first, SIGKILL);
  ASSERT_TRUE(wait_answering(first));
  EXPECT_EQ(asked().vector.size(), semantic::kEmbeddingDimension);

  const int second = questions.pid();
  questions.stop();
  EXPECT_EQ(questions.port(), 0);
  const std::string name = paths.server.filename().string();
  for (int i = 0; i < 100 && !platform::launched_running(name, false).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::vector<int> running = platform::launched_running(name, false);
  EXPECT_EQ(std::find(running.begin(), running.end(), second), running.end());
  EXPECT_EQ(asked().outcome, semantic::EmbeddingClient::Outcome::kUnreachable);
}

class EmbeddingBacklogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testsupport::llama_server();
    model_ = testsupport::test_model(testsupport::TestModel::kEmbedding);
    if (!server_ || !model_) GTEST_SKIP() << testsupport::llama_missing_reason();
    for (int i = 0; i < 900 && platform::tcp_port_state(semantic::kEmbeddingServerPort) != -2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(platform::tcp_port_state(semantic::kEmbeddingServerPort), -2)
        << "port 9099 is taken by another program: run the fixed-port tests one at a time";
  }
  void stop(ServiceProcess& service) {
    testsupport::get(lib_.port, "/close");
    EXPECT_EQ(service.wait_exit(std::chrono::seconds(60)), 0) << service.err();
    for (int i = 0; i < 300 && platform::tcp_port_state(semantic::kEmbeddingServerPort) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::optional<fs::path> server_, model_;
  Library lib_;
};

TEST_F(EmbeddingBacklogTest, EveryPageGetsAVectorAndTextOnlyPagesGetThemOnceSemanticSearchIsOn) {
  // Indexed while semantic search is off: full text only.
  const fs::path earlier = lib_.pdf("earlier", 4, 0);
  {
    ServiceProcess service(lib_.home.path(), {"-p", std::to_string(lib_.port)});
    ASSERT_TRUE(service.wait_ready(lib_.port)) << service.err();
    lib_.add(earlier);
    for (int i = 0; i < 300 && json::parse(testsupport::get(lib_.port, "/status"))["total_indexed_docs"] != 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(service.out().find("To set it up: bash scripts/setup.sh llama-server"), std::string::npos)
        << service.out();
    stop(service);
  }
  lib_.install(*server_, *model_);
  {
    ServiceProcess service(lib_.home.path(), {"-p", std::to_string(lib_.port)});
    ASSERT_TRUE(service.wait_ready(lib_.port)) << service.err();
    json v = lib_.wait_for_vectors(4);
    EXPECT_EQ(v["pages_with_vector"], 4) << v.dump();
    EXPECT_EQ(v["embed_pages"], "all");
    // A twelve-page file: page 9 is found by its vector alone.
    lib_.add(lib_.pdf("long", 12, 9));
    v = lib_.wait_for_vectors(16);
    EXPECT_EQ(v["pages_with_vector"], 16) << v.dump();
    EXPECT_EQ(v["seconds_left"], 0);
    json reply = json::parse(testsupport::post(lib_.port, "/search", json({{"query", kStopWords}, {"topn", 3}}).dump()));
    ASSERT_TRUE(reply["result_items"].is_array()) << reply.dump();
    EXPECT_NE(reply["result_items"][0]["context"].get<std::string>().find(kStopWords), std::string::npos)
        << reply.dump();
    EXPECT_NE(service.out().find("[VECTOR] Semantic search is on"), std::string::npos) << service.out();
    EXPECT_NE(service.out().find("[VECTOR] Every page has a vector."), std::string::npos) << service.out();

    // Two servers: the page server on 9099 and the question server beside it.
    std::vector<int> servers = embedding_servers(service.pid(), true);
    EXPECT_EQ(embedding_servers(service.pid(), false).size(), 1u);
    // The page server dies: the service starts it again, and pages indexed meanwhile get vectors.
    ASSERT_EQ(servers.size(), 1u);
    ::kill(servers[0], SIGKILL);
    lib_.add(lib_.pdf("after", 3, 0));
    v = lib_.wait_for_vectors(19);
    EXPECT_EQ(v["pages_with_vector"], 19) << v.dump();
    EXPECT_NE(service.out().find("[VECTOR] The embedding server stopped (its process ended)"), std::string::npos)
        << service.out();
    // The watchdog says so at its next look, which may come after the pages already got vectors.
    for (int i = 0; i < 600 && service.out().find("[VECTOR] The embedding server is running again.") ==
                                   std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(service.out().find("[VECTOR] The embedding server is running again."), std::string::npos)
        << service.out();
    stop(service);
    EXPECT_EQ(service.err().find("Add doc error!"), std::string::npos) << service.err();
  }
  std::string note;
  auto held = lib_.stored(&note);
  EXPECT_EQ(ids_of(held), range(19));
  EXPECT_EQ(records_of(held), 19u) << "a page was embedded twice";
  EXPECT_EQ(note, semantic::kPrefixedNote);
}

TEST_F(EmbeddingBacklogTest, KillLosesNothingLostLogAndUnprefixedVectorsAreMadeAgain) {
  lib_.install(*server_, *model_);
  const int kPages = 160;
  {
    ServiceProcess service(lib_.home.path(), {"-p", std::to_string(lib_.port)});
    ASSERT_TRUE(service.wait_ready(lib_.port)) << service.err();
    lib_.add(lib_.pdf("big", kPages, 0));
    // Once the file is durable in the full text (listed), killed while pages wait for a vector.
    for (int i = 0; i < 600 && testsupport::get(lib_.port, "/list").find("big.pdf") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool midway = false;
    for (int i = 0; i < 6000 && !midway; ++i) {
      json v = lib_.vectors();
      midway = v.is_object() && v["pages_with_vector"].get<int>() > 0 && v["pages_waiting"].get<int>() > 0;
      if (!midway) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(midway) << "the backlog drained before it could be killed";
    service.send_signal(SIGKILL);
    service.wait_exit();
  }
  for (int i = 0; i < 300 && platform::tcp_port_state(semantic::kEmbeddingServerPort) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto before = lib_.stored();
  {
    ServiceProcess service(lib_.home.path(), {"-p", std::to_string(lib_.port)});
    ASSERT_TRUE(service.wait_ready(lib_.port)) << service.err();
    // The file may have been cut short by the kill and indexed again: count what the index holds.
    json v = lib_.wait_for_vectors(static_cast<size_t>(kPages));
    EXPECT_EQ(v["pages_with_vector"], kPages) << v.dump();
    stop(service);
  }
  auto after = lib_.stored();
  // Every vector stored before the kill was kept, none was made twice.
  for (auto& entry : before) {
    EXPECT_NE(std::find(after.begin(), after.end(), entry), after.end()) << entry.first;
  }
  EXPECT_EQ(records_of(after), ids_of(after).size()) << "a page was embedded twice";

  // The vector log is lost: the next start makes every vector again.
  fs::remove(lib_.data / "vectors/default/VarnelleGeneral/data/docs.log");
  {
    ServiceProcess service(lib_.home.path(), {"-p", std::to_string(lib_.port)});
    ASSERT_TRUE(service.wait_ready(lib_.port)) << service.err();
    json v = lib_.wait_for_vectors(static_cast<size_t>(kPages));
    EXPECT_EQ(v["pages_with_vector"], kPages) << v.dump();
    stop(service);
  }
  std::set<int32_t> live = ids_of(lib_.stored());
  EXPECT_EQ(live.size(), static_cast<size_t>(kPages));

  // Vectors of an earlier release (a table without the note): all made again, then noted.
  {
    std::ostringstream lines;
    auto plugin = semantic::ZentroveLibrary::load({testsupport::bin_dir() / "libzentrove.so"}, lines);
    const fs::path engine_dir = lib_.data / "vectors/default/VarnelleGeneral";
    pid_t child = ::fork();
    if (child == 0) {
      void* h = plugin->api().InitV2((engine_dir / "log").c_str(), (engine_dir / "data").c_str());
      ::_exit(h && plugin->api().SetVectorModelV2(h, "nomic") == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  {
    ServiceProcess service(lib_.home.path(), {"-p", std::to_string(lib_.port)});
    ASSERT_TRUE(service.wait_ready(lib_.port)) << service.err();
    json v;
    for (int i = 0; i < 1200; ++i) {
      v = lib_.vectors();
      if (service.out().find("is now made with the passage prefix") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(v["pages_with_vector"], kPages) << v.dump();
    EXPECT_NE(service.out().find("were made without the passage prefix"), std::string::npos) << service.out();
    stop(service);
  }
  std::string note;
  auto remade = lib_.stored(&note);
  EXPECT_EQ(note, semantic::kPrefixedNote);
  EXPECT_EQ(ids_of(remade).size(), static_cast<size_t>(kPages));
  EXPECT_EQ(records_of(remade), 2u * kPages) << "each page made once more, no more";
}

}  // namespace
