// Search latency over one kept-alive connection, against a new connection per request in the same
// run. A reply held back by Nagle's algorithm until the client's delayed ACK shows as a 40 ms tail.
//
// The service runs from this build's bin folder with a temporary HOME on a free port and indexes a
// small generated folder of PDFs first; then each client runs the same searches.
//
//   keepalive_search_bench [SEARCHES=600]
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "ingest/test_fixtures.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::free_port;
using nlohmann::json;

namespace {

// Every generated page and every query draws its words from these twelve. The code indexes them
// with % 12, so the array must keep exactly twelve entries.
const char* kWords[] = {"river", "mountain", "protein", "lattice", "harbour", "quantum",
                        "meadow", "enzyme",   "glacier", "cipher",  "orbit",   "fossil"};

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument makes atoi return 0, which runs no searches at all.
  const int searches = argc > 1 ? std::atoi(argv[1]) : 600;

  char home_template[] = "/tmp/quilldex-bench-XXXXXX";
  fs::path home = ::mkdtemp(home_template);
  fs::path docs = home / "docs";
  fs::create_directories(docs);
  for (int i = 0; i < 40; ++i) {
    std::vector<std::string> pages;
    for (int p = 0; p < 3; ++p) {
      std::string text;
      // Word w of page p of document i is kWords[(i*7 + p*3 + w) % 12]. For example, i=1, p=0, w=0
      // gives index 7, "enzyme".
      for (int w = 0; w < 60; ++w) text += std::string(kWords[(i * 7 + p * 3 + w) % 12]) + " ";
      pages.push_back(text);
    }
    std::ofstream(docs / ("doc" + std::to_string(i) + ".pdf"), std::ios::binary)
        << ingest::testing::make_pdf(pages);
  }

  ::setenv("HOME", home.c_str(), 1);
  int port = free_port();
  platform::LaunchResult service = platform::launch_detached(
      {(platform::executable_directory() / "quilldex").string(), "-p", std::to_string(port)});
  if (!service.ok()) {
    std::fprintf(stderr, "cannot start the service\n");
    return 1;
  }
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  c.set_read_timeout(std::chrono::seconds(60));
  // Polls "/ping" up to 200 times, 50 ms apart (about 10 s), until the service answers. If it
  // never answers, the loop ends silently and setup goes on.
  for (int i = 0; i < 200 && !c.Post("/ping", "", "text/plain"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  c.Post("/add", json{{"source", {docs.string()}}}.dump(), "application/json");
  // Polls "/list" up to 600 times, 100 ms apart, until it reports at least the 40 generated files,
  // so the timed searches run against the full index.
  for (int i = 0; i < 600; ++i) {
    auto r = c.Get("/list");
    if (r && r->body != "null" && json::parse(r->body).size() >= 40) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  size_t with_hits = 0;
  // With keep_alive true, every search reuses `kept`. With it false, each search builds a
  // temporary client, so each request opens its own connection.
  auto run = [&](bool keep_alive) {
    std::vector<double> ms;
    httplib::Client kept("127.0.0.1", port);
    kept.set_keep_alive(true);
    for (int i = 0; i < searches; ++i) {
      std::string body =
          json{{"query", std::string(kWords[i % 12]) + " " + kWords[(i * 5) % 12]}, {"topn", 10}}.dump();
      auto t0 = Clock::now();
      httplib::Result r = keep_alive ? kept.Post("/search", body, "application/json")
                                     : httplib::Client("127.0.0.1", port)
                                           .Post("/search", body, "application/json");
      // The latency is recorded before the status check, so a failed request still adds its time.
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!r || r->status != 200) {
        std::fprintf(stderr, "search failed\n");
        break;
      }
      // Hits are counted only in the keep-alive run, so each query's result is counted once, not
      // twice.
      if (keep_alive && !json::parse(r->body)["result_items"].is_null()) ++with_hits;
    }
    return ms;
  };
  std::vector<double> kept = run(true);
  std::vector<double> fresh = run(false);
  c.Get("/close");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  platform::kill_process(service.pid);
  std::error_code ec;
  fs::remove_all(home, ec);

  // The 20 ms threshold sits well below the 40 ms delayed-ACK tail. Any held-back reply lands in
  // this count.
  auto over_20ms = [](const std::vector<double>& v) {
    return std::count_if(v.begin(), v.end(), [](double x) { return x > 20; });
  };
  std::printf("search latency, %d searches of 40 indexed PDFs (%zu with hits), 2 cores\n",
              searches, with_hits);
  std::printf("  keep-alive connection: p50 %.2f ms  p99 %.2f ms  max %.2f ms  (%ld over 20 ms)\n",
              bench::quantile(kept, 0.5), bench::quantile(kept, 0.99),
              bench::quantile(kept, 1.0), static_cast<long>(over_20ms(kept)));
  std::printf("  new connection each:   p50 %.2f ms  p99 %.2f ms  max %.2f ms  (%ld over 20 ms)\n",
              bench::quantile(fresh, 0.5), bench::quantile(fresh, 0.99),
              bench::quantile(fresh, 1.0), static_cast<long>(over_20ms(fresh)));
  // A value below 1 means the kept-alive connection's p99 is lower than the new-connection p99.
  std::printf("  p99 ratio keep-alive / new connection: %.2f\n",
              bench::quantile(kept, 0.99) / bench::quantile(fresh, 0.99));
  return 0;
}
