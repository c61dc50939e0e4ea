// A second embedding server that embeds search questions only, at the service's own CPU priority.
//
// The page server runs at a lower priority and finishes the pages it is decoding before it looks
// at a new request, so a question sent to it while the backlog drains waits for them, and for any
// other work the machine does. Questions go to this one instead: the same program, model and
// limits with two slots, on a free loopback port, launched beside the page server and watched (its
// process and "/health"; started again, on a new port, with a growing pause when it ends or stops
// answering). While it does not answer, questions go to the page server as before
// (EmbeddingService::embed_question). The model file is mapped by both servers, so its pages are
// shared.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "semantic/embedding.h"

namespace semantic {

// Slots of the question server: a second search is not queued behind the first.
inline constexpr int kQuestionServerSlots = 2;

class QuestionServer {
 public:
  struct Options {
    EmbeddingPaths paths;
    // How often the server is looked at.
    std::chrono::milliseconds tick{std::chrono::seconds(2)};
    // The pause before a restart; it doubles after each one, up to max_backoff, and is reset once
    // the server answers.
    std::chrono::milliseconds first_backoff{std::chrono::seconds(1)};
    std::chrono::milliseconds max_backoff{std::chrono::seconds(60)};
    // A launched server that has not answered "/health" for this long (loading its model first)
    // is killed and started again.
    std::chrono::milliseconds hung_after{std::chrono::minutes(3)};
  };

  QuestionServer(std::shared_ptr<EmbeddingService> embedding, Options options);
  // stop()
  ~QuestionServer();
  QuestionServer(const QuestionServer&) = delete;
  QuestionServer& operator=(const QuestionServer&) = delete;

  // Launches the server and watches it on a thread of its own; nothing when the program or the
  // model is missing. Call once.
  void start();
  // Stops watching, sends questions to the page server again and ends the server it launched.
  // Safe to call more than once.
  void stop();

  // The server's port once it answers, else 0.
  int port() const { return embedding_->question_port.load(); }
  // The pid of the server launched last; -1 when none runs.
  int pid() const { return pid_.load(); }

 private:
  void run();
  bool launch();
  void end_server();
  bool pause(std::chrono::milliseconds d);

  std::shared_ptr<EmbeddingService> embedding_;
  const Options options_;
  std::atomic<int> pid_{-1};
  int launched_port_ = 0;  // used by the watching thread only
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace semantic
