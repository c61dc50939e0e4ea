// Hybrid search end to end with the real embedding server: llama.cpp's llama-server, installed in
// the deploy folder as the service expects and serving a small random-weight 768-dimension model.
// The service starts it on port 9099, embeds the first units of every file of a folder, and
// answers from both rankings; after a restart the vectors are still there. The model means
// nothing: the test checks ids, shapes, fusion and persistence, never relevance.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "ingest/test_fixtures.h"
#include "platform/platform.h"
#include "semantic/embedding.h"
#include "semantic/vector_store.h"
#include "semantic/zentrove_library.h"
#include "support/llama_models.h"
#include "support/test_support.h"
#include "textsearch/text_indexes.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ServiceProcess;
using testsupport::TempDir;

// Only stop words: the full text finds nothing for it, so any hit comes from the vectors.
constexpr const char* kStopWords = "the of and to in";

// Polls "/search" until the answer has results (the embedding server may still be loading).
json search_until_found(int port, const json& question) {
  json reply;
  for (int i = 0; i < 600; ++i) {
    reply = json::parse(testsupport::post(port, "/search", question.dump()));
    if (reply["result_items"].is_array()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return reply;
}

void check_vector_hit(const json& reply) {
  ASSERT_TRUE(reply["result_items"].is_array()) << reply.dump();
  EXPECT_EQ(reply["code"], 200);
  EXPECT_FALSE(reply.contains("status")) << reply.dump();
  // The page that holds exactly the question's text, found through its vector alone: first, with
  // the fused score of rank 1 in one ranking.
  const json& first = reply["result_items"][0];
  EXPECT_NE(first["context"].get<std::string>().find(kStopWords), std::string::npos) << reply.dump();
  EXPECT_NEAR(first["score"].get<double>(), 1.0 / 61, 1e-9) << reply.dump();
}

TEST(HybridSearch, RealEmbeddingServerPagesVectorsFusionAndRestart) {
  std::optional<fs::path> server = testsupport::llama_server();
  std::optional<fs::path> model = testsupport::test_model(testsupport::TestModel::kEmbedding);
  if (!server || !model) GTEST_SKIP() << testsupport::llama_missing_reason();

  // The service starts its own server only when nothing listens on the port yet. Connections of
  // an earlier test's stand-in server may still wait out TIME_WAIT there; llama-server's listening
  // socket cannot be bound until they are gone, so wait for the port to be entirely free.
  for (int i = 0; i < 900 && platform::tcp_port_state(semantic::kEmbeddingServerPort) != -2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(platform::tcp_port_state(semantic::kEmbeddingServerPort), -2)
      << "port 9099 is taken by another program: run the fixed-port tests one at a time";
  TempDir home;
  TempDir docs;
  const fs::path data = home.path() / ".quilldex";
  const semantic::EmbeddingPaths paths = semantic::EmbeddingPaths::under(data);
  // The server program is a copy (the service finds it by name at shutdown), the model a link.
  fs::create_directories(paths.server.parent_path());
  fs::copy_file(*server, paths.server);
  ::chmod(paths.server.c_str(), 0755);
  fs::create_directories(paths.embeddings_dir);
  fs::create_symlink(*model, paths.model);

  // Two files, more than three units each: the second file's vectors must carry the ids the full
  // text gave its units, not a count of embedded units.
  testsupport::write_file(docs.path() / "first.pdf",
                          ingest::testing::make_pdf({"apple banana one", "cherry date two",
                                                     "elder fig three", "grape honeydew four",
                                                     "kiwi lemon five"}));
  testsupport::write_file(docs.path() / "second.pdf",
                          ingest::testing::make_pdf({"mango nectarine six", "olive papaya seven",
                                                     kStopWords, "quince raspberry eight"}));

  const int port = testsupport::free_port();
  const json question = {{"query", kStopWords}, {"topn", 5}};
  {
    ServiceProcess service(home.path(), {"-p", std::to_string(port), "--embed-pages", "first3"});
    ASSERT_TRUE(service.wait_ready(port)) << service.err();
    // One batch per file, in this order: the page looked for below is the last unit embedded.
    for (const char* file : {"first.pdf", "second.pdf"}) {
      testsupport::post(port, "/add", json({{"source", {(docs.path() / file).string()}}}).dump());
    }
    json reply = search_until_found(port, question);
    check_vector_hit(reply);
    for (const char* member : {"cost", "embedding_cost"}) {
      EXPECT_TRUE(reply[member].get<std::string>().ends_with(" ms")) << reply.dump();
    }
    // The embedding pool runs units in order: every vector has been written by now.
    testsupport::get(port, "/close");
    EXPECT_EQ(service.wait_exit(std::chrono::seconds(60)), 0) << service.err();
    EXPECT_NE(service.out().find("Process terminated successfully."), std::string::npos)
        << "the embedding server is stopped with the service";
    EXPECT_EQ(service.err().find("Add doc error!"), std::string::npos) << service.err();
  }
  {
    // After a restart: the engine reopens with its vectors and the server is started again.
    ServiceProcess service(home.path(), {"-p", std::to_string(port), "--embed-pages", "first3"});
    ASSERT_TRUE(service.wait_ready(port)) << service.err();
    check_vector_hit(search_until_found(port, question));
    testsupport::get(port, "/close");
    EXPECT_EQ(service.wait_exit(std::chrono::seconds(60)), 0) << service.err();
  }

  // The engine's ids are exactly the first three units of each file, as the full-text index
  // numbers them.
  TextIndexes indexes;
  indexes.load_index((data / "standard-text-index").string(), (data / "private-text-index").string());
  std::map<std::string, std::vector<int32_t>> ids_by_file;
  int32_t stop_words_id = -1;
  for (int32_t id = 0; id < indexes.varnelle_text_index.next_doc_id(); ++id) {
    std::shared_ptr<const Document> doc = indexes.varnelle_text_index.getDocument(id);
    ASSERT_NE(doc, nullptr) << id;
    ids_by_file[doc->filename].push_back(id);
    if (doc->text.find(kStopWords) != std::string::npos) stop_words_id = id;
  }
  ASSERT_EQ(ids_by_file.size(), 2u);
  std::set<int32_t> expected;
  for (const auto& [file, ids] : ids_by_file) {
    for (size_t i = 0; i < 3; ++i) expected.insert(ids[i]);
  }
  ASSERT_TRUE(expected.count(stop_words_id));

  std::ostringstream lines;
  std::shared_ptr<const semantic::ZentroveLibrary> lib =
      semantic::ZentroveLibrary::load({testsupport::bin_dir() / "libzentrove.so"}, lines);
  ASSERT_TRUE(lib->api().usable()) << lib->load_error();
  const fs::path engine_dir = data / "vectors/default/VarnelleGeneral";
  void* handle = lib->api().InitV2((engine_dir / "log").c_str(), (engine_dir / "data").c_str());
  ASSERT_NE(handle, nullptr);
  semantic::ZentroveEngine engine(lib, handle);
  std::vector<float> any(semantic::kEmbeddingDimension, 1.0f);
  auto sets = engine.search(any, {100, -999.0, 9999999.0, "_id"});
  ASSERT_TRUE(sets.has_value());
  std::set<int32_t> stored;
  for (const auto& set : *sets) {
    for (const auto& item : set.items) {
      ASSERT_EQ(item.names, std::vector<std::string>{"_id"});
      stored.insert(std::stoi(item.values[0]));
    }
  }
  EXPECT_EQ(stored, expected);
}

}  // namespace
