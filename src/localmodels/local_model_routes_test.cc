// The local-model and catalogue routes: every reply byte for byte, the JSON number forms of the
// progress routes, and what the routes start, stop and download (observed through a stand-in
// server program and a recording downloader).
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "base/agent_thread_pool.h"
#include "localmodels/local_model_routes.h"
#include "platform/platform.h"
#include "store/chat_log.h"
#include "store/service_database.h"
#include "store/task_status.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace localmodels;
using http::json;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Used for the memory sizes of the GPU adapters passed to Env.
constexpr std::uint64_t GiB = 1024ULL * 1024 * 1024;

// Polls every 20 ms until `pred` holds or `limit` passes, then checks one final time, so a
// condition that became true during the last sleep still counts. Needed because downloads and
// server starts run on the pool after the handler has already replied.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Records every fetch; completes it with a small file unless told to hold it.
struct RecordingFetcher {
  // Guards both `urls` and `hold`; cv waits on this same mutex.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> urls;
  // While true, each fetch blocks until release() clears it or the request is cancelled. The tests
  // use this to keep a download in progress while they inspect the catalogue and count fetches.
  bool hold = false;

  // Records the URL before blocking, so seen() reports a held download at once. cv.wait drops the
  // mutex while blocked, so release() and seen() can still take it.
  FetchResult fetch(const FetchRequest& r) {
    std::unique_lock lock(mutex);
    urls.push_back(r.url);
    cv.wait(lock, [&] { return !hold || r.cancelled(); });
    // A cancelled request writes nothing and reports failure with the reason "cancelled".
    if (r.cancelled()) return {false, "cancelled"};
    // Writes the 4-byte "gguf", which the download test later reads back as an entry size of 4.
    write_file(r.dest, "gguf");
    return {true, ""};
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    cv.notify_all();
  }
  // Returns a copy taken under the lock, so callers can inspect it while fetches on pool threads
  // keep appending.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return urls;
  }
};

// Members are built in declaration order: the database and its stores first, then the fetcher and
// the pool, so LocalModels can be built last in the constructor with both of them available.
struct Env {
  TempDir home;
  ProviderEndpoints endpoints;
  store::Database db;
  store::Settings settings{db, endpoints};
  store::ChatLog chat_log{db};
  store::TaskStatusTable task_status{db};
  store::SourceLists sources{db};
  RecordingFetcher fetcher;
  AgentThreadPool pool{4};
  std::unique_ptr<LocalModels> local;

  explicit Env(std::vector<std::uint64_t> adapters = {}) {
    // Creates the database under the temp home; the select test later reads agent.sqlite from
    // there.
    store::init_sqlite3({db, settings, chat_log, task_status, sources}, home.path(), [] {});
    LocalModelsOptions o;
    o.data_dir = home.path();
    // The fixed hub base that the expected download URLs in the tests are built from.
    o.hub_url = "https://hub.test/base";
    // Every download goes through the recorder, so the tests use no network and can count fetches.
    o.fetch = [this](const FetchRequest& r) { return fetcher.fetch(r); };
    local = std::make_unique<LocalModels>(std::move(o), pool);
    local->catalogue().checkAllLocalModels();
    GpuSources s;
    s.TEST_adapters = std::move(adapters);
    // The adapter sizes become the published GPU list; the default empty vector publishes no
    // adapters.
    local->TEST_publish_gpus(getGpuInfo(s));
  }
  // shutdown comes first. release() then wakes any held fetch that would otherwise keep a pool
  // thread waiting, and finally any server the test started is stopped.
  ~Env() {
    local->shutdown();
    fetcher.release();
    local->stop_llm_server();
  }

  // Installs the stand-in server as "varnelle-local-llm" (and "embedding-server").
  void install_server() {
    // Copies the test server program under both names; overwrite_existing lets a test install more
    // than once.
    fs::create_directories(local->deploy_dir());
    for (const char* name : {kLocalLlmServerName, kEmbeddingServerName}) {
      fs::copy_file(testsupport::bin_dir() / "test_llm_server", local->deploy_dir() / name,
                    fs::copy_options::overwrite_existing);
    }
  }
  // Puts a complete model (file and marker) on disk.
  void place_model(const std::string& name) {
    auto e = *local->catalogue().find_local_model(name);
    write_file(local->catalogue().model_path(e), "gguf");
    // The empty marker, not just the model file, is what makes the model count as complete, as the
    // progress test shows with a full-size file that has no marker.
    write_file(local->catalogue().marker_path(e), "");
    // Refreshes the catalogue entry so that routes called next see the model as downloaded.
    local->catalogue().confirmLocalModelsDownloaded(name);
  }
  fs::path model_path(const std::string& name) {
    return local->catalogue().model_path(*local->catalogue().find_local_model(name));
  }
  // The arguments of the last start of the stand-in server, or {} when it never started.
  std::vector<std::string> server_args() {
    // The test server program writes its arguments, one per line, to a file beside the executable.
    // If the file is missing, the loop reads nothing and the result is empty.
    std::ifstream in(local->server_executable().string() + ".args");
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }
  bool server_serves(const std::string& name) {
    auto args = server_args();
    // args[2] is compared against the model path, and the size check guards that index. An args
    // file left from an earlier start is not enough, because the server must also be running now.
    return local->is_llm_server_running() && args.size() > 2 && args[2] == model_path(name).string();
  }
};

struct Reply {
  std::string body;
  std::string content_type;
  // Whether Access-Control-Allow-Origin was set, that is, whether the handler sent the
  // cross-origin header.
  bool cors = false;
};

template <class Handler>
Reply call(Handler&& handler, const std::string& body = "",
           const httplib::Headers& headers = {}) {
  http::Request req;
  req.body = body;
  req.headers = headers;
  http::Response res;
  // The handler runs synchronously, so the Response is complete when this returns; only queued
  // work continues afterwards.
  handler(req, res);
  return {res.body, res.get_header_value("Content-Type"),
          res.has_header("Access-Control-Allow-Origin")};
}

TEST(LocalModelRoutes, RepliesByteForByte) {
  Env env;
  LocalModels& lm = *env.local;
  // Each lambda binds the shared Env objects, so all handlers fit the one signature stored in
  // Case.
  auto download = [&](auto& q, auto& s) { handle_download_model(lm, q, s); };
  auto progress = [&](auto& q, auto& s) { handle_model_download_progress(lm, env.settings, q, s); };
  auto get_progress = [&](auto& q, auto& s) { handle_get_local_model_download_progress(lm, q, s); };
  auto select = [&](auto& q, auto& s) { handle_select_model(lm, q, s); };
  auto check_server = [&](auto& q, auto& s) { handle_check_server(lm, q, s); };
  auto set_local = [&](auto& q, auto& s) { handle_set_local_llm(lm, env.settings, q, s); };
  auto check_env = [&](auto& q, auto& s) { handle_check_env(lm, q, s); };
  struct Case {
    std::function<void(const http::Request&, http::Response&)> handler;
    std::string body;
    httplib::Headers headers;
    std::string reply;
    bool cors;
  } cases[] = {
      {download, "{}", {}, R"({"Code":400,"Message":"Missing model name!"})", true},
      {download, R"({"model_name":5})", {}, R"({"Code":201,"Message":"Requst parse failed!"})", true},
      {download, "not json", {}, R"({"Code":201,"Message":"Requst parse failed!"})", true},
      {progress, "{}", {}, R"({"Code":400,"Message":"Missing model name!"})", true},
      {progress, "[1]", {}, R"({"Code":400,"Message":"Missing model name!"})", true},
      {progress, R"({"model_name":null})", {}, R"({"Code":201,"Message":"Requst parse failed!"})", true},
      {progress, R"({"model_name":""})", {},
       R"({"Code":205,"DownloadingPercent":-1,"IsDownloading":false,"Message":"Parameters error!"})", true},
      {progress, R"({"model_name":"qwen-3-4b-x"})", {},
       R"({"Code":202,"DownloadingPercent":-1,"IsDownloading":false,"Message":"Local model unknown!"})", true},
      {progress, R"({"model_name":"qwen-3-4b"})", {},
       R"({"Code":204,"DownloadingPercent":0,"IsDownloading":false,"Message":"Model file not exist!"})", true},
      {get_progress, "", {{"model", "qwen-3-4b"}},
       R"({"Code":205,"DownloadingPercent":-1,"IsDownloading":false,"Message":"Parameters error!"})", false},
      {get_progress, "", {{"publisher", "OpenAI"}, {"model", "qwen-3-4b"}},
       R"({"Code":201,"DownloadingPercent":-1,"IsDownloading":false,"Message":"Input publisher error"})", false},
      {get_progress, "", {{"publisher", "LocalLLM"}, {"model", "gpt"}},
       R"({"Code":202,"DownloadingPercent":-1,"IsDownloading":false,"Message":"Local model unknown!"})", false},
      {get_progress, "", {{"publisher", "LocalLLM"}, {"model", "qwen-3-4b"}},
       R"({"Code":204,"DownloadingPercent":0,"IsDownloading":false,"Message":"Model file not exist!"})", false},
      {select, "", {{"publisher", "LocalLLM"}}, R"({"Code":403,"Message":"Parameters error!"})", false},
      {select, "", {{"publisher", "Local"}, {"model", "qwen-3-4b"}},
       R"({"Code":201,"Message":"Input publisher error!"})", false},
      {select, "", {{"publisher", "LocalLLM"}, {"model", "qwen"}},
       R"({"Code":202,"Message":"Input model error!"})", false},
      {check_server, "", {}, R"({"Code":403,"Message":"Parameters error!"})", false},
      {check_server, "", {{"model", "qwen"}}, R"({"Code":201,"Message":"Input model error!"})", false},
      {set_local, "{}", {}, R"({"Code":400,"Message":"Missing local llm!"})", true},
      {set_local, R"({"local_llm":1})", {}, R"({"Code":201,"Message":"Set local llm failed!"})", true},
      {set_local, "{", {}, R"({"Code":201,"Message":"Set local llm failed!"})", true},
      {check_env, "", {}, R"({"Code":201,"Message":"Env not ready!"})", false},
  };
  // Every case must be JSON. The cors flag separates the body-driven routes (true) from the
  // header-driven ones (false).
  for (const auto& c : cases) {
    Reply r = call(c.handler, c.body, c.headers);
    EXPECT_EQ(r.body, c.reply) << c.body;
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.cors, c.cors) << c.reply;
  }
  Reply hello = call([](auto& q, auto& s) { handle_get_current_model(q, s); });
  EXPECT_EQ(hello.body, "Hello, World!");
  EXPECT_EQ(hello.content_type, "text/plain");
  // The known model in these cases was only polled for progress, and the rejected cases stopped
  // before queuing anything, so no fetch happened.
  EXPECT_TRUE(env.fetcher.seen().empty());  // none of these started a download
  env.install_server();
  // Copying the server programs into the deploy folder is enough to turn check_env from 201 into
  // 200.
  EXPECT_EQ(call(check_env).body, R"({"Code":200,"Message":"Env ready!"})");
}

TEST(LocalModelRoutes, DownloadRequestsStartOneDownloadPerModel) {
  Env env;
  // Holds the first fetch, so the later requests for the same model arrive while its download is
  // still running.
  env.fetcher.hold = true;
  LocalModels& lm = *env.local;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call([&](auto& q, auto& s) { handle_download_model(lm, q, s); },
                   R"({"model_name":"gemma-3-1b"})").body,
              R"({"Code":200,"Message":"Success!"})");
  }
  // Any name is accepted; an unknown one is only logged by the queued task.
  call([&](auto& q, auto& s) { handle_download_model(lm, q, s); }, R"({"model_name":"nope"})");
  // One fetch only, although three downloads of gemma-3-1b and one of an unknown name were queued.
  ASSERT_TRUE(eventually([&] { return env.fetcher.seen().size() == 1; }));
  EXPECT_EQ(env.fetcher.seen()[0],
            "https://hub.test/base/unsloth/gemma-3-1b-it-GGUF/resolve/main/gemma-3-1b-it-Q8_0.gguf");
  // While the fetch is held, the entry reports downloading.
  EXPECT_TRUE(lm.catalogue().find_local_model("gemma-3-1b")->downloading);
  env.fetcher.release();
  ASSERT_TRUE(eventually([&] { return lm.catalogue().find_local_model("gemma-3-1b")->downloaded; }));
  auto e = *lm.catalogue().find_local_model("gemma-3-1b");
  EXPECT_FALSE(e.downloading);
  // 4 is the byte count of the "gguf" that RecordingFetcher writes.
  EXPECT_EQ(e.size, 4u);
  EXPECT_TRUE(fs::exists(lm.catalogue().marker_path(e)));
  // The queued repeats did not fetch again once the model was complete.
  EXPECT_EQ(env.fetcher.seen().size(), 1u);
}

TEST(LocalModelRoutes, ProgressReportsMeasuredPercentagesAsFloatsAndStartsTheServer) {
  Env env;
  env.install_server();
  LocalModels& lm = *env.local;
  const std::string name = "deepseek-0528-distill-qwen3-small";  // 4802011936 bytes expected
  auto e = *lm.catalogue().find_local_model(name);
  // The in-progress file whose size the progress route measures; it is resized below without
  // writing any real data.
  fs::path partial = lm.catalogue().partial_dir(e) / (e.file_name + ".incomplete");
  write_file(partial, "");
  const httplib::Headers headers{{"publisher", "LocalLLM"}, {"model", name}};
  auto get_progress = [&](auto& q, auto& s) { handle_get_local_model_download_progress(lm, q, s); };

  // Half the expected size, 2401005968 of 4802011936 bytes, gives exactly 50%, which is serialised
  // as the float 50.0.
  fs::resize_file(partial, 2401005968ULL);
  EXPECT_EQ(call(get_progress, "", headers).body,
            R"({"Code":203,"DownloadingPercent":50.0,"IsDownloading":true,"Message":"Local model downloading"})");
  // 4754000000 of 4802011936 bytes is about 99.0%. Only the float form and the approximate value
  // are checked.
  fs::resize_file(partial, 4754000000ULL);
  json j = json::parse(call(get_progress, "", headers).body);
  EXPECT_TRUE(j["DownloadingPercent"].is_number_float());
  EXPECT_NEAR(j["DownloadingPercent"].get<double>(), 99.0, 0.01);

  // Complete size but no marker yet: "downloaded" with a float 100.0, and no server start.
  fs::resize_file(partial, 4802011936ULL);
  EXPECT_EQ(call(get_progress, "", headers).body,
            R"({"Code":200,"DownloadingPercent":100.0,"IsDownloading":false,"Message":"Local model downloaded"})");
  // Gives a wrongly queued start time to happen; none should, because the marker is missing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(lm.is_llm_server_running());

  // The model and its marker arrive: the next poll reports the integer 100 and starts the server
  // for the model of the header.
  fs::remove(partial);
  env.place_model(name);
  EXPECT_EQ(call(get_progress, "", headers).body,
            R"({"Code":200,"DownloadingPercent":100,"IsDownloading":false,"Message":"Local model downloaded"})");
  ASSERT_TRUE(eventually([&] { return env.server_serves(name); }));

  // The POST route starts the configured model instead, and only when no server runs.
  env.settings.set_using_local_llm("gemma-3-1b");
  env.place_model("gemma-3-1b");
  auto progress = [&](auto& q, auto& s) { handle_model_download_progress(lm, env.settings, q, s); };
  // A server is already running for the polled model, so this poll starts nothing new.
  EXPECT_EQ(call(progress, R"({"model_name":"deepseek-0528-distill-qwen3-small"})").body,
            R"({"Code":200,"DownloadingPercent":100,"IsDownloading":false,"Message":"Local model downloaded"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(env.server_serves(name));
  EXPECT_EQ(lm.stop_llm_server(), 0);
  EXPECT_FALSE(lm.is_llm_server_running());
  // With no server running, the POST poll starts the configured gemma-3-1b, not the polled model.
  call(progress, R"({"model_name":"deepseek-0528-distill-qwen3-small"})");
  ASSERT_TRUE(eventually([&] { return env.server_serves("gemma-3-1b"); }));
}

TEST(LocalModelRoutes, SelectModelSwitchesServersAndSetLocalLlmLeavesARunningOneAlone) {
  // One adapter of 8 GiB, so the small models fit on the GPU.
  Env env({8 * GiB});
  env.install_server();
  LocalModels& lm = *env.local;
  env.place_model("gemma-3-1b");
  env.place_model("qwen-3-4b");
  auto select = [&](const std::string& model) {
    return call([&](auto& q, auto& s) { handle_select_model(lm, q, s); }, "",
                {{"publisher", "LocalLLM"}, {"model", model}})
        .body;
  };
  EXPECT_EQ(select("gemma-3-1b"), R"({"Code":200,"Message":"Success!"})");
  ASSERT_TRUE(eventually([&] { return env.server_serves("gemma-3-1b"); }));
  EXPECT_EQ(env.server_args().back(), "0");  // -mg 0: the model fits the 8 GiB GPU
  EXPECT_EQ(select("qwen-3-4b"), R"({"Code":200,"Message":"Success!"})");
  ASSERT_TRUE(eventually([&] { return env.server_serves("qwen-3-4b"); }));
  // Exactly one server process after the switch: select stopped the old server before queuing the
  // new start.
  int servers = 0;
  for (const auto& p : platform::list_processes()) servers += p.name == kLocalLlmServerName;
  EXPECT_EQ(servers, 1);

  // A model not on disk: downloading, the running server stays.
  EXPECT_EQ(select("qwen-3-1.7b"), R"({"Code":205,"Message":"Downloading"})");
  ASSERT_TRUE(eventually([&] { return env.fetcher.seen().size() == 1; }));
  EXPECT_TRUE(env.server_serves("qwen-3-4b"));

  // "/setLocalLLM" with a downloaded model while a server runs: left alone, choice stored.
  auto set_local = [&](const std::string& body) {
    return call([&](auto& q, auto& s) { handle_set_local_llm(lm, env.settings, q, s); }, body).body;
  };
  EXPECT_EQ(set_local(R"({"local_llm":"gemma-3-1b"})"),
            R"({"Code":200,"Message":"Set local llm success!"})");
  // Gives a wrongly queued start time to happen before checking that the server still serves
  // qwen-3-4b.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(env.server_serves("qwen-3-4b"));
  EXPECT_EQ(env.settings.snapshot().using_local_llm, "gemma-3-1b");
  // The choice is checked in the stored database row as well as in memory.
  auto rows = testsupport::query_rows(env.home.path() / "agent.sqlite",
                                      "SELECT using_local_llm FROM using_models_config");
  EXPECT_EQ(rows, (testsupport::Rows{{"gemma-3-1b"}}));

  // A name outside the catalogue is refused and changes nothing: the server runs on, the stored
  // choice stays, nothing is downloaded.
  EXPECT_EQ(set_local(R"({"local_llm":"my-own-model"})"),
            R"({"Code":202,"Message":"Input model error!"})");
  EXPECT_TRUE(env.server_serves("qwen-3-4b"));
  EXPECT_EQ(env.settings.snapshot().using_local_llm, "gemma-3-1b");
  EXPECT_EQ(testsupport::query_rows(env.home.path() / "agent.sqlite",
                                    "SELECT using_local_llm FROM using_models_config"),
            (testsupport::Rows{{"gemma-3-1b"}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Still only the qwen-3-1.7b fetch queued earlier; the refused name added none.
  EXPECT_EQ(env.fetcher.seen().size(), 1u);
}

// ---- Catalogue routes --------------------------------------------------------------------------

TEST(CatalogueRoutes, ProvidersWithoutAReadyEnvironment) {
  Env env;
  Reply r = call([&](auto& q, auto& s) { handle_get_latest_llms(*env.local, env.endpoints, q, s); });
  // This catalogue route does not send the cross-origin header either.
  EXPECT_FALSE(r.cors);
  json j = json::parse(r.body);
  EXPECT_EQ(j["Code"], 200);
  EXPECT_EQ(j["Message"], "Success");
  const json& list = j["SupportedLLMs"];
  struct Row {
    const char* publisher;
    int models;  // -1: null
    bool open_source;
  } rows[] = {{"OpenAI", 23, false}, {"Gemini", 9, false}, {"Claude", 12, false},
              {"DeepSeek", 2, false}, {"OpenRouter", 32, false}, {"Customized-Qwen", 10, false},
              {"Customized-Mistral", 5, false}, {"Customized-Kimi", 5, false},
              {"Customized-SiliconFlow", 20, false}, {"Customized-Z.ai", 6, false},
              {"Customized", -1, false}, {"Customized-Ollama", -1, true},
              {"Customized-Customized API", -1, false}};
  // 13 rows and no Local LLM row, because no server program is installed, so the environment is
  // not ready.
  ASSERT_EQ(list.size(), 13u);
  for (size_t i = 0; i < 13; ++i) {
    EXPECT_EQ(list[i]["Publisher"], rows[i].publisher);
    EXPECT_EQ(list[i]["API_KEY"], "");
    EXPECT_EQ(list[i]["IsOpenSource"], rows[i].open_source);
    if (rows[i].models < 0) {
      EXPECT_TRUE(list[i]["Models"].is_null()) << rows[i].publisher;
    } else {
      EXPECT_EQ(list[i]["Models"].size(), static_cast<size_t>(rows[i].models)) << rows[i].publisher;
    }
  }
  EXPECT_EQ(list[0]["API_URL"], env.endpoints.OPENAI_API_URL);
  // Only the suffix is checked; the endpoint base comes from the default ProviderEndpoints.
  EXPECT_TRUE(list[1]["API_URL"].get<std::string>().ends_with(
      "/v1beta/models/gemini-pro:generateContent?key="));
  EXPECT_EQ(list[10]["API_URL"], "");
  EXPECT_EQ(list[11]["API_URL"], "http://127.0.0.1:11434/api/chat");
  EXPECT_EQ(list[3]["Models"][1], "deepseek-v3.2 thinking:deepseek-reasoner");
  // Index 20 is the entry whose id contains a second colon, and index 31 is the last of the 32
  // entries.
  EXPECT_EQ(list[4]["Models"][20], "NVIDIA Nemotron 3 Nano 30B A3B(free):nvidia/nemotron-3-nano-30b-a3b:free");
  EXPECT_EQ(list[4]["Models"][31], "Kimi K2 0905:moonshotai/kimi-k2-0905");
  EXPECT_EQ(list[8]["Models"][19], "MiniMaxAI/MiniMax-M1-80k");
  // Members in byte order, compact.
  EXPECT_EQ(r.body.substr(0, 60), R"({"Code":200,"Message":"Success","SupportedLLMs":[{"API_KEY":)");
}

TEST(CatalogueRoutes, LocalLlmRowListsTheCandidatesWithTheirReadiness) {
  Env env;
  env.install_server();
  env.place_model("gemma-3-1b");
  Reply r = call([&](auto& q, auto& s) { handle_get_latest_llms(*env.local, env.endpoints, q, s); });
  json list = json::parse(r.body)["SupportedLLMs"];
  ASSERT_EQ(list.size(), 14u);
  std::string local_row = list[13].dump();
  // The placeholder comes first, then the candidates in the catalogue's order. Only gemma-3-1b is
  // ready, since only its file and marker were placed.
  EXPECT_EQ(local_row,
            R"({"API_KEY":"","API_URL":"http://127.0.0.1:8080/v1/chat/completions","IsOpenSource":true,)"
            R"("Models":[{"IsModelReady":false,"Name":""},{"IsModelReady":false,"Name":"qwen-3.5-4b"},)"
            R"({"IsModelReady":false,"Name":"gemma-3-4b"},{"IsModelReady":false,"Name":"qwen-3.5-2b"},)"
            R"({"IsModelReady":true,"Name":"gemma-3-1b"},{"IsModelReady":false,"Name":"qwen-3-1.7b"},)"
            R"({"IsModelReady":false,"Name":"deepseek-distill-qwen-1.5b"}],"Publisher":"Local LLM"})");
  EXPECT_FALSE(env.local->is_llm_server_running());  // this route starts nothing
}

TEST(CatalogueRoutes, LatestConfigReportsSettingsAndReadiesTheConfiguredModel) {
  Env env;
  auto config = [&] {
    return call([&](auto& q, auto& s) {
      handle_get_latest_config(*env.local, env.settings, env.sources, env.endpoints, q, s);
    });
  };
  // Environment not ready: the placeholder only, nothing started.
  env.settings.set_llm_provider("Claude", "claude-3-haiku");
  env.settings.set_api_key("Claude", "sk-claude");
  env.settings.set_private_llm_provider("Customized-Ollama");
  env.settings.set_using_local_llm("gemma-3-1b");
  env.sources.append(false, {"/docs/a", true});
  env.sources.append(true, {"/private/b.pdf", false});
  Reply r = config();
  EXPECT_FALSE(r.cors);  // it carries API keys
  EXPECT_EQ(r.body,
            R"({"Code":200,"GeneralDirsAndFiles":[{"IsDir":true,"Path":"/docs/a"}],)"
            R"("LocalModels":{"API_URL":"http://127.0.0.1:8080/v1/chat/completions",)"
            R"("Models":[{"IsModelReady":false,"Name":""}]},"Message":"Success!",)"
            R"("PrivateDirsAndFiles":[{"IsDir":false,"Path":"/private/b.pdf"}],)"
            R"("SelectedLocalModel":"gemma-3-1b","UsingAPIKey":"sk-claude","UsingLLMProvider":"Claude",)"
            R"("UsingModel":"claude-3-haiku","UsingPrivateAPIKey":"",)"
            R"("UsingPrivateLLMProvider":"Customized-Ollama","UsingPrivateModel":""})");

  // Ready, configured candidate not on disk: a download starts, once for repeated calls.
  env.install_server();
  env.fetcher.hold = true;
  // Two config calls while the fetch is held; the second must not start a second download.
  config();
  config();
  ASSERT_TRUE(eventually([&] { return env.fetcher.seen().size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(env.fetcher.seen().size(), 1u);
  env.fetcher.release();
  ASSERT_TRUE(eventually([&] { return env.local->catalogue().find_local_model("gemma-3-1b")->downloaded; }));

  // Now ready: the server starts for it.
  json j = json::parse(config().body);
  // Index 4 is gemma-3-1b: after the placeholder and three other candidates.
  EXPECT_EQ(j["LocalModels"]["Models"][4], (json{{"IsModelReady", true}, {"Name", "gemma-3-1b"}}));
  ASSERT_TRUE(eventually([&] { return env.server_serves("gemma-3-1b"); }));

  // A provider without a stored key gives ""; a configured model outside the candidates is left.
  env.settings.set_llm_provider("OpenAI", "gpt-4o");
  // qwen-3.5-9b is not among the listed candidates, so the config route neither stops the server
  // nor downloads anything for it.
  env.settings.set_using_local_llm("qwen-3.5-9b");
  EXPECT_EQ(json::parse(config().body)["UsingAPIKey"], "");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(env.server_serves("gemma-3-1b"));
  EXPECT_EQ(env.fetcher.seen().size(), 1u);
}

}  // namespace
