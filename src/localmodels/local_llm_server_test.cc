// The real local LLM server (llama.cpp's llama-server, installed under the service's name) with a
// small random-weight chat model placed at a catalogue model's path: started through the routes
// with its full command line, probed on port 8080, asked for a chat completion at the "Local LLM"
// endpoint, and stopped. And "/checkServer" of the real service against a stand-in on port 8080
// whose health check says it is still loading. Port 8080 is fixed: run under
// `flock /tmp/quilldex-fixed-ports.lock`.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/agent_thread_pool.h"
#include "localmodels/local_model_routes.h"
#include "platform/platform.h"
#include "support/llama_models.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace localmodels;
using testsupport::TempDir;

namespace {

std::string call(const std::function<void(const http::Request&, http::Response&)>& handler,
                 const httplib::Headers& headers = {}, const std::string& body = "") {
  http::Request req;
  req.headers = headers;
  req.body = body;
  http::Response res;
  handler(req, res);
  return res.body;
}

bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The command line of the running "varnelle-local-llm", or {}.
std::vector<std::string> running_server_command() {
  for (const auto& p : platform::list_processes()) {
    if (p.name != kLocalLlmServerName) continue;
    std::ifstream in("/proc/" + std::to_string(p.pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
  }
  return {};
}

TEST(LocalLlmServer, StartedThroughTheRoutesAnswersOnPort8080AndStops) {
  auto server = testsupport::llama_server();
  auto model = testsupport::test_model(testsupport::TestModel::kChat);
  if (!server || !model) GTEST_SKIP() << testsupport::llama_missing_reason();
  // Nothing may listen there yet; connections of an earlier test waiting out TIME_WAIT are fine.
  ASSERT_NE(platform::tcp_port_state(kLocalLlmPort), 0) << "port 8080 is taken";

  TempDir home;
  AgentThreadPool pool{2};
  LocalModelsOptions options;
  options.data_dir = home.path();
  options.fetch = [](const FetchRequest&) { return FetchResult{false, "offline test"}; };
  LocalModels local(std::move(options), pool);
  local.TEST_publish_gpus({});  // no GPU: the server runs on the CPU
  fs::create_directories(local.deploy_dir());
  fs::copy_file(*server, local.server_executable());
  const std::string name = "qwen-3-1.7b";
  auto e = *local.catalogue().find_local_model(name);
  fs::create_directories(local.catalogue().model_path(e).parent_path());
  fs::copy_file(*model, local.catalogue().model_path(e));
  testsupport::write_file(local.catalogue().marker_path(e), "");
  local.catalogue().checkAllLocalModels();

  auto check_server = [&](const http::Request& q, http::Response& s) { handle_check_server(local, q, s); };
  EXPECT_EQ(call(check_server, {{"model", name}}),
            R"({"Code":203,"Message":"llm server not started!"})");
  EXPECT_EQ(call([&](auto& q, auto& s) { handle_select_model(local, q, s); },
                 {{"publisher", "LocalLLM"}, {"model", name}}),
            R"({"Code":200,"Message":"Success!"})");
  ASSERT_TRUE(eventually([&] { return local.check_llm_server(name) == 0; }, std::chrono::seconds(60)));
  // Listening is not running: "/checkServer" says so once the model has loaded.
  EXPECT_TRUE(eventually(
      [&] {
        return call(check_server, {{"model", name}}) ==
               R"({"Code":200,"Message":"llm server is running!"})";
      },
      std::chrono::seconds(90)))
      << call(check_server, {{"model", name}});
  EXPECT_EQ(running_server_command(), *local.llm_server_command(name));
  EXPECT_EQ(running_server_command(),
            (std::vector<std::string>{local.server_executable().string(), "-m",
                                      local.catalogue().model_path(e).string(), "-c", "0"}));

  // A chat completion answered at the endpoint of the "Local LLM" provider, once the model has
  // loaded. (The random weights never choose the end token: the answer is capped by max_tokens.)
  ProviderEndpoints endpoints;
  ASSERT_EQ(endpoints.LOCALLLM_API_URL, "http://127.0.0.1:8080/v1/chat/completions");
  httplib::Client client("127.0.0.1", kLocalLlmPort);
  client.set_read_timeout(std::chrono::seconds(120));
  nlohmann::json answer;
  ASSERT_TRUE(eventually(
      [&] {
        auto r = client.Post("/v1/chat/completions",
                             R"({"model":"qwen-3-1.7b","max_tokens":8,)"
                             R"("messages":[{"role":"user","content":"Say hello."}]})",
                             "application/json");
        if (!r || r->status != 200) return false;
        answer = nlohmann::json::parse(r->body);
        return true;
      },
      std::chrono::seconds(90)));
  EXPECT_TRUE(answer["choices"][0]["message"]["content"].is_string()) << answer.dump();

  // Stopping ends the process and frees the port before it returns.
  EXPECT_EQ(local.stop_llm_server(), 0);
  EXPECT_FALSE(local.is_llm_server_running());
  EXPECT_TRUE(running_server_command().empty());
  EXPECT_NE(platform::tcp_port_state(kLocalLlmPort), 0);
  EXPECT_EQ(call(check_server, {{"model", name}}),
            R"({"Code":203,"Message":"llm server not started!"})");
}

TEST(LocalLlmServer, CheckServerReportsRunningOnlyOnceTheHealthCheckSaysReady) {
  // A stand-in answering "/health" as llama-server does: 503 "Loading model", then 200.
  httplib::Server fake;
  std::atomic<bool> loaded{false};
  fake.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    if (loaded) {
      res.set_content(R"({"status":"ok"})", "application/json");
    } else {
      res.status = 503;
      res.set_content(R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
                      "application/json");
    }
  });
  ASSERT_TRUE(testsupport::bind_fixed_port(fake, kLocalLlmPort)) << "port 8080 is taken";
  std::thread serving([&] { fake.listen_after_bind(); });
  struct Stop {
    httplib::Server& server;
    std::thread& thread;
    ~Stop() {
      server.stop();
      thread.join();
    }
  } stop{fake, serving};

  TempDir home;
  int port = testsupport::free_port();
  testsupport::ServiceProcess service(home.path(),
                                      {"-p", std::to_string(port), "--hub-url", "https://127.0.0.1:9/"});
  ASSERT_TRUE(service.wait_ready(port)) << service.err();
  auto check = [&] {
    auto r = testsupport::client(port).Get("/checkServer", {{"model", "gemma-3-1b"}});
    return r ? nlohmann::json::parse(r->body) : nlohmann::json();
  };
  nlohmann::json loading = check();
  EXPECT_EQ(loading["Code"], 203) << loading.dump();
  EXPECT_EQ(loading["Message"], "llm server not started!");
  EXPECT_NE(loading.value("Reason", "").find("503 \"Loading model\""), std::string::npos) << loading.dump();
  loaded = true;
  EXPECT_EQ(check().dump(), R"({"Code":200,"Message":"llm server is running!"})");
}

}  // namespace
