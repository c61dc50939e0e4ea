// Conventions shared by every route handler: compact JSON replies with members in ascending byte
// order, the CORS header, body parsing, and the server-wide settings of the HTTP frame.
#pragma once

#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

namespace http {

using Request = httplib::Request;
using Response = httplib::Response;
using json = nlohmann::json;

// Serialises `body` compactly (members in ascending byte order, raw UTF-8, "/" not escaped) as
// the reply with content type "application/json". Throws nlohmann::json::type_error on invalid
// UTF-8: the frame then answers 500 with the "EXCEPTION_WHAT" header.
void send_json(Response& res, const json& body);

// {"Code": code, "Message": message}
json envelope(int code, const std::string& message);

// Sets "Access-Control-Allow-Origin: *".
void allow_any_origin(Response& res);

// The body parsed as JSON, or nullopt when it is not JSON.
std::optional<json> parse_body(const Request& req);

// True when `body` is an object that has member `key` (false for non-objects).
bool has_member(const json& body, const char* key);

// Applies the frame's exception handler to `server` (LocalServer does so itself): escaping
// exceptions are answered with status 500, no body, and the exception's text in the header
// "EXCEPTION_WHAT" (CR and LF written as \r and \n).
void configure_server(httplib::Server& server);

class LocalServer;

// GET routes that take a JSON body. The HTTP library reads a request body only for POST, PUT,
// PATCH and DELETE, and would leave a GET's body unread on the connection. Constructing this
// installs the server's request rewrite: a GET that carries a body, on a path registered here,
// is let in as a POST marked with an internal header and answered by the same handler. A real
// POST on such a path stays unmatched (404, empty body), as for any path without a POST route.
// Register every route before the server starts; the object may go out of scope afterwards.
class GetBodyRoutes {
 public:
  explicit GetBodyRoutes(LocalServer& server);
  void Get(const std::string& path, httplib::Server::Handler handler);

 private:
  LocalServer& server_;
  std::shared_ptr<std::set<std::string>> paths_;
};

// The text of the "EXCEPTION_WHAT" header for an exception text.
std::string escape_header_value(const std::string& text);

}  // namespace http
