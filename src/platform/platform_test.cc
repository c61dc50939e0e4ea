#include "platform/platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace {

TEST(Platform, MachineIdReadsFirstUsableFile) {
  testsupport::TempDir dir;
  auto missing = dir.path() / "missing";
  auto empty = dir.path() / "empty";
  auto good = dir.path() / "good";
  auto too_long = dir.path() / "long";
  testsupport::write_file(empty, "");
  testsupport::write_file(good, "0123abcd\n");
  testsupport::write_file(too_long, std::string(300, 'a'));
  EXPECT_EQ(platform::read_machine_id({missing, empty, good}), "0123abcd");
  EXPECT_EQ(platform::read_machine_id({missing, too_long}), std::nullopt);
  EXPECT_EQ(platform::read_machine_id({missing}), std::nullopt);
}

TEST(Platform, MappedFileShowsTheFileBytes) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "data";
  std::ofstream(path, std::ios::binary) << std::string("abc\0def", 7);
  platform::MappedFile f;
  ASSERT_TRUE(f.open(path));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data()), f.size()), std::string("abc\0def", 7));
  EXPECT_GT(f.modified().time_since_epoch().count(), 0);
  f.release_resident();  // the bytes are read again from the file
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data()), f.size()), std::string("abc\0def", 7));
  // Read advice never changes the bytes; ranges past the end are clamped, not faulted.
  f.expect_random_reads();
  f.prefetch(0, SIZE_MAX);
  f.prefetch(5, SIZE_MAX);
  f.prefetch(7, 1);
  f.prefetch(3, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data()), f.size()), std::string("abc\0def", 7));
  EXPECT_DOUBLE_EQ(f.cached_share(), 1.0);  // just written and read: in the cache
  std::ofstream(dir.path() / "empty");
  ASSERT_TRUE(f.open(dir.path() / "empty"));  // reopening drops the earlier map
  EXPECT_EQ(f.size(), 0u);
  f.expect_random_reads();
  f.prefetch(0, 4096);
  EXPECT_DOUBLE_EQ(f.cached_share(), 1.0);
  EXPECT_FALSE(f.open(dir.path() / "missing"));
}

TEST(Platform, LargeMemoryIsAlignedZeroedAndWritable) {
  for (const std::size_t bytes : {std::size_t{1}, platform::kLargePage, platform::kLargePage + 1, 5 * platform::kLargePage / 2}) {
    auto* p = static_cast<unsigned char*>(platform::map_large(bytes));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % platform::kLargePage, 0u) << bytes;
    const std::size_t rounded = (bytes + platform::kLargePage - 1) / platform::kLargePage * platform::kLargePage;
    for (std::size_t i = 0; i < rounded; i += 4096) {
      ASSERT_EQ(p[i], 0) << bytes << " at " << i;
      p[i] = static_cast<unsigned char>(i / 4096 + 1);
    }
    EXPECT_EQ(p[rounded - 4096], static_cast<unsigned char>((rounded - 4096) / 4096 + 1));
    platform::unmap_large(p, bytes);
  }
  platform::unmap_large(nullptr, 10);
}

TEST(Platform, AdvisingLargePagesKeepsTheBytes) {
  // Ranges that hold whole large pages, ones that hold none, and odd starts.
  std::vector<unsigned char> buffer(3 * platform::kLargePage + 12345);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(i * 7 + 3);
  const std::pair<std::size_t, std::size_t> ranges[] = {
      {0, buffer.size()}, {1, 100}, {4097, 2 * platform::kLargePage + 5}, {buffer.size() - 1, 1}};
  for (const auto& [offset, length] : ranges) platform::advise_large_pages(buffer.data() + offset, length);
  platform::advise_large_pages(nullptr, platform::kLargePage * 2);
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    ASSERT_EQ(buffer[i], static_cast<unsigned char>(i * 7 + 3)) << i;
  }
}

TEST(Platform, InstanceGuardIsExclusive) {
  testsupport::TempDir dir;
  auto lock = dir.path() / "x.lock";
  platform::InstanceGuard first;
  ASSERT_EQ(first.acquire(lock), platform::InstanceGuard::Result::kAcquired);
  // flock is per open file description: a second guard in the same process is refused too.
  platform::InstanceGuard second;
  EXPECT_EQ(second.acquire(lock), platform::InstanceGuard::Result::kAlreadyRunning);
  first.release();
  EXPECT_EQ(second.acquire(lock), platform::InstanceGuard::Result::kAcquired);
  platform::InstanceGuard third;
  EXPECT_EQ(third.acquire(dir.path() / "no" / "such" / "dir.lock"),
            platform::InstanceGuard::Result::kCannotCreate);
}

TEST(Platform, RunAndCaptureCollectsOutputAndExitCode) {
  auto r = platform::run_and_capture({"sh", "-c", "printf 'a b'; exit 3"}, std::chrono::seconds(10));
  EXPECT_EQ(r.launch_error, 0);
  EXPECT_EQ(r.output, "a b");
  EXPECT_EQ(r.exit_code, 3);
  auto missing = platform::run_and_capture({"no-such-program-quilldex"}, std::chrono::seconds(1));
  EXPECT_EQ(missing.launch_error, ENOENT);
  auto slow = platform::run_and_capture({"sleep", "10"}, std::chrono::milliseconds(200));
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.exit_code, -1);
}

TEST(Platform, RunAndCaptureAddsEnvironment) {
  auto r = platform::run_and_capture({"sh", "-c", "printf %s \"$QX_TEST_VALUE\""},
                                     std::chrono::seconds(10), {"QX_TEST_VALUE=hello"});
  EXPECT_EQ(r.output, "hello");
}

TEST(Platform, LaunchedProcessIsListedAndKilledByTree) {
  testsupport::TempDir dir;
  // A uniquely named copy of sleep, with a child of its own (sh -c keeps a sleep child).
  auto prog = dir.path() / "qx-sleeper-prog";
  std::filesystem::copy_file("/bin/sh", prog);
  auto launched = platform::launch_detached({prog.string(), "-c", "sleep 60 & wait"});
  ASSERT_TRUE(launched.ok());
  bool found = false;
  for (int i = 0; i < 100 && !found; ++i) {
    for (const auto& p : platform::list_processes()) found |= p.name == "qx-sleeper-prog";
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(platform::kill_process_tree_by_name("qx-sleeper-prog"), 1);
  for (const auto& p : platform::list_processes()) EXPECT_NE(p.name, "qx-sleeper-prog");
}

TEST(Platform, LaunchReportsMissingProgram) {
  auto r = platform::launch_detached({"/no/such/program"});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error, ENOENT);
}

TEST(Platform, TcpPortStates) {
  httplib::Server server;
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(platform::tcp_port_state(port), 0);
  server.stop();
  t.join();
  // A port nobody uses: pick one that was free and is not in the table any more.
  int unused = testsupport::free_port();
  EXPECT_NE(platform::tcp_port_state(unused), 0);
}

TEST(Platform, PickersFollowTheStandInProgram) {
  testsupport::TempDir dir;
  auto zenity = dir.path() / "zenity";
  testsupport::write_file(zenity,
                          "#!/bin/sh\n"
                          "case \"$*\" in\n"
                          "  *--directory*) echo /home/u/papers ;;\n"
                          "  *--multiple*) printf '/a/one b.pdf///c/two.pdf\\n' ;;\n"
                          "esac\n");
  std::filesystem::permissions(zenity, std::filesystem::perms::owner_all);
  std::string old_path = std::getenv("PATH");
  setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  EXPECT_EQ(platform::pick_folder("Select a Folder"), "/home/u/papers");
  EXPECT_EQ(platform::pick_files("Select Files"),
            (std::vector<std::string>{"/a/one b.pdf", "/c/two.pdf"}));
  // A cancelled dialog exits with 1 and prints nothing.
  testsupport::write_file(zenity, "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(platform::pick_folder("Select a Folder"), std::nullopt);
  EXPECT_TRUE(platform::pick_files("Select Files").empty());
  // No picker program at all behaves as cancelled.
  setenv("PATH", dir.path().c_str(), 1);
  std::filesystem::remove(zenity);
  EXPECT_EQ(platform::pick_folder("Select a Folder"), std::nullopt);
  setenv("PATH", old_path.c_str(), 1);
}

TEST(Platform, PipedChildTalksOverItsPipesAndIsReapedByItsOwner) {
  // Echo: what goes to standard input comes back on standard output, then a normal exit.
  platform::PipedChild cat = platform::launch_with_pipes({"cat"});
  ASSERT_TRUE(cat.ok()) << cat.error;
  ASSERT_EQ(::write(cat.stdin_fd, "hello", 5), 5);
  ::close(cat.stdin_fd);
  cat.stdin_fd = -1;
  std::string echoed;
  char buf[64];
  for (ssize_t n; (n = ::read(cat.stdout_fd, buf, sizeof buf)) > 0;) echoed.append(buf, n);
  EXPECT_EQ(echoed, "hello");
  int pid = cat.pid;
  platform::ChildExit done = platform::finish_piped_child(cat, false);
  EXPECT_TRUE(done.exited);
  EXPECT_EQ(done.code, 0);
  EXPECT_EQ(cat.pid, -1);
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped: the pid is gone

  // Own process group, only the three standard descriptors inherited. Seen from here while the
  // child waits on its standard input: a shell listing its own descriptors in a pipeline could
  // see the pipe it has not closed yet. A descriptor the child keeps stays; one of the launch
  // on its way out goes, so the listing is taken again for a while before it is judged.
  platform::PipedChild sh = platform::launch_with_pipes({"sh", "-c", "read line"});
  ASSERT_TRUE(sh.ok());
  EXPECT_EQ(::getpgid(sh.pid), sh.pid);
  auto descriptors = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(sh.pid) + "/fd", ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> standard = {"0", "1", "2"};
  std::vector<std::string> seen = descriptors();
  for (int i = 0; i < 100 && seen != standard; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = descriptors();
  }
  EXPECT_EQ(seen, standard);
  ::close(sh.stdin_fd);
  sh.stdin_fd = -1;
  EXPECT_TRUE(platform::finish_piped_child(sh, false).exited);

  // A child that never ends is killed and its signal reported.
  platform::PipedChild sleeper = platform::launch_with_pipes({"sleep", "60"});
  ASSERT_TRUE(sleeper.ok());
  platform::ChildExit killed = platform::finish_piped_child(sleeper, true);
  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.signal, SIGKILL);

  // The launcher's background reaping leaves piped children alone: the owner still gets the
  // status well after the child has exited.
  platform::PipedChild quick = platform::launch_with_pipes({"sh", "-c", "exit 7"});
  ASSERT_TRUE(quick.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  platform::ChildExit status = platform::finish_piped_child(quick, false);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 7);

  platform::PipedChild missing = platform::launch_with_pipes({"no-such-program-quilldex"});
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_EQ(missing.stdin_fd, -1);
}

}  // namespace

namespace {

bool is_listed(int pid) {
  auto pids = platform::TEST_launched_pids();
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

TEST(Platform, ReapedChildrenLeaveTheShutdownList) {
  // Reaped by its owner, by kill_process_tree_by_name, or by reap_child: in each case the pid is
  // off the list before it can be reused, so the shutdown kill never reaches another program.
  platform::PipedChild piped = platform::launch_with_pipes({"sleep", "60"});
  ASSERT_TRUE(piped.ok());
  int piped_pid = piped.pid;
  EXPECT_TRUE(is_listed(piped_pid));
  platform::finish_piped_child(piped, true);
  EXPECT_FALSE(is_listed(piped_pid));

  testsupport::TempDir dir;
  auto prog = dir.path() / "qx-reap-prog";
  std::filesystem::copy_file("/bin/sleep", prog);
  auto detached = platform::launch_detached({prog.string(), "60"});
  ASSERT_TRUE(detached.ok());
  EXPECT_TRUE(is_listed(detached.pid));
  EXPECT_EQ(platform::kill_process_tree_by_name("qx-reap-prog"), 1);
  EXPECT_FALSE(is_listed(detached.pid));

  platform::PipedChild quick = platform::launch_with_pipes({"sh", "-c", "exit 3"});
  ASSERT_TRUE(quick.ok());
  std::optional<int> status = platform::reap_child(quick.pid, true);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_FALSE(is_listed(quick.pid));
  EXPECT_EQ(platform::reap_child(quick.pid, false), std::nullopt);  // no child any more
  quick.pid = -1;
  platform::finish_piped_child(quick, false);  // closes the descriptors
}

TEST(Platform, LaunchFailsWhenTheNullDeviceCannotBeOpened) {
  platform::TEST_set_null_device("/no/such/dir/null");
  auto detached = platform::launch_detached({"true"});
  auto piped = platform::launch_with_pipes({"cat"});
  auto run = platform::run_and_capture({"echo", "x"}, std::chrono::seconds(5));
  platform::TEST_set_null_device("/dev/null");
  EXPECT_FALSE(detached.ok());
  EXPECT_EQ(detached.error, ENOENT);
  EXPECT_FALSE(piped.ok());
  EXPECT_EQ(piped.error, ENOENT);
  EXPECT_EQ(run.launch_error, ENOENT);
}

TEST(Platform, MemoryLimitReachesThePipedChild) {
  constexpr std::uint64_t kLimit = 300ull << 20;
  platform::PipedChild sh = platform::launch_with_pipes(
      {"sh", "-c", "ulimit -v; printf '%s' \"$ASAN_OPTIONS$TSAN_OPTIONS\""}, {kLimit});
  ASSERT_TRUE(sh.ok());
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(sh.stdout_fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  platform::finish_piped_child(sh, false);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_NE(out.find("hard_rss_limit_mb=300"), std::string::npos) << out;
#else
  EXPECT_EQ(out.substr(0, out.find('\n')), std::to_string(kLimit >> 10)) << out;
#endif
}

}  // namespace
