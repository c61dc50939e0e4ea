// Hostile input and stops through the real service: documents that declare or unpack far more than
// they hold, a file too large to read, a FIFO put in place of a queued file, a file name that is
// not UTF-8, and a stop while a picker dialog is open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "ingest/test_fixtures.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::eventually;
using testsupport::listed;
using testsupport::search;
using testsupport::ServiceProcess;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

using namespace ingest::testing;

// The service itself never holds a document whole; under the sanitizer its peak stays far below
// this (the hostile files of the table drove it to 2.6 GB before the limits).
constexpr long kServicePeakKiB = 256 * 1024;
// An extraction child holds at most one file and one unpacked part (128 MiB) at a time.
constexpr long kChildPeakKiB = 1024 * 1024;

// VmHWM of a process in KiB, or -1.
long peak_rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::vector<int> extraction_children(int service_pid) {
  std::vector<int> pids;
  for (const auto& p : platform::list_processes()) {
    if (p.ppid == service_pid && p.name == "quilldex-extract") pids.push_back(p.pid);
  }
  return pids;
}

TEST(IndexingLimits, HostileDocumentsCostTheirOwnFileOnly) {
  TempDir home;
  TempDir root;
  const fs::path docs = root.path() / "docs";
  write_file(docs / "good.pdf", make_pdf({"ordinary aardvark page"}));
  // A name that is not UTF-8 (Latin-1 e acute): indexed, and listed with U+FFFD in its place.
  const std::string latin1 = (docs / "caf\xE9.pdf").string();
  write_file(latin1, make_pdf({"espresso crema"}));
  const std::string latin1_listed = (docs / "caf\xEF\xBF\xBD.pdf").string();

  struct Case {
    std::string name;
    std::string bytes;     // empty: a 4 GiB sparse file
    std::string reason;    // the console line's text
  } cases[] = {
      {"declares-pages.pdf", make_pdf_declaring_pages("2147483647"),
       "The document declares 2147483647 pages, more than the limit of 5"},
      {"six-pages.pdf", make_pdf({"1", "2", "3", "4", "5", "6"}),
       "The document declares 6 pages, more than the limit of 5"},
      {"bomb.docx", make_docx_bomb(1ull << 30),
       "The archive unpacks to more than the limit of 134217728 bytes (word/document.xml)"},
      {"sparse.pdf", "", "The file holds 4294967296 bytes, more than the limit of 1073741824"},
  };
  for (const Case& c : cases) {
    if (c.bytes.empty()) {
      write_file(docs / c.name, "");
      fs::resize_file(docs / c.name, 4ull << 30);
    } else {
      write_file(docs / c.name, c.bytes);
    }
  }
  ASSERT_LT(fs::file_size(docs / "bomb.docx"), 4u << 20);

  int port = testsupport::free_port();
  {
    ServiceProcess p(home.path(), {"-p", std::to_string(port), "--max-pages", "5"});
    ASSERT_TRUE(p.wait_ready(port)) << p.err();
    testsupport::post(port, "/add", json{{"source", {docs.string()}}}.dump());
    auto all_reported = [&] {
      for (const Case& c : cases) {
        if (p.err().find(c.reason + ": " + (docs / c.name).string()) == std::string::npos) {
          return false;
        }
      }
      return true;
    };
    ASSERT_TRUE(eventually(all_reported, std::chrono::seconds(120))) << p.err();
    ASSERT_TRUE(eventually([&] { return listed(port).count(latin1_listed) == 1; }, std::chrono::seconds(120))) << p.err();
    std::set<std::string> now = listed(port);
    EXPECT_EQ(now.count((docs / "good.pdf").string()), 1u);
    EXPECT_EQ(json::parse(testsupport::get(port, "/status"))["total_indexed_docs"], 2);
    const json found = search(port, "espresso")["result_items"];
    EXPECT_NE(found.dump().find("espresso crema"), std::string::npos);
    // The hit names its file as "/list" does: U+FFFD for the byte that is not UTF-8.
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0]["file"], latin1_listed);

    long service_peak = peak_rss_kib(p.pid());
    EXPECT_GT(service_peak, 0);
    EXPECT_LT(service_peak, kServicePeakKiB);
    for (int child : extraction_children(p.pid())) {
      EXPECT_LT(peak_rss_kib(child), kChildPeakKiB) << "child " << child;
    }
    EXPECT_EQ(testsupport::get(port, "/close"), R"({"code":200,"status":"Server stopping..."})");
    EXPECT_EQ(p.wait_exit(), 0);
  }
  // The name that is not UTF-8 was stored as it is and lists the same after a restart.
  ServiceProcess p(home.path(), {"-p", std::to_string(port)});
  ASSERT_TRUE(p.wait_ready(port)) << p.err();
  EXPECT_EQ(listed(port).count(latin1_listed), 1u);
  EXPECT_NE(search(port, "espresso")["result_items"].dump().find("espresso crema"),
            std::string::npos);
}

TEST(IndexingLimits, FifoSwappedInAfterTheScanDoesNotHoldTheWorker) {
  TempDir home;
  TempDir root;
  // A first batch keeps the worker busy while the second one's file is swapped for a FIFO.
  const fs::path busy = root.path() / "busy";
  for (int i = 0; i < 40; ++i) {
    std::vector<std::string> pages;
    for (int pg = 0; pg < 5; ++pg) pages.push_back("busy" + std::to_string(i) + " page text");
    write_file(busy / ("b" + std::to_string(i) + ".pdf"), make_pdf(pages));
  }
  const fs::path late = root.path() / "late";
  const fs::path swapped = late / "swapped.pdf";
  write_file(swapped, make_pdf({"never read"}));
  write_file(late / "after.pdf", make_pdf({"read after the fifo"}));

  int port = testsupport::free_port();
  ServiceProcess p(home.path(), {"-p", std::to_string(port)});
  ASSERT_TRUE(p.wait_ready(port)) << p.err();
  testsupport::post(port, "/add", json{{"source", {busy.string()}}}.dump());
  testsupport::post(port, "/add", json{{"source", {late.string()}}}.dump());
  ASSERT_TRUE(listed(port).size() < 40u) << "the first batch ended before the swap";
  fs::remove(swapped);
  ASSERT_EQ(::mkfifo(swapped.c_str(), 0600), 0);

  ASSERT_TRUE(eventually([&] { return listed(port).count((late / "after.pdf").string()) == 1; },
                         std::chrono::seconds(120)))
      << p.err();
  EXPECT_NE(p.err().find("Not a regular file: " + swapped.string()), std::string::npos) << p.err();
  p.send_signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0);
}

// A stand-in picker that prints a choice, records its pid and then waits far longer than any
// test: only the service's stop can end it.
void install_sleeping_picker(const fs::path& bin, const fs::path& choice) {
  write_file(bin / "zenity", "#!/bin/sh\necho $$ > \"$HOME/picker-pid\"\necho '" +
                                 choice.string() + "'\nexec sleep 600\n");
  fs::permissions(bin / "zenity", fs::perms::owner_all);
}

TEST(IndexingLimits, StopWithAPickerOpenIsPromptAndRecordsNothing) {
  struct Case {
    const char* route;
    bool by_signal;  // SIGTERM, else "/close"
  } cases[] = {{"/pick-folder", false}, {"/pick-private-files", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    TempDir home;
    TempDir bin;
    TempDir docs;
    write_file(docs.path() / "chosen.pdf", make_pdf({"chosen while stopping"}));
    const bool files = std::string(c.route).find("files") != std::string::npos;
    install_sleeping_picker(bin.path(), files ? docs.path() / "chosen.pdf" : docs.path());
    int port = testsupport::free_port();
    const char* path_env = std::getenv("PATH");
    {
      ServiceProcess p(home.path(), {"-p", std::to_string(port)},
                       {"PATH=" + bin.path().string() + ":" + (path_env ? path_env : "/usr/bin:/bin")});
      ASSERT_TRUE(p.wait_ready(port)) << p.err();
      auto picked = std::async(std::launch::async, [&] {
        auto client = testsupport::client(port);
        client.set_read_timeout(std::chrono::seconds(120));
        auto r = client.Get(c.route);
        return r ? r->body : std::string("no reply");
      });
      ASSERT_TRUE(eventually([&] { return fs::exists(home.path() / "picker-pid"); }));
      int picker_pid = std::stoi(testsupport::read_file(home.path() / "picker-pid"));
      if (c.by_signal) {
        p.send_signal(SIGTERM);
      } else {
        EXPECT_EQ(testsupport::get(port, "/close"),
                  R"({"code":200,"status":"Server stopping..."})");
      }
      // A hang detector, not a timing goal: without the stop's kill this waits for the dialog.
      EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0) << p.err();
      ASSERT_EQ(picked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_EQ(picked.get(), R"({"paths": [], "type": "none"})");
      EXPECT_NE(::kill(picker_pid, 0), 0) << "the picker outlived the service";
    }
    // Nothing was remembered, recorded or indexed.
    EXPECT_TRUE(testsupport::query_rows(home.path() / ".quilldex" / "agent.sqlite",
                                        "SELECT path FROM dirs_files_config")
                    .empty());
    ServiceProcess again(home.path(), {"-p", std::to_string(port)});
    ASSERT_TRUE(again.wait_ready(port)) << again.err();
    EXPECT_EQ(testsupport::get(port, "/list"), "null");
  }
}

}  // namespace
