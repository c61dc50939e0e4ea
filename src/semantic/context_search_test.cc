// The search routes' vector path through the real service, with a small loopback embedding server
// on the fixed port 9099 whose answers the test chooses: the success path and every failure row.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "ingest/test_fixtures.h"
#include "semantic/embedding.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ServiceProcess;
using testsupport::TempDir;

std::vector<float> unit_vector(size_t axis, size_t n = semantic::kEmbeddingDimension) {
  std::vector<float> v(n, 0.0f);
  v[axis] = 1.0f;
  return v;
}

// The embedding server on port 9099. Page texts get a vector by the words they start with; the
// answer to anything else depends on the mode.
class FakeEmbeddingServer {
 public:
  enum class Mode { kNormal, kShortVector, kNotJson, kLowScores };

  FakeEmbeddingServer() {
    server_.Post("/v1/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string text = json::parse(req.body).at("input").at(0).get<std::string>();
      const std::pair<const char*, size_t> pages[] = {
          {"alpha beta", 0}, {"gamma delta", 1}, {"zeta eta", 2}};
      for (auto [word, axis] : pages) {
        if (text.find(word) != std::string::npos) return reply(res, unit_vector(axis));
      }
      switch (mode_.load()) {
        case Mode::kNormal:  // a question: near the "gamma" page
          return reply(res, unit_vector(1));
        case Mode::kShortVector:
          return reply(res, std::vector<float>(767, 0.036f));
        case Mode::kNotJson:
          res.set_content("<html>busy</html>", "text/html");
          return;
        case Mode::kLowScores: {  // 0.6 with "gamma", 0.8 with an axis no page has
          std::vector<float> v(semantic::kEmbeddingDimension, 0.0f);
          v[1] = 0.6f;
          v[5] = 0.8f;
          return reply(res, v);
        }
      }
    });
    if (!testsupport::bind_fixed_port(server_, semantic::kEmbeddingServerPort)) {
      ADD_FAILURE() << "port 9099 is taken: run the fixed-port tests one at a time";
      return;
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakeEmbeddingServer() { stop(); }
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void set_mode(Mode mode) { mode_ = mode; }

 private:
  static void reply(httplib::Response& res, const std::vector<float>& v) {
    res.set_content(json({{"embeddings", {v}}}).dump(), "application/json");
  }
  httplib::Server server_;
  std::thread thread_;
  std::atomic<Mode> mode_{Mode::kNormal};
};

json search(int port, const std::string& route, const json& body) {
  return json::parse(testsupport::post(port, route, body.dump()));
}

// Puts a stand-in server program and model file in place, so the service takes the embedding
// package as installed; the fake already listens on the port, so nothing is launched.
void install_embedding_package(const fs::path& home) {
  const semantic::EmbeddingPaths paths = semantic::EmbeddingPaths::under(home / ".quilldex");
  testsupport::write_file(paths.server, "#!/bin/sh\nexit 1\n");
  ::chmod(paths.server.c_str(), 0755);
  testsupport::write_file(paths.model, "model");
}

TEST(ContextSearch, VectorPathAndEveryFailureRow) {
  TempDir home;
  TempDir docs;
  testsupport::write_file(docs.path() / "paper.pdf",
                          ingest::testing::make_pdf({"alpha beta", "gamma delta", "zeta eta"}));
  install_embedding_package(home.path());
  FakeEmbeddingServer fake;
  const int port = testsupport::free_port();
  ServiceProcess service(home.path(), {"-p", std::to_string(port)});
  ASSERT_TRUE(service.wait_ready(port)) << service.err();
  testsupport::post(port, "/add", json({{"source", {docs.path().string()}}}).dump());

  // A question of stop words only finds nothing in the full text: a hit can only come from the
  // vector engine, through the full-text id the page vector was stored under.
  const json question = {{"query", "to in"}, {"topn", 3}};
  json reply;
  for (int i = 0; i < 300; ++i) {
    reply = search(port, "/search", question);
    if (reply["result_items"].is_array()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(reply["result_items"].is_array()) << reply.dump() << service.err();
  EXPECT_EQ(reply["code"], 200);
  EXPECT_FALSE(reply.contains("status")) << reply.dump();
  ASSERT_EQ(reply["result_items"].size(), 1u) << reply.dump();
  EXPECT_NE(reply["result_items"][0]["context"].get<std::string>().find("gamma delta"),
            std::string::npos);
  for (const char* member : {"cost", "embedding_cost"}) {
    EXPECT_TRUE(reply[member].is_string() && reply[member].get<std::string>().ends_with(" ms"))
        << member << reply.dump();
  }
  // The same through "/searchContext": one text, its own member names, any origin allowed.
  {
    httplib::Client c = testsupport::client(port);
    auto res = c.Post("/searchContext", question.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
    json r = json::parse(res->body);
    EXPECT_EQ(r["Code"], 200);
    EXPECT_NE(r["Context"].get<std::string>().find("gamma delta"), std::string::npos) << r.dump();
    EXPECT_TRUE(r.contains("Cost") && r.contains("EmbeddingCost") && !r.contains("Message"));
  }

  // A word of the first page: the text-only answer every fallback must give.
  const json word = {{"query", "alpha"}};
  fake.set_mode(FakeEmbeddingServer::Mode::kShortVector);
  const json text_only = search(port, "/search", word);
  ASSERT_TRUE(text_only["result_items"].is_array()) << text_only.dump();
  ASSERT_EQ(text_only["result_items"].size(), 1u);
  EXPECT_NE(text_only["result_items"][0]["context"].get<std::string>().find("alpha"),
            std::string::npos);

  struct Row {
    const char* what;
    FakeEmbeddingServer::Mode mode;
    json request;
    const char* status;  // nullptr: success without status text, with durations
  } rows[] = {
      {"767 numbers", FakeEmbeddingServer::Mode::kShortVector, word,
       "not get result from embedding server!"},
      {"not JSON", FakeEmbeddingServer::Mode::kNotJson, word,
       "not get result from embedding server!"},
      {"all scores below 0.7", FakeEmbeddingServer::Mode::kLowScores, word, nullptr},
      {"no private engine", FakeEmbeddingServer::Mode::kNormal,
       {{"query", "alpha"}, {"is_private", true}}, "vdb engine not exist!"},
  };
  for (const Row& row : rows) {
    fake.set_mode(row.mode);
    json r = search(port, "/search", row.request);
    EXPECT_EQ(r["code"], 200) << row.what;
    if (row.status) {
      EXPECT_EQ(r["status"], row.status) << row.what;
      EXPECT_FALSE(r.contains("cost")) << row.what;
    } else {
      EXPECT_FALSE(r.contains("status")) << row.what << r.dump();
      EXPECT_TRUE(r.contains("cost") && r.contains("embedding_cost")) << row.what;
    }
    if (row.request.value("is_private", false)) {
      EXPECT_TRUE(r["result_items"].is_null()) << row.what << r.dump();  // nothing private
    } else {
      EXPECT_EQ(r["result_items"], text_only["result_items"]) << row.what;
    }
  }

  // The server gone: the same fallback, at once.
  fake.stop();
  json gone = search(port, "/search", word);
  EXPECT_EQ(gone["code"], 200);
  EXPECT_EQ(gone["status"], "not get result from embedding server!");
  EXPECT_EQ(gone["result_items"], text_only["result_items"]);

  testsupport::get(port, "/close");
  EXPECT_EQ(service.wait_exit(), 0) << service.err();
}

TEST(ContextSearch, EngineOnDiskWithoutEmbeddingServerIsNotReady) {
  TempDir home;
  TempDir docs;
  testsupport::write_file(docs.path() / "paper.pdf", ingest::testing::make_pdf({"alpha beta"}));
  const int port = testsupport::free_port();
  {
    install_embedding_package(home.path());
    FakeEmbeddingServer fake;
    ServiceProcess service(home.path(), {"-p", std::to_string(port)});
    ASSERT_TRUE(service.wait_ready(port)) << service.err();
    testsupport::post(port, "/add", json({{"source", {docs.path().string()}}}).dump());
    const fs::path engine = home.path() / ".quilldex/vectors/default/VarnelleGeneral";
    for (int i = 0; i < 300 && !fs::exists(engine); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(fs::exists(engine));
    testsupport::get(port, "/close");
    EXPECT_EQ(service.wait_exit(), 0) << service.err();
  }
  // The model is gone: the engine reopens, but questions are answered from the full text, and
  // start-up says why in one line.
  fs::remove_all(home.path() / ".quilldex/embeddings");
  ServiceProcess service(home.path(), {"-p", std::to_string(port)});
  ASSERT_TRUE(service.wait_ready(port)) << service.err();
  json r;
  for (int i = 0; i < 100; ++i) {
    r = search(port, "/search", {{"query", "alpha"}});
    if (r["status"] == "Embedding server not ready!") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(r["status"], "Embedding server not ready!") << r.dump();
  ASSERT_TRUE(r["result_items"].is_array());
  EXPECT_NE(r["result_items"][0]["context"].get<std::string>().find("alpha"), std::string::npos);
  json c = search(port, "/searchContext", {{"query", "alpha"}});
  EXPECT_EQ(c["Message"], "Embedding server not ready!");
  testsupport::get(port, "/close");
  EXPECT_EQ(service.wait_exit(), 0) << service.err();
  EXPECT_NE(service.out().find("[VECTOR] Semantic search is off, searching the full text only: "
                               "no embedding model at "),
            std::string::npos)
      << service.out();
  EXPECT_NE(service.err().find("embedding server not ready!\n"), std::string::npos);
}

}  // namespace
