// Kills the real service with SIGKILL at random moments while it indexes a folder of generated
// PDFs, restarts it, adds the folder again and checks what came back. Shared by the test (a few
// trials, asserted) and the benchmark program (a longer campaign, printed).
//
// Header-only; needs the ingest and textsearch libraries, httplib and nlohmann/json.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ingest/extractors.h"
#include "ingest/test_fixtures.h"
#include "textsearch/inverted_index.h"

namespace killcampaign {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A folder of PDFs of different lengths, every page's text distinct.
struct Library {
  fs::path folder;
  std::map<std::string, int> pages;         // path -> pages
  std::map<std::string, std::string> path_of;  // content hash -> path
  size_t total_pages = 0;
};

inline Library make_library(const fs::path& folder, int files, int max_pages, unsigned seed) {
  Library lib;
  lib.folder = folder;
  fs::create_directories(folder);
  std::mt19937 rng(seed);
  for (int f = 0; f < files; ++f) {
    const int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(max_pages));
    std::vector<std::string> pages;
    for (int p = 0; p < n; ++p) {
      pages.push_back("volume" + std::to_string(f) + " leaf" + std::to_string(p) + " common words of page");
    }
    char name[32];
    std::snprintf(name, sizeof name, "paper-%03d.pdf", f);
    const fs::path path = folder / name;
    std::ofstream(path, std::ios::binary) << ingest::testing::make_pdf(pages);
    lib.pages[path.string()] = n;
    lib.path_of[ingest::getFileSHA256(path.string())] = path.string();
    lib.total_pages += static_cast<size_t>(n);
  }
  return lib;
}

// The service as a child with its own HOME; killed with SIGKILL on destruction if still running.
class Service {
 public:
  Service(const fs::path& binary, const fs::path& home, int port) : port_(port), client_("127.0.0.1", port) {
    client_.set_connection_timeout(std::chrono::seconds(5));
    client_.set_read_timeout(std::chrono::seconds(30));
    const std::string out = (home / "service.log").string();
    const std::string home_env = "HOME=" + home.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::putenv(const_cast<char*>(home_env.c_str()));
      const std::string port_text = std::to_string(port);
      ::execl(binary.c_str(), binary.c_str(), "-p", port_text.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Service() {
    if (pid_ > 0) kill9();
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool wait_ready(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (client_.Post("/ping", "", "text/plain")) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // SIGKILL to the service and its extraction children, then reaped.
  void kill9() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // "/close", then waits for the exit; false when it did not end in time (it is then killed).
  bool close(std::chrono::seconds limit = std::chrono::seconds(60)) {
    client_.Get("/close");
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill9();
    return false;
  }

  bool add(const fs::path& folder) {
    nlohmann::json body = {{"source", {folder.string()}}};
    auto r = client_.Post("/add", body.dump(), "application/json");
    return r && r->body.find("\"code\":200") != std::string::npos;
  }
  // Counts from "/ping" and "/status" and the paths of "/list"; counts are -1 on a failed call.
  struct Snapshot {
    long ping = -1;
    long status = -1;
    std::set<std::string> listed;
    bool list_ok = false;
  };
  Snapshot snapshot() {
    Snapshot s;
    if (auto r = client_.Post("/ping", "", "text/plain")) {
      auto j = nlohmann::json::parse(r->body, nullptr, false);
      if (j.is_object() && j.contains("total_indexed_docs")) s.ping = j["total_indexed_docs"].get<long>();
    }
    if (auto r = client_.Get("/status")) {
      auto j = nlohmann::json::parse(r->body, nullptr, false);
      if (j.is_object() && j.contains("total_indexed_docs")) s.status = j["total_indexed_docs"].get<long>();
    }
    if (auto r = client_.Get("/list")) {
      auto j = nlohmann::json::parse(r->body, nullptr, false);
      if (j.is_array()) {
        for (const auto& p : j) s.listed.insert(p.get<std::string>());
        s.list_ok = true;
      } else if (j.is_null()) {
        s.list_ok = true;
      }
    }
    return s;
  }
  // Waits until "/list" shows `n` files.
  bool wait_listed(size_t n, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (snapshot().listed.size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  int port_;
  httplib::Client client_;
  pid_t pid_ = -1;
};

// Pages per source path in the general index on disk (loaded in this process), by content hash.
// Documents of a hash the library does not know count under "?".
inline std::map<std::string, int> pages_on_disk(const fs::path& home, const Library& lib) {
  InvertedIndex index;
  index.load_index((home / ".quilldex" / "standard-text-index").string());
  std::map<std::string, int> out;
  for (int32_t id = 0; id < index.next_doc_id(); ++id) {
    auto doc = index.getDocument(id);
    if (!doc) continue;
    auto it = lib.path_of.find(doc->file_hash);
    ++out[it == lib.path_of.end() ? "?" : it->second];
  }
  return out;
}

struct TrialResult {
  std::vector<std::string> failures;  // empty when every check held
  size_t listed_before = 0;           // listed just before the kill
  size_t counted_before = 0;          // counted by "/status" just before the kill
  size_t listed_after = 0;            // listed after the restart
  size_t listed_lost = 0;             // listed before, missing after the restart
  size_t partial_files = 0;           // files whose pages differ from the clean run
  size_t work_lost = 0;               // files counted before the kill but not listed after it
};

// Waits until the first segment directory of the general index is full (its count says 2048:
// the flush before its seal is down), so that a kill shortly after lands while it is sealed.
// False when that did not happen within `limit`.
inline bool wait_first_seal(const fs::path& home, std::chrono::seconds limit) {
  const fs::path meta = home / ".quilldex" / "standard-text-index" / "0" / "metadata";
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    std::ifstream in(meta, std::ios::binary);
    uint32_t count = 0;
    if (in.read(reinterpret_cast<char*>(&count), 4) && count >= InvertedIndex::kSegmentCapacity) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

// Fresh HOME: "/add" the library, SIGKILL after `kill_after`, restart, check, "/add" again, wait
// for every file, stop, and compare the index on disk with `reference`. With `at_seal`, the
// kill comes `kill_after` after the first segment directory filled up (aimed at its seal).
inline TrialResult run_trial(const fs::path& binary, const fs::path& home, const Library& lib,
                             const std::map<std::string, int>& reference,
                             std::chrono::milliseconds kill_after, std::chrono::seconds limit,
                             bool at_seal = false) {
  TrialResult r;
  auto fail = [&](const std::string& what) { r.failures.push_back(what); };
  fs::create_directories(home);
  std::set<std::string> listed_before;
  {
    Service service(binary, home, free_port());
    if (!service.wait_ready()) {
      fail("the service did not start");
      return r;
    }
    if (!service.add(lib.folder)) fail("/add failed");
    if (at_seal && !wait_first_seal(home, limit)) fail("the first segment directory never filled up");
    std::this_thread::sleep_for(kill_after);
    Service::Snapshot before = service.snapshot();
    service.kill9();
    listed_before = before.listed;
    r.listed_before = before.listed.size();
    r.counted_before = before.status < 0 ? 0 : static_cast<size_t>(before.status);
  }
  {
    Service service(binary, home, free_port());
    if (!service.wait_ready()) {
      fail("the service did not restart");
      return r;
    }
    Service::Snapshot after = service.snapshot();
    r.listed_after = after.listed.size();
    if (!after.list_ok) fail("/list failed after the restart");
    if (after.ping != static_cast<long>(after.listed.size()) || after.status != after.ping) {
      std::ostringstream s;
      s << "after the restart: ping " << after.ping << ", status " << after.status << ", list "
        << after.listed.size();
      fail(s.str());
    }
    r.work_lost = r.counted_before > r.listed_after ? r.counted_before - r.listed_after : 0;
    for (const auto& path : listed_before) {
      if (!after.listed.count(path)) ++r.listed_lost;
    }
    if (r.listed_lost > 0) fail(std::to_string(r.listed_lost) + " listed file(s) lost by the kill");
    if (!service.add(lib.folder)) fail("/add failed after the restart");
    if (!service.wait_listed(lib.pages.size(), limit)) fail("not every file was listed after the re-add");
    Service::Snapshot done = service.snapshot();
    const long n = static_cast<long>(lib.pages.size());
    if (done.ping != n || done.status != n || static_cast<long>(done.listed.size()) != n) {
      std::ostringstream s;
      s << "after the re-add: ping " << done.ping << ", status " << done.status << ", list "
        << done.listed.size() << ", files " << n;
      fail(s.str());
    }
    if (!service.close()) fail("/close did not stop the service");
  }
  const std::map<std::string, int> pages = pages_on_disk(home, lib);
  for (const auto& [path, count] : reference) {
    auto it = pages.find(path);
    if (it == pages.end() || it->second != count) ++r.partial_files;
  }
  for (const auto& [path, count] : pages) {
    if (!reference.count(path)) {
      ++r.partial_files;
      fail("documents of an unknown file: " + path);
    }
  }
  if (r.partial_files > 0) fail(std::to_string(r.partial_files) + " file(s) with pages missing or doubled");
  return r;
}

}  // namespace killcampaign
