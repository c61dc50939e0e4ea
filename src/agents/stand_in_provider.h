// Tests only: a stand-in LLM provider on loopback (plain HTTP or HTTPS with a test authority). It
// records every request and answers POSTs with a reply chosen by the test: fixed, computed from
// the request, sent in timed pieces, or stalled until the server is stopped (at most a minute).
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agents::testing {

struct RecordedRequest {
  std::string path;
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

struct StandInReply {
  int status = 200;
  std::string body;
  bool stall = false;  // never answer (until the server stops, at most a minute)
  // When non-zero: the body goes out without a length (chunked), `piece` bytes at a time, each
  // after `pause`.
  std::size_t piece = 0;
  std::chrono::milliseconds pause{0};
  std::string content_type = "application/json";
};

class StandInProvider {
 public:
  using Responder = std::function<StandInReply(const RecordedRequest&)>;

  // Plain HTTP when `cert_file` is empty, else HTTPS with that certificate and key.
  explicit StandInProvider(const std::string& cert_file = "", const std::string& key_file = "") {
    if (cert_file.empty()) {
      server_ = std::make_unique<httplib::Server>();
    } else {
      server_ = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
    }
    server_->Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest recorded{req.path, req.headers, req.body};
      Responder responder;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(recorded);
        responder = responder_;
      }
      StandInReply reply = responder ? responder(recorded) : StandInReply{200, "{}"};
      if (reply.stall) {
        wait(std::chrono::minutes(1));
        return;
      }
      res.status = reply.status;
      if (reply.piece == 0) {
        res.set_content(reply.body, reply.content_type);
        return;
      }
      res.set_chunked_content_provider(
          reply.content_type, [this, reply](size_t offset, httplib::DataSink& sink) {
            if (!wait(reply.pause)) return false;
            const size_t n = std::min(reply.piece, reply.body.size() - offset);
            if (!sink.write(reply.body.data() + offset, n)) return false;
            if (offset + n == reply.body.size()) sink.done();
            return true;
          });
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~StandInProvider() {
    stopping_ = true;
    server_->stop();
    thread_.join();
  }

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string base_url(bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  void answer(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  void answer(int status, std::string body) {
    answer([status, body](const RecordedRequest&) { return StandInReply{status, body}; });
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

 private:
  // Sleeps for `span`, or less when the server stops; false when it stops.
  bool wait(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stopping_;
  }

  std::unique_ptr<httplib::Server> server_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;  // guarded by mutex_
  Responder responder_;                    // guarded by mutex_
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace agents::testing
