/*
 * Exercises the shared helpers end to end: the base64 decoding rules, decoded executables written
 * whole even when a write fails, the string and file-size helpers, and the launcher's lookup and
 * kill rules against real processes. make_zip builds archives with libarchive so that unZip meets
 * escaping names and links. Each test works inside its own TempDir.
 */
#include "base/utils.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "platform/file_faults.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(Base64, DecodingRules) {
  // Each case pairs an input text with its expected result, where nullopt means the text is
  // refused.
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"QQ==", std::string("A")},
      {"QQ", std::string("A")},
      {"QR==", std::string("A")},  // unused low bits are ignored
      {"QUI", std::string("AB")},
      {"QUJD", std::string("ABC")},
      {"QUJDRA==", std::string("ABCD")},
      {"Q", std::nullopt},            // length leaves a remainder of 1
      {"QUJD\nRA=", std::nullopt},    // line break
      {"QUJDR=", std::nullopt},       // final group of one character
      {"QUJDR==", std::nullopt},
      {"QU JD", std::nullopt},        // blank
      {"QUJD!A==", std::nullopt},     // outside the alphabet
      {"QUJDRA=x", std::nullopt},     // '=' then a letter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_base64(c.text), c.bytes) << "input: " << c.text;
  }
}

TEST(Base64, ConvertWritesExecutableOrNothing) {
  testsupport::TempDir dir;
  auto src = dir.path() / "payload.txt";
  auto dest = dir.path() / "tool";
  testsupport::write_file(src, "IyEvYmluL3NoCmVjaG8gaGkK");  // "#!/bin/sh\necho hi\n"
  EXPECT_EQ(convert_base64_to_exe(src.string(), dest.string()), 0);
  EXPECT_EQ(testsupport::read_file(dest), "#!/bin/sh\necho hi\n");
  struct stat st;
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // Only the permission bits are compared, because st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto bad_dest = dir.path() / "never";
  testsupport::write_file(src, "Q");
  EXPECT_EQ(convert_base64_to_exe(src.string(), bad_dest.string()), -1);
  // A refused decode returns before the destination is touched, so no file appears.
  EXPECT_FALSE(fs::exists(bad_dest));
  // A destination that cannot be written still counts as done.
  testsupport::write_file(src, "QQ==");
  EXPECT_EQ(convert_base64_to_exe(src.string(), (dir.path() / "no/dir/x").string()), 0);

  // A write that fails part-way leaves the program that was there whole.
  testsupport::write_file(src, "IyEvYmluL3NoCmVjaG8gbmV3Cg==");  // "#!/bin/sh\necho new\n"
  // Set up with the write step, the count 1 and ENOSPC; the failures() check below confirms that
  // exactly one fault fired while the scope was active.
  platform::FailNthFileStep faults(dir.path(), {platform::FileStep::kWrite}, 1, ENOSPC);
  {
    platform::ScopedFileFaults on(&faults);
    EXPECT_EQ(convert_base64_to_exe(src.string(), dest.string()), 0);
  }
  EXPECT_EQ(faults.failures(), 1);
  EXPECT_EQ(testsupport::read_file(dest), "#!/bin/sh\necho hi\n");
  // Without faults, the same call replaces the file, and the new file again gets mode 0755.
  EXPECT_EQ(convert_base64_to_exe(src.string(), dest.string()), 0);
  EXPECT_EQ(testsupport::read_file(dest), "#!/bin/sh\necho new\n");
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Trim, RemovesTheSixSpaceCharacters) {
  EXPECT_EQ(trim("\t a b \n"), "a b");
  EXPECT_EQ(trim(" \t\n\r\f\v"), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("x"), "x");
}

TEST(FileSize, NullMissingAndReal) {
  testsupport::TempDir dir;
  testsupport::write_file(dir.path() / "f", "12345");
  EXPECT_EQ(getFileSize(nullptr), 0u);
  // A missing file takes the error path and reads as 0, like the null pointer.
  EXPECT_EQ(getFileSize((dir.path() / "missing").c_str()), 0u);
  EXPECT_EQ(getFileSize((dir.path() / "f").c_str()), 5u);
}

TEST(UniqueId, NeverEmpty) {
  std::string id = getUniqueID();
  EXPECT_FALSE(id.empty());
  // The fallback text keeps the id non-empty on machines that have no machine id file.
  EXPECT_EQ(id, platform::read_machine_id().value_or("unknown-linux"));
}

TEST(ExecuteCmd, MissingProgramReportsErrorTwo) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ExecuteCMD_C(std::vector<std::string>{"/no/such/helper", "--x"}));
  // The exact text pins the message format, with the errno the launcher reports for a program that
  // does not exist.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to CreateProcess. Error: 2\n");
}

TEST(ExecuteCmd, ArgumentsAreNotInterpretedByAShell) {
  testsupport::TempDir dir;
  auto marker = dir.path() / "marker";
  // With a shell, "; touch marker" would run; here it is one argument to echo.
  ASSERT_TRUE(ExecuteCMD_C(std::vector<std::string>{"echo", "x; touch " + marker.string()}));
  // Gives echo time to finish; had a shell run the line, the marker would exist by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ProcessByName, CaseRulesOfLookupAndKill) {
  testsupport::TempDir dir;
  // A copy of sleep under a distinctive mixed-case name, so the case rules can be told apart and
  // no other process shares the name.
  auto prog = dir.path() / "qx-Helper-Name";
  fs::copy_file("/bin/sleep", prog);
  ASSERT_TRUE(ExecuteCMD_C(std::vector<std::string>{prog.string(), "60"}));
  bool seen = false;
  // Polls up to 100 times at 20 ms, because the launched process may not be listed at once.
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = IsProcessRunning("QX-HELPER-NAME");
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(seen);
  // Lookup ignores case but killing does not, so the upper-case name kills nothing.
  EXPECT_FALSE(KillProcessByName("QX-HELPER-NAME"));  // exact match only
  EXPECT_TRUE(KillProcessByName("qx-Helper-Name"));
  for (int i = 0; i < 100 && IsProcessRunning("qx-helper-name"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(IsProcessRunning("qx-helper-name"));
  // Once the process has ended there is nothing left to kill, so the result is false.
  EXPECT_FALSE(KillProcessByName("qx-Helper-Name"));
}

TEST(ProcessByName, AProcessOfThatNameThatTheServiceDidNotLaunchIsNeverSeenOrSignalled) {
  testsupport::TempDir dir;
  auto prog = dir.path() / "qx-shared-name";
  fs::copy_file("/bin/sleep", prog);
  // Started by the test itself, as another user's or another profile's server would be.
  std::string path = prog.string(), seconds = "60";
  char* argv[] = {path.data(), seconds.data(), nullptr};
  pid_t foreign = -1;
  // Spawned directly rather than through ExecuteCMD_C, so the service's launcher holds no record
  // of it.
  ASSERT_EQ(::posix_spawn(&foreign, path.c_str(), nullptr, nullptr, argv, environ), 0);
  // WNOHANG with WNOWAIT reads the child's state without reaping it. si_pid stays 0 while the
  // child has not exited, which is why info starts zeroed.
  auto alive = [](pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  };
  EXPECT_FALSE(IsProcessRunning("qx-shared-name"));
  EXPECT_FALSE(KillProcessByName("qx-shared-name"));
  EXPECT_TRUE(alive(foreign));

  // One launched by the service under that name is found and killed; the other is untouched.
  ASSERT_TRUE(ExecuteCMD_C(std::vector<std::string>{prog.string(), "60"}));
  EXPECT_TRUE(IsProcessRunning("qx-shared-name"));
  EXPECT_TRUE(KillProcessByName("qx-shared-name"));
  EXPECT_FALSE(IsProcessRunning("qx-shared-name"));
  EXPECT_TRUE(alive(foreign));
  ::kill(foreign, SIGKILL);
  ::waitpid(foreign, nullptr, 0);
}

// Builds a ZIP archive from (name, content, symlink target) entries.
void make_zip(const fs::path& path,
              const std::vector<std::tuple<std::string, std::string, std::string>>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, content, link] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // A non-empty link target marks a symbolic link, and a trailing '/' marks a folder.
    if (!link.empty()) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, link.c_str());
      archive_entry_set_perm(e, 0777);
    } else if (name.ends_with("/")) {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      // Regular files declare their content size in the header, before archive_write_data writes
      // the content.
      archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    }
    archive_write_header(a, e);
    if (!content.empty()) archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

TEST(UnZip, ExtractsSafeEntriesAndSkipsEscapes) {
  testsupport::TempDir dir;
  auto zip = dir.path() / "a.zip";
  auto dest = dir.path() / "out";
  auto outside = dir.path() / "evil.txt";
  // The list mixes kept entries with two ".." escapes, an absolute name and a link leaving the
  // destination; "bin/link-in" resolves inside and is kept.
  make_zip(zip, {{"bin/", "", ""},
                 {"bin/server", "binary", ""},
                 {"docs/readme.txt", "hello", ""},
                 {"../evil.txt", "escaped", ""},
                 {"bin/../../evil.txt", "escaped", ""},
                 {"/tmp/quilldex-absolute-evil.txt", "abs", ""},
                 {"link-out", "", "../../etc"},
                 {"bin/link-in", "", "../docs/readme.txt"}});
  testing::internal::CaptureStderr();
  unZip(dest.string(), zip.string());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testsupport::read_file(dest / "bin/server"), "binary");
  EXPECT_EQ(testsupport::read_file(dest / "docs/readme.txt"), "hello");
  EXPECT_TRUE(fs::is_symlink(dest / "bin/link-in"));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists("/tmp/quilldex-absolute-evil.txt"));
  // symlink_status does not follow links, so even a dangling link-out would be detected.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "link-out")));
  EXPECT_NE(err.find("../evil.txt"), std::string::npos);
  EXPECT_NE(err.find("link-out"), std::string::npos);
}

TEST(UnZip, UnreadableArchiveExtractsNothing) {
  testsupport::TempDir dir;
  testsupport::write_file(dir.path() / "bad.zip", "not a zip at all");
  unZip((dir.path() / "out").string(), (dir.path() / "bad.zip").string());
  unZip((dir.path() / "out").string(), (dir.path() / "missing.zip").string());
  // Both calls fail while opening the archive, so the destination folder is never created.
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

}  // namespace
