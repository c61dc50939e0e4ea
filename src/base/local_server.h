// The service's HTTP server: the HTTP library's request parsing, routing and replies, run on a
// connection loop of our own so that every client is held to limits.
//
// - Each connection has a thread of its own (at most `max_connections` at once), so a stalled
//   client costs its connection, never the other clients.
// - The request line and headers must arrive within `head_timeout` and `max_head_bytes`, a body
//   within `body_timeout`; a connection idle for `idle_timeout` between requests is closed.
// - Before the body is read, every request passes the access check (request_gate.h) and the body
//   rules: a Content-Length above `max_body_bytes` is answered 413, a compressed body
//   (Content-Encoding) 415, a chunked body (Transfer-Encoding) 411; a request without
//   Content-Length has an empty body. A refused request is answered with a JSON envelope and the
//   connection is closed without reading its body.
// - Accepted sockets use TCP_NODELAY (small replies are not held back waiting for an ACK), and
//   the service acknowledges a request's bytes at once (so a client's body is not held back).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "base/http_frame.h"
#include "base/request_gate.h"

namespace http {

struct ServerLimits {
  size_t max_body_bytes = 16u * 1024 * 1024;
  size_t max_head_bytes = 64 * 1024;
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds body_timeout{30'000};
  std::chrono::milliseconds idle_timeout{5'000};
  std::chrono::milliseconds write_timeout{10'000};
  size_t max_connections = 64;
};

class LocalServer : public httplib::Server {
 public:
  explicit LocalServer(AccessPolicy policy, ServerLimits limits = {});
  ~LocalServer() override;

  // Binds `host`:`port` (0: any free port) and records them in the access policy. The bound port,
  // or -1 when binding failed.
  int bind(const std::string& host, int port);
  // Accepts and serves connections until stop(); returns at once when stop() came first. Waits for
  // the open connections to end before returning.
  void serve();
  // Stops accepting and ends idle connections; a request being handled is still answered. Safe
  // from any thread, from a handler too, and before serve().
  void stop();
  bool is_running() const { return running_; }

  // A step run on every admitted request before routing (after the access and body checks).
  void set_request_rewrite(std::function<void(Request&)> rewrite) { rewrite_ = std::move(rewrite); }

  const AccessPolicy& policy() const { return policy_; }
  const ServerLimits& limits() const { return limits_; }

 private:
  std::optional<Refusal> screen(Request& req) const;
  void refuse(Request& req, Response& res, const Refusal& refusal);
  void run_connection(int fd);

  AccessPolicy policy_;
  ServerLimits limits_;
  std::function<void(Request&)> rewrite_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::condition_variable all_closed_;
  std::set<int> open_fds_;  // guarded by mutex_
  std::set<std::string> logged_;  // refusal lines already written; guarded by mutex_
};

}  // namespace http
