// Start-up, command line, frame conventions and shutdown, observed from outside the real binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/platform.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testsupport::ServiceProcess;
using testsupport::TempDir;

namespace {

// What start-up writes when it opens a fresh service database.
const std::string kDatabaseLines =
    "Open database successfully\n"
    "Table agent_tasks_info created successfully (or already existed).\n"
    "Table agent_task_detail created successfully (or already existed).\n"
    "Table model_info created successfully (or already existed).\n"
    "Table dirs_files_config created successfully (or already existed).\n"
    "Table using_models_config created successfully (or already existed).\n"
    "Table local_docs created successfully (or already existed).\n"
    "Table chat_messages created successfully (or already existed).\n";

// `out` without the one line that says semantic search is off (no embedding model in a fresh
// home). That line comes from the vector store's readiness step on the general pool, so its place
// among the other lines varies; it must be there exactly once.
std::string without_semantic_off_line(std::string out) {
  const std::string start = "[VECTOR] Semantic search is off, searching the full text only: ";
  // Starts at the first match only; the second check below proves there was no other one.
  size_t at = out.find(start);
  EXPECT_NE(at, std::string::npos) << out;
  // Returns early on a missing line, so the erase below never runs with npos as its start.
  if (at == std::string::npos) return out;
  // The count reaches past the newline so the whole line goes: a line starting at 40 whose newline
  // is at 100 removes 61 characters.
  out.erase(at, out.find('\n', at) + 1 - at);
  EXPECT_EQ(out.find(start), std::string::npos) << out;
  return out;
}

// Each case uses its own process on the same fresh home; none of them gets far enough to start the
// service.
TEST(CommandLine, HelpAndErrors) {
  TempDir home;
  {
    ServiceProcess p(home.path(), {"--help"});
    EXPECT_EQ(p.wait_exit(), 0);
    std::string out = p.out();
    for (const char* text : {"Quilldex: Private Local Documents Search Assistant",
                             "Print this help message and exit",
                             "Port number for the local agent server", "18688",
                             "One or more paths to local folders or files"}) {
      EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    }
    // Help must finish before start-up begins, so the start-up banner must not appear.
    EXPECT_EQ(out.find(">>> Quilldex is starting..."), std::string::npos);
  }
  struct Case {
    std::vector<std::string> args;
  } bad[] = {{{"-p", "0"}},           {{"-p", "65536"}},          {{"-p", "abc"}},
             {{"-s"}},                 {{"--unknown"}},            {{"--max-pages", "0"}},
             {{"--max-file-size", "0"}}, {{"--max-file-size", "2 parsecs"}},
             {{"--deploy-archive-url", "http://example.org/server.zip"}},
             {{"--cuda-addon-url", "ftp://example.org/cuda.zip"}}};
  for (const auto& c : bad) {
    ServiceProcess p(home.path(), c.args);
    int code = p.wait_exit();
    EXPECT_GT(code, 0) << c.args[0];
    EXPECT_FALSE(p.err().empty());
    EXPECT_EQ(p.out().find(">>> Quilldex is starting..."), std::string::npos);
  }
}

TEST(Startup, ConsoleLinesDataDirectoryAndSignalShutdown) {
  TempDir home;
  int port = testsupport::free_port();
  // One "-s" takes several values, including one with a space; the expected output lists them in
  // the given order, each on its own "  + " line.
  ServiceProcess p(home.path(), {"-p", std::to_string(port), "-s", "/papers/a", "/papers/b c"});
  ASSERT_TRUE(p.wait_ready(port)) << p.err();
  struct stat st;
  ASSERT_EQ(::stat((home.path() / ".quilldex").c_str(), &st), 0);
  // Start-up creates the data folder under the home directory, and only the owner may use it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  p.send_signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0);
  // The whole console output is compared in order, from banner to shutdown, once the one line
  // whose position varies has been taken out.
  EXPECT_EQ(without_semantic_off_line(p.out()),
            ">>> Quilldex is starting...\n"
            "[NETWORK] Listening on port: " + std::to_string(port) + "\n"
            "[SYSTEM] Knowledge Sources to index:\n"
            "  + /papers/a\n"
            "  + /papers/b c\n" +
                kDatabaseLines +
            "Failed to terminate process or not found.\n"
            "Worker thread exiting cleanly.\n");
}

TEST(Startup, PluginInADataDirectoryOpenToOthersIsNotLoadedAndTheFolderIsClosedFirst) {
  TempDir home;
  const fs::path data = home.path() / ".quilldex";
  const fs::path planted = data / "libzentrove.so";
  // The data folder is created before the first start, open to everyone, with a copy of the
  // plug-in planted inside it.
  fs::create_directory(data);
  fs::copy_file(testsupport::bin_dir() / "libzentrove.so", planted);
  ::chmod(data.c_str(), 0777);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "folder found open to others" : "folder closed by the first start");
    int port = testsupport::free_port();
    ServiceProcess p(home.path(), {"-p", std::to_string(port)});
    ASSERT_TRUE(p.wait_ready(port)) << p.err();
    // /proc/PID/maps lists every mapped file; searching for the path followed by a newline matches
    // the whole path, not a longer one that begins with it.
    const std::string maps = testsupport::read_file("/proc/" + std::to_string(p.pid()) + "/maps");
    const std::string line =
        "[SYSTEM] Not loading " + planted.string() +
        ": the folder is writable by group or others (mode 0777) when the service started; a library "
        "there is loaded only when you own it and no one else can write to it or its folder\n";
    if (start == 0) {
      EXPECT_NE(p.out().find(line), std::string::npos) << p.out();
      // The planted copy must not even be mapped; the failure message notes that mapping it would
      // already have run its constructors.
      EXPECT_EQ(maps.find(planted.string() + "\n"), std::string::npos) << "its constructors ran";
      // Start-up still goes ahead, using the plug-in from the binaries' folder instead.
      EXPECT_NE(maps.find((testsupport::bin_dir() / "libzentrove.so").string() + "\n"), std::string::npos);
    } else {
      // On the second start the folder is 0700 and owned by the test user, so the planted copy is
      // loaded and nothing is refused.
      EXPECT_EQ(p.out().find("Not loading"), std::string::npos) << p.out();
      EXPECT_NE(maps.find(planted.string() + "\n"), std::string::npos);
    }
    struct stat st;
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    // Both starts leave the folder at 0700: the first by closing it, the second by leaving it as
    // the first left it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    p.send_signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0);
  }
}

TEST(Startup, ExtractionChildrenLiveAndEndWithTheService) {
  TempDir home;
  int port = testsupport::free_port();
  ServiceProcess p(home.path(), {"-p", std::to_string(port)});
  ASSERT_TRUE(p.wait_ready(port)) << p.err();
  std::vector<int> children;
  for (const auto& proc : platform::list_processes()) {
    // Only direct children of the service with this name count; the test expects between one and
    // four of them.
    if (proc.ppid == p.pid() && proc.name == "quilldex-extract") children.push_back(proc.pid);
  }
  EXPECT_GE(children.size(), 1u);
  EXPECT_LE(children.size(), 4u);
  p.send_signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0);
  for (int pid : children) {
    bool gone = false;
    // Polls each child for up to 250 × 20 ms = 5 s. An unreadable /proc entry, or a pid now reused
    // by another program, counts as gone.
    for (int i = 0; i < 250 && !gone; ++i) {
      std::error_code ec;
      fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      gone = ec || exe.filename() != "quilldex-extract";
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << pid;
  }
}

TEST(Startup, StandbyModeAndSigint) {
  TempDir home;
  int port = testsupport::free_port();
  // This uses the long form of the port option, and SIGINT must exit 0 just as SIGTERM does.
  ServiceProcess p(home.path(), {"--port", std::to_string(port)});
  ASSERT_TRUE(p.wait_ready(port));
  p.send_signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_NE(p.out().find("[SYSTEM] No sources provided. Running in standby mode.\n"),
            std::string::npos);
}

TEST(Startup, DefaultPortAndHighestPort) {
  // A fresh home for each port, because the two runs must not share a data folder. Port 18688 is
  // given by leaving out "-p".
  for (int port : {18688, 65535}) {
    TempDir home;
    std::vector<std::string> args;
    if (port != 18688) args = {"-p", std::to_string(port)};
    ServiceProcess p(home.path(), args);
    ASSERT_TRUE(p.wait_ready(port)) << p.err();
    p.send_signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_NE(p.out().find("[NETWORK] Listening on port: " + std::to_string(port) + "\n"),
              std::string::npos);
  }
}

TEST(Startup, SecondInstanceIsRefused) {
  TempDir home;
  int port = testsupport::free_port();
  ServiceProcess first(home.path(), {"-p", std::to_string(port)});
  ASSERT_TRUE(first.wait_ready(port));
  // The second process shares the first one's home but not its port, so the refusal comes from the
  // shared home and not from a port clash.
  ServiceProcess second(home.path(), {"-p", std::to_string(testsupport::free_port())});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.err(), "Another instance of the application is already running.\n");
  EXPECT_EQ(second.out(), "");
  // The first instance must still answer after the refused start.
  EXPECT_TRUE(first.wait_ready(port));  // unaffected
}

TEST(Startup, PortInUseShutsDownCleanly) {
  TempDir home;
  httplib::Server blocker;
  int port = blocker.bind_to_any_port("127.0.0.1");
  ServiceProcess p(home.path(), {"-p", std::to_string(port)});
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(without_semantic_off_line(p.out()),
            ">>> Quilldex is starting...\n"
            "[NETWORK] Listening on port: " + std::to_string(port) + "\n"
            "[SYSTEM] No sources provided. Running in standby mode.\n" +
                kDatabaseLines +
            "Failed to terminate process or not found.\n"
            "Worker thread exiting cleanly.\n");
}

class Frame : public ::testing::Test {
 protected:
  // One service serves every Frame test. It starts once, so each test must leave the service as it
  // found it.
  static void SetUpTestSuite() {
    home_ = new TempDir();
    port_ = testsupport::free_port();
    service_ = new ServiceProcess(home_->path(), {"-p", std::to_string(port_)});
    ASSERT_TRUE(service_->wait_ready(port_));
  }
  static void TearDownTestSuite() {
    // The process object is deleted before the folder it runs in.
    delete service_;
    delete home_;
  }
  static inline TempDir* home_ = nullptr;
  static inline ServiceProcess* service_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(Frame, PingAnswersTheSameObjectForAnyBody) {
  auto c = testsupport::client(port_);
  for (const char* body : {"", "{\"x\":1}", "not json"}) {
    auto r = c.Post("/ping", body, "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"),
              "GET, POST, OPTIONS, PUT, DELETE");
    auto j = nlohmann::json::parse(r->body);
    // The device id is taken from the answer and re-encoded with the same JSON library, so any
    // escaping matches. The rest of the object, including the key order and a count of 0 for the
    // fresh home, must match byte for byte.
    std::string expected = std::string("{\"active\":true,\"device_id\":") +
                           nlohmann::json(j["device_id"].get<std::string>()).dump() +
                           ",\"status\":200,\"total_indexed_docs\":0,\"version\":\"v1.0.0\"}";
    EXPECT_EQ(r->body, expected);
    EXPECT_FALSE(j["device_id"].get<std::string>().empty());
  }
}

TEST_F(Frame, UnmatchedMethodsAndPathsAre404) {
  auto c = testsupport::client(port_);
  auto get_ping = c.Get("/ping");
  ASSERT_TRUE(get_ping);
  // "/ping" answers only POST: a GET to it gets 404 just like an unknown path.
  EXPECT_EQ(get_ping->status, 404);
  auto unknown = c.Post("/no-such-route", "", "text/plain");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "");
  for (const char* path : {"/ping", "/test", "/anything"}) {
    auto opt = c.Options(path);
    ASSERT_TRUE(opt);
    EXPECT_EQ(opt->status, 404) << path;
    // OPTIONS is never answered, so no path gets a preflight reply or CORS headers.
    EXPECT_FALSE(opt->has_header("Access-Control-Allow-Origin")) << path;
  }
}

TEST_F(Frame, TestRouteNeedsBothQueryParameters) {
  struct Case {
    std::string path;
    std::string body;
  } cases[] = {
      {"/test?v1=a&v2=b", R"({"Code":200,"Message":"Success"})"},
      {"/test?v1=&v2=", R"({"Code":200,"Message":"Success"})"},
      {"/test?v1=a", R"({"Code":201,"Message":"Parameters error!"})"},
      {"/test", R"({"Code":201,"Message":"Parameters error!"})"},
  };
  auto c = testsupport::client(port_);
  for (const auto& tc : cases) {
    auto r = c.Get(tc.path.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, tc.body) << tc.path;
    // Unlike "/ping", "/test" sends no CORS headers.
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
  }
  // Parameters given as headers do not count.
  auto r = c.Get("/test", {{"v1", "a"}, {"v2", "b"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"Code":201,"Message":"Parameters error!"})");
}

TEST_F(Frame, ListensOnLoopbackOnly) {
  // The default bind address is 127.0.0.1: the service is not reachable on other addresses.
  std::string tcp = testsupport::read_file("/proc/net/tcp");
  char hex_port[8];
  // /proc/net/tcp writes ports as four uppercase hex digits: 18688 becomes "4900". Eight bytes
  // hold the widest value, "FFFF", and the terminating null.
  std::snprintf(hex_port, sizeof hex_port, "%04X", port_);
  EXPECT_NE(tcp.find(std::string("0100007F:") + hex_port), std::string::npos);
  // The first check requires a loopback entry for the port. The second forbids a listening entry
  // on the any-address, 00000000.
  EXPECT_EQ(tcp.find(std::string("00000000:") + hex_port + " 00000000:0000 0A"), std::string::npos);
}

}  // namespace
