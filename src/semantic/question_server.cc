#include "semantic/question_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "platform/platform.h"

namespace semantic {
namespace {

void say(const std::string& line) { std::cout << (line + "\n") << std::flush; }

// A loopback port that was free a moment ago; 0 when none could be had.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

QuestionServer::QuestionServer(std::shared_ptr<EmbeddingService> embedding, Options options)
    : embedding_(std::move(embedding)), options_(std::move(options)) {}

QuestionServer::~QuestionServer() { stop(); }

void QuestionServer::start() {
  std::lock_guard lock(mutex_);
  if (stopping_ || thread_.joinable() || !options_.paths.package_present()) return;
  thread_ = std::thread([this] { run(); });
}

void QuestionServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  embedding_->question_port = 0;
  end_server();
}

bool QuestionServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

void QuestionServer::end_server() {
  const int pid = pid_.exchange(-1);
  if (pid <= 0) return;
  // Only a child of ours that still runs (its pid cannot have gone to another program).
  const std::vector<int> running =
      platform::launched_running(options_.paths.server.filename().string(), /*ignore_case=*/false);
  if (std::find(running.begin(), running.end(), pid) != running.end()) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

bool QuestionServer::launch() {
  launched_port_ = free_loopback_port();
  if (launched_port_ <= 0) return false;
  // At the service's own priority: that is what it is for.
  platform::LaunchResult r = platform::launch_detached(
      embedding_server_argv(options_.paths, launched_port_, kQuestionServerSlots));
  pid_ = r.ok() ? r.pid : -1;
  return r.ok();
}

void QuestionServer::run() {
  using clock = std::chrono::steady_clock;
  auto backoff = options_.first_backoff;
  bool launched = launch();
  auto since = clock::now();  // launched, or last answered
  bool answering = false;         // at the last look
  bool answered = false;          // since it was launched
  bool said_not_started = false;  // once until it answers
  for (;;) {
    if (launched) {
      const int pid = pid_.load();
      const std::vector<int> running =
          platform::launched_running(options_.paths.server.filename().string(), false);
      const bool alive = std::find(running.begin(), running.end(), pid) != running.end();
      const int health = alive ? EmbeddingClient({.port = launched_port_}).health(std::chrono::seconds(2)) : 0;
      if (health == 200) {
        embedding_->question_port = launched_port_;
        answering = answered = true;
        said_not_started = false;
        backoff = options_.first_backoff;
        since = clock::now();
      } else {
        // Questions go to the page server until it answers again.
        embedding_->question_port = 0;
        if (!alive || clock::now() - since >= options_.hung_after) {
          if (answered) {
            say(std::string("[VECTOR] The question embedding server stopped (") +
                (alive ? "it did not answer" : "its process ended") +
                "); questions go to the page server until it runs again.");
          } else if (!said_not_started) {
            say("[VECTOR] The question embedding server did not start; questions go to the page "
                "server, and it is tried again later.");
            said_not_started = true;
          }
          answered = false;
          end_server();
          launched = false;
        }
        answering = false;
      }
    }
    if (!launched) {
      if (!pause(backoff)) return;
      backoff = std::min(backoff * 2, options_.max_backoff);
      launched = launch();
      since = clock::now();
      continue;
    }
    // Often at first, so that questions move over as soon as it has loaded its model.
    if (!pause(answering ? options_.tick : std::min(options_.tick, std::chrono::milliseconds(250)))) return;
  }
}

}  // namespace semantic
