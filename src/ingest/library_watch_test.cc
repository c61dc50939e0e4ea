// Sources kept in step with the disk, through the real service: files landing in, replaced in
// and deleted from a watched folder; changes made while the service was stopped; a file written
// slowly; a start-up over many unchanged files; damaged files in "/failed". And the watcher alone
// when the system's watch limit is reached.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "ingest/library_watch.h"
#include "ingest/test_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::eventually;
using testsupport::listed;
using testsupport::ServiceProcess;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

using namespace ingest::testing;
using namespace std::chrono_literals;

json status(int port) { return json::parse(testsupport::get(port, "/status")); }

// True when some hit of "/search" holds `word`.
bool found(int port, const std::string& word) {
  json body{{"query", word}, {"topn", 5}, {"is_private", false}};
  json r = json::parse(testsupport::post(port, "/search", body.dump()));
  if (!r["result_items"].is_array()) return false;
  for (const auto& hit : r["result_items"]) {
    if (hit["context"].get<std::string>().find(word) != std::string::npos) return true;
  }
  return false;
}

// Nothing queued or being read.
bool idle(int port) {
  json s = status(port);
  return s["indexing"] == false;
}

// Writes `content` beside `path` and renames it into place, the way a download or a save lands.
void land(const fs::path& path, const std::string& content) {
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".part");
  write_file(temp, content);
  fs::rename(temp, path);
}

void install_picker(const fs::path& bin) {
  write_file(bin / "zenity", "#!/bin/sh\ncat \"$HOME/picker-reply\"\n");
  fs::permissions(bin / "zenity", fs::perms::owner_all);
}

struct Service {
  fs::path home;
  int port;
  std::unique_ptr<ServiceProcess> process;

  Service(const fs::path& home_dir, const fs::path& bin, int p,
          std::vector<std::string> extra_args = {})
      : home(home_dir), port(p) {
    const char* path_env = std::getenv("PATH");
    std::vector<std::string> args{"-p", std::to_string(port)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    process = std::make_unique<ServiceProcess>(
        home, args,
        std::vector<std::string>{"PATH=" + bin.string() + ":" + (path_env ? path_env : "/usr/bin:/bin")});
  }
  bool ready() { return process->wait_ready(port); }
  // Remembers `folder` through the folder picker, as a user choosing it does.
  void pick(const fs::path& folder) {
    write_file(home / "picker-reply", folder.string() + "\n");
    EXPECT_NE(testsupport::get(port, "/pick-folder").find("\"Code\":200"), std::string::npos);
  }
  int stop() {
    testsupport::get(port, "/close");
    return process->wait_exit();
  }
  std::string log() const { return process->out() + process->err(); }
};

TEST(LibraryWatch, FolderKeptInStepWhileRunningAndAcrossRestarts) {
  TempDir home, bin, docs;
  install_picker(bin.path());
  const fs::path lib = docs.path() / "library";
  const fs::path a = lib / "a.pdf", b = lib / "b.pdf", c = lib / "sub" / "c.pdf";
  const fs::path broken = lib / "broken.pdf", e = lib / "e.pdf";
  write_file(a, make_pdf({"alpha aardvark"}));
  const int port = testsupport::free_port();
  std::set<std::string> list_before_stop;
  {
    Service s(home.path(), bin.path(), port);
    ASSERT_TRUE(s.ready()) << s.log();
    s.pick(lib);
    ASSERT_TRUE(eventually([&] { return listed(port).size() == 1; })) << s.log();

    // A file landing in the folder is found within seconds.
    land(b, make_pdf({"bravo bison"}));
    EXPECT_TRUE(eventually([&] { return found(port, "bison"); })) << s.log();
    // A new sub-folder is followed.
    fs::create_directories(c.parent_path());
    land(c, make_pdf({"charlie cheetah"}));
    EXPECT_TRUE(eventually([&] { return found(port, "cheetah"); })) << s.log();
    // A project tree below the folder stays out, as in a scan.
    write_file(lib / "code" / ".git" / "HEAD", "ref");
    land(lib / "code" / "d.pdf", make_pdf({"delta dingo"}));

    // A replaced file: the old words go, the new ones come, the totals stay right.
    land(a, make_pdf({"alpha anteater"}));
    EXPECT_TRUE(eventually([&] { return found(port, "anteater"); })) << s.log();
    EXPECT_FALSE(found(port, "aardvark"));
    // A deleted file leaves the hits, the listing and the totals.
    fs::remove(b);
    EXPECT_TRUE(eventually([&] { return !found(port, "bison"); })) << s.log();
    EXPECT_TRUE(eventually([&] {
      return listed(port) == std::set<std::string>{a.string(), c.string()} &&
             status(port)["total_indexed_docs"] == 2;
    })) << s.log();

    // A damaged PDF is listed in "/failed" with its reason, and read again once it changes.
    land(broken, "%PDF-1.4 this is not a PDF at all");
    json failed;
    EXPECT_TRUE(eventually([&] {
      failed = json::parse(testsupport::get(port, "/failed"));
      return failed["failed"].size() == 1;
    })) << s.log();
    EXPECT_EQ(failed["failed"][0]["path"], broken.string());
    EXPECT_NE(failed["failed"][0]["reason"].get<std::string>().find("damaged"), std::string::npos)
        << failed.dump();
    land(broken, make_pdf({"foxtrot falcon"}));
    EXPECT_TRUE(eventually([&] { return found(port, "falcon"); })) << s.log();
    EXPECT_TRUE(json::parse(testsupport::get(port, "/failed"))["failed"].empty());
    fs::remove(broken);
    EXPECT_TRUE(eventually([&] { return idle(port) && listed(port).size() == 2; })) << s.log();
    EXPECT_FALSE(found(port, "dingo"));
    list_before_stop = listed(port);
    EXPECT_EQ(s.stop(), 0);
  }
  {
    // "/list" is the same after a restart.
    Service s(home.path(), bin.path(), port);
    ASSERT_TRUE(s.ready()) << s.log();
    EXPECT_EQ(listed(port), list_before_stop);
    EXPECT_EQ(s.stop(), 0);
    EXPECT_NE(s.log().find("0 new or changed, 0 gone"), std::string::npos) << s.log();
  }
  // Changes while the service is stopped are caught by the start-up scan.
  write_file(a, make_pdf({"alpha armadillo"}));
  fs::remove(c);
  write_file(e, make_pdf({"echo eland"}));
  {
    Service s(home.path(), bin.path(), port);
    ASSERT_TRUE(s.ready()) << s.log();
    EXPECT_TRUE(eventually([&] { return found(port, "armadillo") && found(port, "eland"); }))
        << s.log();
    EXPECT_TRUE(eventually([&] {
      return listed(port) == std::set<std::string>{a.string(), e.string()};
    })) << s.log();
    EXPECT_FALSE(found(port, "anteater"));
    EXPECT_FALSE(found(port, "cheetah"));
    EXPECT_EQ(status(port)["total_indexed_docs"], 2);
    // A forgotten source is no longer watched; its documents stay.
    EXPECT_NE(testsupport::post(port, "/delDirOrFile", json{{"path", lib.string()}}.dump())
                  .find("Delete successfully!"),
              std::string::npos);
    std::this_thread::sleep_for(1500ms);  // the watcher compares the sources every second
    land(lib / "g.pdf", make_pdf({"golf gnu"}));
    std::this_thread::sleep_for(4s);
    EXPECT_FALSE(found(port, "gnu"));
    EXPECT_TRUE(found(port, "eland"));
    EXPECT_EQ(s.stop(), 0);
  }
}

TEST(LibraryWatch, SlowlyWrittenFileIsReadOnceWhole) {
  TempDir home, bin, docs;
  install_picker(bin.path());
  const fs::path lib = docs.path() / "library";
  fs::create_directories(lib);
  const int port = testsupport::free_port();
  Service s(home.path(), bin.path(), port);
  ASSERT_TRUE(s.ready()) << s.log();
  s.pick(lib);
  // Pauses shorter than the settle delay: the file is not read before its last byte is there.
  const std::string pdf = make_pdf({"golf gazelle", "hotel heron"});
  {
    std::ofstream out(lib / "slow.pdf", std::ios::binary);
    const size_t piece = pdf.size() / 6 + 1;
    for (size_t at = 0; at < pdf.size(); at += piece) {
      out.write(pdf.data() + at, static_cast<std::streamsize>(std::min(piece, pdf.size() - at)));
      out.flush();
      std::this_thread::sleep_for(700ms);
    }
  }
  EXPECT_TRUE(eventually([&] { return found(port, "heron"); })) << s.log();
  EXPECT_TRUE(eventually([&] { return idle(port); }));
  json st = status(port);
  EXPECT_EQ(st["hashed_files"], 1) << st.dump();
  EXPECT_EQ(st["done_files"], 1) << st.dump();
  EXPECT_EQ(st["failed_files"], 0) << st.dump();
  EXPECT_TRUE(json::parse(testsupport::get(port, "/failed"))["failed"].empty());
  EXPECT_EQ(s.stop(), 0);
}

TEST(LibraryWatch, StartUpOverUnchangedFilesHashesNone) {
  TempDir home, bin, docs;
  install_picker(bin.path());
  const fs::path lib = docs.path() / "library";
  constexpr int kFiles = 5000;
  // One content under many names: read once, the rest skipped as copies of it.
  const std::string pdf = make_pdf({"india ibis"});
  for (int i = 0; i < kFiles; ++i) {
    write_file(lib / ("d" + std::to_string(i / 500)) / ("f" + std::to_string(i) + ".pdf"), pdf);
  }
  // Files modified within the last two seconds are hashed again next time, by design.
  std::this_thread::sleep_for(2100ms);
  const int port = testsupport::free_port();
  std::string original;
  {
    Service s(home.path(), bin.path(), port);
    ASSERT_TRUE(s.ready()) << s.log();
    s.pick(lib);
    ASSERT_TRUE(eventually([&] { return status(port)["done_files"] == kFiles && idle(port); }, 300s))
        << status(port).dump();
    EXPECT_EQ(status(port)["hashed_files"], kFiles);
    ASSERT_EQ(listed(port).size(), 1u);
    original = *listed(port).begin();
    json failed = json::parse(testsupport::get(port, "/failed"));
    EXPECT_EQ(failed["copies"].size(), static_cast<size_t>(kFiles - 1));
    EXPECT_EQ(failed["copies"][0]["copy_of"], original);
    EXPECT_EQ(s.stop(), 0);
  }
  // Again, with the folder also given on the command line (queued whole, as always).
  Service s(home.path(), bin.path(), port, {"-s", lib.string()});
  ASSERT_TRUE(s.ready()) << s.log();
  ASSERT_TRUE(eventually([&] { return s.log().find("[WATCH] Start-up scan") != std::string::npos; }))
      << s.log();
  ASSERT_TRUE(eventually([&] { return status(port)["done_files"] == kFiles && idle(port); }, 300s))
      << status(port).dump();
  EXPECT_NE(s.log().find(std::to_string(kFiles) + " file(s) checked"), std::string::npos) << s.log();
  EXPECT_NE(s.log().find("0 new or changed, 0 gone"), std::string::npos) << s.log();
  EXPECT_EQ(status(port)["hashed_files"], 0);
  EXPECT_EQ(json::parse(testsupport::get(port, "/failed"))["copies"].size(),
            static_cast<size_t>(kFiles - 1));
  // The copies take the place of the file they copy when it goes.
  fs::remove(original);
  EXPECT_TRUE(eventually([&] { return listed(port).size() == 1 && *listed(port).begin() != original; }))
      << s.log();
  EXPECT_TRUE(found(port, "ibis"));
  EXPECT_EQ(s.stop(), 0);
}

// The console lines of the work in hand (every `report_every`, here at once) and its end, and the
// "/status" members they come with.
TEST(LibraryWatch, ProgressLinesAndMembers) {
  std::ostringstream console;
  ingest::IndexingProgress progress(console, 0ms);
  EXPECT_EQ(progress.status_members(0)["indexing"], false);
  progress.begin_batch(3);
  progress.begin_file("/papers/a.pdf");
  json during = progress.status_members(4);
  EXPECT_EQ(during["current_file"], "/papers/a.pdf");
  EXPECT_EQ(during["queued_files"], 7);
  EXPECT_TRUE(during["seconds_left"].is_null());  // nothing done yet to estimate from
  std::this_thread::sleep_for(20ms);
  progress.end_file(false, 12);
  progress.begin_file("/papers/b.pdf");
  progress.end_file(true, 0);
  json later = progress.status_members(0);
  EXPECT_EQ(later["done_files"], 2);
  EXPECT_EQ(later["failed_files"], 1);
  EXPECT_EQ(later["current_file"], "");
  EXPECT_GE(later["seconds_left"].get<double>(), 0);
  EXPECT_GT(later["pages_per_second"].get<double>(), 0);
  EXPECT_NE(console.str().find("[INDEX] Indexing: 2 of 3 file(s) done, 1 failed, "), std::string::npos)
      << console.str();
  progress.end_batch(/*queue_empty=*/false);  // more waits: the work goes on
  EXPECT_EQ(console.str().find("Indexing done"), std::string::npos);
  progress.begin_batch(1);
  progress.end_file(false, 3);
  progress.end_batch(true);
  EXPECT_NE(console.str().find("[INDEX] Indexing done: 3 file(s), 1 failed, 15 page(s) in "),
            std::string::npos)
      << console.str();
  EXPECT_EQ(progress.status_members(9)["indexing"], false);
  EXPECT_EQ(progress.status_members(9)["queued_files"], 4);
}

// The hash cache file: what is saved loads back whole; a damaged or torn file is refused whole
// (every file is then hashed again) rather than trusted in part.
TEST(LibraryWatch, HashCacheFileChecksItself) {
  TempDir dir;
  ingest::HashCache cache;
  cache.load(dir.path().string());
  const ingest::FileIdentity old_file{1, 2, 3, 4'000'000'000};  // modified long ago
  cache.store("/papers/a.pdf", old_file, std::string(64, 'a'));
  cache.store("/papers/\xff odd name.pdf", {5, 6, 7, 8'000'000'000}, std::string(64, '0'));
  cache.store("/papers/ignored.pdf", old_file, "Error: Could not open file");
  ASSERT_TRUE(cache.save());
  const std::string bytes = testsupport::read_file(dir.path() / ingest::HashCache::kFileName);

  ingest::HashCache loaded;
  loaded.load(dir.path().string());
  EXPECT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded.lookup("/papers/a.pdf", old_file), std::string(64, 'a'));
  EXPECT_FALSE(loaded.lookup("/papers/a.pdf", {1, 2, 3, 4'000'000'001}));  // touched since

  std::string flipped = bytes;
  flipped[20] ^= 0x01;
  for (const std::string& damaged : {flipped, bytes.substr(0, bytes.size() - 1), std::string("QXHASH01")}) {
    ingest::HashCache c;
    EXPECT_FALSE(c.decode(damaged));
    EXPECT_EQ(c.size(), 0u);
  }
}

// The watcher alone: past the watch limit it says so once and scans the folders periodically.
TEST(LibraryWatch, WatchLimitFallsBackToPeriodicScans) {
  TempDir data, docs;
  const fs::path lib = docs.path() / "library";
  write_file(lib / "deep" / "first.pdf", make_pdf({"one"}));
  store::Database db;
  store::SourceLists sources(db);
  sources.append(false, {lib.string(), true});
  TextIndexes indexes;
  ingest::VarnelleQueue queue;
  ingest::HashCaches hashes;
  std::ostringstream console;
  ingest::IndexingProgress progress(console);
  ingest::LibraryWatchOptions options;
  options.settle = 100ms;
  options.rescan_every = 300ms;
  platform::DirectoryWatch::TEST_set_watch_limit(1);  // the library's own folder only
  testing::internal::CaptureStderr();
  {
    ingest::LibraryWatcher watcher(sources, indexes, queue, hashes, progress, options);
    watcher.start();
    auto queued_paths = [&] {
      std::set<std::string> out;
      while (ingest::VarnelleData* batch = queue.front()) {
        for (const auto& f : batch->files) out.insert(f.path);
        queue.pop_front();
      }
      return out;
    };
    std::set<std::string> seen;
    EXPECT_TRUE(eventually([&] {
      for (auto& p : queued_paths()) seen.insert(p);
      return seen.count((lib / "deep" / "first.pdf").string()) > 0;
    }, 10s));
    // A file in the folder that could not be watched is found by the periodic scan.
    write_file(lib / "deep" / "second.pdf", make_pdf({"two"}));
    EXPECT_TRUE(eventually([&] {
      for (auto& p : queued_paths()) seen.insert(p);
      return seen.count((lib / "deep" / "second.pdf").string()) > 0;
    }, 10s));
    // The watched folder itself still reports at once (after the settle delay).
    write_file(lib / "third.pdf", make_pdf({"three"}));
    EXPECT_TRUE(eventually([&] {
      for (auto& p : queued_paths()) seen.insert(p);
      return seen.count((lib / "third.pdf").string()) > 0;
    }, 10s));
  }
  platform::DirectoryWatch::TEST_set_watch_limit(0);
  const std::string err = testing::internal::GetCapturedStderr();
  size_t said = 0;
  for (size_t at = err.find("limit of folder watches"); at != std::string::npos;
       at = err.find("limit of folder watches", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << err;
}

}  // namespace
