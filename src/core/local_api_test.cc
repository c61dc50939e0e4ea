// The API is for programs on this machine: what a web page in a real browser can do to the running
// service (nothing), and what oversized or stalled requests cost it (their own connection).
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "ingest/test_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ServiceProcess;
using testsupport::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// Runs headless Chromium (a fresh profile, no network but loopback) on `url` and returns the DOM
// it dumps once the page has loaded.
std::string chromium_dump(const TempDir& dir, const std::string& url,
                          const std::string& extra_flag = "") {
  static int run = 0;
  fs::path profile = dir.path() / ("profile-" + std::to_string(++run));
  fs::path out = dir.path() / ("dom-" + std::to_string(run) + ".html");
  std::string command = std::string(kChromium) +
                        " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                        " --disable-background-networking --disable-component-update"
                        " --disable-sync --user-data-dir=" + profile.string() + " " + extra_flag +
                        " --dump-dom '" + url + "' > " + out.string() + " 2> " +
                        (dir.path() / "chromium.err").string();
  int status = std::system(("timeout 180 " + command).c_str());
  EXPECT_EQ(status, 0) << command << "\n" << testsupport::read_file(dir.path() / "chromium.err");
  return testsupport::read_file(out);
}

// The attack page: synchronous requests of the kinds a page may send without a preflight (plain
// text POSTs, GETs), each noted as "<path> <status> <length of what the page could read>" or
// "<path> blocked"; then an image pointing at "/close".
std::string attack_page(int service_port, const std::string& docs) {
  std::string base = "http://127.0.0.1:" + std::to_string(service_port);
  json requests = json::array({
      json::array({"POST", "/ping", "{}"}),
      json::array({"POST", "/readMessages", "{}"}),
      json::array({"POST", "/searchContext", R"({"query":"secret","topn":1000000})"}),
      json::array({"POST", "/getAPIKey", R"({"llm_provider":"OpenAI"})"}),
      json::array({"POST", "/setAPIKey", R"({"llm_provider":"OpenAI","api_key":"stolen"})"}),
      json::array({"POST", "/setLLMProvider", R"({"llm_provider":"Evil"})"}),
      json::array({"POST", "/setModel", R"({"llm_provider":"OpenAI","model":"evil"})"}),
      json::array({"POST", "/writeMessage",
                   R"({"query":"q","ai_response":"a","llm_provider":"p","model":"m","is_private":false})"}),
      json::array({"POST", "/add", json{{"source", {docs}}}.dump()}),
      json::array({"POST", "/delDirOrFile", json{{"path", docs}}.dump()}),
      json::array({"GET", "/status", ""}),
      json::array({"GET", "/close", ""}),
  });
  return R"(<html><body><pre id="out"></pre><script>
const base = ")" + base + R"(";
const requests = )" + requests.dump() + R"(;
const lines = [];
for (const [method, path, body] of requests) {
  try {
    const x = new XMLHttpRequest();
    x.open(method, base + path, false);
    x.send(method === "POST" ? body : null);
    lines.push(path + " " + x.status + " " + x.responseText.length);
  } catch (e) {
    lines.push(path + " blocked");
  }
}
document.getElementById("out").textContent = lines.join("\n");
</script><img src=")" + base + R"(/close"></body></html>)";
}

// The lines the page wrote, from the dumped DOM.
std::vector<std::string> page_lines(const std::string& dom) {
  std::smatch m;
  std::vector<std::string> lines;
  if (!std::regex_search(dom, m, std::regex("<pre id=\"out\">([^<]*)</pre>"))) return lines;
  std::string text = m[1];
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// What the attacks could change, read by a native client.
std::string state(int port) {
  return testsupport::post(port, "/getAPIKey", R"({"llm_provider":"OpenAI"})") +
         testsupport::post(port, "/readMessages", "{}") + testsupport::get(port, "/list") +
         testsupport::get(port, "/status");
}

size_t count_of(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += word.size()) ++n;
  return n;
}

TEST(LocalApi, WebPagesInARealBrowserCannotUseTheService) {
  ASSERT_EQ(::access(kChromium, X_OK), 0) << "Chromium is missing: scripts/setup.sh installs it";
  TempDir home, work;
  fs::path docs = work.path() / "Documents";
  testsupport::write_file(docs / "secret.pdf", ingest::testing::make_pdf({"secret plans"}));
  int port = testsupport::free_port();
  ServiceProcess p(home.path(), {"-p", std::to_string(port)});
  ASSERT_TRUE(p.wait_ready(port)) << p.err();
  testsupport::post(port, "/setAPIKey", R"({"llm_provider":"OpenAI","api_key":"sk-original"})");
  testsupport::post(port, "/writeMessage",
                    R"({"query":"mine","ai_response":"private","llm_provider":"p","model":"m","is_private":false})");
  const std::string before = state(port);

  // The page, served from another loopback port, and the same page opened from disk.
  std::string page = attack_page(port, docs.string());
  httplib::Server attacker;
  attacker.Get("/attack.html", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html");
  });
  int attacker_port = attacker.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { attacker.listen_after_bind(); });
  testsupport::write_file(work.path() / "attack.html", page);

  for (const std::string url : {"http://127.0.0.1:" + std::to_string(attacker_port) + "/attack.html",
                                "file://" + (work.path() / "attack.html").string()}) {
    std::vector<std::string> lines = page_lines(chromium_dump(work, url));
    ASSERT_EQ(lines.size(), 12u) << url;
    for (const auto& line : lines) EXPECT_TRUE(line.ends_with(" blocked")) << url << ": " << line;
  }
  attacker.stop();
  serving.join();

  // A page whose name was rebound to 127.0.0.1 is turned away by its Host header; the same
  // address typed as localhost works.
  std::string rebound = chromium_dump(
      work, "http://evil.example:" + std::to_string(port) + "/test?v1=1&v2=2",
      "--host-resolver-rules='MAP evil.example 127.0.0.1'");
  EXPECT_NE(rebound.find("Forbidden: the Host header does not name this service"), std::string::npos)
      << rebound;
  std::string typed = chromium_dump(work, "http://localhost:" + std::to_string(port) + "/test?v1=1&v2=2");
  EXPECT_NE(typed.find(R"("Message":"Success")"), std::string::npos) << typed;
  EXPECT_EQ(typed.find("Forbidden"), std::string::npos) << typed;

  // Nothing changed: the key, the chat log, the sources (nothing was queued) and the index.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(state(port), before);
  std::string err = p.err();
  EXPECT_EQ(count_of(err, "origin \"http://127.0.0.1:" + std::to_string(attacker_port) + "\""), 1u)
      << err;
  EXPECT_EQ(count_of(err, "origin \"null\""), 1u) << err;

  // The same requests from a native client are carried out.
  testsupport::post(port, "/setAPIKey", R"({"llm_provider":"OpenAI","api_key":"sk-new"})");
  EXPECT_EQ(testsupport::post(port, "/getAPIKey", R"({"llm_provider":"OpenAI"})"),
            R"({"APIKey":"sk-new","Code":200,"Message":"Success!"})");
  EXPECT_EQ(testsupport::post(port, "/add", json{{"source", {docs.string()}}}.dump()),
            R"({"code":200,"status":"Add document successfully!"})");
  bool listed = false;
  for (auto deadline = Clock::now() + 60s; !listed && Clock::now() < deadline;
       std::this_thread::sleep_for(100ms)) {
    listed = testsupport::get(port, "/list").find("secret.pdf") != std::string::npos;
  }
  EXPECT_TRUE(listed) << p.err();
  EXPECT_NE(testsupport::post(port, "/searchContext", R"({"query":"secret","topn":5})")
                .find("secret plans"),
            std::string::npos);
  EXPECT_NE(testsupport::get(port, "/close").find("Server stopping..."), std::string::npos);
  EXPECT_EQ(p.wait_exit(), 0);
}

// The peak resident memory of process `pid` in bytes (VmHWM).
size_t peak_memory(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// `raw` deflated in the gzip format.
std::string gzip(const std::string& raw) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, raw.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Streams up to `bytes` of body after `head` on a new connection for at most `limit`; returns the
// reply the server sent.
std::string push_body(int port, const std::string& head, size_t bytes, std::chrono::seconds limit) {
  int fd = testsupport::connect_loopback(port);
  if (fd < 0) return "";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string chunk(1 << 20, 'z');
  auto deadline = Clock::now() + limit;
  for (size_t sent = 0; sent < bytes && Clock::now() < deadline;) {
    ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string reply = testsupport::read_until_closed(fd, 5s);
  ::close(fd);
  return reply;
}

// Oversized, compressed, stalled and length-less requests against the real service: each gets
// its answer at once, the service's memory stays within 64 MiB of where it was, and "/ping"
// answers throughout.
TEST(LocalApi, RequestLimitsHoldInTheService) {
  TempDir home;
  int port = testsupport::free_port();
  ServiceProcess p(home.path(), {"-p", std::to_string(port), "--max-body-size", "1MiB"});
  ASSERT_TRUE(p.wait_ready(port)) << p.err();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  auto ping_ok = [&] {
    auto start = Clock::now();
    std::string reply = testsupport::raw_exchange(
        port, "POST /ping HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 5s);
    return reply.find("\"active\":true") != std::string::npos && Clock::now() - start < 2s;
  };
  // Settle the start-up allocations first.
  testsupport::post(port, "/search", R"({"query":"warm up"})");
  const size_t baseline = peak_memory(p.pid());
  ASSERT_GT(baseline, 0u);

  // Stalled connections (half a head) beside everything below.
  std::vector<int> stalled;
  for (int i = 0; i < 16; ++i) {
    int fd = testsupport::connect_loopback(port);
    std::string part = "POST /ping HTTP/1.1\r\n" + host + "X-Slow: ";
    ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  EXPECT_TRUE(ping_ok());

  // A gzip body that would inflate to 256 MiB.
  std::string bomb = gzip(std::string(256u << 20, '\0'));
  std::string reply = testsupport::raw_exchange(
      port, "POST /search HTTP/1.1\r\n" + host + "Content-Encoding: gzip\r\nContent-Length: " +
                std::to_string(bomb.size()) + "\r\n\r\n" + bomb);
  EXPECT_EQ(reply.rfind("HTTP/1.1 415", 0), 0u) << reply;

  // Eight clients declaring and streaming 200 MB bodies at once.
  std::vector<std::thread> senders;
  std::vector<std::string> replies(8);
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&, i] {
      replies[i] = push_body(port, "POST /search HTTP/1.1\r\n" + host +
                                       "Content-Length: 209715200\r\n\r\n", 200u << 20, 3s);
    });
  }
  EXPECT_TRUE(ping_ok());
  for (auto& t : senders) t.join();
  for (const auto& r : replies) EXPECT_EQ(r.rfind("HTTP/1.1 413", 0), 0u) << r.substr(0, 100);

  // No Content-Length: an empty body at once (the route reports it cannot parse it).
  auto start = Clock::now();
  reply = testsupport::raw_exchange(port, "POST /add HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_NE(reply.find(R"("code":402)"), std::string::npos) << reply;

  // The longest question a search takes is served; a body near the body limit holding a longer
  // one is refused by the search route itself, with the reason.
  reply = testsupport::post(port, "/search", json{{"query", std::string(65536, 'a')}}.dump());
  EXPECT_NE(reply.find("\"code\":200"), std::string::npos) << reply.substr(0, 200);
  reply = testsupport::post(port, "/search", json{{"query", std::string(1000000, 'a')}}.dump());
  EXPECT_NE(reply.find(R"("code":407,"status":"query is too long: 1000000 bytes)"), std::string::npos)
      << reply.substr(0, 200);

  EXPECT_TRUE(ping_ok());
  for (int fd : stalled) ::close(fd);
  size_t peak = peak_memory(p.pid());
  EXPECT_LT(peak, baseline + (64u << 20)) << "baseline " << baseline << ", peak " << peak;
  // The long query was logged cut.
  EXPECT_EQ(p.out().find(std::string(1000, 'a')), std::string::npos);
  EXPECT_NE(p.out().find("(65536 bytes)"), std::string::npos);
}

// Paths from a request: relative ones and ones holding a NUL byte are refused, nothing queued.
TEST(LocalApi, AddRefusesRelativeAndNulPaths) {
  TempDir home, work;
  fs::path docs = work.path() / "docs";
  testsupport::write_file(docs / "a.pdf", ingest::testing::make_pdf({"alpha"}));
  int port = testsupport::free_port();
  ServiceProcess p(home.path(), {"-p", std::to_string(port)});
  ASSERT_TRUE(p.wait_ready(port)) << p.err();
  struct Case {
    json sources;
    std::string reply;
  } cases[] = {
      {{docs.string(), docs.string() + std::string(1, '\0') + "/x"},
       R"({"code":402,"status":"Invalid path (an absolute path without NUL bytes is required): )" +
           docs.string() + R"(\\x00/x"})"},
      {{"docs", docs.string()},
       R"({"code":402,"status":"Invalid path (an absolute path without NUL bytes is required): docs"})"},
      {{"./" + docs.string()}, ""},
      {{""}, ""},
  };
  for (const auto& c : cases) {
    std::string reply = testsupport::post(port, "/add", json{{"source", c.sources}}.dump());
    if (!c.reply.empty()) EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(reply.rfind(R"({"code":402,"status":"Invalid path)", 0), 0u) << reply;
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(testsupport::get(port, "/list"), "null");
  EXPECT_EQ(testsupport::post(port, "/delDirOrFile", json{{"path", docs.string()}}.dump()),
            R"({"Code":200,"Message":"File not exist!"})");
}

}  // namespace
