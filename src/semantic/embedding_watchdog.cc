#include "semantic/embedding_watchdog.h"

#include <signal.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "platform/platform.h"

namespace semantic {
namespace {

enum State : int { kStopped = 0, kStarting, kRunning, kRestarting };

void say(const std::string& line) { std::cout << (line + "\n") << std::flush; }

std::string seconds_text(std::chrono::milliseconds d) {
  const double s = static_cast<double>(d.count()) / 1000.0;
  char buf[32];
  std::snprintf(buf, sizeof buf, s < 10 ? "%.1f s" : "%.0f s", s);
  return buf;
}

}  // namespace

EmbeddingServerWatchdog::EmbeddingServerWatchdog(std::shared_ptr<EmbeddingService> embedding,
                                                 Options options)
    : embedding_(std::move(embedding)), options_(std::move(options)) {}

EmbeddingServerWatchdog::~EmbeddingServerWatchdog() { stop(); }

void EmbeddingServerWatchdog::start(bool launch_now) {
  std::lock_guard lock(mutex_);
  if (stopping_ || thread_.joinable()) return;  // stopped before it began, or started already
  if (launch_now) launch();
  state_ = launch_now ? kStarting : kRunning;
  thread_ = std::thread([this] { run(); });
}

void EmbeddingServerWatchdog::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  state_ = kStopped;
}

std::string EmbeddingServerWatchdog::state() const {
  switch (state_.load()) {
    case kStarting: return "starting";
    case kRunning: return "running";
    case kRestarting: return "restarting";
    default: return "stopped";
  }
}

bool EmbeddingServerWatchdog::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

bool EmbeddingServerWatchdog::process_alive(int pid) const {
  const std::string name = options_.paths.server.filename().string();
  std::vector<int> running = platform::launched_running(name, /*ignore_case=*/false);
  return std::find(running.begin(), running.end(), pid) != running.end();
}

void EmbeddingServerWatchdog::launch() {
  embedding_->note_launch(options_.start_grace);
  pid_ = launch_embedding_server(options_.paths, options_.port);
}

void EmbeddingServerWatchdog::run() {
  using clock = std::chrono::steady_clock;
  auto backoff = options_.first_backoff;
  // Until the server first answers it is given start_grace; after that, hung_after.
  auto last_answer = clock::now();
  bool answered_once = state_ == kRunning;
  bool was_down = false;
  int ticks_since_renice = 0;
  while (pause(options_.tick)) {
    const int pid = pid_.load();
    const bool alive = pid > 0 ? process_alive(pid) : true;
    const int health = alive ? embedding_->client().health(std::min<std::chrono::milliseconds>(
                                   options_.tick, std::chrono::seconds(2)))
                             : 0;
    if (health == 200) {
      if (was_down) say("[VECTOR] The embedding server is running again.");
      was_down = false;
      answered_once = true;
      last_answer = clock::now();
      backoff = options_.first_backoff;
      state_ = kRunning;
      // Threads the server started before its priority was lowered (and any it starts later
      // from one of them) follow it down.
      if (pid > 0 && ticks_since_renice-- <= 0) {
        lower_priority(pid);
        ticks_since_renice = 30;
      }
      continue;
    }
    // A server that answers "loading" (503), or any answer at all, is alive; one that does not
    // answer may still be starting.
    if (health != 0) last_answer = std::max(last_answer, clock::now() - options_.hung_after / 2);
    const auto silent = clock::now() - last_answer;
    const auto allowed = answered_once ? options_.hung_after : options_.start_grace;
    if (alive && silent < allowed) continue;
    if (pid <= 0 && platform::tcp_port_state(options_.port) == 0 && silent < allowed) continue;

    // Gone or hung: start it again.
    std::string why;
    if (!alive) {
      why = "its process ended";
    } else {
      why = "it did not answer for " + seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(silent));
      if (pid > 0) ::kill(-pid, SIGKILL), ::kill(pid, SIGKILL);
    }
    state_ = kRestarting;
    was_down = true;
    ++restarts_;
    say("[VECTOR] The embedding server stopped (" + why + "); starting it again in " +
        seconds_text(backoff) + ". Pages wait for it.");
    embedding_->note_launch(backoff + options_.start_grace);
    if (!pause(backoff)) break;
    backoff = std::min(backoff * 2, options_.max_backoff);
    // A port still held (a server we did not start came back, or ours is not gone yet) is left
    // alone this time.
    if (platform::tcp_port_state(options_.port) == 0 && pid <= 0) {
      last_answer = clock::now();
      continue;
    }
    launch();
    state_ = kStarting;
    answered_once = false;
    last_answer = clock::now();
    if (pid_.load() <= 0) {
      say("[VECTOR] The embedding server could not be started; trying again later.");
      pid_ = -1;
    }
  }
}

}  // namespace semantic
