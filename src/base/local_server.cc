#include "base/local_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <unordered_map>

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// Requests served on one connection before it is closed.
constexpr size_t kMaxRequestsPerConnection = 10'000;
// After a refusal the unread rest of the request is read and dropped for at most this long (and
// this many bytes) before the socket is closed, so that the client reads the reply instead of a
// connection reset.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr size_t kDrainBytes = 64u * 1024 * 1024;
// Bytes read from a socket at a time.
constexpr size_t kReadChunk = 16384;
// The answer to a connection or request that cannot be taken.
constexpr char kBusy[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

int millis_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, millis_until(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

void address_of(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  }
  ip = text;
}

void send_busy_and_close(int fd) {
  ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

}  // namespace

namespace detail {

// One accepted socket, buffered. The reading thread fills the buffer until a request head is
// complete; a worker then uses it as the HTTP library's stream, with the read limits of the phase
// the current request is in (its head, or its body).
class Connection : public httplib::Stream {
 public:
  Connection(int fd, const ServerLimits& limits, Clock::time_point now)
      : fd_(fd), limits_(limits) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      address_of(addr, remote_ip_, remote_port_);
    }
    len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      address_of(addr, local_ip_, local_port_);
    }
    start_waiting(now);
  }
  ~Connection() override {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }

  // ---- Reading thread ------------------------------------------------------------------------

  // The connection begins to wait for its next request (accepted, or its reply was sent).
  void start_waiting(Clock::time_point now) {
    if (pos_ > 0) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
    if (in_.capacity() > 2 * limits_.max_head_bytes) in_.shrink_to_fit();
    waiting_since_ = now;
    scan_ = line_start_ = 0;
    timed_out_ = false;
    if (!in_.empty()) head_deadline_ = now + limits_.head_timeout;
  }
  Clock::time_point waiting_since() const { return waiting_since_; }
  // Bytes of the next request have arrived.
  bool request_started() const { return pos_ < in_.size(); }
  // When the reading thread gives up on this connection: the idle limit before the first byte of
  // a request, the head limit after it.
  Clock::time_point deadline() const {
    return request_started() ? head_deadline_ : waiting_since_ + limits_.idle_timeout;
  }

  enum class Received { kBytes, kNothing, kEnd };
  // Reads what the socket holds, without waiting, up to just past the head limit.
  Received receive(Clock::time_point now) {
    size_t room = limits_.max_head_bytes + 1 - std::min(limits_.max_head_bytes, in_.size() - pos_);
    size_t want = std::min(room, kReadChunk);
    size_t old = in_.size();
    in_.resize(old + want);
    ssize_t n;
    do {
      n = ::recv(fd_, in_.data() + old, want, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    in_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) {
      if (old == pos_) head_deadline_ = now + limits_.head_timeout;
      return Received::kBytes;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::kNothing;
    return Received::kEnd;
  }

  // Whether the buffered bytes hold a whole head: a line that is exactly CR LF ends it (as the
  // library reads it; a blank first line is a malformed request line, which the library answers).
  // Scans each byte once however the head arrives.
  bool head_complete() {
    if (scan_ < pos_) scan_ = line_start_ = pos_;
    while (scan_ < in_.size()) {
      const void* nl = std::memchr(in_.data() + scan_, '\n', in_.size() - scan_);
      if (!nl) {
        scan_ = in_.size();
        return false;
      }
      size_t end = static_cast<size_t>(static_cast<const char*>(nl) - in_.data()) + 1;
      bool blank = end - line_start_ == 2 && in_[line_start_] == '\r';
      scan_ = line_start_ = end;
      if (blank) return true;
    }
    return false;
  }
  // Worker, after a reply: whether the bytes already here hold the next request's whole head (a
  // client that sent its requests without waiting for the replies).
  bool next_head_buffered(Clock::time_point now) {
    if (!request_started()) return false;
    scan_ = line_start_ = pos_;
    head_deadline_ = now + limits_.head_timeout;
    return head_complete();
  }
  // More bytes arrived than a head may have.
  bool head_too_large() const { return in_.size() - pos_ > limits_.max_head_bytes; }
  // The head did not arrive in time: the worker reads no more of it.
  void mark_timed_out() { timed_out_ = true; }

  Clock::time_point queued_at;  // when it was handed over for a worker

  // ---- Worker --------------------------------------------------------------------------------

  // A request begins: its head is read under the head limits (its time counted from its first
  // byte).
  void begin_request() { start_phase(head_deadline_, limits_.max_head_bytes); }
  // The head is read: the body follows under its own limits.
  void start_body() {
    start_phase(Clock::now() + limits_.body_timeout, limits_.max_body_bytes + 64 * 1024);
  }

  size_t served = 0;  // requests answered on this connection
  bool failed() const { return failed_; }
  void close_after_reply() { close_after_reply_ = true; }
  bool must_close() const { return close_after_reply_ || failed_; }
  // A reply was sent while the client may still be sending the request: let it read the reply.
  bool should_drain() const { return close_after_reply_ && !failed_; }

  // Half-closes the connection and reads what the client still sends (for a bounded time) so that
  // the reply is not lost to a reset.
  void drain() {
    ::shutdown(fd_, SHUT_WR);
    auto deadline = Clock::now() + kDrainTime;
    size_t drained = 0;
    char buf[16384];
    while (drained < kDrainBytes && wait_for(fd_, POLLIN, deadline)) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0 && !(n < 0 && errno == EINTR)) return;
      if (n > 0) drained += static_cast<size_t>(n);
    }
  }

  bool is_readable() const override {
    return pos_ < in_.size() || (!failed_ && !timed_out_ && wait_for(fd_, POLLIN, deadline_));
  }
  bool is_writable() const override {
    return wait_for(fd_, POLLOUT, Clock::now() + limits_.write_timeout);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == in_.size() && !fill()) return failed_ ? -1 : 0;
    size_t n = std::min(size, in_.size() - pos_);
    if (n > budget_) {
      failed_ = true;  // head or body larger than allowed
      return -1;
    }
    budget_ -= n;
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_ip_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_ip_;
    port = local_port_;
  }
  socket_t socket() const override { return fd_; }

 private:
  void start_phase(Clock::time_point deadline, size_t bytes) {
    deadline_ = deadline;
    budget_ = bytes;
  }

  // Reads more bytes into the empty buffer. False at end of stream, or with failed_ set on an
  // error or when the phase's time is up.
  bool fill() {
    if (failed_) return false;
    if (timed_out_) {
      failed_ = true;
      return false;
    }
    // About to wait for more of the request: acknowledge what came at once. On a kept-alive
    // connection the stack would otherwise hold the ACK back (up to 40 ms) hoping to send it with
    // a reply, while a client that wrote its head and body separately waits for that ACK before
    // sending the body (Nagle's algorithm).
    int quick = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
    if (!wait_for(fd_, POLLIN, deadline_)) {
      failed_ = true;
      return false;
    }
    in_.resize(kReadChunk);
    pos_ = 0;
    for (;;) {
      ssize_t n = ::recv(fd_, in_.data(), kReadChunk, 0);
      if (n > 0) {
        in_.resize(static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      in_.clear();
      if (n < 0) failed_ = true;
      return false;
    }
  }

  int fd_;
  const ServerLimits& limits_;
  std::string remote_ip_, local_ip_;
  int remote_port_ = -1, local_port_ = -1;
  std::string in_;  // bytes received; those before pos_ are consumed
  size_t pos_ = 0;
  // Reading thread: the scan for the end of the head, and the times of the wait.
  size_t scan_ = 0, line_start_ = 0;
  Clock::time_point waiting_since_;
  Clock::time_point head_deadline_;
  bool timed_out_ = false;
  // Worker: the current phase's limits.
  Clock::time_point deadline_ = Clock::now();
  size_t budget_ = 0;
  bool failed_ = false;
  bool close_after_reply_ = false;
};

}  // namespace detail

using detail::Connection;

namespace {

// The connection whose request the current thread is handling.
thread_local Connection* current_connection = nullptr;

bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

std::vector<std::string> header_values(const Request& req, const char* name) {
  std::vector<std::string> values;
  auto range = req.headers.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
  return values;
}

void wake(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace

LocalServer::LocalServer(AccessPolicy policy, ServerLimits limits)
    : policy_(std::move(policy)), limits_(limits) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let a second
  // server share a port that is already in use instead of failing to bind.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  configure_server(*this);
  // The figures announced in the "Keep-Alive" reply header.
  set_keep_alive_timeout(std::max<time_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(limits_.idle_timeout).count()));
  set_keep_alive_max_count(kMaxRequestsPerConnection);
  set_payload_max_length(limits_.max_body_bytes);

  // A client that asks before sending its body is refused before it sends it.
  set_expect_100_continue_handler([this](const Request& const_req, Response& res) {
    auto& req = const_cast<Request&>(const_req);
    if (auto refusal = screen(req)) {
      refuse(req, res, *refusal);
      return refusal->status;
    }
    if (refuse_over_route_limit(req, res)) return res.status;
    return 100;
  });
  set_pre_routing_handler([this](const Request& const_req, Response& res) {
    // The request object belongs to the connection loop and is not const there.
    auto& req = const_cast<Request&>(const_req);
    if (auto refusal = screen(req)) {
      refuse(req, res, *refusal);
      return HandlerResponse::Handled;
    }
    if (refuse_over_route_limit(req, res)) return HandlerResponse::Handled;
    // No Content-Length (and no chunked body, refused above): the body is empty, and is not
    // read up to the end of the connection.
    if (!req.has_header("Content-Length")) req.set_header("Content-Length", "0");
    if (rewrite_) rewrite_(req);
    return HandlerResponse::Unhandled;
  });
}

LocalServer::~LocalServer() {
  stop();
  std::lock_guard lock(mutex_);
  socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock != INVALID_SOCKET) ::close(sock);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

int LocalServer::bind(const std::string& host, int port) {
  int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  if (bound > 0) {
    policy_.listen_host = host;
    policy_.port = bound;
    // The library listens with a backlog of a few connections: a burst of clients would find the
    // queue full and wait for their connection to be retried.
    socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
  }
  return bound;
}

std::optional<Refusal> LocalServer::screen(Request& req) const {
  if (auto refusal = check_access(policy_, header_values(req, "Host"), header_values(req, "Origin"),
                                  header_values(req, "Sec-Fetch-Site"))) {
    return refusal;
  }
  if (req.has_header("Transfer-Encoding")) {
    return Refusal{411, "Chunked request bodies are not accepted: send a Content-Length", ""};
  }
  std::string encoding = req.get_header_value("Content-Encoding");
  if (req.has_header("Content-Encoding") && encoding != "identity") {
    return Refusal{415, "Compressed request bodies are not accepted", ""};
  }
  if (req.has_header("Content-Length")) {
    std::string length = req.get_header_value("Content-Length");
    if (req.get_header_value_count("Content-Length") != 1 || !all_digits(length)) {
      return Refusal{400, "Invalid Content-Length", ""};
    }
    std::string limit = std::to_string(limits_.max_body_bytes);
    size_t digits = length.find_first_not_of('0');
    std::string_view value = digits == std::string::npos ? "0" : std::string_view(length).substr(digits);
    if (value.size() > limit.size() || (value.size() == limit.size() && value > limit)) {
      return Refusal{413, "Request body too large: the limit is " + limit + " bytes", ""};
    }
  }
  return std::nullopt;
}

void LocalServer::refuse(Request& req, Response& res, const Refusal& refusal) {
  if (!refusal.log_line.empty()) {
    std::lock_guard lock(mutex_);
    // Each distinct refusal is written once; the set is bounded.
    if (logged_.size() < 1000 && logged_.insert(refusal.log_line).second) {
      std::cerr << refusal.log_line << std::endl;
    }
  }
  res.status = refusal.status;
  res.headers.clear();
  send_json(res, envelope(refusal.status, refusal.message));
  // The body (if any) stays unread: the reply says so and the connection ends after it.
  req.headers.erase("Connection");
  req.set_header("Connection", "close");
  if (current_connection) current_connection->close_after_reply();
}

bool LocalServer::refuse_over_route_limit(Request& req, Response& res) {
  auto limit = body_limits_.find(req.path);
  if (limit == body_limits_.end() || !req.has_header("Content-Length")) return false;
  // Checked by screen(): digits only, and no more than the server's body limit.
  std::string length = req.get_header_value("Content-Length");
  if (std::strtoull(length.c_str(), nullptr, 10) <= limit->second.first) return false;
  res.status = 200;
  limit->second.second(req, res);
  req.headers.erase("Connection");
  req.set_header("Connection", "close");
  if (current_connection) current_connection->close_after_reply();
  return true;
}

void LocalServer::serve() {
  socket_t listener = svr_sock_;
  running_ = true;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  auto watch = [ep](int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  bool ready = !stopping_ && listener != INVALID_SOCKET && ep >= 0 && wake_fd_ >= 0;
  if (ready) {
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    ready = watch(listener) && watch(wake_fd_);
  }

  // Connections waiting for (the rest of) a request head, by socket. Owned by this thread.
  std::unordered_map<int, ConnectionPtr> waiting;
  auto forget = [&](int fd) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    auto it = waiting.find(fd);
    ConnectionPtr c = std::move(it->second);
    waiting.erase(it);
    return c;
  };
  auto add_waiting = [&](ConnectionPtr c) {
    int fd = c->fd();
    if (!watch(fd)) return;  // closed with c
    waiting.emplace(fd, std::move(c));
  };
  // Connections held: waiting here, queued for a worker, or in progress.
  auto held = [&] {
    std::lock_guard lock(mutex_);
    return waiting.size() + ready_.size() + in_progress_.size();
  };
  // Closes the connection that has waited longest for a request, to make room. False when every
  // held connection has a complete request.
  auto shed_oldest = [&] {
    auto oldest = waiting.end();
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (oldest == waiting.end() || it->second->waiting_since() < oldest->second->waiting_since()) {
        oldest = it;
      }
    }
    if (oldest == waiting.end()) return false;
    forget(oldest->first);  // closes it
    return true;
  };
  auto accept_all = [&] {
    for (int round = 0; round < 256 && !stopping_; ++round) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of sockets: make room, or let the connection wait in the backlog a moment.
          if (!shed_oldest()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return;  // EAGAIN: none left; anything else: the listener was shut down
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      if (held() >= limits_.max_connections && !shed_oldest()) {
        send_busy_and_close(fd);
        continue;
      }
      add_waiting(std::make_unique<Connection>(fd, limits_, Clock::now()));
    }
  };
  auto to_worker = [&](int fd, bool timed_out) {
    ConnectionPtr c = forget(fd);
    if (timed_out) c->mark_timed_out();
    hand_to_worker(std::move(c));
  };

  std::vector<epoll_event> events(256);
  while (ready && !stopping_) {
    // Sleep until the next connection's limit at the latest.
    Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(1);
    for (const auto& [fd, c] : waiting) next = std::min(next, c->deadline());
    {
      std::lock_guard lock(mutex_);
      if (!ready_.empty()) next = std::min(next, ready_.front()->queued_at + limits_.queue_timeout);
    }
    int timeout = millis_until(next);
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) break;
    if (stopping_) break;
    now = Clock::now();
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
      } else if (fd == listener) {
        accept_all();
      } else if (auto it = waiting.find(fd); it != waiting.end()) {
        Connection& c = *it->second;
        switch (c.receive(now)) {
          case Connection::Received::kNothing:
            break;
          case Connection::Received::kBytes:
            if (c.head_complete() || c.head_too_large()) to_worker(fd, false);
            break;
          case Connection::Received::kEnd:
            // Closed by the client: what it sent is answered as far as it goes (nothing for an
            // idle connection).
            if (c.request_started()) {
              to_worker(fd, false);
            } else {
              forget(fd);
            }
            break;
        }
      }
    }
    // Kept-alive connections back from the workers.
    std::vector<ConnectionPtr> back;
    {
      std::lock_guard lock(mutex_);
      back.swap(returned_);
    }
    now = Clock::now();
    for (ConnectionPtr& c : back) {
      c->start_waiting(now);
      add_waiting(std::move(c));
    }
    // Limits: an idle connection is closed; a head that did not arrive in time goes to a worker,
    // which reads what came and answers as the library does for a cut-off request.
    std::vector<std::pair<int, bool>> expired;
    for (const auto& [fd, c] : waiting) {
      if (c->deadline() <= now) expired.emplace_back(fd, c->request_started());
    }
    for (auto [fd, started] : expired) {
      if (started) {
        to_worker(fd, true);
      } else {
        forget(fd);
      }
    }
    // Complete requests no worker took in time.
    std::vector<ConnectionPtr> late;
    {
      std::lock_guard lock(mutex_);
      while (!ready_.empty() && ready_.front()->queued_at + limits_.queue_timeout <= now) {
        late.push_back(std::move(ready_.front()));
        ready_.pop_front();
      }
    }
    for (ConnectionPtr& c : late) ::send(c->fd(), kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Release the port and end the connections that wait for a request; those in progress are
  // answered before the workers end.
  for (auto& [fd, c] : waiting) ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
  waiting.clear();
  if (ep >= 0) ::close(ep);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) ::close(sock);
    stopping_ = true;  // serve() also ends on an error of its own
    for (ConnectionPtr& c : ready_) ::send(c->fd(), kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ready_.clear();
    workers.swap(workers_);
  }
  work_ready_.notify_all();
  for (std::thread& t : workers) t.join();
  {
    std::lock_guard lock(mutex_);
    returned_.clear();
  }
  running_ = false;
}

void LocalServer::hand_to_worker(ConnectionPtr connection) {
  connection->queued_at = Clock::now();
  std::lock_guard lock(mutex_);
  ready_.push_back(std::move(connection));
  if (idle_workers_ >= ready_.size() || workers_.size() >= limits_.max_requests_in_progress) {
    work_ready_.notify_one();
    return;
  }
  try {
    workers_.emplace_back([this] { worker_loop(); });
  } catch (const std::system_error&) {
    // No thread now: the request waits for a worker to come free, or is answered 503.
  }
}

void LocalServer::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_workers_;
    work_ready_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
    --idle_workers_;
    if (stopping_) return;
    ConnectionPtr c = std::move(ready_.front());
    ready_.pop_front();
    in_progress_.insert(c->fd());
    lock.unlock();
    bool keep = run_requests(*c);
    if (!keep || stopping_) {
      // Outside the lock: a drain may take a while.
      if (c->should_drain() && !stopping_) c->drain();
      keep = false;
    }
    lock.lock();
    // Erased and closed under the lock, so that stop() never shuts down a socket number that
    // was closed and given to another connection.
    in_progress_.erase(c->fd());
    if (keep && !stopping_) {
      returned_.push_back(std::move(c));
      wake(wake_fd_);
    } else {
      c.reset();
    }
  }
}

bool LocalServer::run_requests(Connection& connection) {
  current_connection = &connection;
  bool keep = false;
  for (;;) {
    connection.begin_request();
    bool closed = false;
    bool last = connection.served + 1 >= kMaxRequestsPerConnection;
    bool ok = process_request(connection, last, closed,
                              [&](Request&) { connection.start_body(); });
    ++connection.served;
    if (!ok || closed || last || connection.must_close() || stopping_) break;
    if (!connection.next_head_buffered(Clock::now())) {
      keep = true;
      break;
    }
  }
  current_connection = nullptr;
  return keep;
}

void LocalServer::stop() {
  if (stopping_.exchange(true)) return;
  std::lock_guard lock(mutex_);
  socket_t sock = svr_sock_;
  if (sock != INVALID_SOCKET) ::shutdown(sock, SHUT_RDWR);
  // A request still arriving ends; a reply being written is finished.
  for (int fd : in_progress_) ::shutdown(fd, SHUT_RD);
  if (wake_fd_ >= 0) wake(wake_fd_);
  work_ready_.notify_all();
}

}  // namespace http
