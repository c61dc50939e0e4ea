#include "base/request_gate.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace http {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Schemes a web page's origin can have. Origins of every other scheme come from browser
// extensions or from the application hosting the browser engine, never from a page.
const std::set<std::string, std::less<>> kWebSchemes = {
    "http", "https", "file", "ws", "wss", "ftp", "blob", "data", "filesystem", "about", "javascript"};

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !(scheme[0] >= 'a' && scheme[0] <= 'z')) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// The listen host as it appears in a Host header: IPv6 literals in brackets.
std::string host_form(std::string_view address) {
  std::string host = ascii_lower(address);
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return host;
}

}  // namespace

bool host_allowed(const AccessPolicy& policy, std::string_view value) {
  std::string host = ascii_lower(value);
  std::string_view name = host;
  std::string_view port;
  if (name.starts_with('[')) {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < name.size()) {
      if (name[close + 1] != ':') return false;
      port = name.substr(close + 2);
    }
    name = name.substr(0, close + 1);
  } else if (size_t colon = name.find(':'); colon != std::string_view::npos) {
    port = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  if (host.size() > name.size() && port != std::to_string(policy.port)) return false;
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]" ||
         name == host_form(policy.listen_host);
}

bool origin_allowed(const AccessPolicy& policy, std::string_view value) {
  std::string origin = ascii_lower(value);
  for (const auto& allowed : policy.allowed_origins) {
    if (ascii_lower(allowed) == origin) return true;
  }
  size_t colon = origin.find(':');
  if (colon == std::string::npos) return false;  // "null" and anything that is no origin
  std::string_view scheme = std::string_view(origin).substr(0, colon);
  return valid_scheme(scheme) && !kWebSchemes.count(scheme);
}

std::optional<Refusal> check_access(const AccessPolicy& policy,
                                    const std::vector<std::string>& hosts,
                                    const std::vector<std::string>& origins,
                                    const std::vector<std::string>& fetch_sites) {
  if (hosts.size() != 1 || !host_allowed(policy, hosts[0])) {
    std::string shown = hosts.empty() ? "(none)" : "\"" + log_excerpt(hosts[0]) + "\"";
    return Refusal{403, "Forbidden: the Host header does not name this service",
                   "[HTTP] Refused requests with Host " + shown +
                       ": not an address this service listens on."};
  }
  for (const auto& origin : origins) {
    if (!origin_allowed(policy, origin)) {
      return Refusal{403, "Forbidden: requests from this origin are not allowed",
                     "[HTTP] Refused requests from origin \"" + log_excerpt(origin) +
                         "\" (admit it with --allow-origin)."};
    }
  }
  if (origins.empty()) {
    for (const auto& site : fetch_sites) {
      std::string s = ascii_lower(site);
      if (s == "cross-site" || s == "same-site") {
        return Refusal{403, "Forbidden: cross-site requests are not allowed",
                       "[HTTP] Refused a " + log_excerpt(s) +
                           " request without an Origin (a web page's)."};
      }
    }
  }
  return std::nullopt;
}

std::string log_excerpt(std::string_view text, size_t max_bytes) {
  std::string out;
  size_t n = std::min(text.size(), max_bytes);
  // Do not split a UTF-8 sequence.
  while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  out.reserve(n + 32);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (n < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace http
