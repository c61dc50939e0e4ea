// The local-model routes through the real service: registration, methods and cross-origin
// headers; a model download followed through both progress routes, killed halfway with the
// service and resumed by the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include "localmodels/test_hub.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using localmodels::testing::HubFile;
using localmodels::testing::pattern;
using localmodels::testing::TestHub;
using nlohmann::json;
using testsupport::ServiceProcess;
using testsupport::TempDir;

namespace {

TEST(LocalModelsService, RoutesAnswerWithTheirMethodsAndCrossOriginHeaders) {
  TempDir home;
  int port = testsupport::free_port();
  ServiceProcess service(home.path(), {"-p", std::to_string(port), "--hub-url", "https://127.0.0.1:9/"});
  ASSERT_TRUE(service.wait_ready(port)) << service.err();
  auto c = testsupport::client(port);
  struct Case {
    std::string method, path;
    bool cors;
  } cases[] = {
      {"GET", "/getLatestConfig", false},  {"POST", "/downloadModel", true},
      {"POST", "/modelDownloadProgress", true}, {"POST", "/setLocalLLM", true},
      {"GET", "/checkEnv", false},        {"GET", "/getLatestLLMs", false},
      {"GET", "/checkServer", false},     {"GET", "/selectModel", false},
      {"GET", "/getCurrentModel", false}, {"GET", "/getLocalModelDownloadProgress", false},
  };
  for (const auto& k : cases) {
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    auto r = c.send(req);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, 200) << k.path;
    EXPECT_EQ(r->has_header("Access-Control-Allow-Origin"), k.cors) << k.path;
    // The other method, and OPTIONS, are not routed.
    req.method = k.method == "GET" ? "POST" : "GET";
    EXPECT_EQ(c.send(req)->status, 404) << k.path;
    req.method = "OPTIONS";
    EXPECT_EQ(c.send(req)->status, 404) << k.path;
  }
  EXPECT_EQ(testsupport::get(port, "/checkEnv"), R"({"Code":201,"Message":"Env not ready!"})");
  EXPECT_EQ(json::parse(testsupport::get(port, "/getLatestLLMs"))["SupportedLLMs"].size(), 13u);
  // Local-model folders are private.
  EXPECT_EQ(fs::status(home.path() / ".quilldex/local-models/bin").permissions() & fs::perms::all,
            fs::perms::owner_all);
}

json progress_get(int port, const std::string& model) {
  auto c = testsupport::client(port);
  auto r = c.Get("/getLocalModelDownloadProgress", {{"publisher", "LocalLLM"}, {"model", model}});
  EXPECT_TRUE(r);
  return r ? json::parse(r->body) : json();
}

TEST(LocalModelsService, ADownloadKilledHalfwayResumesAtTheNextStart) {
  TempDir home;
  TestHub hub(home.path() / "certs");
  const std::string content = pattern(2 * 1024 * 1024);
  const std::string hub_file = "unsloth/gemma-3-1b-it-GGUF/gemma-3-1b-it-Q8_0.gguf";
  HubFile slow(content);
  slow.chunk_delay_ms = 40;
  hub.put(hub_file, slow);
  const fs::path models = home.path() / ".quilldex/local-models/unsloth/gemma-3-1b-it-GGUF";
  const fs::path partial = models / ".cache/huggingface/download/gemma-3-1b-it-Q8_0.gguf.incomplete";
  const fs::path model = models / "gemma-3-1b-it-Q8_0.gguf";
  const std::vector<std::string> args{"--hub-url", hub.base_url(), "--ca-file", hub.ca_file()};

  std::uint64_t kept = 0;
  {
    int port = testsupport::free_port();
    std::vector<std::string> a{"-p", std::to_string(port)};
    a.insert(a.end(), args.begin(), args.end());
    ServiceProcess service(home.path(), a);
    ASSERT_TRUE(service.wait_ready(port)) << service.err();
    EXPECT_EQ(testsupport::post(port, "/downloadModel", R"({"model_name":"gemma-3-1b"})"),
              R"({"Code":200,"Message":"Success!"})");
    // Followed through both progress routes while it runs: a measured, floating-point percentage.
    json j;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      j = progress_get(port, "gemma-3-1b");
    } while ((j["Code"] != 203 || j["DownloadingPercent"].get<double>() <= 0.0) &&
             std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(j["Code"], 203) << j.dump();
    EXPECT_EQ(j["IsDownloading"], true);
    EXPECT_EQ(j["Message"], "Local model downloading");
    EXPECT_TRUE(j["DownloadingPercent"].is_number_float());
    EXPECT_LT(j["DownloadingPercent"].get<double>(), 1.0);  // of the 1069306400 bytes expected
    json p = json::parse(testsupport::post(port, "/modelDownloadProgress", R"({"model_name":"gemma-3-1b"})"));
    EXPECT_EQ(p["Code"], 203);
    EXPECT_TRUE(p["DownloadingPercent"].is_number_float());

    while (fs::file_size(partial) < 300000 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    service.send_signal(SIGKILL);
    service.wait_exit();
    kept = fs::file_size(partial);
    ASSERT_GE(kept, 300000u);
    ASSERT_LT(kept, content.size());
    EXPECT_FALSE(fs::exists(model));
  }

  hub.put(hub_file, HubFile(content));  // fast now
  int port = testsupport::free_port();
  std::vector<std::string> a{"-p", std::to_string(port)};
  a.insert(a.end(), args.begin(), args.end());
  ServiceProcess service(home.path(), a);
  ASSERT_TRUE(service.wait_ready(port)) << service.err();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(model.string() + ".download.success") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(model.string() + ".download.success")) << service.err();
  EXPECT_EQ(testsupport::read_file(model), content);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(hub.ranges().back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(testsupport::post(port, "/modelDownloadProgress", R"({"model_name":"gemma-3-1b"})"),
            R"({"Code":200,"DownloadingPercent":100,"IsDownloading":false,"Message":"Local model downloaded"})");
}

}  // namespace
