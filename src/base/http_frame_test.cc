/*
 * Runs real LocalServer instances on a free loopback port to check the frame's conventions:
 * escaping exceptions become a header-only 500, JSON is written sorted and unescaped, the body
 * helpers behave as documented, and GETs can carry bodies. Each server test serves on its own
 * thread, polls is_running before sending, and ends with stop and then join.
 */
#include "base/http_frame.h"

#include "base/local_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.h"

namespace {

TEST(HttpFrame, EscapingExceptionBecomes500WithHeader) {
  http::LocalServer server({});
  server.Post("/throws", [](const http::Request&, http::Response& res) {
    http::allow_any_origin(res);
    throw std::runtime_error("line one\r\nline two");
  });
  server.Post("/bad-utf8", [](const http::Request&, http::Response& res) {
    // send_json throws here, so the reply comes from the exception handler, and its header carries
    // the JSON library's message, which names UTF-8.
    http::send_json(res, {{"text", std::string("\xff\xfe")}});
  });
  server.Post("/sorted", [](const http::Request&, http::Response& res) {
    // Members come back in byte order, with uppercase before '_' and '_' before lowercase; the '/'
    // and the multibyte text stay as they were sent.
    http::send_json(res, {{"b", 1}, {"a", "x/y \xc3\xa9"}, {"Code", 200}, {"_", nullptr}});
  });
  // Port 0 lets the system choose a port, and bind returns the port it got.
  int port = server.bind("127.0.0.1", 0);
  std::thread t([&] { server.serve(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto c = testsupport::client(port);
  auto r = c.Post("/throws", "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // CR and LF come back as two-character escapes, which keeps the header on one line.
  EXPECT_EQ(r->get_header_value("EXCEPTION_WHAT"), "line one\\r\\nline two");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r->body, "");

  auto bad = c.Post("/bad-utf8", "", "text/plain");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  EXPECT_NE(bad->get_header_value("EXCEPTION_WHAT").find("UTF-8"), std::string::npos);

  auto sorted = c.Post("/sorted", "", "text/plain");
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->body, "{\"Code\":200,\"_\":null,\"a\":\"x/y \xc3\xa9\",\"b\":1}");
  EXPECT_EQ(sorted->get_header_value("Content-Type"), "application/json");

  server.stop();
  t.join();
}

TEST(HttpFrame, BodyHelpers) {
  http::Request req;
  req.body = "{\"a\":1}";
  auto body = http::parse_body(req);
  ASSERT_TRUE(body);
  EXPECT_TRUE(http::has_member(*body, "a"));
  EXPECT_FALSE(http::has_member(*body, "b"));
  // An array is not an object, so the result is false without looking for the key.
  EXPECT_FALSE(http::has_member(nlohmann::json::array({1}), "a"));
  req.body = "{not json";
  EXPECT_FALSE(http::parse_body(req));
  req.body = "";
  // An empty body is not JSON either.
  EXPECT_FALSE(http::parse_body(req));
}

// GET routes that read a body: the body reaches the handler, the connection stays usable, and a
// real POST on the path stays unmatched, even when it carries the internal marker.
TEST(HttpFrame, GetRoutesWithABody) {
  http::LocalServer server({});
  http::GetBodyRoutes get_with_body(server);
  get_with_body.Get("/echo", [](const http::Request& req, http::Response& res) {
    res.set_content(req.method + ":" + req.body, "text/plain");
  });
  server.Get("/plain", [](const http::Request& req, http::Response& res) {
    res.set_content("plain:" + req.body, "text/plain");
  });
  int port = server.bind("127.0.0.1", 0);
  std::thread t([&] { server.serve(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  httplib::Client c("127.0.0.1", port);
  // Keep-alive puts every case on one connection, so a body left unread by one request would
  // corrupt the next.
  c.set_keep_alive(true);
  auto send = [&](const std::string& method, const std::string& path, const std::string& body,
                  httplib::Headers headers = {}) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.headers = headers;
    auto r = c.send(req);
    EXPECT_TRUE(r) << method << " " << path;
    // The result is the status and body joined by a space, so an empty 404 reads "404 ".
    return r ? std::to_string(r->status) + " " + r->body : std::string("no reply");
  };
  // The marked POST still gets 404 because the rewrite erases the client's marker, and the third
  // GET on the same connection shows that no earlier body was left unread.
  struct Case {
    std::string method, path, body;
    httplib::Headers headers;
    std::string reply;
  } cases[] = {
      {"GET", "/echo", "{\"a\":1}", {}, "200 GET:{\"a\":1}"},
      {"GET", "/echo", "", {}, "200 GET:"},
      {"GET", "/echo", "second", {}, "200 GET:second"},  // same connection, nothing left over
      {"POST", "/echo", "x", {}, "404 "},
      {"POST", "/echo", "x", {{"X-Quilldex-Get-With-Body", "1"}}, "404 "},
      {"GET", "/plain", "", {}, "200 plain:"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(send(k.method, k.path, k.body, k.headers), k.reply) << k.method << " " << k.path;
  }
  c.stop();  // close the kept-alive connection
  server.stop();
  t.join();
}

}  // namespace
