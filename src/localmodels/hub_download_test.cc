// Downloads from a loopback HTTPS hub: redirects (followed to https only), resumed partial files,
// broken transfers, wrong sizes and digests, bodies longer than announced, files that nothing
// vouches for, missing files, and a certificate that is not trusted.
#include "localmodels/hub_download.h"

#include <gtest/gtest.h>

#include "localmodels/test_hub.h"

namespace fs = std::filesystem;
using localmodels::FetchRequest;
using localmodels::fetch_file;
using localmodels::testing::HubFile;
using localmodels::testing::pattern;
using localmodels::testing::TestHub;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Each test gets its own temporary folder and loopback hub, while the certificate authority is
// shared by the whole suite. Members are built in declaration order, so `dir` exists before
// `partial` and `dest` are derived from it.
class HubDownload : public ::testing::Test {
 protected:
  // One test authority for the whole suite: making keys is the slow part.
  static void SetUpTestSuite() {
    cert_dir_ = new TempDir;
    certs_ = new testsupport::TestCertificates(testsupport::make_test_certificates(cert_dir_->path()));
  }
  static void TearDownTestSuite() {
    // `certs_` is deleted before `cert_dir_` because the certificates live in files inside that
    // folder.
    delete certs_;
    delete cert_dir_;
  }
  static inline TempDir* cert_dir_ = nullptr;
  static inline testsupport::TestCertificates* certs_ = nullptr;

  TempDir dir;
  // This needs `certs_` to be set, which SetUpTestSuite does before any fixture is constructed.
  TestHub hub{*certs_};
  // The partial file and the destination sit in different folders that do not exist yet;
  // fetch_file creates both parent folders itself.
  fs::path partial = dir.path() / "cache/m.gguf.incomplete";
  fs::path dest = dir.path() / "models/m.gguf";

  // Builds a request with no cancel callback. `hub.trusting()` gives client options that trust the
  // suite's test authority.
  localmodels::FetchResult fetch(const std::string& repo_file,
                                 std::optional<std::uint64_t> known_size = std::nullopt,
                                 std::string known_sha256 = "") {
    return fetch_file({hub.base_url() + "org/repo/resolve/main/" + repo_file, partial, dest, {},
                       known_size, known_sha256},
                      hub.trusting());
  }
};

TEST_F(HubDownload, FollowsTheRedirectChecksSizeAndDigestAndRenames) {
  const std::string content = pattern(200000);
  hub.put("org/repo/m.gguf", HubFile(content));
  auto r = fetch("m.gguf");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(read_file(dest), content);
  EXPECT_FALSE(fs::exists(partial));
  // A single empty entry means the file was requested once, with no Range header.
  EXPECT_EQ(hub.ranges(), std::vector<std::string>{""});
}

TEST_F(HubDownload, ResumesAPartialFileWithARangeRequest) {
  const std::string content = pattern(300000);
  hub.put("org/repo/m.gguf", HubFile(content));
  // The leftover prefix makes the offset 123457. The 206 answer must start at exactly that byte,
  // otherwise fetch_file drops the partial file and restarts.
  write_file(partial, content.substr(0, 123457));
  auto r = fetch("m.gguf");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(read_file(dest), content);
  EXPECT_EQ(hub.ranges(), std::vector<std::string>{"bytes=123457-"});
}

TEST_F(HubDownload, ATransferThatBreaksOffGoesOnFromWhatArrived) {
  const std::string content = pattern(100000);
  HubFile f(content);
  // Each break leaves `res` failed but the partial file larger, so the loop retries. The attempts
  // counter reaches 2 before the third answer completes, so a fourth break would exceed
  // kMaxAttempts and fail.
  f.break_after = 40000;  // every answer drops after ~40 KB: three answers finish the file
  hub.put("org/repo/m.gguf", f);
  auto r = fetch("m.gguf");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(read_file(dest), content);
  auto ranges = hub.ranges();
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], "");
  // Resume offsets are the partial file's size after each break, so they show what was actually
  // written, not the 40000 where the hub drops.
  EXPECT_EQ(ranges[1], "bytes=32768-");
  EXPECT_EQ(ranges[2], "bytes=65536-");
}

TEST_F(HubDownload, RefusesWrongSizesDigestsMissingFilesAndUntrustedServers) {
  const std::string content = pattern(50000);
  struct Case {
    std::string name;
    HubFile file;
    std::string error;    // part of the reason
    bool keeps_partial;   // a short file waits for a resume; a wrong one is removed
  } cases[] = {
      {"bigger.gguf", HubFile(content, "40000"), "more than the 40000 bytes expected", false},
      {"smaller.gguf", HubFile(content, "60000"), "incomplete: 50000 of 60000 bytes", true},
      {"digest.gguf", HubFile(content, "", std::string(64, 'a')), "SHA-256 does not match", false},
  };
  for (auto& c : cases) {
    hub.put("org/repo/" + c.name, c.file);
    auto r = fetch(c.name);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    EXPECT_FALSE(fs::exists(dest)) << c.name;
    EXPECT_EQ(fs::exists(partial), c.keeps_partial) << c.name;
    // Without this, the 50000 bytes kept by the "smaller" case would be resumed by the next case.
    fs::remove(partial);
  }
  hub.put("org/repo/nodigest.gguf", HubFile(content, "", "-"));
  // The 404 answer reaches the generic status error, and fail() removes the partial file because
  // it is still empty.
  auto missing = fetch("absent.gguf");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("HTTP status 404"), std::string::npos) << missing.error;
  EXPECT_FALSE(fs::exists(dest));

  // The test authority is not in the system's trust store.
  auto untrusted = fetch_file({hub.base_url() + "org/repo/resolve/main/nodigest.gguf", partial,
                               dest, {}},
                              http::OutgoingHttpOptions{});
  EXPECT_FALSE(untrusted.ok);
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(HubDownload, WithoutAHubDigestOnlyWhatTheCallerKnowsVouchesForAFile) {
  const std::string content = pattern(50000);
  hub.put("org/repo/m.gguf", HubFile(content, "", "-"));
  struct Case {
    const char* what;
    std::optional<std::uint64_t> known_size;
    std::string known_sha256;
    std::string error;  // "" for a file that is accepted
  } cases[] = {
      {"the known size", 50000, "", ""},
      {"a known digest", std::nullopt, TestHub::sha256(content), ""},
      {"nothing known", std::nullopt, "", "no SHA-256"},
      {"another known size", 50001, "", "announced as 50000 bytes without a SHA-256"},
      {"another known digest", 50000, std::string(64, 'b'), "SHA-256 does not match"},
  };
  // Trace: a known 50000 matches the announced 50000. A known digest stands in for the hub's. With
  // nothing known, or 50001 against the announced 50000, the download is refused before writing.
  // With the wrong digest, the file is written, found not to match and removed. In every case no
  // partial file may remain.
  for (const auto& c : cases) {
    auto r = fetch("m.gguf", c.known_size, c.known_sha256);
    EXPECT_EQ(r.ok, c.error.empty()) << c.what << ": " << r.error;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.what << ": " << r.error;
    EXPECT_EQ(fs::exists(dest), c.error.empty()) << c.what;
    if (fs::exists(dest)) {
      EXPECT_EQ(read_file(dest), content) << c.what;
    }
    EXPECT_FALSE(fs::exists(partial)) << c.what;
    fs::remove(dest);
  }
}

TEST_F(HubDownload, RedirectsAreFollowedOnlyToHttps) {
  const std::string content = pattern(30000);
  httplib::Server plain;
  std::atomic<int> plain_requests{0};
  plain.Get("/cdn/m.gguf", [&](const httplib::Request&, httplib::Response& res) {
    ++plain_requests;
    res.set_content(content, "application/octet-stream");
  });
  // The plain HTTP server counts requests, so the test can prove a refused redirect never reaches
  // it.
  int port = plain.bind_to_any_port("127.0.0.1");
  std::thread server([&] { plain.listen_after_bind(); });
  HubFile f(content);
  f.location = "http://127.0.0.1:" + std::to_string(port) + "/cdn/m.gguf";
  hub.put("org/repo/m.gguf", f);
  auto r = fetch("m.gguf");
  // The server is stopped and joined before the checks so that a failed expectation cannot leave
  // the thread running.
  plain.stop();
  server.join();
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("only https addresses are followed"), std::string::npos) << r.error;
  EXPECT_EQ(plain_requests, 0);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(partial));

  // An https target (here the hub itself, by its absolute address) is followed.
  f.location = hub.base_url() + "cdn/org/repo/m.gguf";
  hub.put("org/repo/m.gguf", f);
  auto followed = fetch("m.gguf");
  EXPECT_TRUE(followed.ok) << followed.error;
  EXPECT_EQ(read_file(dest), content);
}

TEST_F(HubDownload, ABodyLongerThanAnnouncedIsCutAsItArrives) {
  const std::string content = pattern(4 * 1024 * 1024);
  // Unchunked, the Content-Length of 4 MiB is refused in the response callback before the body
  // arrives. Chunked, there is no length, so the data callback cuts the transfer once the written
  // total would pass 1000.
  for (bool chunked : {false, true}) {
    // A fresh hub per pass means `bytes_sent` counts only that pass.
    TestHub fresh{*certs_};
    HubFile f(content, "1000");  // the hub announces 1,000 bytes and sends 4 MiB
    f.chunked = chunked;
    f.chunk_delay_ms = 2;
    fresh.put("org/repo/m.gguf", f);
    auto r = fetch_file({fresh.base_url() + "org/repo/resolve/main/m.gguf", partial, dest, {}},
                        fresh.trusting());
    EXPECT_FALSE(r.ok) << chunked;
    EXPECT_NE(r.error.find("more than the 1000 bytes expected"), std::string::npos) << r.error;
    EXPECT_FALSE(fs::exists(partial)) << chunked;
    EXPECT_FALSE(fs::exists(dest)) << chunked;
    // Refused at once: far from the whole body went out.
    EXPECT_LT(fresh.bytes_sent(), content.size() / 4) << chunked;
  }
}

TEST_F(HubDownload, ACancelledDownloadKeepsItsPartialFile) {
  HubFile f(pattern(400000));
  // The delay keeps the transfer running long enough for the stopper to see 50000 bytes and cancel
  // in the middle.
  f.chunk_delay_ms = 20;
  hub.put("org/repo/m.gguf", f);
  std::atomic<bool> cancel{false};
  std::thread stopper([&] {
    while (!fs::exists(partial) || fs::file_size(partial) < 50000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel = true;
  });
  auto r = fetch_file({hub.base_url() + "org/repo/resolve/main/m.gguf", partial, dest,
                       [&] { return cancel.load(); }},
                      hub.trusting());
  stopper.join();
  EXPECT_FALSE(r.ok);
  // Cancellation is checked after the response and before any size test, and fail() keeps the
  // non-empty partial file for a later resume.
  EXPECT_EQ(r.error, "cancelled");
  EXPECT_GE(fs::file_size(partial), 50000u);
  EXPECT_FALSE(fs::exists(dest));
}

}  // namespace
