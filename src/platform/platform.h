// The operating-system layer. Every call the service makes to the OS for processes, dynamic
// loading, the machine id, the single-instance guard and the file pickers goes through here, so
// the rest of the code stays free of OS headers. This is the Linux backend.
//
// All functions may be called from any thread unless a comment says otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ---- Paths --------------------------------------------------------------------------------------

// The user's home directory: $HOME, or the password database when HOME is unset or empty.
// Returns nullopt when neither gives a folder.
std::optional<std::filesystem::path> home_directory();

// The folder holding the running executable (from /proc/self/exe). Helper programs live here.
std::filesystem::path executable_directory();

// ---- Single-instance guard ----------------------------------------------------------------------

// An exclusive, non-blocking lock on a lock file, held for the life of the object.
class InstanceGuard {
 public:
  enum class Result { kAcquired, kCannotCreate, kAlreadyRunning };

  InstanceGuard() = default;
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Creates (mode 0600) and locks `lock_file`. kCannotCreate when the file cannot be opened,
  // kAlreadyRunning when another process holds the lock.
  Result acquire(const std::filesystem::path& lock_file);
  // Releases the lock; harmless when not held.
  void release();

 private:
  int fd_ = -1;
};

// ---- Processes ----------------------------------------------------------------------------------

// Outcome of a launch: the child's pid, or the errno that stopped it (ENOENT for a program that
// does not exist).
struct LaunchResult {
  int pid = -1;
  int error = 0;
  bool ok() const { return pid > 0; }
};

// Starts `argv[0]` (looked up on PATH when it has no '/') with the arguments `argv[1..]`, never
// through a shell. The child gets /dev/null as standard input, output and error, no inherited
// descriptors, its own process group, and is killed when the service dies (PR_SET_PDEATHSIG,
// armed from a launcher thread that lives as long as the process). The service also kills it at
// shutdown through kill_launched_children(). Does not wait for the child; exited children are
// reaped in the background.
LaunchResult launch_detached(const std::vector<std::string>& argv);

// SIGKILLs the process group of every child started by launch_detached, launch_with_pipes or
// run_and_capture that has not been reaped yet. A child leaves that list as soon as it is reaped,
// by whichever function reaps it, so a pid the system may have handed to another program never
// gets a signal. Called once at shutdown.
void kill_launched_children();

// Ends every child of run_and_capture that is running (their calls return with `cancelled` set)
// and makes every later run_and_capture return at once, cancelled, without starting anything.
// Called when the service begins to stop, so that an open dialog cannot hold the shutdown.
void cancel_captured_runs();

// Reaps `pid`, a child of this process, after taking it off the launcher's lists: waits for it
// when `block`, else only looks. Its wait status, or nullopt while it runs or when it is no child
// of this process. The only way the service reaps a child it did not start through run_and_capture
// or finish_piped_child.
std::optional<int> reap_child(int pid, bool block);

// What a child may use. 0 means no limit.
struct ChildLimits {
  // Memory: the address space (RLIMIT_AS) of the child. In a sanitizer build, whose children
  // reserve terabytes of address space for shadow memory, the sanitizer's own resident-memory
  // limit (hard_rss_limit_mb) stands in for it. A child that passes the limit fails to allocate,
  // or is ended by its runtime.
  std::uint64_t memory_bytes = 0;
};

// A child started by launch_with_pipes. The caller owns both descriptors (close-on-exec, so no
// other child inherits them) and must end the child with finish_piped_child.
struct PipedChild {
  int pid = -1;
  int error = 0;       // errno when the launch failed
  int stdin_fd = -1;   // write end of the child's standard input
  int stdout_fd = -1;  // read end of the child's standard output
  bool ok() const { return pid > 0; }
};

// Starts `argv` like launch_detached (no shell, own process group, killed when the service dies,
// no inherited descriptors, standard error to /dev/null, killed by kill_launched_children), but
// connects its standard input and output to pipes handed to the caller. The launcher thread never
// reaps such a child: its exit status belongs to the caller (finish_piped_child). `limits` apply to
// the child from before it executes the program.
PipedChild launch_with_pipes(const std::vector<std::string>& argv, const ChildLimits& limits = {});

// Writes all of `data` to a pipe into a child. False when the child has gone (the pipe's SIGPIPE
// is swallowed, never delivered to the process) or on another error.
bool write_to_child(int fd, std::string_view data);

// Reads up to `size` bytes from a pipe out of a child, waiting at most until `deadline`.
// Returns the byte count (> 0), 0 at end of stream (the child closed it or died), -1 on an error,
// -2 when the deadline passed first.
long read_from_child(int fd, char* buffer, std::size_t size,
                     std::chrono::steady_clock::time_point deadline);

// True when a pipe out of a child has been closed or has unread data, without waiting. Lets the
// owner notice an idle child that died before giving it work.
bool child_pipe_ready(int fd);

// How a piped child ended.
struct ChildExit {
  bool exited = false;  // ended through exit(); `code` holds the status
  int code = -1;
  int signal = 0;       // the signal that ended it, or 0
};

// Ends a child of launch_with_pipes: SIGKILLs its process group when `kill_first`, closes the
// caller's descriptors of `child` that are still open, waits for the child and forgets it. Call once
// per child; `child` is reset.
ChildExit finish_piped_child(PipedChild& child, bool kill_first);

// Result of run_and_capture.
struct RunResult {
  int exit_code = -1;      // exit status, or -1 when it did not start, was killed or timed out
  bool timed_out = false;
  bool cancelled = false;  // ended, or never started, by cancel_captured_runs()
  int launch_error = 0;    // errno when the program could not be started (ECANCELED: cancelled)
  std::string output;      // standard output (standard error is discarded)
};

// Runs `argv` to completion (no shell), capturing standard output, with a time limit after which
// the child is killed. The child is started by the launcher like the others (own process group,
// killed when the service dies, standard input and error on the null device). `extra_env` entries
// ("NAME=value") are added to the environment, replacing inherited ones of the same name.
RunResult run_and_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const std::vector<std::string>& extra_env = {});

struct ProcessEntry {
  int pid = 0;
  int ppid = 0;
  std::string name;  // executable file name without folder
};

// Every process visible in /proc. The name is the basename of /proc/<pid>/exe, or of argv[0] when
// exe cannot be read. Never the 15-byte `comm`.
std::vector<ProcessEntry> list_processes();

// SIGKILLs `pid`; true when the signal was delivered.
bool kill_process(int pid);

// SIGKILLs the process group of every child this service started with launch_detached under the
// program name `name` (exactly, case included) that still runs, then waits (at most `wait_limit`)
// until they have ended. A process of that name that anything else started is never signalled.
// Returns the number of children signalled.
int kill_process_tree_by_name(std::string_view name,
                              std::chrono::milliseconds wait_limit = std::chrono::seconds(5));

// The pids of the children started with launch_detached under the program name `name` that have
// not ended (compared without regard to case when `ignore_case`).
std::vector<int> launched_running(std::string_view name, bool ignore_case);

// State of a local TCP port from /proc/net/tcp and /proc/net/tcp6: 0 listening on exactly that
// port, -3 present only in other states, -2 absent, -1 neither file readable.
int tcp_port_state(int port);

// For tests only: the file that stands in for /dev/null in every later launch (a launch fails with
// the errno of opening it when it cannot be opened).
void TEST_set_null_device(const std::string& path);
// For tests only: the pids kill_launched_children would signal now.
std::vector<int> TEST_launched_pids();

// ---- Machine id ---------------------------------------------------------------------------------

// The first non-empty line of the first readable file of `candidates` (each at most 254 bytes),
// or nullopt. The default candidates are /etc/machine-id and /var/lib/dbus/machine-id.
std::optional<std::string> read_machine_id(const std::vector<std::filesystem::path>& candidates = {
                                               "/etc/machine-id", "/var/lib/dbus/machine-id"});

// ---- Dynamic loading ----------------------------------------------------------------------------

// A run-time loaded shared library; closed when destroyed.
class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Loads the library at `path`; false (and error() set) when it cannot be loaded.
  bool open(const std::filesystem::path& path);
  bool is_open() const { return handle_ != nullptr; }
  // The address of `name`, or nullptr.
  void* symbol(const char* name) const;
  const std::string& error() const { return error_; }
  // Leaves the library mapped when this object is destroyed: for a library whose objects live as
  // long as the process.
  void keep_loaded() { keep_loaded_ = true; }

 private:
  void* handle_ = nullptr;
  bool keep_loaded_ = false;
  std::string error_;
};

// ---- Files ---------------------------------------------------------------------------------------
//
// The writes of the service's own data files, each done once here so that every module gets the
// same durability and tests can make any step fail:
//   - replace_file: the content goes to "<path>.tmp" in the same folder (mode 0600), is written
//     and fsynced, renamed over the path, and the folder is fsynced. A reader sees the old file
//     or the new one, never a mix; after a crash the path holds one of the two. On failure the
//     temporary file is removed and the path is untouched (unless only the folder sync failed:
//     then the new content is in place but may not survive a crash).
//   - append_file: appends (or, with kTruncate, rewrites from empty) and fdatasyncs. A failure may
//     leave part of the content appended: the caller cuts it with truncate_file before retrying.
//     A file it creates or empties has its folder fsynced too.
//   - truncate_file, sync_directory, create_directory (one level, mode 0700, the parent fsynced
//     when it is created), read_file.
// Every function returns a FileResult: ok, or the step that failed with its errno and path, whose
// message() reads "cannot write /x/y: No space left on device".
//
// Fault injection (tests only): TEST_set_file_faults installs a FileFaults object that is asked
// before every step of the functions above, from any thread; the step fails with the errno it
// returns. A failed write writes the first half of its bytes first, as a full disk would.
// platform/file_faults.h has one that fails the Nth step. With none installed a step costs one
// atomic load more than the system call.

enum class FileStep {
  kOpen,             // opening or creating a file
  kWrite,            // writing its content
  kSync,             // fsync / fdatasync of a file
  kRename,           // moving the temporary file over the target
  kTruncate,         // cutting a file back
  kSyncDirectory,    // fsync of a folder after a name in it changed
  kCreateDirectory,  // mkdir
  kRead,             // reading (read_file)
};
const char* file_step_name(FileStep step);

struct FileResult {
  int error = 0;  // errno of the failed step; 0 when everything succeeded
  FileStep step = FileStep::kOpen;
  std::filesystem::path path;  // the file or folder the failed step was on

  bool ok() const { return error == 0; }
  explicit operator bool() const { return ok(); }
  // "<what> <path>: <strerror>", e.g. "cannot replace /d/metadata: Input/output error"; empty
  // when ok.
  std::string message() const;
};

// Whether replace_file syncs the folder itself; kLeaveDirectory lets a caller that replaces
// several files in one folder sync it once (sync_directory) before relying on them.
enum class DirectorySync { kSync, kLeaveDirectory };
FileResult replace_file(const std::filesystem::path& path, std::string_view content,
                        DirectorySync sync = DirectorySync::kSync);

enum class AppendMode { kAppend, kTruncate };
FileResult append_file(const std::filesystem::path& path, std::string_view content,
                       AppendMode mode = AppendMode::kAppend);

// Cuts (or extends with zeros) the file to `size` bytes and fdatasyncs it.
FileResult truncate_file(const std::filesystem::path& path, std::uint64_t size);

FileResult sync_directory(const std::filesystem::path& dir);

// Creates one folder level (mode 0700); an existing one is fine. Syncs the parent when created.
FileResult create_directory(const std::filesystem::path& dir);

// Reads the whole file into `out`.
FileResult read_file(const std::filesystem::path& path, std::string& out);

class FileFaults {
 public:
  virtual ~FileFaults() = default;
  // Called before `step` on `path`; 0 lets the step run, anything else is the errno it fails with.
  virtual int before(FileStep step, const std::filesystem::path& path) = 0;
};

// For tests only: installs `faults` process-wide (nullptr removes them) and returns the previous
// one. The object must outlive its installation.
FileFaults* TEST_set_file_faults(FileFaults* faults);

// ---- Mapped files -------------------------------------------------------------------------------

// A whole file mapped read-only into memory, unmapped when destroyed. Pages are read from the
// file (or the OS cache) when first touched and may be dropped again under memory pressure.
// Reading is safe from any thread.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the file at `path`; false (errno kept) when it cannot be opened or mapped. An empty file
  // maps to an empty range.
  bool open(const std::filesystem::path& path);
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // The file's modification time when it was mapped.
  std::chrono::system_clock::time_point modified() const { return modified_; }
  // Lets go of the pages this process has touched: they stay in the system's file cache and
  // are mapped again when read. The mapping itself stays valid.
  void release_resident() const;
  // Reads of this mapping jump about: a page that is not cached is read alone, not with the
  // megabytes around it that the system would otherwise read ahead on each fault.
  void expect_random_reads() const;
  // Starts reading [offset, offset + length) into the system's cache in one go (clamped to the
  // file), for a range about to be read whole; returns at once.
  void prefetch(std::size_t offset, std::size_t length) const;
  // The share of the file's pages in the system's cache now (0 to 1; 1 for an empty file; -1
  // when it cannot be told).
  double cached_share() const;

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
  std::chrono::system_clock::time_point modified_{};
};

// ---- Large working memory ------------------------------------------------------------------------

// The size of a large page (2 MiB), the granule of the calls below.
inline constexpr std::size_t kLargePage = std::size_t{2} << 20;

// Zeroed memory for a buffer that is filled from its start and kept for a while: `bytes` rounded
// up to whole large pages, aligned to one, and backed by large pages where the system offers them
// (one fault per 2 MiB touched instead of one per 4 KiB). Throws std::bad_alloc when there is no
// memory. Free with unmap_large.
void* map_large(std::size_t bytes);
// Gives back what map_large(bytes) returned (nullptr is fine).
void unmap_large(void* p, std::size_t bytes);
// Lets the system take back the pages of [p, p + bytes) (whole pages of memory from map_large)
// when memory runs short, without unmapping them: until it does they keep their bytes and cost
// nothing to use again; a page it took back reads as zeros. Writing to a page keeps it again.
void lend_large(void* p, std::size_t bytes);
// Asks for large pages under the whole 2 MiB stretches of [p, p + bytes) that are not touched
// yet (for a buffer that came from the ordinary allocator). Best effort: it never fails.
void advise_large_pages(void* p, std::size_t bytes);

// ---- File pickers -------------------------------------------------------------------------------

// Shows the desktop's folder picker (zenity, then kdialog). Returns the chosen folder, or nullopt
// when the user cancelled, there is no display, or no picker program exists.
std::optional<std::string> pick_folder(const std::string& title);

// Shows the desktop's multi-select file picker. Returns the chosen files (empty when cancelled,
// no display, or no picker program).
std::vector<std::string> pick_files(const std::string& title);

}  // namespace platform
