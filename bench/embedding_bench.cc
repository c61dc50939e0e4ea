// Pages embedded per second through the real embedding server: llama.cpp's llama-server started
// with the service's command line on a 768-dimension model, fed one page at a time with request
// style A as the page-embedding job does (embed, then normalise). Prints the median of the runs.
//
//   SRC=$(bash scripts/llama-server.sh source)
//   PYTHONPATH=$SRC/gguf-py /usr/bin/python3 tests/support/make_test_gguf.py embedding /tmp/emb.gguf
//   build-rel/bin/embedding_bench --server $(bash scripts/llama-server.sh path) --model /tmp/emb.gguf
//
// Options: --pages N (per run, default 60), --runs N (default 3), --words N (per page, default 350).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "platform/platform.h"
#include "semantic/embedding.h"

namespace {

// Pages of plausible English words, the same on every run.
std::vector<std::string> make_pages(size_t count, size_t words) {
  static const char* kWords[] = {
      "analysis", "model",   "results", "method",  "data",    "network", "learning", "protein",
      "cell",     "energy",  "system",  "process", "theory",  "sample",  "surface",  "signal",
      "measured", "between", "during",  "which",   "their",   "these",   "under",    "within",
      "temperature", "structure", "function", "response", "increase", "observed", "significant",
      "the", "of", "and", "in", "to", "is", "for", "with", "on", "by", "as", "that", "we", "were"};
  std::mt19937 rng(11);
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  std::vector<std::string> pages;
  for (size_t p = 0; p < count; ++p) {
    std::string page;
    for (size_t w = 0; w < words; ++w) {
      if (w) page += (w % 17 == 0) ? ". " : " ";
      page += kWords[pick(rng)];
    }
    pages.push_back(std::move(page));
  }
  return pages;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, model;
  size_t pages_per_run = 60, runs = 3, words = 350;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i], value = argv[i + 1];
    if (opt == "--server") server = value;
    else if (opt == "--model") model = value;
    else if (opt == "--pages") pages_per_run = std::stoul(value);
    else if (opt == "--runs") runs = std::stoul(value);
    else if (opt == "--words") words = std::stoul(value);
  }
  if (server.empty() || model.empty()) {
    std::fprintf(stderr, "usage: embedding_bench --server LLAMA_SERVER --model MODEL.gguf "
                         "[--pages N] [--runs N] [--words N]\n");
    return 2;
  }

  // The service's launch command, on a free port so the benchmark runs beside the service.
  const int port = [] {
    for (int p = 19100; p < 19200; ++p) {
      if (platform::tcp_port_state(p) == -2) return p;
    }
    return 19199;
  }();
  semantic::EmbeddingPaths paths;
  paths.server = server;
  paths.model = model;
  platform::LaunchResult launched = platform::launch_detached(semantic::embedding_server_argv(paths, port));
  if (!launched.ok()) {
    std::fprintf(stderr, "cannot start %s (errno %d)\n", server.c_str(), launched.error);
    return 1;
  }
  semantic::EmbeddingClient client({.port = port});
  auto deadline = bench::Clock::now() + std::chrono::minutes(2);
  while (client.embed_style_a("warm up").outcome != semantic::EmbeddingClient::Outcome::kVector) {
    if (bench::Clock::now() > deadline) {
      std::fprintf(stderr, "the server did not come up\n");
      platform::kill_process(launched.pid);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  const std::vector<std::string> pages = make_pages(pages_per_run, words);
  size_t bytes = 0;
  for (const auto& p : pages) bytes += p.size();
  std::vector<double> rates;
  size_t dimension = 0, failed = 0;
  for (size_t r = 0; r < runs; ++r) {
    auto start = bench::Clock::now();
    for (const std::string& page : pages) {
      semantic::EmbeddingClient::Result result = client.embed_style_a(page);
      if (result.outcome != semantic::EmbeddingClient::Outcome::kVector) {
        ++failed;
        continue;
      }
      semantic::normalizeFast(result.vector.data(), result.vector.size());
      dimension = result.vector.size();
    }
    double seconds = std::chrono::duration<double>(bench::Clock::now() - start).count();
    rates.push_back(static_cast<double>(pages.size()) / seconds);
    std::printf("run %zu: %zu pages in %.2f s = %.1f pages/s\n", r + 1, pages.size(), seconds,
                rates.back());
  }
  platform::kill_process(launched.pid);
  std::printf("embedding server: %zu-value vectors, pages of %zu words (%zu bytes on average), "
              "%zu failed\n",
              dimension, words, bytes / pages.size(), failed);
  std::printf("pages embedded per second (median of %zu runs, one request at a time): %.1f\n", runs,
              bench::median(rates));
  return failed == 0 && dimension == semantic::kEmbeddingDimension ? 0 : 1;
}
