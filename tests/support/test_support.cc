/*
 * Helpers shared by the tests: self-removing temporary directories, loopback ports, file and
 * SQLite reads, the service run as a child process with its own HOME and captured output, and HTTP
 * or raw-socket exchanges with it. ServiceProcess forks in its constructor, and running() reaps
 * the child and caches its exit code. wait_ready, wait_exit, send_signal and the destructor all
 * check the child through running(), so the process is reaped exactly once.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

extern char** environ;

namespace testsupport {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "quilldex-test-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs the writable buffer of templ and
  // not a temporary.
  char* made = ::mkdtemp(templ.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable first so that read-only fixtures can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Symlinks are skipped so that adding permissions never follows a link to a target outside the
    // directory. Errors only stop the walk, because cleanup must not throw from a destructor.
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

// Binding to port 0 lets the kernel pick an unused port. The socket is closed before returning, so
// the port is only known to have been free at that moment.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

fs::path bin_dir() { return QUILLDEX_BIN_DIR; }

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Failures are recorded with EXPECT and do not abort the test. A failed prepare leaves stmt null,
// so the loop is skipped and no rows come back. SQL NULL values are returned as the text "NULL".
Rows query_rows(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << file;
  Rows rows;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(db);
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      row.emplace_back(text ? text : "NULL");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

ServiceProcess::ServiceProcess(fs::path home, std::vector<std::string> args,
                               std::vector<std::string> extra_env) {
  static std::atomic<int> counter{0};
  // The pid and a per-process counter make the names of the output files unique across test
  // processes and across instances.
  std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
  out_file_ = fs::temp_directory_path() / ("quilldex-out-" + tag);
  err_file_ = fs::temp_directory_path() / ("quilldex-err-" + tag);

  std::string program = (bin_dir() / "quilldex").string();
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // HOME comes first, then extra_env, then each inherited entry whose name is neither HOME nor set
  // by extra_env, so overrides win without duplicates. For example, extra_env {"A=1"} with an
  // inherited A=0 and PATH gives HOME, A=1, PATH.
  std::vector<std::string> env_s{"HOME=" + home.string()};
  for (const auto& e : extra_env) env_s.push_back(e);
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = name == "HOME";
    for (const auto& x : extra_env) overridden |= x.substr(0, x.find('=')) == name;
    if (!overridden) env_s.push_back(entry);
  }
  // These point into the buffers of argv_s and env_s, which stay alive until execve because the
  // fork happens in this scope.
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  // O_CLOEXEC closes the originals at exec. dup2 clears that flag on the copies placed at 1 and 2,
  // so the child keeps its stdout and stderr.
  int out_fd = ::open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // Stdin comes from /dev/null so the service never reads the test's terminal.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
}

// The child is killed and reaped, waiting at most 10 seconds, before the output files are removed.
ServiceProcess::~ServiceProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
  std::error_code ec;
  fs::remove(out_file_, ec);
  fs::remove(err_file_, ec);
}

bool ServiceProcess::running() {
  if (exited_ || pid_ <= 0) return false;
  int status = 0;
  // A second waitpid on an already reaped child would fail, so exited_ and exit_code_ keep the
  // result. A child ended by a signal gets -1.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

// A new client is made for each attempt with a 200 ms connect timeout. The loop gives up early
// once the child has exited.
bool ServiceProcess::wait_ready(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return false;
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(std::chrono::milliseconds(200));
    auto r = c.Post("/ping", "", "text/plain");
    if (r && r->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Returns -1 both on timeout and for a child ended by a signal.
int ServiceProcess::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return exit_code_;
}

void ServiceProcess::send_signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

std::string ServiceProcess::out() const { return read_file(out_file_); }
std::string ServiceProcess::err() const { return read_file(err_file_); }

httplib::Client client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(std::chrono::seconds(120));
  return c;
}

bool bind_fixed_port(httplib::Server& server, int port, std::chrono::milliseconds patience) {
  // SO_REUSEADDR lets the bind succeed while an earlier socket on the port is still in TIME_WAIT.
  // Other failures are retried every 200 ms until the time in patience runs out.
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!server.bind_to_port("127.0.0.1", port)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// On a failed request the test records a failure and an empty string is returned.
std::string post(int port, const std::string& path, const std::string& body) {
  auto c = client(port);
  auto r = c.Post(path.c_str(), body, "application/json");
  EXPECT_TRUE(r) << "POST " << path << " failed";
  return r ? r->body : std::string();
}

std::string get(int port, const std::string& path, const std::string& body) {
  auto c = client(port);
  httplib::Request req;
  req.method = "GET";
  req.path = path;
  req.body = body;
  // Content-Type is set only when there is a body to describe.
  if (!body.empty()) req.set_header("Content-Type", "application/json");
  auto r = c.send(req);
  EXPECT_TRUE(r) << "GET " << path << " failed";
  return r ? r->body : std::string();
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_until_closed(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  // The remaining time is recomputed on every pass, so the whole read stays within limit. The read
  // stops at the deadline, on a poll timeout or error, or at EOF, and returns whatever has
  // arrived.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string raw_exchange(int port, const std::string& request, std::chrono::milliseconds limit) {
  int fd = connect_loopback(port);
  EXPECT_GE(fd, 0) << "cannot connect to " << port;
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply = read_until_closed(fd, limit);
  ::close(fd);
  return reply;
}

std::set<std::string> listed(int port) {
  const nlohmann::json j = nlohmann::json::parse(get(port, "/list"));
  // The service answers JSON null for an empty list.
  return j.is_null() ? std::set<std::string>{} : j.get<std::set<std::string>>();
}

nlohmann::json search(int port, const std::string& query) {
  return nlohmann::json::parse(post(port, "/search", nlohmann::json{{"query", query}, {"topn", 5}}.dump()));
}

}  // namespace testsupport
