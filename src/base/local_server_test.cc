#include "base/local_server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A LocalServer on a free loopback port, serving on a thread of its own. "/count" counts the
// requests that reached a handler and echoes the body's size.
struct Served {
  explicit Served(http::ServerLimits limits = {}, http::AccessPolicy policy = {})
      : server(std::move(policy), limits) {
    auto count = [this](const http::Request& req, http::Response& res) {
      ++handled;
      res.set_content("got " + std::to_string(req.body.size()), "text/plain");
    };
    server.Post("/count", count);
    server.Get("/count", count);
    port = server.bind("127.0.0.1", 0);
    thread = std::thread([this] { server.serve(); });
    while (!server.is_running()) std::this_thread::sleep_for(5ms);
  }
  ~Served() {
    server.stop();
    thread.join();
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

  http::LocalServer server;
  std::atomic<int> handled{0};
  int port = 0;
  std::thread thread;
};

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
std::string body_of(const std::string& reply) {
  size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

// Every refusal is answered before the body is read, with a JSON envelope and no cross-origin
// header, and the connection ends; nothing reaches a handler.
TEST(LocalServer, RefusedRequestsDoNothing) {
  http::ServerLimits limits;
  limits.max_body_bytes = 1000;
  Served s(limits, {"127.0.0.1", 0, {"http://allowed.example"}});
  const std::string host = s.host();
  struct Case {
    std::string request, status, body;
  } cases[] = {
      {"POST /count HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 403 Forbidden",
       R"({"Code":403,"Message":"Forbidden: the Host header does not name this service"})"},
      {"POST /count HTTP/1.1\r\nHost: \r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 403 Forbidden",
       ""},
      {"GET /count HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden", ""},
      {"POST /count HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1:9\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 403 Forbidden",
       R"({"Code":403,"Message":"Forbidden: requests from this origin are not allowed"})"},
      {"POST /count HTTP/1.1\r\n" + host + "Origin: null\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 403 Forbidden", ""},
      {"GET /count HTTP/1.1\r\n" + host + "Sec-Fetch-Site: same-site\r\n\r\n",
       "HTTP/1.1 403 Forbidden",
       R"({"Code":403,"Message":"Forbidden: cross-site requests are not allowed"})"},
      {"OPTIONS /count HTTP/1.1\r\n" + host + "Origin: https://example.com\r\n\r\n",
       "HTTP/1.1 403 Forbidden", ""},
      // The body is declared but never sent: the reply must not wait for it.
      {"POST /count HTTP/1.1\r\n" + host + "Content-Length: 1073741824\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large",
       R"({"Code":413,"Message":"Request body too large: the limit is 1000 bytes"})"},
      {"POST /count HTTP/1.1\r\n" + host + "Content-Length: 1001\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", ""},
      {"POST /count HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", ""},
      {"POST /count HTTP/1.1\r\n" + host + "Content-Length: 12x\r\n\r\n",
       "HTTP/1.1 400 Bad Request", R"({"Code":400,"Message":"Invalid Content-Length"})"},
      {"POST /count HTTP/1.1\r\n" + host + "Content-Encoding: gzip\r\nContent-Length: 20\r\n\r\n",
       "HTTP/1.1 415 Unsupported Media Type",
       R"({"Code":415,"Message":"Compressed request bodies are not accepted"})"},
      {"POST /count HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 411 Length Required",
       R"({"Code":411,"Message":"Chunked request bodies are not accepted: send a Content-Length"})"},
      // Refused before the client is invited to send its body.
      {"POST /count HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 5000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", ""},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    std::string reply = testsupport::raw_exchange(s.port, c.request, 5s);
    EXPECT_LT(Clock::now() - start, 1500ms) << c.request;
    EXPECT_EQ(status_line(reply), c.status) << c.request;
    if (!c.body.empty()) EXPECT_EQ(body_of(reply), c.body) << c.request;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Access-Control-Allow-Origin"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
  }
  EXPECT_EQ(s.handled, 0);

  // The same requests from a native client, or from an admitted origin, are carried out.
  struct Good {
    std::string request, reply_body;
  } good[] = {
      {"POST /count HTTP/1.1\r\n" + host + "Content-Length: 2\r\nConnection: close\r\n\r\n{}", "got 2"},
      {"POST /count HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n" +
           std::string(1000, 'x'),
       "got 1000"},
      {"POST /count HTTP/1.1\r\n" + host +
           "Origin: http://allowed.example\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
       "got 2"},
      {"POST /count HTTP/1.1\r\n" + host +
           "Origin: moz-extension://abc\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 2\r\n"
           "Connection: close\r\n\r\n{}",
       "got 2"},
      {"POST /count HTTP/1.1\r\n" + host +
           "Content-Encoding: identity\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
       "got 2"},
      // No Content-Length: an empty body, answered at once.
      {"POST /count HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "got 0"},
      {"POST /count HTTP/1.1\r\n" + host +
           "Expect: 100-continue\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
       "got 3"},
  };
  for (const auto& g : good) {
    auto start = Clock::now();
    std::string reply = testsupport::raw_exchange(s.port, g.request, 5s);
    EXPECT_LT(Clock::now() - start, 1500ms) << g.request;
    EXPECT_EQ(body_of(reply).substr(body_of(reply).find("got")), g.reply_body) << reply;
  }
  EXPECT_EQ(s.handled, 7);
}

// Clients that stall or send too much cost their own connection only.
TEST(LocalServer, SlowAndOversizedClients) {
  http::ServerLimits limits;
  limits.head_timeout = 1s;
  limits.body_timeout = 1s;
  limits.max_head_bytes = 4096;
  Served s(limits);

  // More stalled connections than the library's worker pool had threads: half a head, half a body.
  std::vector<int> stalled;
  for (int i = 0; i < 12; ++i) {
    int fd = testsupport::connect_loopback(s.port);
    ASSERT_GE(fd, 0);
    std::string part = i % 2 ? "POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
                             : "POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nab";
    ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  auto start = Clock::now();
  std::string reply =
      testsupport::raw_exchange(s.port, "GET /count HTTP/1.1\r\n" + s.host() + "Connection: close\r\n\r\n");
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");

  // Each stalled connection is ended once its time is up; none reached the handler.
  for (int fd : stalled) {
    start = Clock::now();
    testsupport::read_until_closed(fd, 5s);
    EXPECT_LT(Clock::now() - start, 3s);
    ::close(fd);
  }
  EXPECT_EQ(s.handled, 1);

  // Endless headers: cut off at the head limit, not read into memory.
  int fd = testsupport::connect_loopback(s.port);
  std::string head = "GET /count HTTP/1.1\r\n" + s.host();
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string line = "X-Filler: " + std::string(100, 'f') + "\r\n";
  size_t sent = 0;
  while (sent < 20'000'000) {
    ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  EXPECT_LT(sent, 16'000'000u);  // the server stopped reading and closed
  ::close(fd);
  EXPECT_EQ(s.handled, 1);
}

// Whether the server's end of the connection from local port `client_port` has TCP_NODELAY set.
std::optional<bool> server_side_nodelay(int client_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  std::optional<bool> found;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (fd <= 2 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != client_port) continue;
    int on = 0;
    len = sizeof on;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len);
    found = on != 0;
  }
  ::closedir(dir);
  return found;
}

TEST(LocalServer, KeepAliveNoDelayAndIdleLimit) {
  http::ServerLimits limits;
  limits.idle_timeout = 500ms;
  Served s(limits);
  int fd = testsupport::connect_loopback(s.port);
  ASSERT_GE(fd, 0);
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  // Several requests on the one connection, then silence.
  std::string request = "POST /count HTTP/1.1\r\n" + s.host() + "Content-Length: 1\r\n\r\nx";
  for (int i = 0; i < 3; ++i) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  while (s.handled < 3) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_side_nodelay(ntohs(self.sin_port)), std::optional<bool>(true));
  auto start = Clock::now();
  std::string replies = testsupport::read_until_closed(fd, 5s);
  auto idle = Clock::now() - start;
  EXPECT_GT(idle, 300ms);
  EXPECT_LT(idle, 2s);
  size_t count = 0;
  for (size_t at = 0; (at = replies.find("got 1", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 3u) << replies;
  EXPECT_NE(replies.find("Keep-Alive: timeout=1"), std::string::npos);
  ::close(fd);
}

// stop() from a handler answers that request, ends idle connections and returns serve().
TEST(LocalServer, StopFromAHandler) {
  http::LocalServer server({});
  server.Get("/stop", [&](const http::Request&, http::Response& res) {
    res.set_content("bye", "text/plain");
    server.stop();
  });
  int port = server.bind("127.0.0.1", 0);
  std::thread t([&] { server.serve(); });
  while (!server.is_running()) std::this_thread::sleep_for(5ms);
  int idle = testsupport::connect_loopback(port);
  std::string reply = testsupport::raw_exchange(
      port, "GET /stop HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n", 5s);
  EXPECT_EQ(body_of(reply), "bye");
  t.join();
  EXPECT_FALSE(server.is_running());
  EXPECT_EQ(testsupport::read_until_closed(idle, 2s), "");
  ::close(idle);
  EXPECT_LT(testsupport::connect_loopback(port), 0);
}

}  // namespace
