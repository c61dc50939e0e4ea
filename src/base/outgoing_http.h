// Outgoing HTTP: the one place that turns a URL into an HTTP client for calls the service makes
// (LLM providers, model downloads). URLs are read with an RFC 3986 parser; HTTPS clients always
// verify the server's certificate chain and host name against the system's trust store plus the
// certificates of the service's "--ca-file"; every client gets connect, read and write time limits.
//
// Everything here may be used from any thread at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/call_canceller.h"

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

// Ends calls in flight from outside the thread that makes them: a call whose overall deadline has
// passed, or every call once cancel_all() was called. A client of make_client() only knows limits per
// read and per write, so a server that trickles a byte now and then, or a stop of the service, would
// otherwise wait for as long as the server likes. The call is ended by stopping its client (its
// socket is shut down), so the blocked read or write returns at once with an error. The deadlines
// are kept by a CallCanceller; a watch adds why its call was ended.
//
// Thread-safe: any thread may watch calls and cancel.
class CallWatchdog {
 public:
  // Why a watched call was ended from outside.
  enum class Ending { kNone, kDeadline, kCancelled };

  // Registers a call for as long as it lives: construct it before the call is sent with `client`,
  // destroy it after the call has returned and before the client is destroyed.
  class Watch {
   public:
    Watch(CallWatchdog& watchdog, httplib::ClientImpl& client,
          std::chrono::steady_clock::time_point deadline);
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // kNone while the call may run to its end; otherwise why it was (or is being) ended.
    Ending ending() const;
    // True when the deadline has passed (also before the watchdog got round to ending the call).
    bool deadline_passed() const;

   private:
    CallWatchdog& watchdog_;
    std::chrono::steady_clock::time_point deadline_;
    // Set once the client was stopped from outside.
    std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
    // Last, so that it ends first: its end waits for a stop running on the watchdog's thread.
    CallCanceller::Registration registration_;
  };

  CallWatchdog() = default;
  CallWatchdog(const CallWatchdog&) = delete;
  CallWatchdog& operator=(const CallWatchdog&) = delete;

  // Ends every call in flight, and every call watched from now on as soon as it is watched.
  void cancel_all() { canceller_.cancel_all(); }
  bool cancelled() const { return canceller_.cancelled(); }

 private:
  CallCanceller canceller_;
};

}  // namespace http
