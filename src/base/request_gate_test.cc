#include "base/request_gate.h"

#include <gtest/gtest.h>

namespace {

using http::AccessPolicy;

TEST(RequestGate, HostHeader) {
  AccessPolicy policy{"192.168.1.20", 18688, {}};
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},          {"127.0.0.1:18688", true},  {"localhost:18688", true},
      {"LocalHost", true},          {"[::1]:18688", true},      {"[::1]", true},
      {"192.168.1.20:18688", true}, {"127.0.0.1:8080", false},  {"localhost:", false},
      {"evil.example", false},      {"evil.example:18688", false}, {"", false},
      {"localhost.", false},        {"[::1", false},            {"[::1]x", false},
      {"127.0.0.1.evil.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::host_allowed(policy, c.host), c.allowed) << c.host;

  AccessPolicy v6{"::1", 7, {}};
  EXPECT_TRUE(http::host_allowed(v6, "[::1]:7"));
  AccessPolicy any{"0.0.0.0", 7, {}};
  EXPECT_TRUE(http::host_allowed(any, "0.0.0.0:7"));
  EXPECT_FALSE(http::host_allowed(any, "10.0.0.1:7"));
}

TEST(RequestGate, OriginPolicy) {
  AccessPolicy policy{"127.0.0.1", 18688, {"http://localhost:3000", "null"}};
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      // Web origins, loopback ones included, unless listed.
      {"http://127.0.0.1:9000", false},
      {"http://localhost:18688", false},
      {"https://example.com", false},
      {"file://", false},
      {"HTTP://127.0.0.1:9000", false},
      {"ws://127.0.0.1", false},
      {"http://localhost:3000", true},
      {"HTTP://LOCALHOST:3000", true},
      {"null", true},  // listed by the user
      // Schemes no page can have.
      {"moz-extension://1234-abcd", true},
      {"chrome-extension://abcdefgh", true},
      {"chrome://browser", true},
      {"resource://gre", true},
      // Not an origin at all.
      {"", false},
      {"garbage", false},
      {"1abc://x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::origin_allowed(policy, c.origin), c.allowed) << c.origin;
  }
  EXPECT_FALSE(http::origin_allowed(AccessPolicy{}, "null"));
}

TEST(RequestGate, Verdicts) {
  AccessPolicy policy{"127.0.0.1", 18688, {}};
  using V = std::vector<std::string>;
  const V host{"127.0.0.1:18688"};
  struct Case {
    V hosts, origins, sites;
    int status;  // 0: allowed
  } cases[] = {
      {host, {}, {}, 0},                                  // curl, native clients
      {host, {}, {"none"}, 0},                            // typed into the address bar
      {host, {}, {"same-origin"}, 0},
      {host, {}, {"cross-site"}, 403},                    // <img src> from a web page
      {host, {}, {"same-site"}, 403},                     // ... from another loopback port
      {host, {"moz-extension://x"}, {"cross-site"}, 0},   // the plug-in
      {host, {"http://127.0.0.1:9000"}, {"same-site"}, 403},
      {host, {"null"}, {}, 403},
      {host, {"moz-extension://x", "null"}, {}, 403},     // every Origin value must pass
      {{}, {}, {}, 403},                                  // no Host
      {{"127.0.0.1", "evil.example"}, {}, {}, 403},       // two Host headers
      {{"evil.example"}, {"moz-extension://x"}, {}, 403}, // rebinding
  };
  for (const auto& c : cases) {
    auto verdict = http::check_access(policy, c.hosts, c.origins, c.sites);
    EXPECT_EQ(verdict ? verdict->status : 0, c.status)
        << (c.hosts.empty() ? "" : c.hosts[0]) << " " << (c.origins.empty() ? "" : c.origins[0]);
    if (verdict) {
      EXPECT_FALSE(verdict->message.empty());
      EXPECT_FALSE(verdict->log_line.empty());
    }
  }
}

TEST(RequestGate, LogExcerpt) {
  EXPECT_EQ(http::log_excerpt("plain"), "plain");
  EXPECT_EQ(http::log_excerpt("a\r\nb\x7f"), "a\\x0D\\x0Ab\\x7F");
  EXPECT_EQ(http::log_excerpt(std::string(1000, 'q'), 10), "qqqqqqqqqq... (1000 bytes)");
  // Never cuts inside a UTF-8 sequence: "é" is two bytes.
  EXPECT_EQ(http::log_excerpt("ab\xc3\xa9z", 3), "ab... (5 bytes)");
}

}  // namespace
