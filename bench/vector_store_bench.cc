// The vector store plug-in (loaded with dlopen, as the service loads it) on clustered synthetic
// 768-dimension vectors: add throughput, search p50/p99, recall@10 against the exact inner product,
// memory, with the same figures for a plain exact scan (an engine whose graph is switched off) in
// the same run. Before that, kill trials: a writer killed at a random moment, or just after a graph
// save began, must always leave an engine that opens with every acknowledged document.
//
//   vector_store_bench [--sizes 10000,200000|none] [--queries 200] [--kill-trials 8]
//                      [--model lowrank|isotropic] [--dir PATH]
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_util.h"
#include "semantic/zentrove_api.h"

namespace fs = std::filesystem;

namespace {

constexpr int kDim = 768;

struct Plugin {
  ZentroveInitFn init;
  ZentroveCreateTableFn create_table;
  ZentroveAddDocFn add_doc;
  ZentroveDoSearchFn do_search;
  ZentroveLoadFromLocalFn load_from_local;
  ZentrovePackResultsFn pack_results;
} plugin;

bool LoadPlugin() {
  void* lib = dlopen(ZENTROVE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return false;
  }
  plugin.init = reinterpret_cast<ZentroveInitFn>(dlsym(lib, "InitV2"));
  plugin.create_table = reinterpret_cast<ZentroveCreateTableFn>(dlsym(lib, "CreateTableV2"));
  plugin.add_doc = reinterpret_cast<ZentroveAddDocFn>(dlsym(lib, "AddDocV2"));
  plugin.do_search = reinterpret_cast<ZentroveDoSearchFn>(dlsym(lib, "DoSearchV2"));
  plugin.load_from_local = reinterpret_cast<ZentroveLoadFromLocalFn>(dlsym(lib, "LoadFromLocalV2"));
  plugin.pack_results = reinterpret_cast<ZentrovePackResultsFn>(dlsym(lib, "PackResultsV2"));
  return plugin.init && plugin.create_table && plugin.add_doc && plugin.do_search && plugin.load_from_local &&
         plugin.pack_results;
}

// The documents engines' schema; `graph_threshold` 0 keeps the engine an exact scan at any size,
// < 0 leaves the store's default.
tig_gamma::TableInfo Table(long graph_threshold) {
  tig_gamma::TableInfo t;
  t.name = "VarnelleGeneral";
  t.scalar_fields.push_back({"_id", tig_gamma::kInt32Type, false});
  tig_gamma::VectorInfo v;
  v.name = "embedding";
  v.data_type = tig_gamma::kFloatType;
  v.dimension = kDim;
  v.model_name = "nomic";
  v.storage_kind = "Mmap";
  v.storage_settings = "{\"cache_size\":2000}";
  t.vector_fields.push_back(v);
  t.build_size = 10000;
  t.index_kind = "IVFPQ";
  t.index_settings = graph_threshold < 0 ? std::string("{\"ncentroids\":256, \"nsubvector\":16}")
                                         : "{\"graph_threshold\":" + std::to_string(graph_threshold) + "}";
  return t;
}

std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

tig_gamma::Doc PageDoc(int32_t id, const float* vector) {
  tig_gamma::Doc d;
  d.key = Bytes(&id, 4);
  d.AddField({"_id", Bytes(&id, 4), "", tig_gamma::kInt32Type, {}});
  d.AddField({"embedding", Bytes(vector, kDim * sizeof(float)), "", tig_gamma::kVectorType, {}});
  return d;
}

// Top-10 ids and scores; the search's wall time in milliseconds goes to `*ms`.
std::vector<std::pair<int, double>> Search(void* engine, const std::vector<float>& q, int topn, double* ms) {
  tig_gamma::VectorQuery vq;
  vq.field_name = "embedding";
  vq.vector = Bytes(q.data(), q.size() * sizeof(float));
  vq.min_score = -1e9;
  vq.max_score = 1e9;
  vq.use_weight = 1;
  tig_gamma::Request r;
  r.topn = topn;
  r.exhaustive = 1;
  r.vector_queries.push_back(vq);
  r.search_settings = "{\"metric_type\":\"InnerProduct\"}";
  tig_gamma::Response response;
  auto start = bench::Clock::now();
  int rc = plugin.do_search(engine, &r, &response);
  plugin.pack_results(&response, "_id");
  if (ms != nullptr) *ms = std::chrono::duration<double, std::milli>(bench::Clock::now() - start).count();
  std::vector<std::pair<int, double>> out;
  if (rc != 0 || response.result_sets.empty()) return out;
  for (const auto& item : response.result_sets[0].items) out.emplace_back(std::stoi(item.values[0]), item.score);
  return out;
}

double RssMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Synthetic embeddings. "lowrank" (the default) is like text embeddings: points of a few clusters
// in a 48-dimension latent space, mapped to 768 dimensions by one random matrix, plus a little
// noise in every dimension, normalised. "isotropic" puts each point at its cluster's centre plus
// noise in all 768 dimensions: the neighbours inside a cluster are then near ties, the hardest case
// for a graph. The first `n` rows are the stored vectors, the rest (from the same model) questions.
std::vector<float> Embeddings(const std::string& model, size_t n, size_t clusters, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  constexpr int kLatent = 48;
  const int space = model == "isotropic" ? kDim : kLatent;
  std::vector<float> centres(clusters * static_cast<size_t>(space));
  for (auto& x : centres) x = normal(rng);
  std::vector<float> map(model == "isotropic" ? 0 : static_cast<size_t>(kDim) * kLatent);
  for (auto& x : map) x = normal(rng);
  std::vector<float> out(n * kDim);
  std::vector<float> latent(static_cast<size_t>(space));
  for (size_t i = 0; i < n; ++i) {
    const float* c = &centres[(rng() % clusters) * static_cast<size_t>(space)];
    float* row = &out[i * kDim];
    if (model == "isotropic") {
      for (int d = 0; d < kDim; ++d) row[d] = c[d] + 0.6f * normal(rng);
    } else {
      for (int l = 0; l < kLatent; ++l) latent[static_cast<size_t>(l)] = c[l] + 0.5f * normal(rng);
      for (int d = 0; d < kDim; ++d) {
        float v = 0;
        for (int l = 0; l < kLatent; ++l) v += map[static_cast<size_t>(d) * kLatent + static_cast<size_t>(l)] * latent[static_cast<size_t>(l)];
        row[d] = v + normal(rng);
      }
    }
    double norm = 0;
    for (int d = 0; d < kDim; ++d) norm += double(row[d]) * row[d];
    for (int d = 0; d < kDim; ++d) row[d] = static_cast<float>(row[d] / std::sqrt(norm));
  }
  return out;
}

struct Figures {
  double adds_per_s = 0, ready_s = 0, p50 = 0, p99 = 0, mib = 0;
};

void Fill(void* engine, const std::vector<float>& data, size_t n, Figures* f) {
  double before = RssMiB();
  auto start = bench::Clock::now();
  for (size_t i = 0; i < n; ++i) {
    auto doc = PageDoc(static_cast<int32_t>(i), &data[i * kDim]);
    if (plugin.add_doc(engine, &doc) != 0) std::fprintf(stderr, "add %zu failed\n", i);
  }
  double add_s = std::chrono::duration<double>(bench::Clock::now() - start).count();
  plugin.load_from_local(engine);
  f->ready_s = std::chrono::duration<double>(bench::Clock::now() - start).count();
  f->adds_per_s = static_cast<double>(n) / add_s;
  f->mib = RssMiB() - before;
}

void RunSize(const fs::path& root, const std::string& model, size_t n, int queries) {
  std::printf("\n== %zu vectors of %d floats (%s clusters) ==\n", n, kDim, model.c_str());
  std::fflush(stdout);
  const size_t clusters = std::max<size_t>(10, n / 1000);
  std::vector<float> data =
      Embeddings(model, n + static_cast<size_t>(queries), clusters, 1234u + static_cast<unsigned>(n));

  const fs::path graph_dir = root / ("graph-" + std::to_string(n));
  const fs::path exact_dir = root / ("exact-" + std::to_string(n));
  void* graph = plugin.init((graph_dir / "log").c_str(), (graph_dir / "data").c_str());
  void* exact = plugin.init((exact_dir / "log").c_str(), (exact_dir / "data").c_str());
  auto graph_table = Table(-1);
  auto exact_table = Table(0);
  if (graph == nullptr || exact == nullptr || plugin.create_table(graph, &graph_table) != 0 ||
      plugin.create_table(exact, &exact_table) != 0) {
    std::fprintf(stderr, "cannot create the engines under %s (remove it first)\n", root.c_str());
    return;
  }
  Figures g, e;
  Fill(graph, data, n, &g);
  std::printf("plug-in: %zu added, searchable by graph after %.1f s\n", n, g.ready_s);
  std::fflush(stdout);
  Fill(exact, data, n, &e);

  std::vector<double> graph_ms, exact_ms;
  double recall = 0, worst_score_gap = 0;
  for (int qi = 0; qi < queries; ++qi) {
    const float* question = &data[(n + static_cast<size_t>(qi)) * kDim];
    std::vector<float> q(question, question + kDim);
    double gm = 0, em = 0;
    auto truth = Search(exact, q, 10, &em);
    auto found = Search(graph, q, 10, &gm);
    graph_ms.push_back(gm);
    exact_ms.push_back(em);
    std::set<int> want;
    for (auto& [id, score] : truth) want.insert(id);
    int hit = 0;
    for (auto& [id, score] : found) {
      if (want.count(id)) {
        ++hit;
        for (auto& [tid, tscore] : truth) {
          if (tid == id) worst_score_gap = std::max(worst_score_gap, std::fabs(tscore - score));
        }
      }
    }
    recall += truth.empty() ? 1.0 : static_cast<double>(hit) / static_cast<double>(truth.size());
  }
  g.p50 = bench::quantile(graph_ms, 0.5);
  g.p99 = bench::quantile(graph_ms, 0.99);
  e.p50 = bench::quantile(exact_ms, 0.5);
  e.p99 = bench::quantile(exact_ms, 0.99);
  std::printf("%-22s %12s %10s %10s %10s %12s %10s\n", "", "adds/s", "ready s", "p50 ms", "p99 ms", "recall@10",
              "MiB");
  std::printf("%-22s %12.0f %10.1f %10.3f %10.3f %12.4f %10.0f\n", "plug-in (graph>=20k)", g.adds_per_s, g.ready_s,
              g.p50, g.p99, recall / queries, g.mib);
  std::printf("%-22s %12.0f %10.1f %10.3f %10.3f %12.4f %10.0f\n", "plain exact scan", e.adds_per_s, e.ready_s, e.p50,
              e.p99, 1.0, e.mib);
  std::printf("exact p50 / plug-in p50: %.1f   largest score difference on common hits: %.2g\n", e.p50 / g.p50,
              worst_score_gap);
  std::fflush(stdout);
}

// A writer adds vectors (graph threshold 2,000, so it also builds and saves graphs) and is killed
// at a random moment; a fresh process must then open the engine with every acknowledged document.
void KillTrials(const fs::path& root, int trials) {
  if (trials <= 0) return;
  std::printf("\n== kill trials: writer killed during adds and graph saves ==\n");
  std::fflush(stdout);
  const fs::path dir = root / "kill";
  const std::string log = (dir / "log").string(), data_dir = (dir / "data").string();
  std::vector<float> pool = Embeddings("lowrank", 4096, 40, 77);
  std::mt19937 rng(5);
  int opened = 0, during_save = 0, lost = 0;
  size_t acked_total = 0;
  int next_id = 0;
  for (int t = 0; t < trials; ++t) {
    int acks[2];
    if (pipe(acks) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
      close(acks[0]);
      void* h = plugin.init(log.c_str(), data_dir.c_str());
      if (h == nullptr) _exit(2);
      if (t == 0) {
        auto table = Table(2000);
        if (plugin.create_table(h, &table) != 0) _exit(3);
      }
      for (int id = next_id; id < next_id + 3000; ++id) {
        auto doc = PageDoc(id, &pool[static_cast<size_t>(id % 4096) * kDim]);
        if (plugin.add_doc(h, &doc) != 0) _exit(4);
        if (write(acks[1], &id, sizeof id) != sizeof id) _exit(5);
      }
      pause();  // the graph may still be building or saving
      _exit(0);
    }
    close(acks[1]);
    if (t % 2 == 0) {
      // Kill anywhere in the first seconds (reopen, graph load or rebuild, adds, saves).
      usleep(static_cast<useconds_t>(300000 + rng() % 5000000));
    } else {
      // Kill as soon as a graph save has started (or after 30 s).
      const fs::path tmp = fs::path(data_dir) / "graph.hnsw.tmp";
      for (int waited = 0; waited < 300000 && !fs::exists(tmp); ++waited) usleep(100);
      usleep(static_cast<useconds_t>(rng() % 20000));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    int id, last = next_id - 1;
    while (read(acks[0], &id, sizeof id) == sizeof id) last = id;
    close(acks[0]);
    acked_total += static_cast<size_t>(last + 1 - next_id);
    if (fs::exists(fs::path(data_dir) / "graph.hnsw.tmp") || fs::exists(fs::path(data_dir) / "graph.meta.tmp")) {
      ++during_save;
    }
    // Reopen in a fresh process and count.
    int counts[2];
    if (pipe(counts) != 0) return;
    pid_t check = fork();
    if (check == 0) {
      close(counts[0]);
      long stored = -1;
      if (void* h = plugin.init(log.c_str(), data_dir.c_str())) {
        stored = static_cast<long>(Search(h, std::vector<float>(kDim, 0.0f), 1 << 30, nullptr).size());
      }
      (void)!write(counts[1], &stored, sizeof stored);
      _exit(0);
    }
    close(counts[1]);
    long stored = -1;
    (void)!read(counts[0], &stored, sizeof stored);
    close(counts[0]);
    waitpid(check, nullptr, 0);
    if (stored >= 0) ++opened;
    // Ids are dense: every acknowledged one must be there, plus at most the one being written.
    if (stored < last + 1) ++lost;
    next_id = static_cast<int>(std::max<long>(stored, last + 1));
  }
  std::printf("trials %d, engine opened after %d, kills during a graph save %d, trials that lost an acknowledged "
              "document %d, documents acknowledged %zu\n",
              trials, opened, during_save, lost, acked_total);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {10000, 200000};
  int queries = 200, kill_trials = 8;
  std::string model = "lowrank";
  fs::path root = fs::temp_directory_path() / ("vector-store-bench-" + std::to_string(getpid()));
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--sizes") {
      sizes.clear();
      if (value == "none") continue;
      for (size_t pos = 0; pos < value.size();) {
        size_t comma = value.find(',', pos);
        sizes.push_back(std::stoul(value.substr(pos, comma - pos)));
        pos = comma == std::string::npos ? value.size() : comma + 1;
      }
    } else if (flag == "--queries") {
      queries = std::stoi(value);
    } else if (flag == "--kill-trials") {
      kill_trials = std::stoi(value);
    } else if (flag == "--model") {
      model = value;
    } else if (flag == "--dir") {
      root = value;
    }
  }
  if (!LoadPlugin()) return 1;
  std::printf("vector store bench: dimension %d, %d queries per size, folder %s\n", kDim, queries, root.c_str());
  KillTrials(root, kill_trials);
  for (size_t n : sizes) RunSize(root, model, n, queries);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
