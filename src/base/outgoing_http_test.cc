#include "base/outgoing_http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "support/test_support.h"
#include "support/test_tls.h"

namespace {

using http::OutgoingHttpOptions;
using http::Url;

TEST(ParseUrl, SplitsSchemeHostPortAndTarget) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
  };
  const Case cases[] = {
      {"https://api.openai.com/v1/chat/completions", "https", "api.openai.com", 443,
       "/v1/chat/completions"},
      {"HTTPS://generativelanguage.googleapis.com/v1beta/models/", "https",
       "generativelanguage.googleapis.com", 443, "/v1beta/models/"},
      {"http://127.0.0.1:11434/api/chat", "http", "127.0.0.1", 11434, "/api/chat"},
      {"http://localhost", "http", "localhost", 80, "/"},
      {"https://gw.example.org:8443/", "https", "gw.example.org", 8443, "/"},
      {"http://[::1]:8080/v1?x=1#frag", "http", "::1", 8080, "/v1?x=1"},
      {"http://[::1]/a", "http", "::1", 80, "/a"},
      {"https://h.example?q", "https", "h.example", 443, "/?q"},
      // Hosts that a suffix search would have cut wrongly.
      {"https://models.company.com.example:9000/chat.completions", "https",
       "models.company.com.example", 9000, "/chat.completions"},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<Url> url = http::parse_url(c.text, &error);
    ASSERT_TRUE(url) << c.text << ": " << error;
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->target, c.target) << c.text;
  }
}

TEST(ParseUrl, RefusesWhatCannotBeUsed) {
  const char* cases[] = {
      "",
      "api.openai.com/v1/chat/completions",  // no scheme
      "/v1/chat/completions",
      "ftp://example.org/x",
      "file:///etc/passwd",
      "https:///path",  // empty host
      "https://user:secret@example.org/",
      "http://example.org:0/",
      "http://example.org:65536/",
      "http://example.org:99999999999/",
      "http://exa mple.org/",
      "https://[::1/",
  };
  for (const char* text : cases) {
    std::string error;
    EXPECT_FALSE(http::parse_url(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

// A loopback HTTPS (or HTTP) server answering "ok" on /hello and stalling on /stall.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    server_->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    server_->Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      res.set_content("late", "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~LoopbackServer() {
    release_ = true;
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::atomic<bool> release_{false};
  int port_ = 0;
  std::thread thread_;
};

httplib::Result get(const std::string& url_text, const OutgoingHttpOptions& options,
                    std::string* make_error = nullptr) {
  std::optional<Url> url = http::parse_url(url_text);
  EXPECT_TRUE(url) << url_text;
  std::string error;
  auto client = http::make_client(*url, options, &error);
  if (make_error) *make_error = error;
  if (!client) return httplib::Result(nullptr, httplib::Error::Unknown);
  return client->Get(url->target);
}

class OutgoingTls : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  testsupport::TestCertificates certs = testsupport::make_test_certificates(dir.path());
};

TEST_F(OutgoingTls, TrustsTheCaFileAndVerifiesTheHost) {
  LoopbackServer tls(std::make_unique<httplib::SSLServer>(certs.cert_file.c_str(),
                                                          certs.key_file.c_str()));
  const std::string by_ip = "https://127.0.0.1:" + std::to_string(tls.port()) + "/hello";
  const std::string by_name = "https://localhost:" + std::to_string(tls.port()) + "/hello";

  OutgoingHttpOptions trusted;
  trusted.ca_file = certs.ca_file.string();
  for (const std::string& url : {by_ip, by_name}) {
    auto res = get(url, trusted);
    ASSERT_TRUE(res) << url << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "ok");
  }

  // The system store alone does not know the test authority, nor does an unrelated one.
  OutgoingHttpOptions untrusted;
  OutgoingHttpOptions other;
  other.ca_file = certs.other_ca_file.string();
  for (const OutgoingHttpOptions* options : {&untrusted, &other}) {
    auto res = get(by_ip, *options);
    EXPECT_FALSE(res);
    EXPECT_EQ(res.error(), httplib::Error::SSLServerVerification);
  }
}

TEST_F(OutgoingTls, RefusesACertificateForAnotherHost) {
  testsupport::TempDir other_dir;
  auto named = testsupport::make_test_certificates(other_dir.path(), {"provider.example"}, {});
  LoopbackServer tls(std::make_unique<httplib::SSLServer>(named.cert_file.c_str(),
                                                          named.key_file.c_str()));
  OutgoingHttpOptions options;
  options.ca_file = named.ca_file.string();
  auto res = get("https://127.0.0.1:" + std::to_string(tls.port()) + "/hello", options);
  EXPECT_FALSE(res);
  EXPECT_EQ(res.error(), httplib::Error::SSLServerVerification);
}

TEST_F(OutgoingTls, UnreadableCaFileIsAnErrorNotAnOpenDoor) {
  testsupport::write_file(dir.path() / "junk.pem", "not a certificate\n");
  for (const std::string& path : {(dir.path() / "missing.pem").string(),
                                  (dir.path() / "junk.pem").string()}) {
    std::string error;
    EXPECT_FALSE(http::check_ca_file(path, &error)) << path;
    EXPECT_NE(error.find(path), std::string::npos) << error;
    OutgoingHttpOptions options;
    options.ca_file = path;
    EXPECT_EQ(http::make_client(*http::parse_url("https://127.0.0.1:1/"), options, &error),
              nullptr);
  }
  std::string error;
  EXPECT_TRUE(http::check_ca_file(certs.ca_file.string(), &error)) << error;
}

TEST(OutgoingHttp, PlainClientAndTheReadTimeLimit) {
  LoopbackServer plain(std::make_unique<httplib::Server>());
  const std::string base = "http://127.0.0.1:" + std::to_string(plain.port());
  OutgoingHttpOptions options;
  options.read_timeout = std::chrono::milliseconds(300);

  auto ok = get(base + "/hello", options);
  ASSERT_TRUE(ok) << httplib::to_string(ok.error());
  EXPECT_EQ(ok->body, "ok");

  auto start = std::chrono::steady_clock::now();
  auto stalled = get(base + "/stall", options);
  EXPECT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), httplib::Error::Read);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The watchdog ends a call that the read limit alone would let wait: at its deadline, or when
// cancelled; a call that ends in time is left alone.
TEST(CallWatchdog, EndsStalledCallsAtTheDeadlineOrOnCancel) {
  LoopbackServer plain(std::make_unique<httplib::Server>());
  const Url stall = *http::parse_url("http://127.0.0.1:" + std::to_string(plain.port()) + "/stall");
  const Url hello = *http::parse_url("http://127.0.0.1:" + std::to_string(plain.port()) + "/hello");
  OutgoingHttpOptions options;
  options.read_timeout = std::chrono::minutes(5);
  using Ending = http::CallWatchdog::Ending;
  using Clock = std::chrono::steady_clock;
  http::CallWatchdog watchdog;

  auto call = [&](const Url& url, Clock::duration budget, Ending* ending) {
    std::string error;
    auto client = http::make_client(url, options, &error);
    EXPECT_TRUE(client) << error;
    http::CallWatchdog::Watch watch(watchdog, *client, Clock::now() + budget);
    httplib::Result result = client->Get(url.target);
    *ending = watch.ending();
    return result;
  };

  Ending ending = Ending::kNone;
  auto ok = call(hello, std::chrono::seconds(30), &ending);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "ok");
  EXPECT_EQ(ending, Ending::kNone);

  auto late = call(stall, std::chrono::milliseconds(300), &ending);
  EXPECT_FALSE(late);
  EXPECT_EQ(ending, Ending::kDeadline);

  std::atomic<bool> done{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    watchdog.cancel_all();
    done = true;
  });
  auto cancelled = call(stall, std::chrono::minutes(5), &ending);
  canceller.join();
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(ending, Ending::kCancelled);
  EXPECT_TRUE(watchdog.cancelled());
  EXPECT_TRUE(done);
}

}  // namespace
