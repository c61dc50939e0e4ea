// The search routes' vector path through the real service, with a small loopback embedding server
// on the fixed port 9099 whose answers the test chooses: the success path and every failure row.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "ingest/test_fixtures.h"
#include "semantic/context_search.h"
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
  // kStall: a question with the word "stall" gets no answer until the server is stopped (or a
  // minute has passed).
  enum class Mode { kNormal, kShortVector, kNotJson, kLowScores, kStall };

  FakeEmbeddingServer() {
    server_.Post("/v1/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
      const json inputs = json::parse(req.body).at("input");
      const std::string text = inputs.at(0).get<std::string>();
      const std::pair<const char*, size_t> pages[] = {
          {"alpha beta", 0}, {"gamma delta", 1}, {"zeta eta", 2}};
      if (inputs.size() > 1) {  // pages in one request: each its own vector
        json all = json::array();
        for (const json& input : inputs) {
          std::vector<float> v = unit_vector(1);
          for (auto [word, axis] : pages) {
            if (input.get<std::string>().find(word) != std::string::npos) v = unit_vector(axis);
          }
          all.push_back(v);
        }
        return res.set_content(json({{"embeddings", all}}).dump(), "application/json");
      }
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
        case Mode::kStall: {
          if (text.find("stall") == std::string::npos) return reply(res, unit_vector(1));
          std::unique_lock lock(stall_mutex_);
          ++stalled_;
          stall_cv_.notify_all();
          stall_cv_.wait_for(lock, std::chrono::minutes(1), [this] { return released_; });
          return reply(res, unit_vector(1));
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
    {
      std::lock_guard lock(stall_mutex_);
      released_ = true;
    }
    stall_cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void set_mode(Mode mode) { mode_ = mode; }
  // Waits until `n` questions in all have stalled.
  void wait_stalled(int n) {
    std::unique_lock lock(stall_mutex_);
    stall_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return stalled_ >= n; });
  }
  int stalled() {
    std::lock_guard lock(stall_mutex_);
    return stalled_;
  }

 private:
  static void reply(httplib::Response& res, const std::vector<float>& v) {
    res.set_content(json({{"embeddings", {v}}}).dump(), "application/json");
  }
  httplib::Server server_;
  std::thread thread_;
  std::atomic<Mode> mode_{Mode::kNormal};
  std::mutex stall_mutex_;
  std::condition_variable stall_cv_;
  int stalled_ = 0;        // guarded by stall_mutex_
  bool released_ = false;  // guarded by stall_mutex_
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
  // A hit of the vector engine alone says where it comes from too: the start of its page, with
  // nothing highlighted.
  const json& vector_hit = reply["result_items"][0];
  EXPECT_EQ(vector_hit["file"], (docs.path() / "paper.pdf").string()) << reply.dump();
  EXPECT_EQ(vector_hit["page"], 2) << reply.dump();
  EXPECT_TRUE(vector_hit["snippet"].get<std::string>().starts_with("gamma delta")) << reply.dump();
  EXPECT_EQ(vector_hit["highlights"], json::array()) << reply.dump();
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
    json expected_source = vector_hit;
    expected_source.erase("context");
    EXPECT_EQ(r["Sources"], json::array({expected_source})) << r.dump();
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
    // The engine on disk, and the page in the full text (the engine may come first).
    auto indexed = [&] {
      return fs::exists(engine) && search(port, "/search", {{"query", "alpha"}})["result_items"].is_array();
    };
    for (int i = 0; i < 300 && !indexed(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(indexed());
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

// A stalled embedding server holds neither a search (it answers from the full text once the
// question's embedding time is up) nor the service's stop ("/close" ends the waiting search at
// once and the service exits).
TEST(ContextSearch, StalledEmbeddingServerHoldsNeitherSearchNorStop) {
  TempDir home;
  TempDir docs;
  testsupport::write_file(docs.path() / "paper.pdf",
                          ingest::testing::make_pdf({"alpha beta", "gamma delta"}));
  install_embedding_package(home.path());
  FakeEmbeddingServer fake;
  const int port = testsupport::free_port();
  ServiceProcess service(home.path(), {"-p", std::to_string(port)});
  ASSERT_TRUE(service.wait_ready(port)) << service.err();
  testsupport::post(port, "/add", json({{"source", {docs.path().string()}}}).dump());
  json reply;
  for (int i = 0; i < 300; ++i) {  // the vector path works (a hit for stop words only)
    reply = search(port, "/search", {{"query", "to in"}});
    if (reply["result_items"].is_array()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(reply["result_items"].is_array()) << reply.dump() << service.err();
  // The full-text answer every fallback gives (a vector the engine cannot search with).
  fake.set_mode(FakeEmbeddingServer::Mode::kShortVector);
  const json text_only = search(port, "/search", {{"query", "alpha stall"}})["result_items"];
  ASSERT_TRUE(text_only.is_array());

  fake.set_mode(FakeEmbeddingServer::Mode::kStall);
  auto ask = [port] {
    httplib::Client c = testsupport::client(port);
    c.set_read_timeout(std::chrono::seconds(90));
    auto res = c.Post("/search", json({{"query", "alpha stall"}}).dump(), "application/json");
    return res ? json::parse(res->body) : json("no reply: " + httplib::to_string(res.error()));
  };
  auto start = std::chrono::steady_clock::now();
  json late = ask();
  std::printf("[stalled embedding] a search answered after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  EXPECT_EQ(late["code"], 200) << late.dump();
  EXPECT_EQ(late["status"], "not get result from embedding server!");
  EXPECT_EQ(late["result_items"], text_only);

  // "/close" while a search waits for the stalled server: the search is answered from the full
  // text and the service exits.
  json waiting;
  const int stalled_before = fake.stalled();
  std::thread asking([&] { waiting = ask(); });
  fake.wait_stalled(stalled_before + 1);
  EXPECT_EQ(testsupport::get(port, "/close"), R"({"code":200,"status":"Server stopping..."})");
  // A hang detector, not a timing goal: without the cancel the search waits out its limit, and
  // without any limit the embedding client's ten minutes.
  EXPECT_EQ(service.wait_exit(std::chrono::seconds(20)), 0) << service.err();
  asking.join();
  ASSERT_TRUE(waiting.is_object()) << waiting.dump() << service.err();
  EXPECT_EQ(waiting["code"], 200) << waiting.dump();
  EXPECT_EQ(waiting["status"], "not get result from embedding server!");
  EXPECT_EQ(waiting["result_items"], text_only);
}

// The service's resident memory in kB ("VmRSS", or "VmHWM" for the peak).
long memory_kb(int pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The peak growth of the service's resident memory (MiB) while `request` runs; -1 when the peak
// cannot be reset here.
double peak_growth_mib(int pid, const std::function<void()>& request) {
  {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    clear.flush();
    if (!clear) return -1;
  }
  long before = memory_kb(pid, "VmRSS");
  if (memory_kb(pid, "VmHWM") > before + 1024) return -1;  // the reset did not take
  request();
  return (memory_kb(pid, "VmHWM") - before) / 1024.0;
}

// A question is bounded in bytes and in index terms; beyond either the request is refused as
// unusable (407) before anything is embedded or searched.
TEST(ContextSearch, QuestionSizeIsBounded) {
  TempDir home;
  TempDir docs;
  testsupport::write_file(docs.path() / "paper.pdf", ingest::testing::make_pdf({"alpha beta"}));
  const int port = testsupport::free_port();
  ServiceProcess service(home.path(), {"-p", std::to_string(port)});
  ASSERT_TRUE(service.wait_ready(port)) << service.err();
  testsupport::post(port, "/add", json({{"source", {docs.path().string()}}}).dump());
  for (int i = 0; i < 300 && !search(port, "/search", {{"query", "alpha"}})["result_items"].is_array(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // The largest question taken: 1,024 words of 63 bytes, 65,536 bytes with the spaces.
  std::string largest;
  for (int i = 0; i < 1024; ++i) {
    char word[8];
    std::snprintf(word, sizeof word, "w%04d", i);
    largest += word + std::string(58, 'q') + ' ';
  }
  ASSERT_EQ(largest.size(), semantic::kMaxQueryBytes);
  std::string many_words, one_word = "alpha", stop_words, operators;
  for (int i = 1; i <= 1025; ++i) many_words += "w" + std::to_string(i) + " ";
  for (int i = 1; i <= 1024; ++i) one_word += "-t" + std::to_string(i);
  for (int i = 0; i < 3000; ++i) stop_words += "the ";
  for (int i = 0; i < 3000; ++i) operators += "AND ";
  const std::string too_long = "query is too long: 65537 bytes, at most 65536 are accepted";
  const std::string too_many = "query has too many search terms: 1025, at most 1024 are accepted";
  struct Row {
    const char* what;
    std::string query;
    std::string refusal;  // "" when taken
  } rows[] = {
      {"the largest question", largest, ""},
      {"one byte more", largest + " ", too_long},
      {"1,025 words", many_words, too_many},
      {"one word of 1,025 terms", one_word, too_many},
      {"stop words are no terms", stop_words + "alpha", ""},
      {"operators are no terms", operators + "alpha", ""},
  };
  for (const Row& row : rows) {
    json r = search(port, "/search", {{"query", row.query}});
    if (row.refusal.empty()) {
      EXPECT_EQ(r["code"], 200) << row.what << r.dump().substr(0, 300);
      EXPECT_TRUE(r.contains("result_items")) << row.what;
    } else {
      EXPECT_EQ(r, json({{"code", 407}, {"status", row.refusal}})) << row.what;
      json c = search(port, "/searchContext", {{"query", row.query}});
      EXPECT_EQ(c, json({{"Code", 407}, {"Message", row.refusal}})) << row.what;
    }
  }

  // Memory: the largest question taken, and one as large as a request body may be.
  const std::string huge_body = json({{"query", [] {
                                         std::string q;
                                         while (q.size() + 3 < 16u * 1024 * 1024 - 64) q += "ab ";
                                         return q;
                                       }()}}).dump();
  json huge_reply;
  double largest_mib = peak_growth_mib(service.pid(), [&] { search(port, "/search", {{"query", largest}}); });
  double huge_mib = peak_growth_mib(service.pid(), [&] {
    huge_reply = json::parse(testsupport::post(port, "/search", huge_body));
  });
  EXPECT_EQ(huge_reply, json({{"code", 407},
                              {"status", "query is too long: the request has " +
                                             std::to_string(huge_body.size()) +
                                             " bytes, at most 1048576 are accepted"}}))
      << huge_reply.dump().substr(0, 300);
  std::printf("[search memory] peak RSS growth of the service: %.1f MiB for the largest question "
              "taken (65,536 bytes, 1,024 terms); %.1f MiB for a refused %.1f MiB question "
              "(-1: the peak could not be reset)\n",
              largest_mib, huge_mib, huge_body.size() / 1048576.0);
  if (huge_mib >= 0) {
    EXPECT_LT(huge_mib, 8.0);  // refused before its body is read
  }
  // A body just over the search's limit, from a client that asks before sending it, and one
  // within the limit whose question is too long.
  {
    httplib::Client c = testsupport::client(port);
    const std::string over(semantic::kMaxSearchBodyBytes + 1, ' ');
    auto res = c.Post("/searchContext", {{"Expect", "100-continue"}}, over, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(json::parse(res->body),
              json({{"Code", 407},
                    {"Message", "query is too long: the request has 1048577 bytes, at most "
                                "1048576 are accepted"}}));
    std::string within = json({{"query", std::string(semantic::kMaxSearchBodyBytes - 64, 'x')}}).dump();
    EXPECT_EQ(search(port, "/search", json::parse(within))["status"],
              "query is too long: 1048512 bytes, at most 65536 are accepted");
  }

  testsupport::get(port, "/close");
  EXPECT_EQ(service.wait_exit(), 0) << service.err();
}

// Without an embedding server: every hit of the full text says which file and page it comes
// from, with an excerpt whose highlights are the matched words, the same before and after a
// restart (the path is then known only from the index's file records).
TEST(ContextSearch, HitsSayWhereTheyComeFromBeforeAndAfterARestart) {
  TempDir home;
  TempDir docs;
  const std::string paper = (docs.path() / "paper.pdf").string();
  const std::string other = (docs.path() / "sub" / "other.pdf").string();
  testsupport::write_file(paper, ingest::testing::make_pdf({"an introduction", "the quasicrystal lattice",
                                                            "zebra migration"}));
  testsupport::write_file(other, ingest::testing::make_pdf({"nothing here", "more text",
                                                            "Quasicrystals return on this page"}));
  const int port = testsupport::free_port();
  const json question = {{"query", "quasicrystal lattice"}, {"topn", 5}};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "as indexed" : "after a restart");
    ServiceProcess service(home.path(), {"-p", std::to_string(port)});
    ASSERT_TRUE(service.wait_ready(port)) << service.err();
    if (run == 0) testsupport::post(port, "/add", json({{"source", {docs.path().string()}}}).dump());
    json r;
    for (int i = 0; i < 300; ++i) {
      r = search(port, "/search", question);
      if (r["result_items"].is_array() && r["result_items"].size() == 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(r["result_items"].is_array()) << r.dump() << service.err();
    ASSERT_EQ(r["result_items"].size(), 2u) << r.dump();
    struct Expected {
      std::string file;
      int page;
      std::vector<std::string> highlighted;
    } expected[] = {{paper, 2, {"quasicrystal", "lattice"}}, {other, 3, {"Quasicrystals"}}};
    for (size_t k = 0; k < 2; ++k) {
      const json& hit = r["result_items"][k];
      EXPECT_EQ(hit["file"], expected[k].file) << hit.dump();
      EXPECT_EQ(hit["page"], expected[k].page) << hit.dump();
      const std::string snippet = hit["snippet"];
      EXPECT_NE(hit["context"].get<std::string>().find(snippet), std::string::npos) << hit.dump();
      std::vector<std::string> highlighted;
      for (const json& h : hit["highlights"]) {
        highlighted.push_back(snippet.substr(h[0].get<size_t>(), h[1].get<size_t>() - h[0].get<size_t>()));
      }
      EXPECT_EQ(highlighted, expected[k].highlighted) << hit.dump();
      EXPECT_TRUE(hit["score"].is_number());
    }
    // "/searchContext": the same text as before, and the same hits beside it without their text.
    json c = search(port, "/searchContext", question);
    EXPECT_EQ(c["Context"], r["result_items"][0]["context"].get<std::string>() + "\n" +
                                r["result_items"][1]["context"].get<std::string>());
    json sources = r["result_items"];
    for (json& hit : sources) hit.erase("context");
    EXPECT_EQ(c["Sources"], sources) << c.dump();
    // Nothing found: the forms of the replies are kept.
    EXPECT_TRUE(search(port, "/search", {{"query", "platypus"}})["result_items"].is_null());
    json none = search(port, "/searchContext", {{"query", "platypus"}});
    EXPECT_EQ(none["Context"], "");
    EXPECT_EQ(none["Sources"], json::array());
    testsupport::get(port, "/close");
    EXPECT_EQ(service.wait_exit(), 0) << service.err();
  }
}

}  // namespace
