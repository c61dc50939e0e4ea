// Outgoing HTTP: the one place that turns a URL into an HTTP client for calls the service makes
// (LLM providers, model downloads). URLs are read with an RFC 3986 parser; HTTPS clients always
// verify the server's certificate chain and host name against the system's trust store plus the
// certificates of the service's "--ca-file"; every client gets connect, read and write time limits.
//
// Everything here may be used from any thread at the same time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace httplib {
class ClientImpl;
}

namespace http {

// An absolute "http" or "https" URL, split.
struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // a name or an address; an IPv6 address without its brackets
  int port = 0;        // the URL's port, else 443 for https and 80 for http
  std::string target;  // path and query as written, "/" when the URL has none; no fragment

  bool is_tls() const { return scheme == "https"; }
};

// Parses `text` as an absolute http or https URL with a host. Returns nullopt, with the reason in
// `*error` (when given), for anything else: a relative reference, another scheme, an empty host,
// user information ("user:pass@"), a port outside 1..65535, or text that is not a URL at all.
std::optional<Url> parse_url(std::string_view text, std::string* error = nullptr);

// Settings shared by every outgoing call. Set once at start-up and read-only afterwards.
struct OutgoingHttpOptions {
  // PEM certificates trusted in addition to the system's trust store (the "--ca-file" option);
  // empty for none.
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // Longest wait for the next bytes of a reply (or for the server to take the request).
  std::chrono::milliseconds read_timeout{std::chrono::minutes(3)};
};

// Checks that `path` holds at least one readable PEM certificate. On failure returns false with the
// reason in `*error`.
bool check_ca_file(const std::string& path, std::string* error);

// A client for `url`'s scheme, host and port: plain for http; for https, TLS with the server's
// certificate and host name verified (system trust store plus `options.ca_file`). The time limits
// of `options` are set; redirects are not followed; keep-alive is off. Returns null, with the
// reason in `*error`, when the certificates of `options.ca_file` cannot be loaded or the TLS
// context cannot be made. The caller owns the client and sends `url.target` (or a path of its
// own) with it.
std::unique_ptr<httplib::ClientImpl> make_client(const Url& url,
                                                 const OutgoingHttpOptions& options,
                                                 std::string* error);

}  // namespace http
