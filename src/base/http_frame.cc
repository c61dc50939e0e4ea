/*
 * Implements the shared reply and body helpers, GET routes that take a body, and the exception
 * handler. GetBodyRoutes hands the rewrite lambda a shared_ptr to its path set, so the set
 * outlives the object. Get registers the handler for GET and a POST wrapper that answers only
 * requests the rewrite marked.
 */
#include "base/http_frame.h"

#include "base/local_server.h"

namespace http {

void send_json(Response& res, const json& body) {
  res.set_content(body.dump(), "application/json");
}

json envelope(int code, const std::string& message) {
  return json{{"Code", code}, {"Message", message}};
}

void allow_any_origin(Response& res) { res.set_header("Access-Control-Allow-Origin", "*"); }

std::optional<json> parse_body(const Request& req) {
  // With exceptions turned off, text that is not JSON, including an empty body, gives a discarded
  // value instead of throwing.
  json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return std::nullopt;
  return body;
}

bool has_member(const json& body, const char* key) { return body.is_object() && body.contains(key); }

std::string escape_header_value(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {
// Marks a GET with a body that the pre-routing handler let in as a POST. Any copy sent by a client
// is removed first.
constexpr const char* kGetWithBodyHeader = "X-Quilldex-Get-With-Body";
}  // namespace

GetBodyRoutes::GetBodyRoutes(LocalServer& server)
    : server_(server), paths_(std::make_shared<std::set<std::string>>()) {
  server_.set_request_rewrite([paths = paths_](Request& req) {
    // A marker sent by the client is removed before the check, so only this rewrite can mark a
    // request.
    req.headers.erase(kGetWithBodyHeader);
    std::string length = req.get_header_value("Content-Length");
    // Any digit other than '0' means there is a body: "000" counts as none, and "10" counts as a
    // body.
    bool has_body = !length.empty() && length.find_first_not_of('0') != std::string::npos;
    if (req.method == "GET" && has_body && paths->count(req.path)) {
      req.method = "POST";
      req.headers.emplace(kGetWithBodyHeader, "1");
    }
  });
}

void GetBodyRoutes::Get(const std::string& path, httplib::Server::Handler handler) {
  paths_->insert(path);
  server_.Get(path, handler);
  // An unmarked POST gets 404 with an empty body, the same reply an unmatched path gets.
  server_.Post(path, [handler](const Request& req, Response& res) {
    if (!req.has_header(kGetWithBodyHeader)) {
      res.status = 404;
      return;
    }
    // The handler sees the request as it was sent.
    const_cast<Request&>(req).method = "GET";
    handler(req, res);
  });
}

void configure_server(httplib::Server& server) {
  server.set_exception_handler([](const Request&, Response& res, std::exception_ptr ep) {
    // This value is kept when the exception is not a std::exception.
    std::string what = "UNKNOWN";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    res.status = 500;
    // Only the body is cleared, so headers the handler set before throwing are still sent.
    res.body.clear();
    res.set_header("EXCEPTION_WHAT", escape_header_value(what));
  });
}

}  // namespace http
