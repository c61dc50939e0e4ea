// The local-model routes through the real service: registration, methods and cross-origin
// headers; a model download followed through both progress routes, killed halfway with the
// service and resumed by the next start; downloads that are refused or cannot reach the hub end
// with their reason and are tried again on request; "/setLocalLLM" refuses a model it does not
// know; stopping leaves alone processes named like the servers that the service did not start.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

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

// Each route is sent once with its own method and no body, and must answer 200; the cross-origin
// header must be present exactly where the case marks it, which here is the three POST routes. The
// opposite method and OPTIONS must then both give 404, so none of these paths has a catch-all or
// preflight handler.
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
  // The home folder is fresh and nothing is installed, so "/checkEnv" answers code 201 rather than
  // 200 even though the HTTP status was 200 above.
  EXPECT_EQ(testsupport::get(port, "/checkEnv"), R"({"Code":201,"Message":"Env not ready!"})");
  EXPECT_EQ(json::parse(testsupport::get(port, "/getLatestLLMs"))["SupportedLLMs"].size(), 13u);
  // Local-model folders are private.
  EXPECT_EQ(fs::status(home.path() / ".quilldex/local-models/bin").permissions() & fs::perms::all,
            fs::perms::owner_all);
}

// Returns the parsed body of the GET progress route for one model, or a null json when there was
// no response. The missing response is recorded as a test failure, and the caller can keep
// polling.
json progress_get(int port, const std::string& model) {
  auto c = testsupport::client(port);
  auto r = c.Get("/getLocalModelDownloadProgress", {{"publisher", "LocalLLM"}, {"model", model}});
  EXPECT_TRUE(r);
  return r ? json::parse(r->body) : json();
}

// The first service fetches slowly, at 40 ms per chunk, and is killed with SIGKILL partway. The
// second service, on the same home and with a fast hub, must finish the file from the kept length
// during its own start-up, without a new "/downloadModel" request.
TEST(LocalModelsService, ADownloadKilledHalfwayResumesAtTheNextStart) {
  TempDir home;
  TestHub hub(home.path() / "certs");
  // The 2 MiB of patterned data is far below the catalogue's expected size of 1069306400 bytes.
  // Even complete, it is about 0.196 percent (2097152 / 1069306400 × 100), so the percentage stays
  // below 1.
  const std::string content = pattern(2 * 1024 * 1024);
  const std::string hub_file = "unsloth/gemma-3-1b-it-GGUF/gemma-3-1b-it-Q8_0.gguf";
  HubFile slow(content);
  slow.chunk_delay_ms = 40;
  hub.put(hub_file, slow);
  const fs::path models = home.path() / ".quilldex/local-models/unsloth/gemma-3-1b-it-GGUF";
  // This is where the service keeps the unfinished file: the model folder's
  // ".cache/huggingface/download", with ".incomplete" added to the file name.
  const fs::path partial = models / ".cache/huggingface/download/gemma-3-1b-it-Q8_0.gguf.incomplete";
  const fs::path model = models / "gemma-3-1b-it-Q8_0.gguf";
  const std::vector<std::string> args{"--hub-url", hub.base_url(), "--ca-file", hub.ca_file()};

  // Declared outside the first service's scope so the second half can compare the resumed Range
  // header with it.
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
    // A percentage of zero is seen before the first bytes land, so the loop waits for code 203
    // with a positive value, or for the 30 s deadline.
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

    // Waits until at least 300000 bytes are on disk, so the kill lands mid-file with something to
    // resume.
    while (fs::file_size(partial) < 300000 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL gives the service no chance to clean up or rename anything, so what remains on disk
    // is exactly what a crash leaves.
    service.send_signal(SIGKILL);
    service.wait_exit();
    kept = fs::file_size(partial);
    // A partial file between the threshold and the full length proves the download was really cut
    // off halfway.
    ASSERT_GE(kept, 300000u);
    ASSERT_LT(kept, content.size());
    EXPECT_FALSE(fs::exists(model));
  }

  // The same bytes, now sent without a chunk delay.
  hub.put(hub_file, HubFile(content));  // fast now
  int port = testsupport::free_port();
  std::vector<std::string> a{"-p", std::to_string(port)};
  a.insert(a.end(), args.begin(), args.end());
  // No download is requested here; the set-up step's resume of partial downloads must find the
  // ".incomplete" file by itself.
  ServiceProcess service(home.path(), a);
  ASSERT_TRUE(service.wait_ready(port)) << service.err();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Completion is signalled by the ".download.success" marker, not by the model file alone.
  while (!fs::exists(model.string() + ".download.success") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(model.string() + ".download.success")) << service.err();
  EXPECT_EQ(testsupport::read_file(model), content);
  EXPECT_FALSE(fs::exists(partial));
  // The last Range header the hub saw starts at the kept length with an open end, which shows the
  // download resumed rather than started over.
  EXPECT_EQ(hub.ranges().back(), "bytes=" + std::to_string(kept) + "-");
  // Once complete, the POST route reports the percentage as the integer 100.
  EXPECT_EQ(testsupport::post(port, "/modelDownloadProgress", R"({"model_name":"gemma-3-1b"})"),
            R"({"Code":200,"DownloadingPercent":100,"IsDownloading":false,"Message":"Local model downloaded"})");
}

// Polls the GET progress route until the download has ended, downloaded or failed with a
// reason (or time is up). A poll may come before the queued download has begun.
json progress_when_settled(int port, const std::string& model) {
  json j;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    j = progress_get(port, model);
  } while (!j.contains("Error") && j["Code"] != 200 && std::chrono::steady_clock::now() < deadline);
  return j;
}

// Three hub files are each served in a way the service must refuse. Each refusal must end with its
// reason on both progress routes and leave nothing behind. Afterwards, a corrected file must
// download on request.
TEST(LocalModelsService, RefusedDownloadsEndWithTheirReasonAndAreTriedAgainOnRequest) {
  TempDir home;
  TestHub hub(home.path() / "certs");
  // A plain-http copy of one file, which a redirect points at.
  httplib::Server plain;
  std::atomic<int> plain_requests{0};
  plain.Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    ++plain_requests;
    res.set_content(pattern(20000), "application/octet-stream");
  });
  // Binding before the listening thread starts makes the port known in time to build the redirect
  // address.
  int plain_port = plain.bind_to_any_port("127.0.0.1");
  std::thread plain_thread([&] { plain.listen_after_bind(); });
  // The destructor stops the server and joins the thread on every way out, ASSERT returns
  // included. Because it is declared after the thread, it runs before the thread's destructor, so
  // that destructor never meets a joinable thread.
  struct Stop {
    httplib::Server& server;
    std::thread& thread;
    ~Stop() {
      server.stop();
      thread.join();
    }
  } stop{plain, plain_thread};

  struct Case {
    std::string model, hub_file;
    HubFile file;
    std::string reason;
  } cases[] = {
      {"gemma-3-1b", "unsloth/gemma-3-1b-it-GGUF/gemma-3-1b-it-Q8_0.gguf", HubFile(pattern(20000)),
       "only https addresses are followed"},
      // No digest: the catalogue's 1,834,426,944 bytes are what the file must measure.
      {"qwen-3-1.7b", "unsloth/Qwen3-1.7B-GGUF/Qwen3-1.7B-Q8_0.gguf", HubFile(pattern(20000), "", "-"),
       "without a SHA-256"},
      // Announced as 1,000 bytes, 4 MiB sent without a length.
      {"qwen-3.5-2b", "unsloth/Qwen3.5-2B-GGUF/Qwen3.5-2B-Q8_0.gguf",
       HubFile(pattern(4 * 1024 * 1024), "1000"), "more than the 1000 bytes expected"},
  };
  // Case 0 redirects to that plain-http server, and the service must refuse the http address
  // rather than fetch from it.
  cases[0].file.location = "http://127.0.0.1:" + std::to_string(plain_port) + "/cdn/x.gguf";
  // With chunked transfer no length is announced up front. The 1000-byte limit must therefore be
  // enforced while the 4 MiB arrive.
  cases[2].file.chunked = true;
  cases[2].file.chunk_delay_ms = 2;
  for (const auto& c : cases) hub.put(c.hub_file, c.file);

  int port = testsupport::free_port();
  ServiceProcess service(home.path(), {"-p", std::to_string(port), "--hub-url", hub.base_url(),
                                       "--ca-file", hub.ca_file()});
  ASSERT_TRUE(service.wait_ready(port)) << service.err();
  const fs::path models = home.path() / ".quilldex/local-models";
  // Each model is requested and waited on in turn. It must end with code 204 and an Error
  // containing its reason, and both progress routes must report the same Error.
  for (const auto& c : cases) {
    EXPECT_EQ(testsupport::post(port, "/downloadModel", R"({"model_name":")" + c.model + R"("})"),
              R"({"Code":200,"Message":"Success!"})");
    json j = progress_when_settled(port, c.model);
    EXPECT_EQ(j["Code"], 204) << c.model << " " << j.dump();
    EXPECT_EQ(j["IsDownloading"], false) << c.model;
    // The percentage is 0 even though bytes arrived, because the failed download's partial file is
    // removed, as the checks below confirm.
    EXPECT_EQ(j["DownloadingPercent"], 0) << c.model;
    EXPECT_EQ(j["Message"], "Model file not exist!") << c.model;
    EXPECT_NE(j.value("Error", "").find(c.reason), std::string::npos) << c.model << " " << j.dump();
    json p = json::parse(testsupport::post(port, "/modelDownloadProgress",
                                           R"({"model_name":")" + c.model + R"("})"));
    EXPECT_EQ(p["Error"], j["Error"]) << c.model;
    // Nothing of it is marked ready, and nothing longer than announced stays on disk.
    const std::string file = fs::path(c.hub_file).filename().string();
    const fs::path folder = models / fs::path(c.hub_file).parent_path();
    EXPECT_FALSE(fs::exists(folder / file)) << c.model;
    EXPECT_FALSE(fs::exists(folder / (file + ".download.success"))) << c.model;
    // Unlike a cancelled fetch, a refused one does not keep its partial file.
    EXPECT_FALSE(fs::exists(folder / ".cache/huggingface/download" / (file + ".incomplete"))) << c.model;
  }
  // Zero requests to the plain server confirm the redirect target was never contacted.
  EXPECT_EQ(plain_requests, 0);

  // The hub is mended: the next request downloads it, and the reason is gone.
  const std::string good = pattern(30000);
  // The same hub path now serves a correct file with no redirect.
  hub.put(cases[0].hub_file, HubFile(good));
  EXPECT_EQ(testsupport::post(port, "/downloadModel", R"({"model_name":"gemma-3-1b"})"),
            R"({"Code":200,"Message":"Success!"})");
  // A poll can still see the previous attempt's Error before the new download begins, which makes
  // progress_when_settled return at once. The loop below therefore waits up to 200 × 50 ms for
  // code 200.
  json j = progress_when_settled(port, "gemma-3-1b");
  for (int i = 0; i < 200 && j["Code"] != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    j = progress_get(port, "gemma-3-1b");
  }
  // Comparing the whole dump also shows that the old Error key is gone.
  EXPECT_EQ(j.dump(),
            R"({"Code":200,"DownloadingPercent":100,"IsDownloading":false,"Message":"Local model downloaded"})");
  EXPECT_EQ(testsupport::read_file(models / "unsloth/gemma-3-1b-it-GGUF/gemma-3-1b-it-Q8_0.gguf"), good);
}

// Nothing listens on the hub port. Each of two requests must fail with that address in its reason
// and add exactly one "failed" line to the service's log, so every request makes a fresh attempt.
TEST(LocalModelsService, ADownloadFromAnUnreachableHubEndsWithItsReason) {
  TempDir home;
  const int hub_port = testsupport::free_port();  // nothing listens there
  int port = testsupport::free_port();
  ServiceProcess service(home.path(), {"-p", std::to_string(port), "--hub-url",
                                       "https://127.0.0.1:" + std::to_string(hub_port) + "/"});
  ASSERT_TRUE(service.wait_ready(port)) << service.err();
  const std::string failed_line = "Download of unsloth/gemma-3-1b-it-GGUF/gemma-3-1b-it-Q8_0.gguf failed";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    testsupport::post(port, "/downloadModel", R"({"model_name":"gemma-3-1b"})");
    json j = progress_when_settled(port, "gemma-3-1b");
    EXPECT_EQ(j["Code"], 204) << j.dump();
    EXPECT_EQ(j["IsDownloading"], false) << j.dump();
    EXPECT_NE(j.value("Error", "").find("127.0.0.1:" + std::to_string(hub_port)), std::string::npos)
        << j.dump();
    // Each request tries again (the service says so once per attempt).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Counts every occurrence of the failure line in the service's stderr so far. The search
    // resumes one character past each match.
    auto count = [&] {
      std::string err = service.err();
      std::size_t n = 0;
      for (auto at = err.find(failed_line); at != std::string::npos; at = err.find(failed_line, at + 1)) ++n;
      return n;
    };
    // The log may trail the progress route, so the loop waits for the count to reach the attempt
    // number. The exact comparison afterwards then rules out extra attempts.
    while (count() < static_cast<std::size_t>(attempt) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(count(), static_cast<std::size_t>(attempt)) << service.err();
  }
}

// The refusal must leave the stored configuration untouched. That is checked both in the database
// row and through the configuration route.
TEST(LocalModelsService, SetLocalLlmRefusesAModelTheCatalogueDoesNotKnow) {
  TempDir home;
  int port = testsupport::free_port();
  ServiceProcess service(home.path(), {"-p", std::to_string(port), "--hub-url", "https://127.0.0.1:9/"});
  ASSERT_TRUE(service.wait_ready(port)) << service.err();
  EXPECT_EQ(testsupport::post(port, "/setLocalLLM", R"({"local_llm":"no-such-model"})"),
            R"({"Code":202,"Message":"Input model error!"})");
  // The database is read directly: there must be exactly one configuration row, and it must not
  // hold the refused name.
  auto rows = testsupport::query_rows(home.path() / ".quilldex/agent.sqlite",
                                      "SELECT using_local_llm FROM using_models_config");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0][0], "no-such-model");
  // The configured model is unchanged for the readers of the configuration too.
  json config = json::parse(testsupport::get(port, "/getLatestConfig"));
  EXPECT_NE(config["SelectedLocalModel"], "no-such-model");
}

// Starts a copy of `sleep` named `name` from the test itself: a process the service never launched.
int start_foreign(const fs::path& dir, const std::string& name) {
  fs::path prog = dir / name;
  // The copied executable carries the server's name, so a stop that matched processes by name
  // alone would find it.
  fs::copy_file("/bin/sleep", prog);
  std::string path = prog.string(), seconds = "120";
  char* argv[] = {path.data(), seconds.data(), nullptr};
  pid_t pid = -1;
  // The child is started with the copied path as its program. On failure the function returns -1,
  // which the caller's ASSERT_GT rejects.
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

bool alive(int pid) {
  // With WNOHANG and WNOWAIT, waitid returns 0 with si_pid left at 0 only while the child has not
  // exited. It does not reap the child, so the later waitpid still can.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// Two processes named like the servers are started by the test itself. The service is then made to
// stop its servers and is shut down, and both processes must still be running afterwards.
TEST(LocalModelsService, StoppingLeavesProcessesItDidNotStartAlone) {
  TempDir home, foreign_dir;
  const int embedding = start_foreign(foreign_dir.path(), "embedding-server");
  const int llm = start_foreign(foreign_dir.path(), "varnelle-local-llm");
  ASSERT_GT(embedding, 0);
  ASSERT_GT(llm, 0);
  {
    int port = testsupport::free_port();
    ServiceProcess service(home.path(), {"-p", std::to_string(port), "--hub-url", "https://127.0.0.1:9/"});
    ASSERT_TRUE(service.wait_ready(port)) << service.err();
    // A model that is not on disk: the service stops its own server (it has none) and downloads.
    EXPECT_EQ(testsupport::post(port, "/setLocalLLM", R"({"local_llm":"gemma-3-1b"})"),
              R"({"Code":200,"Message":"Set local llm success!"})");
    // SIGTERM lets the service shut down normally; it must exit with status 0.
    service.send_signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0);
    // This log line shows the stop found no server of its own to kill.
    EXPECT_NE(service.out().find("Failed to terminate process or not found."), std::string::npos)
        << service.out();
  }
  EXPECT_TRUE(alive(embedding));
  EXPECT_TRUE(alive(llm));
  // The test kills and reaps its own children, so none outlive it.
  for (int pid : {embedding, llm}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace
