// Agent tasks through the real service: "/agent", paper engines built from real PDFs through the
// extraction pool and the vector store plug-in, a stand-in embedding server on the fixed port 9099,
// a stand-in HTTPS provider reached through --provider-url and trusted through --ca-file, the task
// routes, and a restart in the middle of a task.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "agents/stand_in_provider.h"
#include "ingest/test_fixtures.h"
#include "support/test_support.h"
#include "support/test_tls.h"

namespace agents {
namespace {

using json = nlohmann::json;
using testing::RecordedRequest;
using testing::StandInProvider;
using testing::StandInReply;
namespace fs = std::filesystem;

// A stand-in embedding server on 127.0.0.1:9099 answering request style B with a 768-value vector
// derived from the text (and style A alike), so that searches have something to rank.
class StandInEmbedding {
 public:
  StandInEmbedding() {
    server_.Post("/embedding", [](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body);
      res.set_content(json::array({{{"embedding", {vector_of(body.at("content"))}}}}).dump(),
                      "application/json");
    });
    server_.Post("/v1/embeddings", [](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body);
      json data = json::array();
      for (const json& input : body.at("input")) data.push_back({{"embedding", vector_of(input)}});
      res.set_content(json{{"data", data}}.dump(), "application/json");
    });
    bound_ = testsupport::bind_fixed_port(server_, 9099);
    if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~StandInEmbedding() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }

 private:
  static std::vector<float> vector_of(const std::string& text) {
    std::vector<float> v(768);
    size_t h = std::hash<std::string>{}(text);
    for (size_t i = 0; i < v.size(); ++i) {
      v[i] = static_cast<float>(std::sin(static_cast<double>((h >> (i % 48)) % 1000) + i));
    }
    return v;
  }
  httplib::Server server_;
  bool bound_ = false;
  std::thread thread_;
};

std::string user_prompt(const RecordedRequest& r) {
  return json::parse(r.body).at("messages").at(1).at("content").get<std::string>();
}

class AgentService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(embedding.bound()) << "port 9099 is taken (run the fixed-port tests one at a time)";
    // The embedding package in place (never launched: the stand-in already listens on 9099).
    const fs::path data = home.path() / ".quilldex";
    testsupport::write_file(
        data / "local-models/bin/llm-server-deploy-package/embedding-server", "#!/bin/false\n");
    testsupport::write_file(data / "embeddings/nomic-embed-text-v1.5.Q4_0.gguf", "model");
    for (const auto& [name, pages] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"one.pdf", {"Alpha heat is measured in the first paper. It rises.",
                          "The second page of paper one. Cooling follows."}},
             {"two.pdf", {"Paper two studies pressure. Pressure drops at night."}},
             {"three.pdf", {"", "Paper three has text on its second page only."}}}) {
      testsupport::write_file(home.path() / name, ingest::testing::make_pdf(pages));
    }
    testsupport::write_file(home.path() / "broken.pdf", "%PDF-1.4 not really");
    // The provider speaks HTTPS with a certificate of the test's own authority, which the service
    // trusts through --ca-file.
    certs = testsupport::make_test_certificates(home.path() / "tls");
    provider = std::make_unique<StandInProvider>(certs.cert_file.string(), certs.key_file.string());
    start();
  }

  void start() {
    port = testsupport::free_port();
    service = std::make_unique<testsupport::ServiceProcess>(
        home.path(), std::vector<std::string>{
                         "-p", std::to_string(port), "--ca-file", certs.ca_file.string(),
                         "--provider-url",
                         "OpenAI=" + provider->base_url(true) + "/v1/chat/completions"});
    ASSERT_TRUE(service->wait_ready(port)) << service->err();
    // The vector store is ready once it has made its engines folder.
    for (int i = 0; i < 500 && !fs::exists(home.path() / ".quilldex/vectors/default"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  json post(const std::string& path, const json& body) {
    return json::parse(testsupport::post(port, path, body.dump()));
  }
  std::string status_of(int id) {
    return post("/getStatusByTaskIds", {{"taskids", {id}}})["TaskStatus"][0]["Status"];
  }
  std::string reason_of(int id) {
    return post("/getStatusByTaskIds", {{"taskids", {id}}})["TaskStatus"][0]["Reason"];
  }
  std::string wait_status(int id, const std::function<bool(const std::string&)>& done) {
    std::string s;
    for (int i = 0; i < 1500; ++i) {
      s = status_of(id);
      if (done(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "task " << id << " stayed at " << s << "\n" << service->err();
    return s;
  }
  static bool is_final(const std::string& s) { return s == "Completed" || s.rfind("Failed", 0) == 0; }
  json task(int id, const std::string& chattype, const std::vector<std::string>& files) {
    json docs = json::array();
    for (const auto& f : files) {
      docs.push_back({{"id", "KEY-" + f}, {"path", (home.path() / f).string()}, {"name", "Title " + f}});
    }
    return {{"taskid", id},      {"publisher", "OpenAI"}, {"model", "gpt-test"}, {"apikey", "sk-t"},
            {"prompt", "What is measured?"}, {"docs", docs}, {"chattype", chattype},
            {"collectionkey", "COLL"}, {"collectionname", "Collection name"}};
  }

  testsupport::TempDir home;
  StandInEmbedding embedding;
  testsupport::TestCertificates certs;
  std::unique_ptr<StandInProvider> provider;
  int port = 0;
  std::unique_ptr<testsupport::ServiceProcess> service;
};

TEST_F(AgentService, PerFileCollectionFailureAndRestart) {
  provider->answer([](const RecordedRequest& r) {
    const std::string prompt = user_prompt(r);
    if (prompt.find("STALL") != std::string::npos) return StandInReply{200, "", true};
    std::string answer = "answer " + std::to_string(std::hash<std::string>{}(prompt) % 1000);
    return StandInReply{200, json{{"choices", {{{"message", {{"content", answer}}}}}}}.dump()};
  });

  // PerFile over two papers: two prompts, each from its own paper's real pages.
  EXPECT_EQ(post("/agent", task(1, "PerFile", {"one.pdf", "two.pdf"}))["Code"], 200);
  EXPECT_EQ(wait_status(1, is_final), "Completed");
  auto sent = provider->requests();
  ASSERT_EQ(sent.size(), 2u);
  const std::string first = user_prompt(sent[0]);
  EXPECT_NE(first.find("#Title\nTitle one.pdf\n#Content\n"), std::string::npos) << first;
  EXPECT_NE(first.find("[p. 1] Alpha heat is measured in the first paper. It rises.\n"),
            std::string::npos) << first;
  EXPECT_NE(first.find("[p. 2] The second page of paper one. Cooling follows.\n"),
            std::string::npos) << first;
  EXPECT_EQ(first.find("pressure"), std::string::npos);
  EXPECT_NE(user_prompt(sent[1]).find("[p. 1] Paper two studies pressure."), std::string::npos);
  json results = post("/getAIResultsByTaskId", {{"taskid", 1}});
  ASSERT_EQ(results["TotalNotes"], 2);
  EXPECT_EQ(results["AIResults"][0]["PaperKey"], "KEY-one.pdf");

  // Collection over three papers (two engines reused, one new): one prompt, three blocks.
  EXPECT_EQ(post("/agent", task(2, "Collection", {"one.pdf", "two.pdf", "three.pdf"}))["Code"], 200);
  EXPECT_EQ(wait_status(2, is_final), "Completed");
  sent = provider->requests();
  ASSERT_EQ(sent.size(), 3u);
  const std::string pooled = user_prompt(sent[2]);
  for (const char* block : {"#Title\nTitle one.pdf\n", "#Title\nTitle two.pdf\n",
                            "#Title\nTitle three.pdf\n#Content\n[p. 2] Paper three has text"}) {
    EXPECT_NE(pooled.find(block), std::string::npos) << block;
  }

  // Notes: all three answers are offered once, then no more.
  json notes = post("/syncNoteGeneratedFromAI", json::object());
  ASSERT_EQ(notes["TotalNotes"], 3);
  json ids = json::array();
  for (const json& n : notes["AIResults"]) ids.push_back(n["Id"]);
  EXPECT_EQ(post("/updateSyncNoteStatus", {{"ids", ids}})["Code"], 200);
  EXPECT_EQ(post("/syncNoteGeneratedFromAI", json::object())["AIResults"], nullptr);

  // A paper that cannot be read fails with the reason; nothing is sent for it.
  post("/agent", task(3, "PerFile", {"broken.pdf"}));
  EXPECT_EQ(wait_status(3, is_final), "Failed");
  const std::string reason = reason_of(3);
  EXPECT_EQ(reason.rfind("\"Title broken.pdf\": ", 0), 0u) << reason;
  EXPECT_EQ(provider->request_count(), 3u);

  // A restart while the provider is being asked: the task shows as interrupted afterwards.
  json stalled = task(4, "PerFile", {"two.pdf"});
  stalled["prompt"] = "STALL please";
  post("/agent", stalled);
  for (int i = 0; i < 500 && provider->request_count() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(provider->request_count(), 4u);
  EXPECT_EQ(status_of(4), "Asking OpenAI");
  service->send_signal(SIGKILL);
  service->wait_exit();
  start();
  EXPECT_EQ(status_of(4), "Failed");
  EXPECT_EQ(reason_of(4), "interrupted by a restart of the service");
  EXPECT_EQ(status_of(1), "Completed");
  EXPECT_EQ(testsupport::query_rows(home.path() / ".quilldex/agent.sqlite",
                                    "SELECT status FROM agent_task_detail WHERE task_id = 4"),
            (testsupport::Rows{{"Failed"}}));
}

// A stop while a provider holds its reply: the call is ended, the service exits at once (the
// default limits would wait minutes), and the next start reports the task as interrupted.
TEST_F(AgentService, StopEndsAProviderCallInFlight) {
  provider->answer([](const RecordedRequest&) { return StandInReply{200, "", /*stall=*/true}; });
  ASSERT_EQ(post("/agent", task(1, "PerFile", {"two.pdf"}))["Code"], 200);
  for (int i = 0; i < 1500 && provider->request_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(provider->request_count(), 1u) << service->err();
  service->send_signal(SIGTERM);
  EXPECT_EQ(service->wait_exit(std::chrono::seconds(20)), 0) << "still running\n" << service->err();
  EXPECT_NE(service->err().find("Agent task 1: the call to OpenAI was cancelled"), std::string::npos)
      << service->err();
  start();
  EXPECT_EQ(status_of(1), "Failed");
  EXPECT_EQ(reason_of(1), "interrupted by a restart of the service");
}

}  // namespace
}  // namespace agents
