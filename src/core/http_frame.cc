#include "core/http_frame.h"

namespace http {

void send_json(Response& res, const json& body) {
  res.set_content(body.dump(), "application/json");
}

json envelope(int code, const std::string& message) {
  return json{{"Code", code}, {"Message", message}};
}

void allow_any_origin(Response& res) { res.set_header("Access-Control-Allow-Origin", "*"); }

std::optional<json> parse_body(const Request& req) {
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

void configure_server(httplib::Server& server) {
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let a second
  // server share a port that is already in use instead of failing to bind.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_exception_handler([](const Request&, Response& res, std::exception_ptr ep) {
    std::string what = "UNKNOWN";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    res.status = 500;
    res.body.clear();
    res.set_header("EXCEPTION_WHAT", escape_header_value(what));
  });
}

}  // namespace http
