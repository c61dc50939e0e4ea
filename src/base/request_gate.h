// Who may talk to the service. The API is meant for programs on this machine: a request must name
// one of the service's own addresses in its Host header (so a page whose domain was rebound to
// 127.0.0.1 is turned away), and a request that a web page made (an Origin header with a web
// scheme, "null", or a "Sec-Fetch-Site" of "cross-site"/"same-site") is refused unless the user
// allowed that origin. Requests without an Origin header (native clients) pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct AccessPolicy {
  // The "--host" address the service listens on; 127.0.0.1, localhost and [::1] are always
  // accepted in the Host header.
  std::string listen_host = "127.0.0.1";
  // The port the service listens on; a Host header may carry it or no port at all.
  int port = 0;
  // Origins admitted besides the default ones ("--allow-origin"); compared without regard to
  // ASCII case.
  std::vector<std::string> allowed_origins;
};

struct Refusal {
  int status;           // HTTP status of the reply
  std::string message;  // "Message" of the JSON reply
  std::string log_line; // written once per distinct line to standard error ("" = not logged)
};

// True when `host` (a Host header value) names one of the service's addresses, with or without
// the service's port.
bool host_allowed(const AccessPolicy& policy, std::string_view host);

// True when a request carrying this Origin header may be carried out: an origin listed in the
// policy, or one whose scheme no web page can have (browser-extension and application schemes).
// Every http, https, file, ws(s) ... origin and "null" is refused unless listed.
bool origin_allowed(const AccessPolicy& policy, std::string_view origin);

// The verdict on a request from its Host, Origin and Sec-Fetch-Site headers (every value of each,
// in order; an empty vector when the header is absent). nullopt when the request may go on.
std::optional<Refusal> check_access(const AccessPolicy& policy,
                                    const std::vector<std::string>& hosts,
                                    const std::vector<std::string>& origins,
                                    const std::vector<std::string>& fetch_sites);

// `text` fit for one console line: control bytes written as \xNN (so a value cannot start a new
// line), cut after `max_bytes` bytes with the full length noted.
std::string log_excerpt(std::string_view text, size_t max_bytes = 200);

}  // namespace http
