// Keeping a library in step with the disk: the start-up scan of a folder of unchanged files with
// the content hash cache (one status call per file) against without it (every file read and
// hashed, which is what a start without the cache costs before it can tell nothing changed); the
// cache's own load; and, through the real service, the time from a PDF landing in a watched folder
// to its first hit in "/search".
//
//   library_watch_bench [FILES=5000] [FILE_BYTES=65536] [LANDINGS=5]
//
// Figures: wall and CPU seconds (this process, every thread) of the first run and the median of
// the warm repeats; for the service, the CPU of the service and its extraction children over the
// landings; the machine's load average. The files' pages are in the system's file cache (they were
// just written): a cold disk makes the run without the cache slower still, never the other faster.
#include <httplib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bench_util.h"
#include "ingest/extractors.h"
#include "ingest/library_watch.h"
#include "ingest/test_fixtures.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using bench::Clock;
using nlohmann::json;

namespace {

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// CPU seconds (user + system) of `pid` and of its direct children, from /proc.
double process_tree_cpu(int pid) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long long ppid = 0, skip = 0, utime = 0, stime = 0;
    rest >> state >> ppid;
    for (int i = 0; i < 9; ++i) rest >> skip;
    rest >> utime >> stime;
    if (std::stoll(name) == pid || ppid == pid) total += static_cast<double>(utime + stime) / tick;
  }
  return total;
}

ingest::FileIdentity identity_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  ingest::FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

struct Figure {
  double first_wall = 0, first_cpu = 0;
  std::vector<double> wall, cpu;
};

// Runs `work` once cold and `repeats` times warm.
Figure measure(int repeats, const std::function<void()>& work) {
  Figure f;
  for (int i = 0; i <= repeats; ++i) {
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    work();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - c0;
    if (i == 0) {
      f.first_wall = wall;
      f.first_cpu = cpu;
    } else {
      f.wall.push_back(wall);
      f.cpu.push_back(cpu);
    }
  }
  return f;
}

void print(const char* what, const Figure& f) {
  std::printf("  %-34s first %8.3f s wall %8.3f s CPU | warm median %8.3f s wall %8.3f s CPU\n",
              what, f.first_wall, f.first_cpu, bench::median(f.wall), bench::median(f.cpu));
}

bool searchable(httplib::Client& c, const std::string& word) {
  auto r = c.Post("/search", json{{"query", word}, {"topn", 3}, {"is_private", false}}.dump(),
                  "application/json");
  if (!r) return false;
  json j = json::parse(r->body, nullptr, false);
  if (!j.is_object() || !j["result_items"].is_array()) return false;
  for (const auto& hit : j["result_items"]) {
    if (hit["context"].get<std::string>().find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 5000;
  const size_t file_bytes = argc > 2 ? static_cast<size_t>(std::atoll(argv[2])) : 65536;
  const int landings = argc > 3 ? std::atoi(argv[3]) : 5;
  std::printf("library_watch_bench: %d files of %zu bytes; load average %s\n", files, file_bytes,
              load_average().c_str());

  char work_template[] = "/tmp/quilldex-watch-bench-XXXXXX";
  const fs::path work = ::mkdtemp(work_template);
  const fs::path library = work / "library";
  std::vector<std::string> paths;
  {
    std::string bytes(file_bytes, 'x');
    for (int i = 0; i < files; ++i) {
      const fs::path p = library / ("d" + std::to_string(i / 100)) / ("paper" + std::to_string(i) + ".pdf");
      fs::create_directories(p.parent_path());
      const std::string head = "%PDF-1.4 file " + std::to_string(i) + "\n";
      std::memcpy(bytes.data(), head.data(), std::min(head.size(), bytes.size()));
      std::ofstream(p, std::ios::binary) << bytes;
      paths.push_back(p.string());
    }
  }
  const ingest::WatchedSource source{library.string(), true, false};
  // The library as indexed: every file registered with its content hash.
  InvertedIndex index;
  ingest::HashCache cache;
  ingest::IndexingProgress progress(std::cout);
  for (const std::string& p : paths) {
    const std::string hash = ingest::getFileSHA256(p);
    index.register_file(hash, p);
    index.set_file_status(p, true);
  }
  std::this_thread::sleep_for(ingest::HashCache::kRacyAge + std::chrono::milliseconds(100));

  std::printf("start-up scan of %d unchanged files (%d warm repeats):\n", files, 4);
  size_t to_read = 0;
  Figure without = measure(4, [&] {
    // No cache: every file is a stranger until it has been read and hashed.
    ingest::HashCache empty;
    ingest::SourceChanges c = ingest::scan_source(source, index, empty, nullptr, nullptr);
    to_read = c.changed.size();
    for (const auto& f : c.changed) {
      empty.store(f.path, identity_of(f.path), ingest::getFileSHA256(f.path));
    }
  });
  for (const std::string& p : paths) cache.store(p, identity_of(p), ingest::getFileSHA256(p));
  size_t with_changed = 1;
  Figure with = measure(4, [&] {
    ingest::SourceChanges c = ingest::scan_source(source, index, cache, &progress, nullptr);
    with_changed = c.changed.size();
  });
  cache.load((work / "cache").string());
  cache.store(paths[0] + ".x", identity_of(paths[0]), std::string(64, 'a'));  // make it dirty
  cache.save();
  Figure load = measure(4, [&] {
    ingest::HashCache loaded;
    loaded.load((work / "cache").string());
  });
  print("without the cache (stat + hash all)", without);
  print("with the cache (stat only)", with);
  print("loading the cache file", load);
  std::printf("  files to read: %zu without the cache, %zu with it; ratio (warm medians) %.1fx\n",
              to_read, with_changed, bench::median(without.wall) / std::max(1e-9, bench::median(with.wall)));
  std::printf("  goal: start-up scan of %d unchanged files under 1 s: %s\n", files,
              bench::median(with.wall) + bench::median(load.wall) < 1.0 ? "met" : "MISSED");

  // The real service watching a folder; each landing is a PDF renamed into it.
  const fs::path home = work / "home";
  const fs::path watched = work / "watched";
  fs::create_directories(home);
  fs::create_directories(watched);
  ::setenv("HOME", home.c_str(), 1);
  const int port = bench::free_port();
  platform::LaunchResult service = platform::launch_detached(
      {(platform::executable_directory() / "quilldex").string(), "-p", std::to_string(port), "-s",
       watched.string()});
  if (!service.ok()) {
    std::fprintf(stderr, "cannot start the service\n");
    return 1;
  }
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(std::chrono::seconds(30));
  for (int i = 0; i < 400 && !c.Post("/ping", "", "text/plain"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the watcher takes up the source
  std::vector<double> latencies;
  const double cpu0 = process_tree_cpu(service.pid);
  const auto t0 = Clock::now();
  for (int i = 0; i < landings; ++i) {
    const std::string word = "landingword" + std::string(1, static_cast<char>('a' + i % 26)) +
                             std::to_string(i * 7919);
    const fs::path part = watched / (".paper" + std::to_string(i) + ".part");
    std::ofstream(part, std::ios::binary)
        << ingest::testing::make_pdf({word + " first page", "second page of " + word});
    const auto landed = Clock::now();
    fs::rename(part, watched / ("paper" + std::to_string(i) + ".pdf"));
    bool hit = false;
    while (!hit && Clock::now() - landed < std::chrono::seconds(30)) {
      hit = searchable(c, word);
      if (!hit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double s = std::chrono::duration<double>(Clock::now() - landed).count();
    latencies.push_back(hit ? s : 1e9);
    std::printf("  landing %d: first hit after %.3f s%s\n", i + 1, s, hit ? "" : " (NO HIT)");
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = process_tree_cpu(service.pid) - cpu0;
  std::printf("file landed -> first hit: first %.3f s, median %.3f s, max %.3f s over %d landings "
              "(settle delay 2 s included); service CPU %.3f s over %.3f s wall\n",
              latencies.front(), bench::median(latencies),
              *std::max_element(latencies.begin(), latencies.end()), landings, cpu, wall);
  std::printf("  goal: first hit within 5 s of the copy ending: %s\n",
              *std::max_element(latencies.begin(), latencies.end()) < 5.0 ? "met" : "MISSED");
  c.Get("/close");
  for (int i = 0; i < 200 && platform::reap_child(service.pid, false) == std::nullopt; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("load average after: %s\n", load_average().c_str());
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
