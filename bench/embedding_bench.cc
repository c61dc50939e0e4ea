// Pages embedded per second through the real embedding server: llama.cpp's llama-server started
// with the service's command line on a 768-dimension model. The same pages go
//   - straight to the server, one request per page (style A with the passage prefix),
//   - straight to the server in batches of 2, 4, 8 and 16 pages per request (the best is kept),
//   - through the service's page job (the backlog over a full-text index and a vector engine),
// and for each the bench prints pages/s (median of the runs), the CPU seconds of the bench's
// threads and of the server per page, beside wall time, and the machine's load average. Then a
// question's embedding plus vector search is timed (p50, p99, max; the embedding's part apart)
// idle and while the backlog drains: questions in a row, and questions far apart (each finds the
// job sending pages again), with the CPU of the bench's threads and of the server per second.
//
//   SRC=$(bash scripts/llama-server.sh source)
//   PYTHONPATH=$SRC/gguf-py /usr/bin/python3 tests/support/make_test_gguf.py embedding /tmp/emb.gguf
//   build-rel/bin/embedding_bench --server $(bash scripts/llama-server.sh path) --model /tmp/emb.gguf
//
// Options: --pages N (per run, default 96), --runs N (default 3), --words N (per page, default 350),
// --questions N (in a row, and idle; default 60), --apart N (default 20), --gap MS (between those,
// default 2000), --latency-pages N (the backlog the questions run beside, default 1500),
// --latency-only 1 (skips the throughput figures).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/agent_thread_pool.h"
#include "bench_util.h"
#include "platform/platform.h"
#include "semantic/embedding.h"
#include "semantic/embedding_backlog.h"
#include "semantic/question_server.h"
#include "semantic/vector_store.h"
#include "semantic/zentrove_library.h"
#include "textsearch/text_indexes.h"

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

// CPU seconds (user + system) of all threads of this process.
double self_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of process `pid` (all its threads) from /proc (it is not reaped, so RUSAGE_CHILDREN
// would not count it).
double process_cpu(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string load_average() {
  double l[3] = {0, 0, 0};
  if (::getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

struct Figure {
  std::string name;
  std::vector<double> rates;
  double wall = 0, bench_cpu = 0, server_cpu = 0;
  size_t pages = 0;
};

void print(const Figure& f) {
  std::printf("%-34s %8.1f pages/s (median)   per page: wall %6.2f ms, bench CPU %6.2f ms, server CPU %6.2f ms\n",
              f.name.c_str(), bench::median(f.rates), 1000 * f.wall / f.pages, 1000 * f.bench_cpu / f.pages,
              1000 * f.server_cpu / f.pages);
}

// Runs `body` `runs` times, each over `pages` pages; `body` returns the pages that got a vector.
Figure measure(const std::string& name, size_t runs, size_t pages, int server_pid,
               const std::function<size_t()>& body) {
  Figure f{name, {}, 0, 0, 0, 0};
  for (size_t r = 0; r < runs; ++r) {
    const double cpu0 = self_cpu(), server0 = process_cpu(server_pid);
    auto start = bench::Clock::now();
    size_t done = body();
    double seconds = std::chrono::duration<double>(bench::Clock::now() - start).count();
    f.wall += seconds;
    f.bench_cpu += self_cpu() - cpu0;
    f.server_cpu += process_cpu(server_pid) - server0;
    f.pages += pages;
    f.rates.push_back(static_cast<double>(done) / seconds);
  }
  return f;
}

// The service's vector side in a temporary folder: a vector store over the plug-in, one documents
// engine, a full-text index holding the pages (ten to a file), and the backlog.
struct ServiceSide {
  std::filesystem::path dir;
  std::shared_ptr<semantic::EmbeddingService> embedding;
  VdbEngines registry;
  AgentThreadPool pool{1};
  std::unique_ptr<semantic::VectorStore> store;
  TextIndexes indexes;
  std::unique_ptr<semantic::EmbeddingBacklog> backlog;

  ServiceSide(const std::filesystem::path& folder, int port, const std::vector<std::string>& pages,
              semantic::BacklogOptions b = {})
      : dir(folder), embedding(std::make_shared<semantic::EmbeddingService>(
                         semantic::EmbeddingClient::Options{.port = port})) {
    std::filesystem::create_directories(dir);
    static std::shared_ptr<const semantic::ZentroveLibrary> lib = [] {
      std::ostringstream lines;
      return std::shared_ptr<const semantic::ZentroveLibrary>(
          semantic::ZentroveLibrary::load({ZENTROVE_LIBRARY_PATH}, lines));
    }();
    semantic::VectorStoreOptions options;
    options.parsed_pages_vdb_dir = dir / "vectors";
    options.embedding_paths = semantic::EmbeddingPaths::under(dir);
    options.embedding_port = port;
    embedding->is_embedding_server_ok = true;  // the bench's own server runs already
    store = std::make_unique<semantic::VectorStore>(lib, options, registry, pool, embedding);
    store->check_sqlite_zentrove_ready();
    for (size_t i = 0; i < pages.size(); ++i) {
      std::string file = "file" + std::to_string(i / 10);
      indexes.varnelle_text_index.addDocument({std::string(64, 'a' + static_cast<char>(i / 10 % 26)),
                                               "/bench/" + file + ".pdf", file, pages[i]});
    }
    b.progress_every = std::chrono::hours(1);
    backlog = std::make_unique<semantic::EmbeddingBacklog>(indexes, registry, embedding, b);
  }
};

// Question latencies (embedding + vector search through the documents engine), in ms, with the
// part spent on the question's embedding, and the CPU the phase used.
struct Latencies {
  std::vector<double> total, embedding;
  double wall = 0, bench_cpu = 0, server_cpu = 0;
};

Latencies question_latencies(VectorEngine& engine, size_t count, std::chrono::milliseconds gap,
                             const std::function<double()>& servers_cpu,
                             const std::function<bool()>& keep_going) {
  Latencies l;
  const double cpu0 = self_cpu(), server0 = servers_cpu();
  const auto phase = bench::Clock::now();
  for (size_t i = 0; i < count && keep_going(); ++i) {
    auto start = bench::Clock::now();
    VectorRanking r = engine.rank("which method measured the protein signal " + std::to_string(i), 10);
    auto end = bench::Clock::now();
    l.total.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    l.embedding.push_back(std::chrono::duration<double, std::milli>(r.embedding_done - start).count());
    if (!r.failure.empty()) std::fprintf(stderr, "question failed: %s\n", r.failure.c_str());
    std::this_thread::sleep_for(gap);
  }
  l.wall = std::chrono::duration<double>(bench::Clock::now() - phase).count();
  l.bench_cpu = self_cpu() - cpu0;
  l.server_cpu = servers_cpu() - server0;
  return l;
}

void print_latencies(const char* name, const Latencies& l) {
  if (l.total.empty()) {
    std::printf("%-40s none timed\n", name);
    return;
  }
  std::printf("%-40s %3zu questions: p50 %7.1f ms, p99 %7.1f ms, max %7.1f ms (embedding p50 %6.1f, "
              "p99 %6.1f); CPU/s of wall: bench %.2f, servers %.2f\n",
              name, l.total.size(), bench::quantile(l.total, 0.5), bench::quantile(l.total, 0.99),
              bench::quantile(l.total, 1.0), bench::quantile(l.embedding, 0.5),
              bench::quantile(l.embedding, 0.99), l.bench_cpu / l.wall, l.server_cpu / l.wall);
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, model;
  size_t pages_per_run = 96, runs = 3, words = 350, questions = 60, apart_count = 20, gap_ms = 2000,
         latency_pages = 1500;
  bool throughput_only_skipped = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i], value = argv[i + 1];
    if (opt == "--server") server = value;
    else if (opt == "--model") model = value;
    else if (opt == "--pages") pages_per_run = std::stoul(value);
    else if (opt == "--runs") runs = std::stoul(value);
    else if (opt == "--words") words = std::stoul(value);
    else if (opt == "--questions") questions = std::stoul(value);
    else if (opt == "--apart") apart_count = std::stoul(value);
    else if (opt == "--gap") gap_ms = std::stoul(value);
    else if (opt == "--latency-pages") latency_pages = std::stoul(value);
    else if (opt == "--latency-only") throughput_only_skipped = value == "1";
  }
  if (server.empty() || model.empty()) {
    std::fprintf(stderr, "usage: embedding_bench --server LLAMA_SERVER --model MODEL.gguf "
                         "[--pages N] [--runs N] [--words N] [--questions N]\n");
    return 2;
  }
  std::printf("load average at start: %s\n", load_average().c_str());

  // The service's launch command (lower priority included), on a free port so the benchmark
  // runs beside the service.
  const int port = [] {
    for (int p = 19100; p < 19200; ++p) {
      if (platform::tcp_port_state(p) == -2) return p;
    }
    return 19199;
  }();
  semantic::EmbeddingPaths paths;
  paths.server = server;
  paths.model = model;
  const int pid = semantic::launch_embedding_server(paths, port);
  if (pid <= 0) {
    std::fprintf(stderr, "cannot start %s\n", server.c_str());
    return 1;
  }
  semantic::EmbeddingClient client({.port = port});
  auto deadline = bench::Clock::now() + std::chrono::minutes(2);
  while (client.embed_style_a("warm up").outcome != semantic::EmbeddingClient::Outcome::kVector) {
    if (bench::Clock::now() > deadline) {
      std::fprintf(stderr, "the server did not come up\n");
      platform::kill_process(pid);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  semantic::lower_priority(pid);

  const std::vector<std::string> pages = make_pages(pages_per_run, words);
  size_t bytes = 0;
  for (const auto& p : pages) bytes += p.size();
  std::printf("%zu pages of %zu words (%zu bytes on average), %zu runs each\n", pages.size(), words,
              bytes / pages.size(), runs);
  size_t failed = 0;

  auto direct = [&](size_t batch) {
    return [&, batch] {
      size_t done = 0;
      for (size_t from = 0; from < pages.size(); from += batch) {
        std::vector<std::string_view> texts;
        for (size_t i = from; i < std::min(pages.size(), from + batch); ++i) texts.push_back(pages[i]);
        for (auto& r : client.embed_documents(texts)) {
          if (r.outcome != semantic::EmbeddingClient::Outcome::kVector ||
              r.vector.size() != semantic::kEmbeddingDimension) {
            ++failed;
            continue;
          }
          semantic::normalizeFast(r.vector.data(), r.vector.size());
          ++done;
        }
      }
      return done;
    };
  };

  Figure one, best, job;
  size_t run_no = 0;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path() /
                                    ("embedding_bench." + std::to_string(::getpid()));
  if (!throughput_only_skipped) {
    one = measure("direct, one page per request", runs, pages.size(), pid, direct(1));
    print(one);
    for (size_t batch : {2, 4, 8, 16}) {
      Figure f = measure("direct, " + std::to_string(batch) + " pages per request", runs, pages.size(), pid,
                         direct(batch));
      print(f);
      if (best.rates.empty() || bench::median(f.rates) > bench::median(best.rates)) best = f;
    }

    job = measure("service job (backlog, engine)", runs, pages.size(), pid, [&] {
      ServiceSide side(tmp / std::to_string(run_no++), port, pages);
      side.backlog->start();
      bool drained = side.backlog->wait_until_drained(std::chrono::minutes(10));
      side.backlog->stop();
      nlohmann::json status = side.backlog->status();
      if (!drained) ++failed;
      return status["pages_with_vector"].get<size_t>();
    });
    print(job);
  }

  // A question's latency while the backlog drains, and idle: questions in a row (a search
  // session, `--questions` of them 20 ms apart), and questions far apart (`--apart` of them,
  // `--gap` ms apart, so that each one finds the job sending pages again). Once with the job's
  // own settings, once with a job that only holds back while a question is being embedded and
  // always sends full batches (as before it yielded to searches).
  struct Policy {
    const char* name;
    semantic::BacklogOptions options;
    bool question_server;
    Latencies row, apart, idle;
  };
  semantic::BacklogOptions eager;
  eager.search_quiet = std::chrono::milliseconds(0);
  eager.search_recent = std::chrono::milliseconds(0);
  std::vector<Policy> policies = {
      {"as the service runs (job yields, questions to their own server)", {}, true, {}, {}, {}},
      {"job yields, questions to the page server", {}, false, {}, {}, {}},
      {"job does not yield, questions to the page server", eager, false, {}, {}, {}}};
  for (Policy& policy : policies) {
    std::vector<std::string> many = make_pages(latency_pages, words);
    ServiceSide side(tmp / ("latency" + std::to_string(run_no++)), port, many, policy.options);
    std::shared_ptr<VectorEngine> engine = side.registry.find_or_create(kVarnelleVecDB);
    auto draining = [&] { return side.backlog->status()["pages_waiting"].get<size_t>() > 0; };
    std::unique_ptr<semantic::QuestionServer> questions_server;
    if (policy.question_server) {
      questions_server = std::make_unique<semantic::QuestionServer>(
          side.embedding, semantic::QuestionServer::Options{.paths = paths});
      questions_server->start();
      auto until = bench::Clock::now() + std::chrono::minutes(2);
      while (questions_server->port() == 0 && bench::Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (questions_server->port() == 0) {
        std::fprintf(stderr, "the question server did not come up\n");
        ++failed;
      }
    }
    // Both servers' threads.
    auto servers_cpu = [&] {
      return process_cpu(pid) + (questions_server ? process_cpu(questions_server->pid()) : 0.0);
    };
    side.backlog->start();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    policy.row = question_latencies(*engine, questions, std::chrono::milliseconds(20), servers_cpu, draining);
    policy.apart = question_latencies(*engine, apart_count, std::chrono::milliseconds(gap_ms), servers_cpu, draining);
    if (!draining()) std::printf("(the backlog drained during the questions: raise --latency-pages)\n");
    side.backlog->stop();
    policy.idle = question_latencies(*engine, questions, std::chrono::milliseconds(20), servers_cpu, [] { return true; });
    if (questions_server) questions_server->stop();
  }
  std::filesystem::remove_all(tmp);
  platform::kill_process(pid);

  if (!throughput_only_skipped) {
    const double best_rate = bench::median(best.rates);
    std::printf("\nbest direct batch: %s\n", best.name.c_str());
    std::printf("service job / best direct batched: %.2f\n", bench::median(job.rates) / best_rate);
    std::printf("best direct batched / one page per request: %.2f (server CPU per page: %.2f)\n",
                best_rate / bench::median(one.rates),
                (best.server_cpu / best.pages) / (one.server_cpu / one.pages));
  }
  std::printf("\nquestion = embedding + vector search; load average now %s\n", load_average().c_str());
  for (const Policy& p : policies) {
    std::printf("%s:\n", p.name);
    print_latencies("  idle", p.idle);
    print_latencies("  draining, questions 20 ms apart", p.row);
    char name[64];
    std::snprintf(name, sizeof name, "  draining, questions %zu ms apart", gap_ms);
    print_latencies(name, p.apart);
    if (p.idle.total.empty()) continue;
    const double idle99 = bench::quantile(p.idle.total, 0.99), idle50 = bench::quantile(p.idle.total, 0.5);
    for (const auto& [label, l] : {std::pair<const char*, const Latencies*>{"20 ms apart", &p.row},
                                   {"far apart", &p.apart}}) {
      if (l->total.empty()) continue;
      std::printf("  draining / idle, %-12s p50 ratio %.2f, p99 ratio %.2f\n", label,
                  bench::quantile(l->total, 0.5) / idle50, bench::quantile(l->total, 0.99) / idle99);
    }
  }
  std::printf("load average at end: %s; %zu failed\n", load_average().c_str(), failed);
  return failed == 0 ? 0 : 1;
}
