#include "base/local_server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <cstdio>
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
    // Held until release() (or the end of the test).
    server.Get("/block", [this](const http::Request&, http::Response& res) {
      std::unique_lock lock(block_mutex);
      ++blocked;
      block_cv.notify_all();
      block_cv.wait_for(lock, 10s, [this] { return released; });
      res.set_content("released", "text/plain");
    });
    port = server.bind("127.0.0.1", 0);
    thread = std::thread([this] { server.serve(); });
    while (!server.is_running()) std::this_thread::sleep_for(5ms);
  }
  ~Served() {
    release();
    server.stop();
    thread.join();
  }
  void release() {
    std::lock_guard lock(block_mutex);
    released = true;
    block_cv.notify_all();
  }
  void wait_blocked(int n) {
    std::unique_lock lock(block_mutex);
    block_cv.wait_for(lock, 5s, [&] { return blocked >= n; });
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

  http::LocalServer server;
  std::atomic<int> handled{0};
  int port = 0;
  std::thread thread;
  std::mutex block_mutex;
  std::condition_variable block_cv;
  int blocked = 0;        // guarded by block_mutex
  bool released = false;  // guarded by block_mutex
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

// Whether the server still holds the connection `fd`: nothing arrives on it within `wait`.
bool held_open(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) == 0) return true;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// At the connection limit, the connection that has waited longest for a request (idle, or still
// sending its head) makes room for a new one; a complete request is always served.
TEST(LocalServer, ShedsTheOldestWaitingConnectionAtTheLimit) {
  http::ServerLimits limits;
  limits.max_connections = 4;
  Served s(limits);
  auto open = [&](const std::string& first_bytes) {
    int fd = testsupport::connect_loopback(s.port);
    EXPECT_GE(fd, 0);
    if (!first_bytes.empty()) ::send(fd, first_bytes.data(), first_bytes.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(50ms);  // accepted (and read) in this order
    return fd;
  };
  const std::string ping = "GET /count HTTP/1.1\r\n" + s.host() + "Connection: close\r\n\r\n";
  int idle_a = open("");
  int slow_b = open("GET /count HTTP/1.1\r\nX-Slow: ");
  int idle_c = open("");
  // A kept-alive connection that was served, then went idle: it waits from its reply on.
  int kept_d = open("GET /count HTTP/1.1\r\n" + s.host() + "\r\n");
  std::string first;
  for (char buf[512]; first.find("got 0") == std::string::npos;) {
    pollfd p{kept_d, POLLIN, 0};
    ssize_t n = ::poll(&p, 1, 5000) > 0 ? ::recv(kept_d, buf, sizeof buf, 0) : -1;
    ASSERT_GT(n, 0) << first;
    first.append(buf, static_cast<size_t>(n));
  }

  struct Step {
    const char* what;
    int shed;                 // closed to make room for the request
    std::vector<int> kept;    // still held afterwards
  } steps[] = {
      {"the first idle connection goes first", idle_a, {slow_b, idle_c, kept_d}},
      {"then the slow head", slow_b, {idle_c, kept_d}},
      {"then the next idle one", idle_c, {kept_d}},
  };
  std::vector<int> younger;
  for (const Step& step : steps) {
    std::string reply = testsupport::raw_exchange(s.port, ping, 5s);
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << step.what;
    EXPECT_FALSE(held_open(step.shed, 1s)) << step.what;
    for (int fd : step.kept) EXPECT_TRUE(held_open(fd, 50ms)) << step.what;
    for (int fd : younger) EXPECT_TRUE(held_open(fd, 50ms)) << step.what;
    // Back at the limit for the next step, with a connection younger than the others.
    younger.push_back(open(""));
  }
  for (int fd : {idle_a, slow_b, idle_c, kept_d}) ::close(fd);
  for (int fd : younger) ::close(fd);
  EXPECT_EQ(s.handled, 4);
}

// 503 only when every held connection has a complete request: in progress, or waiting for a
// worker longer than the queue allows.
TEST(LocalServer, BusyOnlyWhenSaturatedByRequests) {
  http::ServerLimits limits;
  limits.max_connections = 3;
  limits.max_requests_in_progress = 2;
  limits.queue_timeout = 300ms;
  Served s(limits);
  const std::string block = "GET /block HTTP/1.1\r\n" + s.host() + "Connection: close\r\n\r\n";
  const std::string ping = "GET /count HTTP/1.1\r\n" + s.host() + "Connection: close\r\n\r\n";
  std::string blocked_replies[2];
  std::thread blockers[2];
  for (int i = 0; i < 2; ++i) {
    blockers[i] = std::thread([&, i] { blocked_replies[i] = testsupport::raw_exchange(s.port, block, 10s); });
  }
  s.wait_blocked(2);

  // Both workers busy: a complete request waits for one, then is told the service is busy.
  int queued = testsupport::connect_loopback(s.port);
  ::send(queued, ping.data(), ping.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(100ms);
  // Every held connection has a request: a new one is refused at once.
  std::string refused = testsupport::raw_exchange(s.port, ping, 5s);
  EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(status_line(testsupport::read_until_closed(queued, 5s)),
            "HTTP/1.1 503 Service Unavailable");
  ::close(queued);

  s.release();
  for (auto& t : blockers) t.join();
  for (const auto& reply : blocked_replies) EXPECT_EQ(body_of(reply), "released");
  EXPECT_EQ(status_line(testsupport::raw_exchange(s.port, ping, 5s)), "HTTP/1.1 200 OK");
  EXPECT_EQ(s.handled, 1);
}

// A new connection to 127.0.0.1:`port` whose handshake goes on in the background; -1 when none
// can be made.
int start_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A local process holding many idle connections and many slow ones (a byte of a head every 3 s),
// opening a new one whenever the server ends one, does not keep other clients out.
TEST(LocalServer, IdleAndSlowCrowdDoesNotDenyService) {
  Served s;
  constexpr int kIdle = 100, kSlow = 100, kRequests = 30;
  const std::string slow_head = "POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(64, 's');

  struct Held {
    int fd = -1;
    bool slow = false;
    bool connected = false;
    size_t sent = 0;
    Clock::time_point next_byte;
  };
  std::vector<Held> crowd(kIdle + kSlow);
  std::atomic<int> connected{0}, reopened{0};
  std::atomic<bool> done{false};
  // One thread holds the whole crowd: connections are opened in parallel, and each one the server
  // ends (closed, refused or answered) is replaced at once.
  std::thread holder([&] {
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < crowd.size(); ++i) {
      crowd[i].slow = i >= static_cast<size_t>(kIdle);
      crowd[i].fd = start_connect(s.port);
      // The slow clients' bytes are spread over the 3 s period.
      crowd[i].next_byte = start + std::chrono::milliseconds(30 * (i % 100));
    }
    std::vector<pollfd> fds(crowd.size());
    while (!done) {
      for (size_t i = 0; i < crowd.size(); ++i) {
        fds[i] = {crowd[i].fd, static_cast<short>(crowd[i].connected ? POLLIN : POLLOUT), 0};
      }
      ::poll(fds.data(), fds.size(), 20);
      Clock::time_point now = Clock::now();
      int up = 0;
      for (size_t i = 0; i < crowd.size(); ++i) {
        Held& h = crowd[i];
        bool ended = h.fd < 0 || (fds[i].revents & (POLLIN | POLLERR | POLLHUP));
        if (!ended && !h.connected && (fds[i].revents & POLLOUT)) {
          int error = 0;
          socklen_t len = sizeof error;
          ::getsockopt(h.fd, SOL_SOCKET, SO_ERROR, &error, &len);
          h.connected = error == 0;
          ended = error != 0;
        }
        if (ended) {
          if (h.fd >= 0) ::close(h.fd);
          h = Held{-1, h.slow, false, 0, now};
          h.fd = start_connect(s.port);
          ++reopened;
          continue;
        }
        if (!h.connected) continue;
        ++up;
        if (h.slow && now >= h.next_byte) {
          ::send(h.fd, &slow_head[h.sent % slow_head.size()], 1, MSG_NOSIGNAL);
          ++h.sent;
          h.next_byte = now + 3s;
        }
      }
      connected = up;
    }
    for (Held& h : crowd) ::close(h.fd);
  });
  for (int i = 0; i < 100 && connected < kIdle + kSlow; ++i) std::this_thread::sleep_for(50ms);
  const int crowd_at_start = connected;

  const std::string ping = "GET /count HTTP/1.1\r\n" + s.host() + "Connection: close\r\n\r\n";
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    Clock::time_point sent = Clock::now();
    std::string reply = testsupport::raw_exchange(s.port, ping, 1s);
    if (status_line(reply) == "HTTP/1.1 200 OK" && Clock::now() - sent <= 1s) ++answered;
    std::this_thread::sleep_for(200ms);
  }
  done = true;
  holder.join();
  std::printf("[crowding] %d of %d requests answered within 1 s while %d idle and %d slow "
              "connections were held (%d connected when the requests began; %d connections "
              "replaced after the server ended them)\n",
              answered, kRequests, kIdle, kSlow, crowd_at_start, reopened.load());
  EXPECT_EQ(crowd_at_start, kIdle + kSlow);
  EXPECT_GE(answered, kRequests - 1);
  EXPECT_LE(s.handled, kRequests);  // no held connection reached a handler
}

}  // namespace
