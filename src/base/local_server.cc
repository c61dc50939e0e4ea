#include "base/local_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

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

// One accepted socket as the HTTP library's stream, buffered, with the read limits of the phase
// the current request is in (its head, or its body).
class Connection : public httplib::Stream {
 public:
  Connection(int fd, const ServerLimits& limits) : fd_(fd), limits_(limits) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      address_of(addr, remote_ip_, remote_port_);
    }
    len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      address_of(addr, local_ip_, local_port_);
    }
  }

  // Waits (up to the idle limit) for the next request to begin. False when the client closed the
  // connection or stayed silent.
  bool wait_for_request() {
    if (pos_ == end_ && !wait_for(fd_, POLLIN, Clock::now() + limits_.idle_timeout)) return false;
    start_phase(limits_.head_timeout, limits_.max_head_bytes);
    return true;
  }
  // The head is read: the body follows under its own limits.
  void start_body() { start_phase(limits_.body_timeout, limits_.max_body_bytes + 64 * 1024); }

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
    return pos_ < end_ || (!failed_ && wait_for(fd_, POLLIN, deadline_));
  }
  bool is_writable() const override {
    return wait_for(fd_, POLLOUT, Clock::now() + limits_.write_timeout);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == end_ && !fill()) return failed_ ? -1 : 0;
    size_t n = std::min(size, end_ - pos_);
    if (n > budget_) {
      failed_ = true;  // head or body larger than allowed
      return -1;
    }
    budget_ -= n;
    std::memcpy(ptr, buf_ + pos_, n);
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
  void start_phase(std::chrono::milliseconds time, size_t bytes) {
    deadline_ = Clock::now() + time;
    budget_ = bytes;
  }

  // Reads more bytes into the empty buffer. False at end of stream, or with failed_ set on an
  // error or when the phase's time is up.
  bool fill() {
    if (failed_) return false;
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
    for (;;) {
      ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n > 0) {
        pos_ = 0;
        end_ = static_cast<size_t>(n);
        return true;
      }
      if (n == 0) return false;
      if (errno != EINTR) {
        failed_ = true;
        return false;
      }
    }
  }

  int fd_;
  const ServerLimits& limits_;
  std::string remote_ip_, local_ip_;
  int remote_port_ = -1, local_port_ = -1;
  char buf_[16384];
  size_t pos_ = 0, end_ = 0;
  Clock::time_point deadline_ = Clock::now();
  size_t budget_ = 0;
  bool failed_ = false;
  bool close_after_reply_ = false;
};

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
}  // namespace

LocalServer::LocalServer(AccessPolicy policy, ServerLimits limits)
    : policy_(std::move(policy)), limits_(limits) {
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
    return 100;
  });
  set_pre_routing_handler([this](const Request& const_req, Response& res) {
    // The request object belongs to the connection loop and is not const there.
    auto& req = const_cast<Request&>(const_req);
    if (auto refusal = screen(req)) {
      refuse(req, res, *refusal);
      return HandlerResponse::Handled;
    }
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
}

int LocalServer::bind(const std::string& host, int port) {
  int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  if (bound > 0) {
    policy_.listen_host = host;
    policy_.port = bound;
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

void LocalServer::serve() {
  socket_t listener = svr_sock_;
  running_ = true;
  while (!stopping_ && listener != INVALID_SOCKET) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      break;  // the listening socket was shut down by stop()
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || open_fds_.size() >= limits_.max_connections) {
        static const char kBusy[] =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        continue;
      }
      open_fds_.insert(fd);
    }
    try {
      std::thread([this, fd] { run_connection(fd); }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(mutex_);
      open_fds_.erase(fd);
      ::close(fd);
    }
  }
  // Release the port, and end the connections that wait for a request; those handling one
  // finish it.
  std::unique_lock lock(mutex_);
  socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock != INVALID_SOCKET) ::close(sock);
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RD);
  all_closed_.wait(lock, [this] { return open_fds_.empty(); });
  running_ = false;
}

void LocalServer::stop() {
  if (stopping_.exchange(true)) return;
  std::lock_guard lock(mutex_);
  socket_t sock = svr_sock_;
  if (sock != INVALID_SOCKET) ::shutdown(sock, SHUT_RDWR);
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RD);
}

void LocalServer::run_connection(int fd) {
  {
    Connection connection(fd, limits_);
    current_connection = &connection;
    for (size_t served = 0; served < kMaxRequestsPerConnection && !stopping_; ++served) {
      if (!connection.wait_for_request()) break;
      bool closed = false;
      bool ok = process_request(connection, served + 1 == kMaxRequestsPerConnection, closed,
                                [&](Request&) { connection.start_body(); });
      if (!ok || closed || connection.must_close()) break;
    }
    current_connection = nullptr;
    if (connection.should_drain() && !stopping_) connection.drain();
  }
  std::lock_guard lock(mutex_);
  open_fds_.erase(fd);
  ::close(fd);
  if (open_fds_.empty()) all_closed_.notify_all();
}

}  // namespace http
