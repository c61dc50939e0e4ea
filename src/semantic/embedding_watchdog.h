// Keeps the embedding server the service uses running: starts it when nothing listens on its port,
// then watches its process and its health endpoint and starts it again, with a growing pause
// between tries, when it has died or stopped answering. Says so on the console. While a start is
// under way, page and agent requests wait for the server (EmbeddingService::note_launch).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "semantic/embedding.h"

namespace semantic {

class EmbeddingServerWatchdog {
 public:
  struct Options {
    EmbeddingPaths paths;
    int port = kEmbeddingServerPort;
    // How often the server is looked at.
    std::chrono::milliseconds tick{std::chrono::seconds(2)};
    // The pause before the first restart; it doubles after each restart that does not come up,
    // up to max_backoff, and is reset once the server answers again.
    std::chrono::milliseconds first_backoff{std::chrono::seconds(1)};
    std::chrono::milliseconds max_backoff{std::chrono::seconds(60)};
    // A server that was launched may take this long to answer its health check (loading its
    // model); requests wait for it as long.
    std::chrono::milliseconds start_grace{std::chrono::minutes(3)};
    // A running server that has not answered its health check for this long is taken as hung:
    // it is killed and started again.
    std::chrono::milliseconds hung_after{std::chrono::seconds(30)};
  };

  EmbeddingServerWatchdog(std::shared_ptr<EmbeddingService> embedding, Options options);
  // stop()
  ~EmbeddingServerWatchdog();
  EmbeddingServerWatchdog(const EmbeddingServerWatchdog&) = delete;
  EmbeddingServerWatchdog& operator=(const EmbeddingServerWatchdog&) = delete;

  // Launches the server when `launch` (the caller found nothing listening), then watches it on a
  // thread of its own. Call once.
  void start(bool launch);
  // Stops watching (the server itself is left as it is). Safe to call more than once.
  void stop();

  // "running", "starting" (launched, not answering yet), "restarting" (waiting to start again)
  // or "stopped" (not watched).
  std::string state() const;
  // Restarts after the server died or hung.
  int restarts() const { return restarts_.load(); }
  // The pid of the server this watchdog launched last; -1 when it uses a server it did not start.
  int pid() const { return pid_.load(); }

 private:
  void run();
  bool process_alive(int pid) const;
  // Waits `d` or until stop(); false when stopping.
  bool pause(std::chrono::milliseconds d);
  void launch();

  std::shared_ptr<EmbeddingService> embedding_;
  const Options options_;
  std::atomic<int> pid_{-1};
  std::atomic<int> restarts_{0};
  std::atomic<int> state_{0};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace semantic
