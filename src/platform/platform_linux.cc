// Linux backend of the platform layer.
#include "platform/platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <thread>

// The process environment, copied into each ExecImage before the fork.
extern char** environ;

namespace platform {
namespace fs = std::filesystem;

// ---- Paths --------------------------------------------------------------------------------------

std::optional<fs::path> home_directory() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset and falls through to the password database.
  if (home != nullptr && home[0] != '\0') return fs::path(home);
  struct passwd pw;
  struct passwd* result = nullptr;
  // Fixed room for the password record's strings; when the record does not fit, getpwuid_r fails
  // and the result is nullopt.
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return fs::path(result->pw_dir);
  }
  return std::nullopt;
}

fs::path executable_directory() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // When /proc/self/exe cannot be read, the current directory is returned instead, or an empty
  // path if that fails too.
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

// ---- Instance guard -----------------------------------------------------------------------------

InstanceGuard::~InstanceGuard() { release(); }

InstanceGuard::Result InstanceGuard::acquire(const fs::path& lock_file) {
  // A guard that already holds a lock lets it go first, so calling acquire twice locks only the
  // newer file.
  release();
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Result::kCannotCreate;
  // LOCK_NB makes the call fail at once instead of waiting; the lock lasts as long as the
  // descriptor stays open.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    // EWOULDBLOCK means another descriptor holds the lock; any other flock error is reported the
    // same way as a file that cannot be opened.
    return err == EWOULDBLOCK ? Result::kAlreadyRunning : Result::kCannotCreate;
  }
  fd_ = fd;
  return Result::kAcquired;
}

void InstanceGuard::release() {
  // fd_ of -1 means nothing is held, which makes release safe to call more than once.
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

// ---- Processes ----------------------------------------------------------------------------------
namespace {

// Resolves a program name the way execvp would, but in the parent, so that the child only calls
// async-signal-safe functions. Returns the path, or sets `err`.
std::string resolve_program(const std::string& name, int& err) {
  err = 0;
  if (name.empty()) {
    err = ENOENT;
    return {};
  }
  // A name that holds a '/' is used as it stands, relative to the current folder, and is not
  // searched on PATH; err is set when it cannot be executed, and the caller then does not spawn.
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) != 0) err = errno;
    return name;
  }
  const char* path_env = std::getenv("PATH");
  // With PATH unset this fixed list is searched.
  std::string path_list = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  int first_error = ENOENT;
  std::stringstream ss(path_list);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH entry, as in "a::b" or a leading ':', stands for the current folder, as execvp
    // treats it.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    // Only regular files count. A match that is not executable gives EACCES, but the search goes
    // on, so a later executable match still wins; with no match at all the error is ENOENT.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      first_error = EACCES;
    }
  }
  err = first_error;
  return {};
}

// Argument and environment arrays prepared before fork. An `extra_env` entry replaces the
// inherited variable of the same name.
struct ExecImage {
  // The resolved path that execve runs; argv[0] stays as the caller gave it.
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;

  ExecImage(std::string prog, const std::vector<std::string>& a,
            const std::vector<std::string>& extra_env)
      : program(std::move(prog)), args(a) {
    // The pointers point into this object's own strings and must stay valid until execve, so the
    // object is used in place and never copied or moved after it is built.
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The variable name is everything before the first '='; an entry without '=' is its own name.
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      // Inherited entries whose names match an extra entry are dropped here. The extra entries are
      // then appended, so each name appears once with the caller's value.
      bool replaced = std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& x) {
        return name_of(x) == name_of(entry);
      });
      if (!replaced) env_storage.emplace_back(entry);
    }
    for (const auto& e : extra_env) env_storage.push_back(e);
    for (auto& s : env_storage) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

// The file every child gets as the standard streams it is not given; tests point it elsewhere.
std::string& null_device() {
  // Built on the heap and never destroyed, so it stays usable while static objects are torn down
  // at exit.
  static std::string* path = new std::string("/dev/null");
  return *path;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Set only in AddressSanitizer or ThreadSanitizer builds; it selects which options variable
// carries the memory limit.
constexpr bool kSanitized = true;
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kSanitizerOptions = "ASAN_OPTIONS";
#else
constexpr const char* kSanitizerOptions = "TSAN_OPTIONS";
#endif
#else
constexpr bool kSanitized = false;
constexpr const char* kSanitizerOptions = "";
#endif

// The environment entries that carry `limits` to a child of a sanitized build: the sanitizer's
// shadow memory takes terabytes of address space, so an address-space limit would stop the child
// from starting; its runtime enforces a resident-memory limit instead.
std::vector<std::string> limit_environment(const ChildLimits& limits) {
  // Empty in ordinary builds, where spawn sets RLIMIT_AS itself.
  if (!kSanitized || limits.memory_bytes == 0) return {};
  const char* current = std::getenv(kSanitizerOptions);
  std::string options = current != nullptr ? current : "";
  if (!options.empty()) options += ':';
  // Converts bytes to whole MiB, rounding down but never below 1: 1.5 GiB gives 1536, and 100 KiB
  // gives 1. The new entry is appended after any inherited options, separated by ':'.
  options += "hard_rss_limit_mb=" + std::to_string(std::max<std::uint64_t>(1, limits.memory_bytes >> 20));
  return {std::string(kSanitizerOptions) + "=" + options};
}

// Reports `err` to the parent through the status pipe and ends the child. Async-signal-safe.
[[noreturn]] void child_fail(int status_fd, int err) {
  // Writes the 4-byte errno that the parent's read in spawn waits for; 127 is the exit status the
  // parent then reaps.
  ssize_t ignored = ::write(status_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Forks and execs `image`. `stdout_fd` and `stdin_fd` (or -1 for the null device) become the
// child's standard output and input; standard error is the null device. Only async-signal-safe
// calls happen in the child. Returns the pid or sets `err` (the errno of whatever failed, in the
// parent or in the child before exec).
int spawn(ExecImage& image, int stdout_fd, int& err, int stdin_fd = -1,
          const ChildLimits& limits = {}) {
  // Opened before the fork, because the child may only duplicate descriptors it already has;
  // failing to open it fails the launch.
  int devnull = ::open(null_device().c_str(), O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    err = errno;
    return -1;
  }
  struct rlimit files{};
  // The upper bound for the fallback loop that marks descriptors close-on-exec: the soft
  // RLIMIT_NOFILE, capped at 1 << 20 (also used when it is unlimited). It is computed in the
  // parent.
  int max_fd = 1 << 20;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    max_fd = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20));
  }
  // The status pipe is close-on-exec. A successful execve closes the child's write end, so the
  // parent's read returns 0; a failure first sends the errno through it.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    err = errno;
    ::close(devnull);
    return -1;
  }
  // Taken before the fork so the child can tell whether this process died before PR_SET_PDEATHSIG
  // was armed.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    err = errno;
    ::close(devnull);
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return -1;
  }
  if (pid == 0) {
    sigset_t none;
    // The child inherits the launcher thread's signal mask; it is cleared so the program starts
    // with no signal blocked.
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl ran would never send the death signal; the child then stops
    // at once.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    // dup2 clears close-on-exec on the new descriptor, so standard input, output and error survive
    // execve even though their sources are close-on-exec.
    if (::dup2(stdin_fd >= 0 ? stdin_fd : devnull, 0) < 0 ||
        ::dup2(stdout_fd >= 0 ? stdout_fd : devnull, 1) < 0 || ::dup2(devnull, 2) < 0) {
      child_fail(status_pipe[1], errno);
    }
    // Nothing but the three standard streams crosses exec. Kernels before 5.11 lack the flag.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // Ordinary builds limit the address space here; sanitized builds get the limit through
    // limit_environment instead.
    if (!kSanitized && limits.memory_bytes != 0) {
      struct rlimit memory{limits.memory_bytes, limits.memory_bytes};
      if (::setrlimit(RLIMIT_AS, &memory) != 0) child_fail(status_pipe[1], errno);
    }
    ::execve(image.program.c_str(), image.argv.data(), image.envp.data());
    // Reached only when execve failed: the errno goes back to the parent, which turns it into the
    // launch error.
    child_fail(status_pipe[1], errno);
  }
  ::close(devnull);
  ::close(status_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  // Blocks until execve succeeds (0 bytes) or the child reports a failure (4 bytes); EINTR
  // restarts the read.
  do {
    n = ::read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  // A full errno means the child did not execute the program and has exited with 127.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    ::waitpid(pid, nullptr, 0);  // never registered anywhere: nobody else knows this pid
    err = child_errno;
    return -1;
  }
  err = 0;
  return pid;
}

// The launcher thread forks every child, so PR_SET_PDEATHSIG is tied to a thread that lives as
// long as the process, and keeps the list of children still to be killed at shutdown. It reaps the
// detached children itself; the others belong to their owner, who reaps them through reap(), so
// that a pid leaves the lists before it can be reused.
class Launcher {
 public:
  // Who reaps a child, and which shutdown step ends it.
  enum class Kind {
    kDetached,  // reaped by the launcher thread
    kPiped,     // reaped by its owner
    kCaptured,  // reaped by its owner (run_and_capture); also ended by cancel_captured_runs()
  };

  static Launcher& instance() {
    static Launcher* launcher = new Launcher();  // never destroyed: its thread runs until exit
    return *launcher;
  }

  LaunchResult launch(Kind kind, const std::vector<std::string>& argv, int stdin_fd = -1,
                      int stdout_fd = -1, const ChildLimits& limits = {},
                      const std::vector<std::string>& extra_env = {}) {
    // The job lives on this stack frame; the call waits on its future below, so the launcher
    // thread never touches a job after its caller returned.
    Job job{kind, argv, extra_env, stdin_fd, stdout_fd, limits, {}};
    auto result = job.done.get_future();
    {
      std::lock_guard lock(mu_);
      // A captured run after cancel_captured_runs fails with ECANCELED without being queued; run()
      // checks the flag again, for runs queued before the cancel.
      if (kind == Kind::kCaptured && runs_cancelled_) return LaunchResult{-1, ECANCELED};
      jobs_.push_back(&job);
    }
    cv_.notify_one();
    // Blocks until the launcher thread has forked the child or recorded why it could not.
    return result.get();
  }

  void kill_all() {
    std::lock_guard lock(mu_);
    // The negative pid signals the whole process group that spawn gave each child, so the programs
    // it started die too.
    for (const auto& child : children_) ::kill(-child.first, SIGKILL);
    for (int pid : owned_) ::kill(-pid, SIGKILL);
  }

  std::vector<int> listed() {
    std::lock_guard lock(mu_);
    std::vector<int> pids;
    for (const auto& child : children_) pids.push_back(child.first);
    pids.insert(pids.end(), owned_.begin(), owned_.end());
    return pids;
  }

  // The detached children launched under a name that `matches`, and not yet ended.
  template <class Match>
  std::vector<int> running(Match matches) {
    std::lock_guard lock(mu_);
    std::vector<int> pids;
    for (const auto& [pid, name] : children_) {
      // Exited children that are not reaped yet stay in children_ until the next sweep;
      // has_exited_locked keeps them out of the result.
      if (matches(name) && !has_exited_locked(pid)) pids.push_back(pid);
    }
    return pids;
  }

  // SIGKILLs the process group of every detached child launched under `name` that has not
  // ended, then waits (at most `wait_limit`) until each has ended and reaps it. The number of
  // children signalled. Only pids on the list are signalled: the list holds them until they are
  // reaped, so none can belong to another program by then.
  int kill_named(std::string_view name, std::chrono::milliseconds wait_limit) {
    std::vector<int> doomed;
    {
      std::lock_guard lock(mu_);
      for (const auto& [pid, launched_as] : children_) {
        if (launched_as == name && !has_exited_locked(pid)) {
          ::kill(-pid, SIGKILL);
          doomed.push_back(pid);
        }
      }
    }
    const int signalled = static_cast<int>(doomed.size());
    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (!doomed.empty()) {
      {
        std::lock_guard lock(mu_);
        // Drops pids the launcher thread reaped in the meantime, and reaps the rest itself as soon
        // as they have ended; all of this happens under the lock, so the two never reap the same
        // pid.
        std::erase_if(doomed, [this](int pid) {
          auto it = children_.find(pid);
          if (it == children_.end()) return true;  // reaped by the launcher thread
          if (::waitpid(pid, nullptr, WNOHANG) != pid) return false;
          children_.erase(it);
          return true;
        });
      }
      if (doomed.empty() || std::chrono::steady_clock::now() >= deadline) break;
      // Polls every 10 ms until all are reaped or the limit passes; children still running at the
      // deadline are left in children_ for the launcher thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return signalled;
  }

  // Whether the child `pid` has ended; it is only looked at, not reaped.
  static bool has_exited_locked(int pid) {
    siginfo_t info{};
    int r;
    do {
      // WNOWAIT only looks at the child, leaving it unreaped, so its pid stays reserved; WNOHANG
      // makes the call return at once.
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    // A failed waitid, for example a pid that is no child any more, counts as ended, so such a pid
    // is never signalled.
    return r < 0 || info.si_pid != 0;
  }

  bool runs_cancelled() {
    std::lock_guard lock(mu_);
    return runs_cancelled_;
  }

  void cancel_captured() {
    std::lock_guard lock(mu_);
    runs_cancelled_ = true;
    for (int pid : captured_) ::kill(-pid, SIGKILL);
  }

  // Waits for `pid` to end (at once when `block` is false), forgets it, reaps it and returns its
  // wait status; nullopt while it still runs or when it is no child of this process. The child is
  // observed first and reaped only once it has left the lists: until then its pid cannot be reused.
  std::optional<int> reap(int pid, bool block) {
    siginfo_t info{};
    int r;
    do {
      // The first wait only observes the child, without reaping it, so its pid cannot be handed to
      // another process while it is still on the lists.
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      // The pid is no child of this process (any more), so it is dropped from every list and
      // kill_all cannot signal it.
      forget(pid);  // no such child (any more): nothing may be sent to its group
      return std::nullopt;
    }
    if (info.si_pid == 0) return std::nullopt;  // still running
    // The child is taken off the lists before the waitpid below frees its pid.
    forget(pid);
    int status = 0;
    pid_t w;
    do {
      w = ::waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    // Fails only when something else reaped the pid between the two waits.
    if (w != pid) return std::nullopt;
    return status;
  }

 private:
  struct Job {
    Kind kind;
    std::vector<std::string> argv;
    std::vector<std::string> extra_env;
    int stdin_fd;   // -1: the null device
    int stdout_fd;  // -1: the null device
    ChildLimits limits;
    std::promise<LaunchResult> done;
  };

  Launcher() {
    // The thread is detached and runs until the process exits; the instance is never destroyed, so
    // `this` stays valid.
    std::thread([this] { run(); }).detach();
  }

  void forget(int pid) {
    std::lock_guard lock(mu_);
    children_.erase(pid);
    owned_.erase(pid);
    captured_.erase(pid);
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      // Wakes at least every 500 ms even with no job, so ended detached children are reaped by the
      // sweep below without waiting for the next launch.
      cv_.wait_for(lock, std::chrono::milliseconds(500), [this] { return !jobs_.empty(); });
      while (!jobs_.empty()) {
        Job* job = jobs_.front();
        jobs_.pop_front();
        LaunchResult r;
        if (job->argv.empty()) {
          r.error = ENOENT;
        } else if (job->kind == Kind::kCaptured && runs_cancelled_) {
          r.error = ECANCELED;
        } else {
          int err = 0;
          // Resolving the program and building the image in the parent leaves only
          // async-signal-safe calls for the forked child. mu_ stays held during the fork, so no
          // list changes while it runs.
          std::string program = resolve_program(job->argv[0], err);
          if (err == 0) {
            std::vector<std::string> env = job->extra_env;
            // Sanitizer limit entries follow the caller's extras, so ExecImage lets them replace
            // an inherited options variable.
            for (auto& e : limit_environment(job->limits)) env.push_back(std::move(e));
            ExecImage image(program, job->argv, env);
            r.pid = spawn(image, job->stdout_fd, err, job->stdin_fd, job->limits);
          }
          r.error = err;
          if (r.pid > 0) {
            if (job->kind == Kind::kDetached) {
              // A detached child is recorded by the file name of the argv[0] it was launched with,
              // e.g. "/opt/x/helper" as "helper"; kill_named and running match on that name.
              children_.emplace(r.pid, fs::path(job->argv[0]).filename().string());
            } else {
              owned_.insert(r.pid);
              if (job->kind == Kind::kCaptured) captured_.insert(r.pid);
            }
          }
        }
        job->done.set_value(r);
      }
      // The sweep runs after every wake-up; only detached children are reaped here, since owned
      // ones belong to their callers.
      for (auto it = children_.begin(); it != children_.end();) {
        if (::waitpid(it->first, nullptr, WNOHANG) == it->first) {
          it = children_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
  std::map<int, std::string> children_;  // detached, with the name they were launched under: reaped here
  std::set<int> owned_;     // piped and captured: reaped by their owner through reap()
  std::set<int> captured_;  // the run_and_capture children among owned_
  bool runs_cancelled_ = false;
};

// At most `limit` bytes of the file, or an empty string when it cannot be opened; the buffer is
// shrunk to the bytes actually read.
std::string read_small_file(const fs::path& p, size_t limit = 1 << 20) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string s;
  s.resize(limit);
  in.read(s.data(), static_cast<std::streamsize>(limit));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

}  // namespace

LaunchResult launch_detached(const std::vector<std::string>& argv) {
  return Launcher::instance().launch(Launcher::Kind::kDetached, argv);
}

void kill_launched_children() { Launcher::instance().kill_all(); }

void cancel_captured_runs() { Launcher::instance().cancel_captured(); }

std::optional<int> reap_child(int pid, bool block) { return Launcher::instance().reap(pid, block); }

void TEST_set_null_device(const std::string& path) { null_device() = path; }

std::vector<int> TEST_launched_pids() { return Launcher::instance().listed(); }

PipedChild launch_with_pipes(const std::vector<std::string>& argv, const ChildLimits& limits) {
  PipedChild child;
  int in_pipe[2];
  int out_pipe[2];
  // Both pipes are close-on-exec, so no other child inherits them; the child gets its ends through
  // dup2 in spawn.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    child.error = errno;
    return child;
  }
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    child.error = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return child;
  }
  // The read end of in_pipe becomes the child's standard input and the write end of out_pipe its
  // standard output.
  LaunchResult r =
      Launcher::instance().launch(Launcher::Kind::kPiped, argv, in_pipe[0], out_pipe[1], limits);
  // The child's ends: it holds its own copies now (or was never started).
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // After a failed launch the caller's ends are closed too, so nothing leaks and the returned
  // child owns no descriptor.
  if (!r.ok()) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    child.error = r.error;
    return child;
  }
  child.pid = r.pid;
  child.stdin_fd = in_pipe[1];
  child.stdout_fd = out_pipe[0];
  return child;
}

bool write_to_child(int fd, std::string_view data) {
  // Block SIGPIPE in this thread for the write; a signal raised by it is taken back before the
  // mask is restored, so it never reaches the process.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // Recorded before blocking: a SIGPIPE that was already pending did not come from this write and
  // is left for normal delivery once the mask is restored.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  bool ok = true;
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write to a pipe with no reader fails with EPIPE and raises SIGPIPE for this thread;
      // being blocked, it stays pending.
      if (errno == EPIPE && !was_pending) {
        timespec zero{0, 0};
        // A zero timeout takes the pending SIGPIPE back without waiting, so it is not delivered
        // when the old mask is restored.
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return ok;
}

long read_from_child(int fd, char* buffer, std::size_t size,
                     std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -2;
    struct pollfd pfd{fd, POLLIN, 0};
    // The extra millisecond makes poll wait past the deadline, since `left` is rounded down; the
    // 1000 ms cap makes the loop check the time at least once a second.
    int pr = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
    if (pr < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A timeout goes round again; `left` is then at or below zero and -2 is returned.
    if (pr == 0) continue;
    ssize_t n = ::read(fd, buffer, size);
    if (n < 0) {
      // EAGAIN, e.g. on a non-blocking descriptor, waits again instead of being reported as an
      // error.
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    return static_cast<long>(n);
  }
}

bool child_pipe_ready(int fd) {
  struct pollfd pfd{fd, POLLIN, 0};
  int pr;
  do {
    pr = ::poll(&pfd, 1, 0);
  } while (pr < 0 && errno == EINTR);
  return pr > 0;
}

ChildExit finish_piped_child(PipedChild& child, bool kill_first) {
  ChildExit result;
  // The descriptors are closed first, so a child that reads its input sees end of stream and can
  // exit on its own.
  if (child.stdin_fd >= 0) ::close(child.stdin_fd);
  if (child.stdout_fd >= 0) ::close(child.stdout_fd);
  child.stdin_fd = child.stdout_fd = -1;
  // A child whose launch failed has no process to wait for; the defaults (not exited, code -1,
  // signal 0) are returned.
  if (child.pid <= 0) return result;
  // Signals the child's process group, so anything the child started dies with it.
  if (kill_first) ::kill(-child.pid, SIGKILL);
  // Blocks until the child has ended; if reap gives no status the defaults are kept.
  if (std::optional<int> status = Launcher::instance().reap(child.pid, true)) {
    if (WIFEXITED(*status)) {
      result.exited = true;
      result.code = WEXITSTATUS(*status);
    } else if (WIFSIGNALED(*status)) {
      result.signal = WTERMSIG(*status);
    }
  }
  child.pid = -1;
  return result;
}

RunResult run_and_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const std::vector<std::string>& extra_env) {
  RunResult r;
  if (argv.empty()) {
    r.launch_error = ENOENT;
    return r;
  }
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    r.launch_error = errno;
    return r;
  }
  Launcher& launcher = Launcher::instance();
  // No stdin descriptor: the child reads from the null device. Only the pipe's write end goes to
  // the child.
  LaunchResult launched =
      launcher.launch(Launcher::Kind::kCaptured, argv, -1, out_pipe[1], {}, extra_env);
  ::close(out_pipe[1]);
  if (!launched.ok()) {
    ::close(out_pipe[0]);
    r.launch_error = launched.error;
    r.cancelled = launched.error == ECANCELED;
    return r;
  }
  const int pid = launched.pid;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    // Every read shares one deadline, so the whole run, not each read, is bounded by `limit`.
    long n = read_from_child(out_pipe[0], buf, sizeof buf, deadline);
    if (n > 0) {
      r.output.append(buf, static_cast<size_t>(n));
      continue;
    }
    // Ends on end of stream (0), a read error (-1) or the deadline (-2); only -2 counts as a
    // timeout.
    r.timed_out = n == -2;
    break;
  }
  ::close(out_pipe[0]);
  // After a timeout the group is killed at once; the reap loop below then finds the deadline
  // passed, kills again and blocks until the child is gone.
  if (r.timed_out) ::kill(-pid, SIGKILL);
  // The child may still run after closing its output; wait within the limit, then kill it.
  std::optional<int> status;
  while (!(status = launcher.reap(pid, false))) {
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      ::kill(-pid, SIGKILL);
      status = launcher.reap(pid, true);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Any signal death after cancel_captured_runs counts as cancelled, whichever signal it was.
  if (status && WIFSIGNALED(*status) && launcher.runs_cancelled()) r.cancelled = true;
  // exit_code stays -1 for timeouts and for signal deaths.
  if (!r.timed_out && status && WIFEXITED(*status)) r.exit_code = WEXITSTATUS(*status);
  return r;
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    // Only names made of digits without a leading zero, i.e. process folders; "self" and the rest
    // are skipped.
    if (*n < '1' || *n > '9' || std::strspn(n, "0123456789") != std::strlen(n)) continue;
    ProcessEntry p;
    p.pid = std::atoi(n);
    fs::path dir = fs::path("/proc") / n;
    std::string stat = read_small_file(dir / "stat", 4096);
    // The command name in stat is in parentheses and may itself hold ')', so the last one marks
    // its end; state and then ppid follow.
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 1));
    std::string state;
    // When the fields cannot be parsed, ppid keeps its default of 0.
    rest >> state >> p.ppid;
    std::error_code ec;
    // exe is often unreadable for processes of other users; cmdline is the fallback.
    fs::path exe = fs::read_symlink(dir / "exe", ec);
    if (!ec) {
      std::string name = exe.filename().string();
      static constexpr std::string_view kDeleted = " (deleted)";
      // The link of a program whose file was deleted or replaced ends in " (deleted)", which is
      // cut off, e.g. "helper (deleted)" gives "helper".
      if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) {
        name.resize(name.size() - kDeleted.size());
      }
      p.name = name;
    } else {
      std::string cmdline = read_small_file(dir / "cmdline", 4096);
      std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
      // An empty argv[0] skips the process.
      if (argv0.empty()) continue;  // kernel threads have neither
      p.name = fs::path(argv0).filename().string();
    }
    out.push_back(std::move(p));
  }
  ::closedir(d);
  return out;
}

bool kill_process(int pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

int kill_process_tree_by_name(std::string_view name, std::chrono::milliseconds wait_limit) {
  return Launcher::instance().kill_named(name, wait_limit);
}

std::vector<int> launched_running(std::string_view name, bool ignore_case) {
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  };
  return Launcher::instance().running([&](const std::string& launched_as) {
    return ignore_case ? lower(launched_as) == lower(name) : launched_as == name;
  });
}

int tcp_port_state(int port) {
  bool readable = false, listening = false, present = false;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    if (!in) continue;
    readable = true;
    std::string line;
    // The first line holds column titles, not a socket.
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string slot, local, remote, state;
      if (!(ls >> slot >> local >> remote >> state)) continue;
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The local address is "hexaddress:hexport", so port 8080 appears as "1F90"; the last ':' is
      // taken.
      int p = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
      if (p != port) continue;
      present = true;
      // State "0A" is the kernel's code for a listening TCP socket.
      if (state == "0A") listening = true;
    }
  }
  if (!readable) return -1;
  if (listening) return 0;
  // -3 when the port is present but never listening (e.g. only connected sockets); -2 when it
  // appears in neither file.
  return present ? -3 : -2;
}

// ---- Machine id ---------------------------------------------------------------------------------

std::optional<std::string> read_machine_id(const std::vector<fs::path>& candidates) {
  for (const auto& p : candidates) {
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // An empty first line, or one over 254 bytes after trailing CR and spaces are cut, moves on to
    // the next candidate instead of failing.
    if (line.empty() || line.size() > 254) continue;
    return line;
  }
  return std::nullopt;
}

// ---- Dynamic loading ----------------------------------------------------------------------------

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr && !keep_loaded_) ::dlclose(handle_);
}

bool DynamicLibrary::open(const fs::path& path) {
  // A library opened before is closed first, so opening again replaces it.
  if (handle_ != nullptr) {
    ::dlclose(handle_);
    handle_ = nullptr;
  }
  // RTLD_NOW resolves every symbol during the load, so a library with unresolved symbols fails
  // here rather than at a later call; RTLD_LOCAL keeps its symbols out of later lookups by other
  // libraries.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* e = ::dlerror();
    error_ = e ? e : "dlopen failed";
    return false;
  }
  error_.clear();
  return true;
}

void* DynamicLibrary::symbol(const char* name) const {
  return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

// ---- File pickers -------------------------------------------------------------------------------
namespace {

// A picker waits for a person, so its time limit is long; cancel_captured_runs ends it sooner at
// shutdown.
constexpr auto kPickerLimit = std::chrono::minutes(30);
// Canonical absolute paths never hold an empty component, so "//" cannot occur inside one.
constexpr std::string_view kPathSeparator = "//";

std::string strip_trailing_newlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Runs the first picker program that exists; nullopt when none exists or the user cancelled.
std::optional<std::string> run_picker(const std::vector<std::vector<std::string>>& commands) {
  for (const auto& argv : commands) {
    RunResult r = run_and_capture(argv, kPickerLimit);
    // Cancelled at shutdown: no other picker is tried.
    if (r.cancelled) return std::nullopt;
    // The program could not be started (for example it is not installed), so the next one in the
    // list is tried.
    if (r.launch_error != 0) continue;  // try the next program
    // A picker that ran but exited with a non-zero status is taken as a cancel, and no other
    // program is tried.
    if (r.exit_code != 0) return std::nullopt;
    std::string out = strip_trailing_newlines(r.output);
    // A picker that printed only newlines counts as no choice.
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> pick_folder(const std::string& title) {
  return run_picker({{"zenity", "--file-selection", "--directory", "--title=" + title},
                     {"kdialog", "--getexistingdirectory", ".", "--title", title}});
}

std::vector<std::string> pick_files(const std::string& title) {
  std::vector<std::string> files;
  // zenity joins the paths with kPathSeparator, kdialog puts one per line; tell them apart by
  // which program answered.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<std::string> argv =
        attempt == 0 ? std::vector<std::string>{"zenity", "--file-selection", "--multiple",
                                                "--separator=" + std::string(kPathSeparator),
                                                "--title=" + title}
                     : std::vector<std::string>{"kdialog", "--getopenfilename", ".", "--multiple",
                                                "--separate-output", "--title", title};
    RunResult r = run_and_capture(argv, kPickerLimit);
    if (r.cancelled) return files;
    if (r.launch_error != 0) continue;
    if (r.exit_code != 0) return files;
    std::string out = strip_trailing_newlines(r.output);
    if (out.empty()) return files;
    if (attempt == 0) {
      size_t start = 0;
      for (;;) {
        // zenity's output is split on "//"; e.g. "/a/x//b/y" gives "/a/x" and "/b/y". The last
        // piece is taken up to the end when no separator follows it.
        size_t sep = out.find(kPathSeparator, start);
        files.push_back(out.substr(start, sep == std::string::npos ? sep : sep - start));
        if (sep == std::string::npos) break;
        start = sep + kPathSeparator.size();
      }
    } else {
      std::istringstream in(out);
      std::string line;
      while (std::getline(in, line)) {
        // kdialog's output is split into lines, skipping empty ones.
        if (!line.empty()) files.push_back(line);
      }
    }
    return files;
  }
  return files;
}

// ---- Files ---------------------------------------------------------------------------------------

namespace {

// The installed FileFaults, or nullptr; written by TEST_set_file_faults and read before every file
// step.
std::atomic<FileFaults*> g_file_faults{nullptr};

// 0 when the step may run, else the errno it fails with (also left in errno).
int injected(FileStep step, const fs::path& path) {
  // Acquire pairs with the exchange in TEST_set_file_faults, so a newly installed object is seen
  // fully built.
  FileFaults* faults = g_file_faults.load(std::memory_order_acquire);
  if (faults == nullptr) return 0;
  const int e = faults->before(step, path);
  // Leaving the injected errno in errno lets callers pass errno to failed() the same way for real
  // and injected failures.
  if (e != 0) errno = e;
  return e;
}

FileResult failed(FileStep step, const fs::path& path, int error) {
  FileResult r;
  // An errno of 0 is turned into EIO, so a failure is never reported as ok.
  r.error = error != 0 ? error : EIO;
  r.step = step;
  r.path = path;
  return r;
}

// Opens through the hook. -1 with errno set on failure.
int open_file(const fs::path& path, int flags, mode_t mode = 0600) {
  if (injected(FileStep::kOpen, path) != 0) return -1;
  int fd;
  do {
    // O_CLOEXEC is always added, so no launched child inherits the file. The open is retried when
    // a signal interrupts it.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool write_fully(int fd, const char* p, size_t left) {
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // Interrupted writes are retried, and short writes continue from where they stopped; only a
      // real error returns false, with errno set.
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Writes all of `content`; an injected failure writes the first half, as a full disk would.
bool write_content(int fd, const fs::path& path, std::string_view content) {
  if (const int e = injected(FileStep::kWrite, path); e != 0) {
    // Half, rounded down: "three-three|" (12 bytes) leaves "three-". Its result is ignored.
    write_fully(fd, content.data(), content.size() / 2);
    // The partial write may have changed errno; the injected one is put back for the caller.
    errno = e;
    return false;
  }
  return write_fully(fd, content.data(), content.size());
}

bool sync_fd(int fd, const fs::path& path, bool data_only) {
  if (injected(FileStep::kSync, path) != 0) return false;
  // fdatasync for appends and truncation, full fsync for replacements; the injection check comes
  // first.
  return (data_only ? ::fdatasync(fd) : ::fsync(fd)) == 0;
}

void close_keeping_errno(int fd) {
  const int e = errno;
  ::close(fd);
  errno = e;
}

fs::path folder_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  // A bare file name such as "meta" lives in ".", which is the folder then synced.
  return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

const char* file_step_name(FileStep step) {
  switch (step) {
    case FileStep::kOpen: return "open";
    case FileStep::kWrite: return "write";
    case FileStep::kSync: return "sync";
    case FileStep::kRename: return "rename";
    case FileStep::kTruncate: return "truncate";
    case FileStep::kSyncDirectory: return "sync directory";
    case FileStep::kCreateDirectory: return "create directory";
    case FileStep::kRead: return "read";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

std::string FileResult::message() const {
  if (ok()) return {};
  // The default for a value outside the enumeration. kWrite and kSync share one text, since both
  // mean the content may not be on disk.
  const char* what = "cannot write";
  switch (step) {
    case FileStep::kOpen: what = "cannot open"; break;
    case FileStep::kWrite:
    case FileStep::kSync: what = "cannot write"; break;
    case FileStep::kRename: what = "cannot replace"; break;
    case FileStep::kTruncate: what = "cannot truncate"; break;
    case FileStep::kSyncDirectory: what = "cannot sync directory"; break;
    case FileStep::kCreateDirectory: what = "cannot create directory"; break;
    case FileStep::kRead: what = "cannot read"; break;
  }
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

FileResult sync_directory(const fs::path& dir) {
  // Injection is checked before the open, so an injected failure reports the folder without
  // touching it.
  if (injected(FileStep::kSyncDirectory, dir) != 0) return failed(FileStep::kSyncDirectory, dir, errno);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failed(FileStep::kSyncDirectory, dir, errno);
  const bool ok = ::fsync(fd) == 0;
  const int e = errno;
  ::close(fd);
  // Some file systems cannot sync a folder at all; that is not a failure of ours.
  if (!ok && e != EINVAL && e != EROFS) return failed(FileStep::kSyncDirectory, dir, e);
  // EINVAL and EROFS from fsync, and success, all end here as ok.
  return {};
}

FileResult replace_file(const fs::path& path, std::string_view content, DirectorySync sync) {
  fs::path tmp = path;
  // The temporary name is the full path plus ".tmp" ("meta" becomes "meta.tmp"), so it is in the
  // same folder and the rename stays on one file system.
  tmp += ".tmp";
  // O_TRUNC empties any temporary file left from an earlier failed run.
  const int fd = open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return failed(FileStep::kOpen, tmp, errno);
  FileResult r;
  if (!write_content(fd, tmp, content)) {
    r = failed(FileStep::kWrite, tmp, errno);
  } else if (!sync_fd(fd, tmp, /*data_only=*/false)) {
    r = failed(FileStep::kSync, tmp, errno);
  }
  ::close(fd);
  if (r.ok()) {
    // rename replaces the target in one step; a failure reports the target path, not the temporary
    // one.
    if (injected(FileStep::kRename, path) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
      r = failed(FileStep::kRename, path, errno);
    }
  }
  if (!r.ok()) {
    ::unlink(tmp.c_str());
    return r;
  }
  // The result of the folder sync becomes the result of the call; by then the new content is
  // already in place.
  if (sync == DirectorySync::kSync) return sync_directory(folder_of(path));
  return {};
}

FileResult append_file(const fs::path& path, std::string_view content, AppendMode mode) {
  const bool fresh = mode == AppendMode::kTruncate;
  // O_APPEND puts every write at the current end of the file; kTruncate empties it instead.
  const int fd = open_file(path, O_WRONLY | O_CREAT | (fresh ? O_TRUNC : O_APPEND));
  if (fd < 0) return failed(FileStep::kOpen, path, errno);
  FileResult r;
  if (!write_content(fd, path, content)) {
    r = failed(FileStep::kWrite, path, errno);
  } else if (!sync_fd(fd, path, /*data_only=*/true)) {
    r = failed(FileStep::kSync, path, errno);
  }
  close_keeping_errno(fd);
  // Only kTruncate syncs the folder, and only after the write and the data sync succeeded.
  if (r.ok() && fresh) return sync_directory(folder_of(path));
  return r;
}

FileResult truncate_file(const fs::path& path, std::uint64_t size) {
  // Every failure before the fsync, including the injected one and an open of a missing file
  // (ENOENT), is reported as kTruncate.
  if (injected(FileStep::kTruncate, path) != 0) return failed(FileStep::kTruncate, path, errno);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return failed(FileStep::kTruncate, path, errno);
  FileResult r;
  // A size beyond the current end extends the file with zero bytes.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    r = failed(FileStep::kTruncate, path, errno);
  } else if (!sync_fd(fd, path, /*data_only=*/true)) {
    r = failed(FileStep::kSync, path, errno);
  }
  ::close(fd);
  return r;
}

FileResult create_directory(const fs::path& dir) {
  if (injected(FileStep::kCreateDirectory, dir) != 0) return failed(FileStep::kCreateDirectory, dir, errno);
  // Only the final component is created; a missing parent fails with ENOENT. The parent is synced
  // so the new name is on disk.
  if (::mkdir(dir.c_str(), 0700) == 0) {
    fs::path named = dir;
    if (named.filename().empty()) named = named.parent_path();  // "a/b/" names "a/b"
    return sync_directory(folder_of(named));
  }
  // EEXIST counts as success and syncs nothing.
  if (errno == EEXIST) return {};
  return failed(FileStep::kCreateDirectory, dir, errno);
}

FileResult read_file(const fs::path& path, std::string& out) {
  // Cleared first, so any failure leaves `out` empty rather than holding old or partial data.
  out.clear();
  if (injected(FileStep::kRead, path) != 0) return failed(FileStep::kRead, path, errno);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened is reported as kOpen; a folder opens fine and fails at the read
  // below with EISDIR.
  if (fd < 0) return failed(FileStep::kOpen, path, errno);
  struct stat st {};
  // Reserving the size from fstat avoids regrowing for regular files; a file of size 0 is still
  // read, since some report 0 but have content.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      out.clear();
      // The partial content is discarded so a failed read never returns part of a file.
      return failed(FileStep::kRead, path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

FileFaults* TEST_set_file_faults(FileFaults* faults) {
  // acq_rel publishes the new object to injected() and hands back the previous one, which the
  // caller can put back.
  return g_file_faults.exchange(faults, std::memory_order_acq_rel);
}

// ---- Mapped files -------------------------------------------------------------------------------

MappedFile::~MappedFile() {
  if (mapped_) ::munmap(const_cast<unsigned char*>(data_), size_);
}

bool MappedFile::open(const fs::path& path) {
  // Opening again unmaps the previous file first.
  if (mapped_) {
    ::munmap(const_cast<unsigned char*>(data_), size_);
    mapped_ = false;
  }
  data_ = nullptr;
  size_ = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  // The nanosecond timestamp from st_mtim is converted to the system clock's resolution.
  modified_ = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // An empty file is not mapped, since mmap rejects a length of 0; it stays data() == nullptr,
  // size() == 0, mapped_ false, and open returns true.
  if (st.st_size > 0) {
    // MAP_SHARED reads the file's pages from the system cache; the mapping stays valid after the
    // descriptor is closed below.
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      const int e = errno;
      ::close(fd);
      errno = e;
      return false;
    }
    data_ = static_cast<const unsigned char*>(p);
    size_ = static_cast<size_t>(st.st_size);
    mapped_ = true;
  }
  ::close(fd);
  return true;
}

void MappedFile::release_resident() const {
  // MADV_DONTNEED on a read-only file mapping drops this process's pages; the next read maps them
  // again from the cache or the file.
  if (mapped_) ::madvise(const_cast<unsigned char*>(data_), size_, MADV_DONTNEED);
}

void MappedFile::expect_random_reads() const {
  if (mapped_) ::madvise(const_cast<unsigned char*>(data_), size_, MADV_RANDOM);
}

// ---- Large working memory ------------------------------------------------------------------------

namespace {
// Rounds up to a multiple of 2 MiB: 1 byte gives 2 MiB, exactly 4 MiB stays 4 MiB.
std::size_t round_up_large(std::size_t bytes) { return (bytes + kLargePage - 1) / kLargePage * kLargePage; }
}  // namespace

void* map_large(std::size_t bytes) {
  // A request of 0 is treated as 1, so it still gets one large page.
  const std::size_t size = round_up_large(std::max<std::size_t>(bytes, 1));
  // One large page more than asked, then the unaligned ends are given back.
  void* raw = ::mmap(nullptr, size + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  // Over-mapping by one large page makes sure an aligned block of `size` bytes fits inside; e.g.
  // for 4 MiB, 6 MiB is mapped and the head before the first 2 MiB boundary and the tail after
  // aligned + 4 MiB are unmapped.
  const std::uintptr_t aligned = (start + kLargePage - 1) / kLargePage * kLargePage;
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + size + kLargePage;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
  // Anonymous private memory starts zeroed. MADV_HUGEPAGE is only advice, and its result is
  // ignored.
  void* p = reinterpret_cast<void*>(aligned);
  ::madvise(p, size, MADV_HUGEPAGE);
  return p;
}

void unmap_large(void* p, std::size_t bytes) {
  // Recomputes the same rounded size as map_large, so `bytes` must be the value given to
  // map_large.
  if (p != nullptr) ::munmap(p, round_up_large(std::max<std::size_t>(bytes, 1)));
}

void lend_large(void* p, std::size_t bytes) {
  // MADV_FREE lets the system reclaim the pages lazily; a page keeps its bytes until it is taken,
  // and reads as zeros after.
  if (p != nullptr && bytes > 0) ::madvise(p, bytes, MADV_FREE);
}

void advise_large_pages(void* p, std::size_t bytes) {
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  // Only whole large pages inside the range: begin is rounded up and end down. E.g. from 1 MiB
  // past a boundary with 4 MiB, begin is 2 MiB and end 4 MiB, one large page; less than one whole
  // page returns without a call.
  const std::uintptr_t begin = (start + kLargePage - 1) / kLargePage * kLargePage;
  const std::uintptr_t end = (start + bytes) / kLargePage * kLargePage;
  if (p == nullptr || end <= begin) return;
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

double MappedFile::cached_share() const {
  // An unmapped object, an empty file or one never opened, reports 1, as if fully cached.
  if (!mapped_) return 1.0;
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // One entry per system page, rounded up: 10000 bytes with 4096-byte pages gives 3 entries.
  std::vector<unsigned char> in((size_ + page - 1) / page);
  if (::mincore(const_cast<unsigned char*>(data_), size_, in.data()) != 0) return -1.0;
  std::size_t cached = 0;
  // Only the lowest bit of each entry tells whether the page is resident.
  for (unsigned char c : in) cached += c & 1;
  return static_cast<double>(cached) / static_cast<double>(in.size());
}

void MappedFile::prefetch(std::size_t offset, std::size_t length) const {
  if (!mapped_ || offset >= size_ || length == 0) return;
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start, so begin is rounded down and may lie before `offset`.
  const std::size_t begin = offset / page * page;
  // The end is clamped to the file: offset 5000 and length 100000 on a 50000-byte file give the
  // range 4096 to 50000.
  const std::size_t end = std::min(size_, offset + std::min(length, size_ - offset));
  ::madvise(const_cast<unsigned char*>(data_) + begin, end - begin, MADV_WILLNEED);
}

}  // namespace platform
