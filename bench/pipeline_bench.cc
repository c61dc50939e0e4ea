// From a folder of PDFs to a searchable index through the real service, against pdftotext over the
// same files in the same run, and the search latency over HTTP.
//
// The service runs from this build's bin folder with a temporary HOME on a free port. "/add" gets
// the folder; the clock stops when "/list" shows every file. pdftotext then extracts the same files
// (one process per file, one at a time and two at a time). Last, every query of the query file runs
// through "/search" (three rounds), and the latency's median and 99th percentile are printed.
// The service writes its extraction timeline (QUILLDEX_EXTRACTION_TRACE), from which the bench
// says where each child stood idle: before its first file, waiting for the service to send the
// next file although one was ready, with no file ready, and after its last file.
//
//   pipeline_bench [PDF_FOLDER=/tmp/corpus/pdfs] [QUERIES=/tmp/corpus/queries.txt] [--peers no]
//
// `--peers no` skips pdftotext and the searches (the indexing figures only).
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::free_port;
using nlohmann::json;

namespace {

// Fields of /proc/PID/stat after the command name: state, and the CPU seconds of the process and
// of its reaped children.
struct ProcStat {
  char state = '?';
  double cpu_s = 0;
  double children_cpu_s = 0;
};

ProcStat proc_stat(int pid) {
  ProcStat out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream fields(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; fields >> x;) f.push_back(x);
  if (f.size() < 15) return out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  out.state = f[0][0];
  out.cpu_s = (std::stod(f[11]) + std::stod(f[12])) / tick;
  out.children_cpu_s = (std::stod(f[13]) + std::stod(f[14])) / tick;
  return out;
}

// Nanoseconds a process has run and waited for a core (/proc/PID/schedstat); zeros when gone.
std::pair<double, double> sched_ns(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double run = 0, wait = 0;
  in >> run >> wait;
  return {run, wait};
}

// The extraction children of the service.
std::vector<int> extraction_children(int service) {
  std::vector<int> pids;
  for (const auto& p : platform::list_processes()) {
    if (p.ppid == service && p.name == "quilldex-extract") pids.push_back(p.pid);
  }
  return pids;
}

double self_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Where the children stood idle, from the service's extraction timeline (seconds, summed over
// the children), and how the indexing thread spent the run.
struct TraceSplit {
  bool present = false;
  int children = 0;
  double start = 0;      // from the "/add" to a child's first request
  double handoff = 0;    // a file was ready (its thread wanted a child) but not yet sent
  double starved = 0;    // no file ready: every reading thread still opening or hashing
  double tail = 0;       // after a child's last answer, until the end of the run
  double busy = 0;       // from a request sent to its answer read
  double index_wait = 0; // the indexing thread waiting for the file it needs next
  double indexing = 0;   // the indexing thread adding files (from one file got to the next wanted)
  double hashing = 0;    // reading threads from a file's start to its request
  long stalls = 0;       // a reading thread found no file it may start (window or held text)
  long queued = 0;       // requests written to a busy child's input
  long requests = 0;
};

TraceSplit split_trace(const fs::path& trace, Clock::time_point start, double end_s) {
  TraceSplit out;
  std::ifstream in(trace);
  if (!in) return out;
  const double t0 =
      std::chrono::duration<double>(start.time_since_epoch()).count();
  struct Event {
    double t;
    std::string what;
    long slot;
    std::string detail;
  };
  std::vector<Event> events;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    long long us = 0;
    Event e;
    if (!(f >> us >> e.what >> e.slot)) continue;
    std::getline(f, e.detail);
    if (!e.detail.empty() && e.detail[0] == ' ') e.detail.erase(0, 1);
    e.t = static_cast<double>(us) / 1e6 - t0;
    events.push_back(std::move(e));
  }
  out.present = !events.empty();
  std::map<std::string, std::deque<double>> wanted;  // path -> times it was wanted, unsent
  std::map<long, double> last_done;                   // child -> its last answer
  std::map<std::string, double> opened;               // path -> its reading thread's start
  double awaited_at = -1, got_at = -1;
  for (const Event& e : events) {
    if (e.t < 0 || e.t > end_s) continue;
    if (e.what == "want") {
      wanted[e.detail].push_back(e.t);
      if (auto it = opened.find(e.detail); it != opened.end()) {
        out.hashing += e.t - it->second;
        opened.erase(it);
      }
    } else if (e.what == "sent") {
      double want = e.t;
      if (auto it = wanted.find(e.detail); it != wanted.end() && !it->second.empty()) {
        want = it->second.front();
        it->second.pop_front();
      }
      auto done = last_done.find(e.slot);
      if (done == last_done.end()) {
        out.start += e.t;
      } else {
        const double gap = e.t - done->second;
        const double starved = std::clamp(want - done->second, 0.0, gap);
        out.starved += starved;
        out.handoff += gap - starved;
      }
      last_done[e.slot] = e.t;  // replaced by its answer
      ++out.requests;
    } else if (e.what == "queued") {
      // Written to a busy child's input: it starts the moment the answer before is out.
      if (auto it = wanted.find(e.detail); it != wanted.end() && !it->second.empty()) {
        it->second.pop_front();
      }
      ++out.queued;
    } else if (e.what == "head") {
      ++out.requests;
    } else if (e.what == "done") {
      out.busy += e.t - last_done[e.slot];
      last_done[e.slot] = e.t;
    } else if (e.what == "stall") {
      ++out.stalls;
    } else if (e.what == "open") {
      opened[e.detail] = e.t;
    } else if (e.what == "await") {
      if (got_at >= 0) out.indexing += e.t - got_at;
      awaited_at = e.t;
    } else if (e.what == "got") {
      if (awaited_at >= 0) out.index_wait += e.t - awaited_at;
      got_at = e.t;
    }
  }
  for (const auto& [slot, t] : last_done) out.tail += std::max(0.0, end_s - t);
  out.children = static_cast<int>(last_done.size());
  return out;
}

// Files the service is through with (indexed, skipped or failed), from "/status".
size_t files_through(httplib::Client& c) {
  auto r = c.Get("/status");
  if (!r) return 0;
  json j = json::parse(r->body, nullptr, false);
  if (!j.is_object()) return 0;
  return j.value("done_files", std::size_t{0}) + j.value("failed_files", std::size_t{0});
}

size_t listed_count(httplib::Client& c) {
  auto r = c.Get("/list");
  if (!r) return 0;
  json j = json::parse(r->body, nullptr, false);
  return j.is_array() ? j.size() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = argc > 1 ? argv[1] : "/tmp/corpus/pdfs";
  fs::path queries_file = argc > 2 ? argv[2] : "/tmp/corpus/queries.txt";
  bool peers = true;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--peers") peers = std::string(argv[i + 1]) != "no";
  }
  std::vector<std::string> files = bench::pdf_files(folder);
  if (files.empty()) {
    std::fprintf(stderr, "no PDF files below %s\n", folder.c_str());
    return 1;
  }
  std::vector<std::string> queries;
  {
    std::ifstream in(queries_file);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) queries.push_back(line);
    }
  }

  // The service, on a fresh HOME.
  char home_template[] = "/tmp/quilldex-bench-XXXXXX";
  fs::path home = ::mkdtemp(home_template);
  ::setenv("HOME", home.c_str(), 1);
  // A trace file named by the caller is kept (appended to); otherwise one in the temporary HOME.
  const char* trace_env = std::getenv("QUILLDEX_EXTRACTION_TRACE");
  const fs::path trace = trace_env != nullptr && *trace_env != '\0'
                             ? fs::path(trace_env)
                             : home / "extraction-trace.log";
  ::setenv("QUILLDEX_EXTRACTION_TRACE", trace.c_str(), 1);
  int port = free_port();
  platform::LaunchResult service = platform::launch_detached(
      {(platform::executable_directory() / "quilldex").string(), "-p", std::to_string(port)});
  if (!service.ok()) {
    std::fprintf(stderr, "cannot start the service\n");
    return 1;
  }
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);  // a connection per poll would cost both sides more than the poll
  c.set_read_timeout(std::chrono::seconds(60));
  for (int i = 0; i < 200 && !c.Post("/ping", "", "text/plain"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Folder to searchable index. A sampler looks at the extraction children every 10 ms: a child
  // waiting for its next request sleeps on its input; one with work runs (or waits for a core).
  std::atomic<bool> sampling{true};
  long samples = 0, all_busy = 0, none_busy = 0;
  // When each sample was taken (seconds from the "/add"), and its busy and present children.
  struct Sample {
    double t;
    int busy;
    int children;
  };
  std::vector<Sample> timeline;
  std::atomic<bool> started{false};
  std::map<std::string, long> idle_where;  // idle child samples by the kernel function slept in
  Clock::time_point start;
  // Per child: its run and run-queue time when first and last seen. A child with work runs or
  // waits for a core; only a child without work sleeps, whatever else loads the machine.
  std::map<int, std::pair<std::pair<double, double>, std::pair<double, double>>> sched;
  std::thread sampler([&] {
    // The children are looked up in /proc only when one is gone or missing: a scan of every
    // process each 10 ms would take a good part of a core from the run it measures.
    std::vector<int> children;
    while (sampling) {
      std::vector<char> states;
      for (int pid : children) states.push_back(proc_stat(pid).state);
      const bool gone = std::any_of(states.begin(), states.end(),
                                    [](char st) { return st == '?' || st == 'Z'; });
      if (children.size() < 2 || gone) {
        children = extraction_children(service.pid);
        states.clear();
        for (int pid : children) states.push_back(proc_stat(pid).state);
      }
      int busy = 0;
      for (std::size_t k = 0; k < children.size(); ++k) {
        const int pid = children[k];
        const auto now = sched_ns(pid);
        if (now.first > 0) {
          auto [it, fresh] = sched.try_emplace(pid, now, now);
          it->second.second = now;
        }
        const char st = states[k];
        if (st == 'R' || st == 'D') {
          ++busy;
        } else if (started) {
          // What a child without work sleeps on: its input (waiting for a request) or its
          // output (an answer the service has not read yet).
          std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
          std::string where;
          wchan >> where;
          ++idle_where[where.empty() ? "?" : where];
        }
      }
      if (!children.empty() && started) {
        timeline.push_back({std::chrono::duration<double>(Clock::now() - start).count(), busy,
                            static_cast<int>(children.size())});
        ++samples;
        if (busy == static_cast<int>(children.size())) ++all_busy;
        if (busy == 0) ++none_busy;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const double service_children_cpu_before = proc_stat(service.pid).children_cpu_s;
  const double bench_cpu_before = self_cpu_s();
  start = Clock::now();
  started = true;
  c.Post("/add", json{{"source", {folder.string()}}}.dump(), "application/json");
  // "/status" (small) is polled until every file is through, "/list" (every path) then, and
  // now and again before: polling "/list" all along took CPU from the run it measures.
  size_t listed = 0, last = 0;
  auto last_change = Clock::now();
  bool near_end = false;
  for (long polls = 0; listed < files.size(); ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(near_end ? 5 : 20));
    const size_t through = files_through(c);
    near_end = through >= files.size();
    if (near_end || polls % 25 == 24) listed = listed_count(c);
    if (std::max(listed, through) != last) {
      last = std::max(listed, through);
      last_change = Clock::now();
    } else if (Clock::now() - last_change > std::chrono::seconds(30)) {
      break;  // files the extractor refused are never listed
    }
  }
  double index_s = std::chrono::duration<double>(Clock::now() - start).count();
  if (listed < files.size()) index_s -= 30;  // the wait for refused files is not indexing time
  sampling = false;
  sampler.join();
  const double bench_cpu_s = self_cpu_s() - bench_cpu_before;
  const TraceSplit split = split_trace(trace, start, index_s);
  // Extraction CPU: the live children's own, plus the children the service replaced meanwhile.
  double extraction_cpu_s = proc_stat(service.pid).children_cpu_s - service_children_cpu_before;
  int slots = 0;
  for (int pid : extraction_children(service.pid)) {
    extraction_cpu_s += proc_stat(pid).cpu_s;
    ++slots;
  }
  const double service_cpu_s = proc_stat(service.pid).cpu_s;
  double slot_run_s = 0, slot_wait_s = 0;
  for (const auto& [pid, span] : sched) {
    slot_run_s += (span.second.first - span.first.first) / 1e9;
    slot_wait_s += (span.second.second - span.first.second) / 1e9;
  }
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  // Where the slots stand idle: before every slot first has work (folder scan, hashing, the first
  // files), after the last moment all have work (the tail), and the gaps in between. Each sample
  // stands for the time until the next one.
  double first_busy = -1, first_all = -1, last_all = -1;
  double idle_s[3][2] = {};  // [start, middle, tail][none busy, some idle]
  for (std::size_t i = 0; i < timeline.size(); ++i) {
    const Sample& x = timeline[i];
    if (x.busy > 0 && first_busy < 0) first_busy = x.t;
    if (x.busy == x.children) {
      if (first_all < 0) first_all = x.t;
      last_all = x.t;
    }
  }
  for (std::size_t i = 0; i + 1 < timeline.size(); ++i) {
    const Sample& x = timeline[i];
    if (x.t > index_s) break;
    const double span = std::min(timeline[i + 1].t, index_s) - x.t;
    const int phase = first_all < 0 || x.t < first_all ? 0 : x.t > last_all ? 2 : 1;
    if (x.busy == 0) idle_s[phase][0] += span;
    else if (x.busy < x.children) idle_s[phase][1] += span;
  }

  // pdftotext over the same files; it also counts the pages (one form feed per page).
  std::atomic<long> pages{0};
  double seq_s = 0, par_s = 0;
  long total_pages = 0;
  std::vector<double> latencies_ms;
  size_t with_hits = 0;
  if (peers) {
  auto pdftotext = [&](std::size_t i) {
    auto out = platform::run_and_capture({"pdftotext", "-q", files[i], "-"}, std::chrono::minutes(5));
    pages += static_cast<long>(std::count(out.output.begin(), out.output.end(), '\f'));
  };
  seq_s = bench::run_parallel(files.size(), 1, pdftotext);
  total_pages = pages.exchange(0);
  par_s = bench::run_parallel(files.size(), 2, pdftotext);

  // Search latency over HTTP.
  for (int round = 0; round < 3; ++round) {
    for (const auto& q : queries) {
      auto t0 = Clock::now();
      auto r = c.Post("/search", json{{"query", q}, {"topn", 10}}.dump(), "application/json");
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (round == 0 && r && !json::parse(r->body)["result_items"].is_null()) ++with_hits;
    }
  }
  }
  c.Get("/close");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  platform::kill_process(service.pid);
  std::error_code ec;
  fs::remove_all(home, ec);

  double pages_d = static_cast<double>(total_pages);
  std::printf("PDF folder to searchable index: %zu files (%zu listed), %ld pages, 2 cores\n",
              files.size(), listed, total_pages);
  std::printf("%-40s %10s %10s %12s\n", "contender", "seconds", "pages/s", "vs service");
  std::printf("%-40s %10.2f %10.0f %11.2fx\n", "quilldex /add until /list shows all", index_s,
              pages_d / index_s, 1.0);
  if (peers) std::printf("%-40s %10.2f %10.0f %11.2fx\n", "pdftotext, one file at a time", seq_s,
              pages_d / seq_s, seq_s / index_s);
  if (peers) std::printf("%-40s %10.2f %10.0f %11.2fx\n", "pdftotext, two files at a time", par_s,
              pages_d / par_s, par_s / index_s);
  std::printf("extraction: %d slots, all busy %.1f%% of the run, none busy %.1f%% (%ld samples); "
              "extraction CPU %.2f s (the service's own %.2f s); wall %.2f s = %.2fx extraction "
              "CPU / %d cores; load average %.2f %.2f %.2f\n",
              slots, samples ? 100.0 * all_busy / samples : 0.0,
              samples ? 100.0 * none_busy / samples : 0.0, samples, extraction_cpu_s,
              service_cpu_s, index_s, index_s / (extraction_cpu_s / 2), 2, load[0], load[1],
              load[2]);
  std::printf("extraction slots with work (running, or waiting for a core the machine's other load "
              "holds): %.1f%% of %d slots x %.2f s wall (run %.2f s, waiting for a core %.2f s)\n",
              100.0 * (slot_run_s + slot_wait_s) / (std::max(1, slots) * index_s), slots, index_s,
              slot_run_s, slot_wait_s);
  std::printf("idle slots by phase: first slot with work at %.2f s, all first busy at %.2f s, last "
              "all busy at %.2f s of %.2f s; none busy / some idle: start %.2f / %.2f s, middle "
              "%.2f / %.2f s, tail %.2f / %.2f s\n",
              first_busy, first_all, last_all, index_s, idle_s[0][0], idle_s[0][1], idle_s[1][0],
              idle_s[1][1], idle_s[2][0], idle_s[2][1]);
  if (split.present) {
    std::printf("timeline of the service (%d children, %ld requests, %ld of them queued in a busy child's input), child seconds: working %.2f, "
                "idle before the first file %.2f, a file ready but not yet sent %.2f, no file "
                "ready %.2f, after the last file %.2f; indexing thread: waiting for its next file "
                "%.2f s, adding files %.2f s; reading threads opening and hashing %.2f s, without a file "
                "they may start %ld times\n",
                split.children, split.requests, split.queued, split.busy, split.start, split.handoff,
                split.starved, split.tail, split.index_wait, split.indexing, split.hashing, split.stalls);
  }
  std::printf("the bench's own CPU while indexing (sampler and polling): %.2f s\n", bench_cpu_s);
  std::printf("idle child samples by where they sleep:");
  for (const auto& [where, n] : idle_where) std::printf(" %s %ld", where.c_str(), n);
  std::printf("\n");
  if (peers) std::printf("search over HTTP: %zu queries x 3 rounds, %zu of them with hits; latency p50 %.2f ms, "
              "p99 %.2f ms\n",
              queries.size(), with_hits, bench::quantile(latencies_ms, 0.5),
              bench::quantile(latencies_ms, 0.99));
  return 0;
}
