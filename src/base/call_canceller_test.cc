#include "base/call_canceller.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback server whose "/stall" answers only once released (or after a minute), and whose
// "/quick" answers at once.
struct StallingServer {
  StallingServer() {
    server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex);
      ++stalled;
      cv.notify_all();
      cv.wait_for(lock, 60s, [this] { return released; });
      res.set_content("late", "text/plain");
    });
    server.Get("/quick", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("quick", "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(5ms);
  }
  ~StallingServer() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
    server.stop();
    thread.join();
  }
  void wait_stalled(int n) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 10s, [&] { return stalled >= n; });
  }

  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable cv;
  int stalled = 0;
  bool released = false;
};

// One GET with a read limit far beyond the test's waits, registered with `canceller`. Whether it
// got a reply, and its body.
struct Outcome {
  bool registered = false;
  bool replied = false;
  std::string body;
};
Outcome call(http::CallCanceller& canceller, int port, const char* path,
             std::optional<Clock::time_point> deadline) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120s);
  Outcome out;
  auto registration = canceller.track([&client] { client.stop(); }, deadline);
  out.registered = static_cast<bool>(registration);
  if (!registration) return out;
  auto res = client.Get(path);
  out.replied = static_cast<bool>(res);
  if (res) out.body = res->body;
  return out;
}

TEST(CallCanceller, DeadlineEndsAStalledCallOnly) {
  StallingServer server;
  http::CallCanceller canceller;
  // Calls side by side: one past its deadline, one within it, one without a deadline.
  Outcome stalled, quick;
  std::thread t([&] { stalled = call(canceller, server.port, "/stall", Clock::now() + 300ms); });
  quick = call(canceller, server.port, "/quick", Clock::now() + 30s);
  auto start = Clock::now();
  t.join();
  EXPECT_LT(Clock::now() - start, 30s);  // a hang detector: the read limit is 120 s
  EXPECT_TRUE(stalled.registered);
  EXPECT_FALSE(stalled.replied);
  EXPECT_TRUE(quick.replied);
  EXPECT_EQ(quick.body, "quick");
  // A call that outlives nothing is left alone.
  EXPECT_EQ(call(canceller, server.port, "/quick", std::nullopt).body, "quick");
  EXPECT_FALSE(canceller.cancelled());
}

TEST(CallCanceller, CancelAllEndsCallsInFlightAndRefusesNewOnes) {
  StallingServer server;
  http::CallCanceller canceller;
  Outcome outcomes[3];
  std::vector<std::thread> calls;
  for (auto& outcome : outcomes) {
    calls.emplace_back([&] { outcome = call(canceller, server.port, "/stall", std::nullopt); });
  }
  server.wait_stalled(3);
  canceller.cancel_all();
  for (auto& t : calls) t.join();
  for (const auto& outcome : outcomes) {
    EXPECT_TRUE(outcome.registered);
    EXPECT_FALSE(outcome.replied);
  }
  EXPECT_TRUE(canceller.cancelled());
  EXPECT_FALSE(call(canceller, server.port, "/quick", std::nullopt).registered);
}

}  // namespace
