// Text-engine benchmark: indexes the same pages into our index (flush every 500 pages), SQLite
// FTS5 (filename, text; commit every 500 pages) and Xapian, reloads each in a fresh process, runs
// the same queries and prints a table with ratios.
//
//   text_engine_bench --pages pages.jsonl --queries queries.txt --work /tmp/dir [--top 20]
//   text_engine_bench --synthetic 1000000 --work /tmp/dir [--queries-count 200]
//   ... --indexing-only 1      only the indexing figures: ours against FTS5 (synced)
//   ... --profile-indexing 1   only our indexing, in this process (for a profiler)
//
// Pages: a JSONL file ({"file", "page", "text"} per line), or N synthetic pages of 150 Zipf-drawn
// words over a 50,000-word vocabulary (queries: two Zipf-drawn words, top 20).
// Queries: our engine runs the text query as the service does (min_should_match "50%", K = 2 x
// top) and reads the hits' documents; FTS5 runs the words OR-ed, each quoted, ordered by bm25,
// LIMIT 2 x top, reading the texts; Xapian runs the words (our terms) OR-ed, BM25, top 2 x top,
// reading no documents.
//
// Queries are timed warm (three passes in one process; the first pass of the fresh process apart),
// with CPU of every thread beside wall time, the resident memory after them, and, as root, load
// plus the first 20 queries after the page cache is dropped. The load average is printed.
//
// Any failure (a work folder that cannot be created, a flush that fails) ends the run with a
// non-zero status and no figures.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <xapian.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <cctype>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "textsearch/inverted_index.h"
#include "textsearch/entry_cache.h"
#include "textsearch/resident_bound.h"
#include "textsearch/searcher.h"
#include "textsearch/text_processor.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Page {
  std::string file;
  std::string filename;
  std::string text;
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  }
  return 0;
}

long rss_kb() { return status_kb("VmRSS:"); }

// With QUILLDEX_BENCH_SMAPS set: the resident pages of this process's mappings summed by file
// name (the last part of the path; anonymous ones together), largest first, on standard error.
void print_resident_by_file(const char* when) {
  if (std::getenv("QUILLDEX_BENCH_SMAPS") == nullptr) return;
  std::ifstream in("/proc/self/smaps");
  std::map<std::string, long> kb;
  std::string line, name = "[anonymous]";
  while (std::getline(in, line)) {
    if (line.compare(0, 4, "Rss:") == 0) {
      kb[name] += std::stol(line.substr(4));
    } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16 &&
               line.find(' ') != std::string::npos && line.find(':') > line.find(' ')) {
      // A mapping's heading: range, permissions, offset, device, inode, then the path if any.
      std::istringstream h(line);
      std::string field, path;
      for (int i = 0; i < 5 && (h >> field); ++i) {
      }
      h >> path;
      name = path.empty() ? "[anonymous]" : fs::path(path).filename().string();
    }
  }
  std::vector<std::pair<long, std::string>> order;
  for (const auto& [n, k] : kb) order.emplace_back(k, n);
  std::sort(order.rbegin(), order.rend());
  std::fprintf(stderr, "resident by file %s:", when);
  for (size_t i = 0; i < order.size() && i < 8; ++i)
    std::fprintf(stderr, " %s %.1f MiB;", order[i].second.c_str(), static_cast<double>(order[i].first) / 1024.0);
  std::fprintf(stderr, "\n");
}

uint64_t dir_bytes(const fs::path& p) {
  uint64_t total = 0;
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) return fs::file_size(p, ec);
  for (const auto& e : fs::recursive_directory_iterator(p, ec)) {
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  }
  return total;
}

std::string stem_of(const std::string& file) { return fs::path(file).stem().string(); }

std::vector<Page> read_pages(const std::string& path) {
  std::vector<Page> pages;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    Page p;
    p.file = j.value("file", "");
    p.filename = stem_of(p.file);
    p.text = j.value("text", "");
    pages.push_back(std::move(p));
  }
  return pages;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Zipf-distributed words over a synthetic vocabulary.
class Synthetic {
 public:
  explicit Synthetic(size_t vocab) : rng_(42) {
    std::uniform_int_distribution<int> len(3, 10), ch('a', 'z');
    double sum = 0;
    for (size_t i = 0; i < vocab; ++i) {
      std::string w;
      int n = len(rng_);
      for (int k = 0; k < n; ++k) w.push_back(static_cast<char>(ch(rng_)));
      words_.push_back(w);
      sum += 1.0 / static_cast<double>(i + 1);
      cdf_.push_back(sum);
    }
    for (auto& c : cdf_) c /= sum;
  }
  const std::string& word() {
    double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    size_t i = static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
    return words_[std::min(i, words_.size() - 1)];
  }
  Page page(size_t n, size_t words) {
    Page p;
    p.file = "synthetic/file" + std::to_string(n / 20) + ".pdf";
    p.filename = "file" + std::to_string(n / 20);
    for (size_t i = 0; i < words; ++i) {
      p.text += word();
      p.text.push_back(i % 12 == 11 ? '\n' : ' ');
    }
    return p;
  }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
  std::vector<std::string> words_;
  std::vector<double> cdf_;
};

// Pages handed one at a time, in the same order to every engine.
using PageSource = std::function<void(const std::function<void(const Page&)>&)>;

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "text_engine_bench: " << why << std::endl;
  std::exit(1);
}

struct Figures {
  double pages_per_s = 0, disk_mb = 0, load_s = 0, rss_mb = 0, p50_ms = 0, p99_ms = 0, hits = 0;
  double anon_mb = 0, file_mb = 0;  // of the resident memory after load: anonymous, mapped files
  // The query phase: the first pass of the fresh process apart, CPU of every thread of the
  // process per query (pooled), and what stays resident after the last query.
  double first_p50_ms = 0, first_p99_ms = 0, cpu_p50_ms = 0, cpu_p99_ms = 0, first_cpu_p50_ms = 0,
         first_cpu_p99_ms = 0;
  double query_wall_s = 0, query_cpu_s = 0, load_cpu_s = 0;
  double end_rss_mb = 0, end_anon_mb = 0, end_file_mb = 0;
  // Page cache dropped: load plus the first 20 queries, wall and CPU.
  double cold_s = 0, cold_cpu_s = 0, cold_first_s = 0;
  // Indexing: CPU of every thread of the indexing process (helper threads included) and wall.
  double index_cpu_s = 0, index_wall_s = 0;
};

// CPU time of every thread of this process (and of its waited-for children), in seconds.
double process_cpu_s() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Empties the system's page cache (root only); false when that is not possible here.
bool drop_page_cache() {
  ::sync();
  std::ofstream out("/proc/sys/vm/drop_caches");
  if (!out) return false;
  out << "3" << std::endl;
  return static_cast<bool>(out);
}

// Runs one engine's indexing (which returns its busy-time rate), with its CPU and wall time.
template <typename Fn>
void time_indexing(Figures& f, Fn&& index) {
  const double cpu = process_cpu_s();
  const auto t = std::chrono::steady_clock::now();
  f.pages_per_s = index();
  f.index_wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  f.index_cpu_s = process_cpu_s() - cpu;
}

// The figures of one query phase: wall and CPU latencies of every query, in pass order.
struct Latencies {
  std::vector<double> wall, cpu;
  size_t per_pass = 0;
  void add(double wall_ms, double cpu_ms) {
    wall.push_back(wall_ms);
    cpu.push_back(cpu_ms);
  }
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Each figure's median over several runs of one engine.
Figures median_figures(const std::vector<Figures>& runs) {
  auto med = [&](double Figures::*field) {
    std::vector<double> v;
    for (const Figures& f : runs) v.push_back(f.*field);
    return percentile(v, 0.5);
  };
  Figures out;
  out.first_p50_ms = med(&Figures::first_p50_ms);
  out.first_p99_ms = med(&Figures::first_p99_ms);
  out.cpu_p50_ms = med(&Figures::cpu_p50_ms);
  out.cpu_p99_ms = med(&Figures::cpu_p99_ms);
  out.first_cpu_p50_ms = med(&Figures::first_cpu_p50_ms);
  out.first_cpu_p99_ms = med(&Figures::first_cpu_p99_ms);
  out.query_wall_s = med(&Figures::query_wall_s);
  out.query_cpu_s = med(&Figures::query_cpu_s);
  out.load_cpu_s = med(&Figures::load_cpu_s);
  out.end_rss_mb = med(&Figures::end_rss_mb);
  out.end_anon_mb = med(&Figures::end_anon_mb);
  out.end_file_mb = med(&Figures::end_file_mb);
  out.load_s = med(&Figures::load_s);
  out.rss_mb = med(&Figures::rss_mb);
  out.p50_ms = med(&Figures::p50_ms);
  out.p99_ms = med(&Figures::p99_ms);
  out.hits = med(&Figures::hits);
  out.anon_mb = med(&Figures::anon_mb);
  out.file_mb = med(&Figures::file_mb);
  return out;
}

// --- our engine -------------------------------------------------------------------------------

double index_ours(const PageSource& pages, const std::string& dir) {
  fs::remove_all(dir);
  InvertedIndex index;
  index.load_index(dir);
  double busy = 0;
  size_t i = 0;
  // Each file is registered before its first page and finished after its last, as the indexing
  // worker does, so the index carries its file records.
  std::string current;
  pages([&](const Page& p) {
    auto t = Clock::now();
    const std::string hash = std::to_string(std::hash<std::string>{}(p.file));
    if (p.file != current) {
      if (!current.empty()) index.set_file_status(current, true);
      current = p.file;
      index.register_file(hash, p.file);
    }
    index.addDocument(Document{hash, p.file, p.filename, p.text});
    if (i % 500 == 499 && !index.write_index(dir)) fail("cannot write the index to " + dir);
    busy += seconds_since(t);
    ++i;
  });
  auto t = Clock::now();
  if (!current.empty()) index.set_file_status(current, true);
  if (!index.write_index(dir)) fail("cannot write the index to " + dir);
  busy += seconds_since(t);
  return static_cast<double>(i) / busy;
}

void fill_query_figures(const Latencies& l, Figures& f) {
  f.p50_ms = percentile(l.wall, 0.5);
  f.p99_ms = percentile(l.wall, 0.99);
  f.cpu_p50_ms = percentile(l.cpu, 0.5);
  f.cpu_p99_ms = percentile(l.cpu, 0.99);
  const size_t n = std::min(l.per_pass, l.wall.size());
  const std::vector<double> first(l.wall.begin(), l.wall.begin() + static_cast<std::ptrdiff_t>(n));
  const std::vector<double> first_cpu(l.cpu.begin(), l.cpu.begin() + static_cast<std::ptrdiff_t>(n));
  f.first_p50_ms = percentile(first, 0.5);
  f.first_p99_ms = percentile(first, 0.99);
  f.first_cpu_p50_ms = percentile(first_cpu, 0.5);
  f.first_cpu_p99_ms = percentile(first_cpu, 0.99);
  f.end_rss_mb = static_cast<double>(rss_kb()) / 1024.0;
  f.end_anon_mb = static_cast<double>(status_kb("RssAnon:")) / 1024.0;
  f.end_file_mb = static_cast<double>(status_kb("RssFile:")) / 1024.0;
}

// Our answer to one query, as the service gives it: the ids and the hits' documents.
size_t answer_ours(const InvertedIndex& index, const std::string& q, int top) {
  Searcher searcher(index);
  searcher.field_weights = {{"filename", 2.0}, {"text", 1.0}};
  int32_t k = 2 * top;
  size_t hits = 0;
  for (int32_t id : searcher.search(q, k, "50%")) hits += index.getDocument(id) ? 1 : 0;
  return hits;
}

// The store as a run of the service leaves it: the term groups of the sealed segments are built
// in the background after the seals; a store written without them gets them here, untimed.
double prepare_ours(const std::string& dir) {
  auto t = Clock::now();
  InvertedIndex index;
  index.load_index(dir);
  index.wait_for_term_groups();
  return seconds_since(t);
}

// Load and the first `n` queries of a fresh process (after the page cache was dropped).
void cold_ours(const std::string& dir, const std::vector<std::string>& queries, int top, size_t n, Figures& f) {
  const double cpu = process_cpu_s();
  auto t = Clock::now();
  InvertedIndex index;
  index.load_index(dir);
  for (size_t i = 0; i < n && i < queries.size(); ++i) {
    answer_ours(index, queries[i], top);
    if (i == 0) f.cold_first_s = seconds_since(t);
  }
  f.cold_s = seconds_since(t);
  f.cold_cpu_s = process_cpu_s() - cpu;
}

// With QUILLDEX_BENCH_TRACE set, each of our queries prints its time and how much it scored.
void query_ours(const std::string& dir, const std::vector<std::string>& queries, int top, Figures& f) {
  const bool trace = std::getenv("QUILLDEX_BENCH_TRACE") != nullptr;
  const bool check = std::getenv("QUILLDEX_BENCH_CHECK") != nullptr;
  size_t differences = 0;
  const long before = rss_kb(), anon = status_kb("RssAnon:"), file = status_kb("RssFile:");
  const double cpu0 = process_cpu_s();
  auto t = Clock::now();
  InvertedIndex index;
  index.load_index(dir);
  f.load_s = seconds_since(t);
  f.load_cpu_s = process_cpu_s() - cpu0;
  f.rss_mb = static_cast<double>(rss_kb() - before) / 1024.0;
  f.anon_mb = static_cast<double>(status_kb("RssAnon:") - anon) / 1024.0;
  f.file_mb = static_cast<double>(status_kb("RssFile:") - file) / 1024.0;
  std::vector<double> lat;
  Latencies l;
  l.per_pass = queries.size();
  size_t hits = 0;
  const double phase_cpu = process_cpu_s();
  const auto phase = Clock::now();
  for (int round = 0; round < 3; ++round) {
    for (const auto& q : queries) {
      rusage ru_before{};
      if (trace) getrusage(RUSAGE_SELF, &ru_before);
      const double c = process_cpu_s();
      auto s = Clock::now();
      // The hits' texts are part of answering.
      hits += answer_ours(index, q, top);
      lat.push_back(seconds_since(s) * 1000);
      l.add(lat.back(), (process_cpu_s() - c) * 1000);
      if (check) {
        int32_t k = 2 * top;
        Searcher searcher(index);
        searcher.field_weights = {{"filename", 2.0}, {"text", 1.0}};
        // The same query scored exhaustively must give the same ids and scores.
        Searcher pruned(index), full(index);
        pruned.field_weights = full.field_weights = searcher.field_weights;
        full.exhaustive = true;
        const auto a = pruned.searchScored(q, k, "50%");
        const auto b = full.searchScored(q, k, "50%");
        bool same = a.size() == b.size();
        for (size_t i = 0; same && i < a.size(); ++i) same = a[i].doc_id == b[i].doc_id && a[i].score == b[i].score;
        std::fprintf(stderr, "%s %s\n", same ? "same" : "DIFFERENT", q.c_str());
        differences += same ? 0 : 1;
      }
      if (trace) {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        std::fprintf(stderr, "%9.3f ms %7ld faults  %s\n", lat.back(), ru.ru_minflt - ru_before.ru_minflt,
                     q.c_str());
      }
    }
  }
  f.query_wall_s = seconds_since(phase);
  f.query_cpu_s = process_cpu_s() - phase_cpu;
  fill_query_figures(l, f);
  print_resident_by_file("after our queries");
  f.hits = static_cast<double>(hits) / 3;
  if (check) std::fprintf(stderr, "exhaustive check: %zu of %zu queries differ\n", differences, lat.size());
}

// --- FTS5 -------------------------------------------------------------------------------------

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::cerr << "sqlite: " << (err ? err : "?") << " in " << sql << std::endl;
    sqlite3_free(err);
    std::exit(1);
  }
}

// synchronous=FULL syncs the log at every commit, as our flush syncs its files: the same
// durability. NORMAL is printed as well for reference.
double index_fts(const PageSource& pages, const std::string& path, bool full_sync) {
  fs::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("cannot create " + path);
  exec(db, full_sync ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                     : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  exec(db, "CREATE VIRTUAL TABLE pages USING fts5(filename, text)");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO pages(filename, text) VALUES (?, ?)", -1, &st, nullptr);
  double busy = 0;
  exec(db, "BEGIN");
  size_t i = 0;
  pages([&](const Page& p) {
    auto t = Clock::now();
    sqlite3_bind_text(st, 1, p.filename.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, p.text.c_str(), static_cast<int>(p.text.size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) fail(std::string("sqlite: ") + sqlite3_errmsg(db));
    sqlite3_reset(st);
    if (i % 500 == 499) {
      exec(db, "COMMIT");
      exec(db, "BEGIN");
    }
    busy += seconds_since(t);
    ++i;
  });
  auto t = Clock::now();
  exec(db, "COMMIT");
  busy += seconds_since(t);
  double rate = static_cast<double>(i) / busy;
  sqlite3_finalize(st);
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  return rate;
}

std::string fts_query(const std::string& q) {
  std::string out;
  for (const std::string& w : TextProcessor::tokenize(q)) {
    if (w == "AND" || w == "OR" || w == "NOT") continue;
    if (!out.empty()) out += " OR ";
    out += "\"" + w + "\"";
  }
  return out;
}

void query_fts(const std::string& path, const std::vector<std::string>& queries, int top, Figures& f) {
  long before = rss_kb();
  auto t = Clock::now();
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  exec(db, "SELECT count(*) FROM pages");
  f.load_s = seconds_since(t);
  f.rss_mb = static_cast<double>(rss_kb() - before) / 1024.0;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid, text FROM pages WHERE pages MATCH ? ORDER BY bm25(pages) LIMIT ?", -1, &st,
                     nullptr);
  std::vector<double> lat;
  size_t hits = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& q : queries) {
      auto s = Clock::now();
      std::string m = fts_query(q);
      if (!m.empty()) {
        sqlite3_bind_text(st, 1, m.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 2, 2 * top);
        while (sqlite3_step(st) == SQLITE_ROW) {
          ++hits;
          (void)sqlite3_column_text(st, 1);
        }
        sqlite3_reset(st);
      }
      lat.push_back(seconds_since(s) * 1000);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  f.p50_ms = percentile(lat, 0.5);
  f.p99_ms = percentile(lat, 0.99);
  f.hits = static_cast<double>(hits) / 3;
}

// --- Xapian -----------------------------------------------------------------------------------

// Our terms (the same text processing), with positions, so both engines see the same words.
// Built in bulk (commit every 20,000 pages): only its queries are compared.
void index_xapian(const PageSource& pages, const std::string& path) {
  fs::remove_all(path);
  Xapian::WritableDatabase db(path, Xapian::DB_CREATE_OR_OVERWRITE);
  size_t i = 0;
  pages([&](const Page& p) {
    Xapian::Document doc;
    Xapian::termpos pos = 0;
    for (const auto& t : TextProcessor::process(p.filename)) doc.add_posting(t, ++pos);
    for (const auto& t : TextProcessor::process(p.text)) doc.add_posting(t, ++pos);
    db.add_document(doc);
    if (++i % 20000 == 0) db.commit();
  });
  db.commit();
}

size_t answer_xapian(Xapian::Database& db, const std::string& q, int top) {
  std::vector<std::string> terms;
  for (const std::string& w : TextProcessor::tokenize(q)) {
    if (w == "AND" || w == "OR" || w == "NOT") continue;
    for (auto& t2 : TextProcessor::process(w)) terms.push_back(t2);
  }
  if (terms.empty()) return 0;
  Xapian::Enquire enquire(db);
  enquire.set_query(Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end()));
  Xapian::MSet mset = enquire.get_mset(0, static_cast<Xapian::doccount>(2 * top));
  return mset.size();
}

void cold_xapian(const std::string& path, const std::vector<std::string>& queries, int top, size_t n, Figures& f) {
  const double cpu = process_cpu_s();
  auto t = Clock::now();
  Xapian::Database db(path);
  for (size_t i = 0; i < n && i < queries.size(); ++i) {
    answer_xapian(db, queries[i], top);
    if (i == 0) f.cold_first_s = seconds_since(t);
  }
  f.cold_s = seconds_since(t);
  f.cold_cpu_s = process_cpu_s() - cpu;
}

void query_xapian(const std::string& path, const std::vector<std::string>& queries, int top, Figures& f) {
  const bool trace = std::getenv("QUILLDEX_BENCH_TRACE") != nullptr;
  long before = rss_kb();
  const double cpu0 = process_cpu_s();
  auto t = Clock::now();
  Xapian::Database db(path);
  f.load_s = seconds_since(t);
  f.load_cpu_s = process_cpu_s() - cpu0;
  f.rss_mb = static_cast<double>(rss_kb() - before) / 1024.0;
  Latencies l;
  l.per_pass = queries.size();
  size_t hits = 0;
  const double phase_cpu = process_cpu_s();
  const auto phase = Clock::now();
  for (int round = 0; round < 3; ++round) {
    for (const auto& q : queries) {
      const double c = process_cpu_s();
      auto s = Clock::now();
      hits += answer_xapian(db, q, top);
      l.add(seconds_since(s) * 1000, (process_cpu_s() - c) * 1000);
      if (trace) std::fprintf(stderr, "%9.3f ms xapian  %s\n", l.wall.back(), q.c_str());
    }
  }
  f.query_wall_s = seconds_since(phase);
  f.query_cpu_s = process_cpu_s() - phase_cpu;
  fill_query_figures(l, f);
  f.hits = static_cast<double>(hits) / 3;
}

// Runs `fn` in a child process so its resident memory is measured from a clean start.
template <typename Fn>
Figures in_child(Fn fn) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(2);
  std::cout.flush();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The engine's console lines go nowhere while timing.
    FILE* null = std::fopen("/dev/null", "w");
    dup2(fileno(null), 1);
    Figures f;
    fn(f);
    if (write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  Figures f;
  ssize_t n = read(fds[0], &f, sizeof f);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (n != static_cast<ssize_t>(sizeof f) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("a measuring child failed");
  }
  return f;
}

void print_row(const char* name, double ours, double fts, const char* unit, bool higher_better) {
  double ratio = fts == 0 ? 0 : ours / fts;
  std::printf("%-26s %12.3f %12.3f %8.2fx  (%s, %s)\n", name, ours, fts, ratio, unit,
              higher_better ? "higher is better" : "lower is better");
}

void print_header(const char* a, const char* b) {
  std::printf("%-26s %12s %12s %9s\n", "figure", a, b, "ratio");
}

// CPU per page of every thread (helper threads included), less what handing out the pages costs
// (measured alone), beside the wall time of the whole indexing.
void print_indexing_cpu(const PageSource& pages, size_t page_count, const Figures& ours, const Figures& fts) {
  const Figures source = in_child([&](Figures& f) {
    time_indexing(f, [&] {
      size_t n = 0;
      pages([&](const Page& p) { n += p.text.size() > 0 ? 1 : 0; });
      return static_cast<double>(n);
    });
  });
  const double n = static_cast<double>(std::max<size_t>(page_count, 1));
  print_row("indexing CPU ms/page", (ours.index_cpu_s - source.index_cpu_s) * 1000 / n,
            (fts.index_cpu_s - source.index_cpu_s) * 1000 / n, "ms, every thread", false);
  print_row("indexing wall s", ours.index_wall_s, fts.index_wall_s, "s", false);
  std::printf("(CPU of handing out the pages alone, taken off both: %.3f s)\n", source.index_cpu_s);
}

void make_work_folder(const std::string& work) {
  std::error_code ec;
  fs::create_directory(work, ec);
  if (ec || !fs::is_directory(work)) fail("cannot create the work folder " + work + (ec ? ": " + ec.message() : ""));
}

struct RunOptions {
  bool with_normal_sync = false;  // also time FTS5 without a sync per commit
  bool reuse = false;             // query the stores a previous run left in the work folder
  bool fts_queries = true;        // time FTS5's queries too (slow at a million pages)
  bool profile_queries = false;   // only our queries on the stored index, in this process
  bool cold_only = false;         // only the cold-start figures, ours and Xapian's
  int rounds = 1;                 // query phases per engine; figures are their medians
  bool cold = true;               // drop the page cache (root) for the cold-start figures
};

int run_corpus(const PageSource& pages, size_t page_count, const std::vector<std::string>& queries,
               const std::string& work, int top, const RunOptions& run) {
  const bool with_normal_sync = run.with_normal_sync;
  make_work_folder(work);
  const std::string ours_dir = work + "/ours";
  const std::string fts_path = work + "/fts5.sqlite";
  const std::string xapian_path = work + "/xapian";
  // Every engine in a child of its own, so one engine's memory does not weigh on another.
  if (run.profile_queries) {
    Figures f;
    const long anon = status_kb("RssAnon:"), file = status_kb("RssFile:");
    query_ours(ours_dir, queries, top, f);
    std::printf("resident growth over the run: %.1f MiB anonymous, %.1f MiB mapped files\n",
                static_cast<double>(status_kb("RssAnon:") - anon) / 1024.0,
                static_cast<double>(status_kb("RssFile:") - file) / 1024.0);
    std::printf("after load: %.1f MiB anonymous, %.1f MiB mapped files\n", f.anon_mb, f.file_mb);
    std::printf("load %.3f s, RSS after load %.1f MiB, query p50 %.3f ms, p99 %.3f ms, hits %.0f\n", f.load_s,
                f.rss_mb, f.p50_ms, f.p99_ms, f.hits);
    return 0;
  }
  if (run.cold_only) {
    // A quick loop on the fresh-start figures alone: each engine after its own drop of the cache.
    const std::string load_before = load_average();
    Figures oc, xc;
    if (!drop_page_cache()) fail("the cold-start figures need root (the page cache is dropped)");
    oc = in_child([&](Figures& f) { cold_ours(ours_dir, queries, top, 20, f); });
    if (!drop_page_cache()) fail("cannot drop the page cache");
    xc = in_child([&](Figures& f) { cold_xapian(xapian_path, queries, top, 20, f); });
    print_header("quilldex", "xapian");
    print_row("cold load+1st query s", oc.cold_first_s, xc.cold_first_s, "s", false);
    print_row("cold load+20 queries s", oc.cold_s, xc.cold_s, "s", false);
    print_row("cold load+20 CPU s", oc.cold_cpu_s, xc.cold_cpu_s, "s", false);
    std::printf("load average at start: %s; at end: %s\n", load_before.c_str(), load_average().c_str());
    return 0;
  }
  const bool reuse = run.reuse && fs::is_directory(ours_dir) && fs::is_regular_file(fts_path) &&
                     fs::is_directory(xapian_path);
  Figures oi, fi, fn;
  if (reuse) {
    std::printf("indexing skipped: querying the stores already in %s\n", work.c_str());
  } else {
    oi = in_child([&](Figures& f) { time_indexing(f, [&] { return index_ours(pages, ours_dir); }); });
    fi = in_child([&](Figures& f) { time_indexing(f, [&] { return index_fts(pages, fts_path, true); }); });
    if (with_normal_sync) fn = in_child([&](Figures& f) { f.pages_per_s = index_fts(pages, fts_path, false); });
    in_child([&](Figures&) { index_xapian(pages, xapian_path); });
  }
  const std::string load_at_start = load_average();
  const Figures prepared = in_child([&](Figures& f) { f.load_s = prepare_ours(ours_dir); });
  std::printf("term groups of our store ready in %.2f s (untimed; the service builds them after seals)\n",
              prepared.load_s);
  // The query phases, engine after engine, `rounds` times over; each figure is the median of its
  // rounds (a shared machine's noise moves whole rounds).
  std::vector<Figures> ours_runs, fts_runs, xap_runs;
  for (int r = 0; r < run.rounds; ++r) {
    ours_runs.push_back(in_child([&](Figures& f) { query_ours(ours_dir, queries, top, f); }));
    if (run.fts_queries) fts_runs.push_back(in_child([&](Figures& f) { query_fts(fts_path, queries, top, f); }));
    xap_runs.push_back(in_child([&](Figures& f) { query_xapian(xapian_path, queries, top, f); }));
    if (run.rounds > 1) {
      std::printf("round %d: ours load %.3f s, p50 %.3f ms, p99 %.3f ms; xapian p50 %.3f ms, p99 %.3f ms "
                  "(ratios %.2fx, %.2fx)\n",
                  r + 1, ours_runs.back().load_s, ours_runs.back().p50_ms, ours_runs.back().p99_ms,
                  xap_runs.back().p50_ms, xap_runs.back().p99_ms, ours_runs.back().p50_ms / xap_runs.back().p50_ms,
                  ours_runs.back().p99_ms / xap_runs.back().p99_ms);
    }
  }
  Figures ours = median_figures(ours_runs);
  Figures fts = fts_runs.empty() ? Figures{} : median_figures(fts_runs);
  Figures xap = median_figures(xap_runs);
  // A fresh start on an empty page cache: load and the first 20 queries, each engine after its
  // own drop of the cache.
  constexpr size_t kColdQueries = 20;
  Figures ours_cold, xap_cold;
  bool cold = run.cold;
  if (cold && drop_page_cache()) {
    ours_cold = in_child([&](Figures& f) { cold_ours(ours_dir, queries, top, kColdQueries, f); });
    cold = drop_page_cache();
    if (cold) xap_cold = in_child([&](Figures& f) { cold_xapian(xapian_path, queries, top, kColdQueries, f); });
  } else {
    cold = false;
  }
  const std::string load_at_end = load_average();
  ours.pages_per_s = oi.pages_per_s;
  fts.pages_per_s = fi.pages_per_s;
  ours.disk_mb = static_cast<double>(dir_bytes(ours_dir)) / 1048576.0;
  fts.disk_mb = static_cast<double>(dir_bytes(fts_path)) / 1048576.0;
  xap.disk_mb = static_cast<double>(dir_bytes(xapian_path)) / 1048576.0;

  std::printf("pages %zu, queries %zu (x3 rounds), top %d (K = %d)\n", page_count, queries.size(), top, 2 * top);
  print_header("quilldex", "fts5");
  print_row("indexing pages/s (synced)", ours.pages_per_s, fts.pages_per_s, "pages/s", true);
  if (!reuse) print_indexing_cpu(pages, page_count, oi, fi);
  print_row("index on disk MiB", ours.disk_mb, fts.disk_mb, "MiB", false);
  print_row("load s", ours.load_s, fts.load_s, "s", false);
  print_row("RSS after load MiB", ours.rss_mb, fts.rss_mb, "MiB", false);
  print_row("query p50 ms", ours.p50_ms, fts.p50_ms, "ms", false);
  print_row("query p99 ms", ours.p99_ms, fts.p99_ms, "ms", false);
  print_row("hits per query set", ours.hits, fts.hits, "ids", true);
  print_header("quilldex", "xapian");
  print_row("index on disk MiB", ours.disk_mb, xap.disk_mb, "MiB", false);
  print_row("load s", ours.load_s, xap.load_s, "s", false);
  print_row("RSS after load MiB", ours.rss_mb, xap.rss_mb, "MiB", false);
  print_row("query p50 ms", ours.p50_ms, xap.p50_ms, "ms", false);
  print_row("query p99 ms", ours.p99_ms, xap.p99_ms, "ms", false);
  print_row("hits per query set", ours.hits, xap.hits, "ids", true);
  std::printf("queries, ours against xapian in the same run (wall, and CPU of every thread of the process)\n");
  print_header("quilldex", "xapian");
  print_row("warm p50 ms (3 passes)", ours.p50_ms, xap.p50_ms, "ms", false);
  print_row("warm p99 ms (3 passes)", ours.p99_ms, xap.p99_ms, "ms", false);
  print_row("warm p50 CPU ms", ours.cpu_p50_ms, xap.cpu_p50_ms, "ms", false);
  print_row("warm p99 CPU ms", ours.cpu_p99_ms, xap.cpu_p99_ms, "ms", false);
  print_row("first pass p50 ms", ours.first_p50_ms, xap.first_p50_ms, "ms", false);
  print_row("first pass p99 ms", ours.first_p99_ms, xap.first_p99_ms, "ms", false);
  print_row("first pass p50 CPU ms", ours.first_cpu_p50_ms, xap.first_cpu_p50_ms, "ms", false);
  print_row("first pass p99 CPU ms", ours.first_cpu_p99_ms, xap.first_cpu_p99_ms, "ms", false);
  print_row("load CPU s", ours.load_cpu_s, xap.load_cpu_s, "s", false);
  print_row("query phase wall s", ours.query_wall_s, xap.query_wall_s, "s", false);
  print_row("query phase CPU s", ours.query_cpu_s, xap.query_cpu_s, "s", false);
  print_row("RSS after queries MiB", ours.end_rss_mb, xap.end_rss_mb, "MiB", false);
  print_row("  of it mapped files MiB", ours.end_file_mb, xap.end_file_mb, "MiB", false);
  print_row("  of it anonymous MiB", ours.end_anon_mb, xap.end_anon_mb, "MiB", false);
  if (cold) {
    print_row("cold load+1st query s", ours_cold.cold_first_s, xap_cold.cold_first_s, "s", false);
    print_row("cold load+20 queries s", ours_cold.cold_s, xap_cold.cold_s, "s", false);
    print_row("cold load+20 CPU s", ours_cold.cold_cpu_s, xap_cold.cold_cpu_s, "s", false);
  } else {
    std::printf("page cache not dropped (needs root and --cold yes): the cold-start figures were skipped\n");
  }
  std::printf("load average at start: %s; at end: %s\n", load_at_start.c_str(), load_at_end.c_str());
  std::printf("our document records%s: read into a cache of %zu MiB\n",
              entry_cache::read_postings() ? " and postings" : " (postings mapped)", entry_cache::budget() >> 20);
  if (with_normal_sync && !reuse) {
    std::printf("fts5 indexing with synchronous=NORMAL (no sync per commit): %.0f pages/s\n", fn.pages_per_s);
  }
  std::printf("RSS after load / disk (quilldex): %.3f\n", ours.disk_mb > 0 ? ours.rss_mb / ours.disk_mb : 0.0);
  std::fflush(stdout);
  return 0;
}

// The indexing figures alone: a quicker loop while working on the writer.
int run_indexing_only(const PageSource& pages, size_t page_count, const std::string& work) {
  make_work_folder(work);
  const std::string load_at_start = load_average();
  Figures oi = in_child([&](Figures& f) { time_indexing(f, [&] { return index_ours(pages, work + "/ours"); }); });
  Figures fi = in_child([&](Figures& f) { time_indexing(f, [&] { return index_fts(pages, work + "/fts5.sqlite", true); }); });
  std::printf("pages %zu\n", page_count);
  print_header("quilldex", "fts5");
  print_row("indexing pages/s (synced)", oi.pages_per_s, fi.pages_per_s, "pages/s", true);
  print_indexing_cpu(pages, page_count, oi, fi);
  std::printf("load average: %s at the start, %s at the end\n", load_at_start.c_str(), load_average().c_str());
  std::fflush(stdout);
  return 0;
}

// Only our indexing, in this process (for a profiler).
int run_profile_indexing(const PageSource& pages, const std::string& work) {
  make_work_folder(work);
  std::printf("%.0f pages/s\n", index_ours(pages, work + "/ours"));
  return 0;
}

int run_synthetic(size_t total, size_t query_count, const std::string& work, RunOptions run,
                  const std::map<std::string, std::string>& opt) {
  PageSource pages = [total](const std::function<void(const Page&)>& fn) {
    Synthetic gen(50000);
    for (size_t i = 0; i < total; ++i) fn(gen.page(i, 150));
  };
  if (opt.count("--profile-indexing")) return run_profile_indexing(pages, work);
  if (opt.count("--indexing-only")) return run_indexing_only(pages, total, work);
  Synthetic words(50000);
  words.rng().seed(7);
  std::vector<std::string> queries;
  for (size_t i = 0; i < query_count; ++i) queries.push_back(words.word() + " " + words.word());
  if (opt.count("--queries")) queries = read_lines(opt.at("--queries"));
  return run_corpus(pages, total, queries, work, 20, run);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  const std::string work = opt.count("--work") ? opt["--work"] : "/tmp/quilldex-bench";
  const int top = opt.count("--top") ? std::stoi(opt["--top"]) : 10;
  RunOptions run;
  run.reuse = opt.count("--reuse") && opt["--reuse"] == "yes";
  run.fts_queries = !(opt.count("--fts-queries") && opt["--fts-queries"] == "no");
  run.profile_queries = opt.count("--profile-queries") && opt["--profile-queries"] == "yes";
  run.cold_only = opt.count("--cold-only") && opt["--cold-only"] == "yes";
  if (opt.count("--rounds")) run.rounds = std::max(1, std::stoi(opt["--rounds"]));
  run.cold = !(opt.count("--cold") && opt["--cold"] == "no");
  if (opt.count("--mapped-budget-mib")) resident_bound::set_budget(std::stoul(opt["--mapped-budget-mib"]) << 20);
  if (opt.count("--entry-cache-mib")) entry_cache::set_budget(std::stoul(opt["--entry-cache-mib"]) << 20);
  if (opt.count("--postings")) entry_cache::set_read_postings(opt["--postings"] == "read");
  if (opt.count("--whole-read-kib")) entry_cache::set_whole_read(std::stoul(opt["--whole-read-kib"]) << 10);
  if (opt.count("--synthetic")) {
    return run_synthetic(std::stoul(opt["--synthetic"]),
                         opt.count("--queries-count") ? std::stoul(opt["--queries-count"]) : 200, work, run, opt);
  }
  if (!opt.count("--pages") || !opt.count("--queries")) {
    std::cerr << "usage: text_engine_bench --pages FILE --queries FILE [--work DIR] [--top N]\n"
                 "       text_engine_bench --synthetic N [--work DIR] [--queries-count Q]\n"
                 "options: --reuse yes (query the stores left in DIR by an earlier run of the same\n"
                 "         pages), --fts-queries no (time only our and Xapian's queries),\n"
                 "         --profile-queries yes (only our queries on the stored index, in this\n"
                 "         process, for a profiler), --cold-only yes (only the cold-start figures of\n"
                 "         the stored indexes), --rounds N (N query phases per engine,\n"
                 "         taking figures as medians), --cold no (skip dropping the page cache\n"
                 "         for the cold-start figures), --mapped-budget-mib N (mapped index pages a\n"
                 "         process keeps before letting them go; 0: never), --entry-cache-mib N (bytes of\n"
                 "         postings and records kept read for later queries), --postings read (read postings\n"
                 "         into that cache too, instead of mapping them)"
              << std::endl;
    return 2;
  }
  auto all = std::make_shared<std::vector<Page>>(read_pages(opt["--pages"]));
  auto queries = read_lines(opt["--queries"]);
  if (all->empty()) fail("no pages in " + opt["--pages"]);
  PageSource pages = [all](const std::function<void(const Page&)>& fn) {
    for (const Page& p : *all) fn(p);
  };
  if (opt.count("--profile-indexing")) return run_profile_indexing(pages, work);
  if (opt.count("--indexing-only")) return run_indexing_only(pages, all->size(), work);
  run.with_normal_sync = true;
  return run_corpus(pages, all->size(), queries, work, top, run);
}
