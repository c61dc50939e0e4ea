// Test helpers: temporary folders, free ports, and the real `quilldex` binary run as a child
// process with a temporary HOME.
#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A fresh folder below the system's temporary folder, removed with everything in it on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// The folder that holds the built executables (the service and its helpers).
std::filesystem::path bin_dir();

// Writes `content` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// Runs `sql` on a read-only connection of its own to the SQLite file `file`; the rows as texts
// ("NULL" for NULL). Fails the test when the statement cannot be prepared.
using Rows = std::vector<std::vector<std::string>>;
Rows query_rows(const std::filesystem::path& file, const std::string& sql);

// The service run as a child process. Its standard output and error go to files that the test
// reads. Killed on destruction when still running.
class ServiceProcess {
 public:
  // `home` becomes HOME; `args` follow the program name; `extra_env` entries are "NAME=value" and
  // replace variables of the same name (PATH for instance).
  ServiceProcess(std::filesystem::path home, std::vector<std::string> args,
                 std::vector<std::string> extra_env = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Polls POST /ping on `port` until it answers or the time is up.
  bool wait_ready(int port, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits for the process to end; its exit code, or -1 (killed by a signal or time up).
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void send_signal(int sig);
  bool running();
  int pid() const { return pid_; }

  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far

 private:
  std::filesystem::path out_file_, err_file_;
  int pid_ = -1;
  int exit_code_ = -1;
  bool exited_ = false;
};

// A client of the service on 127.0.0.1:`port`.
httplib::Client client(int port);

// Binds a stand-in server to 127.0.0.1 on a fixed port. Connections a server of an earlier test
// left in TIME_WAIT there do not block it (SO_REUSEADDR); a listener that is still going away is
// waited for up to `patience`. False when another program keeps the port.
bool bind_fixed_port(httplib::Server& server, int port,
                     std::chrono::milliseconds patience = std::chrono::seconds(60));

// POSTs `body` to `path` and returns the reply's body; fails the test on a transport error.
std::string post(int port, const std::string& path, const std::string& body = "");
std::string get(int port, const std::string& path, const std::string& body = "");

// A blocking TCP connection to 127.0.0.1:`port`; -1 when it cannot be made.
int connect_loopback(int port);

// Everything the peer sends on `fd` until it closes the connection or `limit` passes.
std::string read_until_closed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Sends the raw bytes `request` on a new connection to `port` and returns what the server sends
// until it closes the connection (or `limit` passes). The socket is closed afterwards.
std::string raw_exchange(int port, const std::string& request,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

// Calls `done` every `step` until it holds or `limit` passes; then the answer of one last call.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

// The paths the service's "/list" reports (empty when it answers null).
std::set<std::string> listed(int port);

// The service's reply to "/search" for `query` ("topn" 5, the general index), parsed.
nlohmann::json search(int port, const std::string& query);

}  // namespace testsupport
