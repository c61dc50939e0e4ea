// The service's HTTP server: the HTTP library's request parsing, routing and replies, run on a
// connection loop of our own so that every client is held to limits.
//
// - One thread (the one running serve()) accepts connections and reads request heads for all of
//   them with epoll: a connection that is idle between requests, or whose head is still arriving,
//   costs a socket and its buffered bytes, never a thread. A connection whose head is complete is
//   handed to a worker thread (at most `max_requests_in_progress` at once), which reads the body,
//   runs the handler and writes the reply; a kept-alive connection then goes back to the reading
//   thread.
// - At most `max_connections` connections are held at once. When a new one arrives at that
//   limit, the connection that has waited longest for a request (idle, or still sending its
//   head) is closed to make room; only when every held connection has a complete request (in
//   progress or waiting for a worker) is the new one answered 503. A complete request that finds
//   every worker busy waits up to `queue_timeout` for one, then is answered 503.
// - The request line and headers must arrive within `head_timeout` and `max_head_bytes`, a body
//   within `body_timeout`; a connection idle for `idle_timeout` between requests (or after it was
//   accepted) is closed.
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
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
  // Connections held at once (idle, sending a head, waiting for a worker or in progress).
  size_t max_connections = 512;
  // Requests handled at once, one worker thread each.
  size_t max_requests_in_progress = 64;
  // How long a complete request may wait for a free worker before it is answered 503.
  std::chrono::milliseconds queue_timeout{2'000};
};

namespace detail {
class Connection;
}

class LocalServer : public httplib::Server {
 public:
  explicit LocalServer(AccessPolicy policy, ServerLimits limits = {});
  ~LocalServer() override;

  // Binds `host`:`port` (0: any free port) and records them in the access policy. The bound port,
  // or -1 when binding failed.
  int bind(const std::string& host, int port);
  // Accepts and serves connections until stop(); returns at once when stop() came first. Waits for
  // the requests in progress to be answered before returning.
  void serve();
  // Stops accepting and ends idle connections; a request being handled is still answered. Safe
  // from any thread, from a handler too, and before serve().
  void stop();
  bool is_running() const { return running_; }

  // A request to `path` that declares a body longer than `max_bytes` is answered by `refuse`
  // (which fills the reply in the route's own form; the HTTP status is 200 unless it sets
  // another) before the body is read, and the connection ends after the reply. A route sets this
  // where its own bound on a request is far below the server's body limit. Register before
  // serve().
  void set_body_limit(const std::string& path, size_t max_bytes, Handler refuse) {
    body_limits_[path] = {max_bytes, std::move(refuse)};
  }

  // A step run on every admitted request before routing (after the access and body checks).
  void set_request_rewrite(std::function<void(Request&)> rewrite) { rewrite_ = std::move(rewrite); }

  const AccessPolicy& policy() const { return policy_; }
  const ServerLimits& limits() const { return limits_; }

 private:
  using ConnectionPtr = std::unique_ptr<detail::Connection>;

  std::optional<Refusal> screen(Request& req) const;
  void refuse(Request& req, Response& res, const Refusal& refusal);
  // Answers a request over its route's body limit; false when there is none or it is within.
  bool refuse_over_route_limit(Request& req, Response& res);

  // Worker side.
  void worker_loop();
  // Serves the requests of `connection` whose heads are complete; false when it was closed, true
  // when it waits for its next request (back to the reading thread).
  bool run_requests(detail::Connection& connection);

  // Reading thread side: queues a complete request for a worker (starting one when none is free).
  void hand_to_worker(ConnectionPtr connection);

  AccessPolicy policy_;
  ServerLimits limits_;
  std::function<void(Request&)> rewrite_;
  std::map<std::string, std::pair<size_t, Handler>> body_limits_;  // by path; set before serve()
  int wake_fd_ = -1;  // eventfd: stop() and the workers wake the reading thread

  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<ConnectionPtr> ready_;          // complete requests waiting for a worker; mutex_
  std::vector<ConnectionPtr> returned_;      // kept-alive connections back from workers; mutex_
  std::set<int> in_progress_;                // sockets of requests being handled; mutex_
  std::vector<std::thread> workers_;         // mutex_
  size_t idle_workers_ = 0;                  // mutex_
  std::set<std::string> logged_;  // refusal lines already written; guarded by mutex_
};

}  // namespace http
