#include "base/outgoing_http.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace http {

namespace {

std::string range_text(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return std::string(range.first, range.afterLast);
}

bool set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// The text of OpenSSL's most recent error on this thread, and clears the queue.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// Adds every PEM certificate of `path` to `store`. Returns the number added, or -1 when the file
// cannot be read (reason in `*error`).
int add_pem_certificates(X509_STORE* store, const std::string& path, std::string* error) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) {
    set_error(error, "cannot read the certificate file " + path);
    ERR_clear_error();
    return -1;
  }
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (store == nullptr || X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  // The loop ends on "no start line" at the end of the file: not an error.
  ERR_clear_error();
  BIO_free(bio);
  if (added == 0) set_error(error, "no PEM certificate in " + path);
  return added;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text, std::string* error) {
  const std::string owned(text);
  UriUriA uri;
  const char* error_pos = nullptr;
  if (uriParseSingleUriExA(&uri, owned.data(), owned.data() + owned.size(), &error_pos) !=
      URI_SUCCESS) {
    set_error(error, "not a URL: \"" + owned + "\"");
    return std::nullopt;
  }
  struct Free {
    UriUriA* uri;
    ~Free() { uriFreeUriMembersA(uri); }
  } free_members{&uri};

  Url url;
  url.scheme = range_text(uri.scheme);
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (url.scheme.empty()) {
    set_error(error, "not an absolute URL (http://... or https://...): \"" + owned + "\"");
    return std::nullopt;
  }
  if (url.scheme != "http" && url.scheme != "https") {
    set_error(error, "only http and https URLs can be used: \"" + owned + "\"");
    return std::nullopt;
  }
  url.host = range_text(uri.hostText);
  if (url.host.empty()) {
    set_error(error, "the URL has no host: \"" + owned + "\"");
    return std::nullopt;
  }
  if (uri.userInfo.first != nullptr) {
    set_error(error, "user names and passwords in URLs are not supported: give the address only");
    return std::nullopt;
  }
  const std::string port_text = range_text(uri.portText);
  if (port_text.empty()) {
    url.port = url.is_tls() ? 443 : 80;
  } else {
    int port = 0;
    for (char c : port_text) {
      port = port * 10 + (c - '0');  // the parser lets only digits through
      if (port > 65535) break;
    }
    if (port < 1 || port > 65535 || port_text.size() > 5) {
      set_error(error, "port out of range in \"" + owned + "\"");
      return std::nullopt;
    }
    url.port = port;
  }

  // The request target is what follows the authority, up to the fragment.
  const char* authority_end;
  if (uri.portText.first != nullptr) {
    authority_end = uri.portText.afterLast;
  } else {
    authority_end = uri.hostText.afterLast;
    if (uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr) ++authority_end;
  }
  const char* target_end =
      uri.fragment.first != nullptr ? uri.fragment.first - 1 : owned.data() + owned.size();
  url.target.assign(authority_end, target_end);
  if (url.target.empty() || url.target.front() != '/') url.target.insert(0, "/");
  return url;
}

bool check_ca_file(const std::string& path, std::string* error) {
  return add_pem_certificates(nullptr, path, error) > 0;
}

std::unique_ptr<httplib::ClientImpl> make_client(const Url& url,
                                                 const OutgoingHttpOptions& options,
                                                 std::string* error) {
  std::unique_ptr<httplib::ClientImpl> client;
  if (url.is_tls()) {
    // The trust anchors: the system's default locations plus the extra file. The client takes
    // ownership of the store.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr || X509_STORE_set_default_paths(store) != 1) {
      set_error(error, "cannot set up the TLS trust store: " + openssl_error());
      X509_STORE_free(store);
      return nullptr;
    }
    if (!options.ca_file.empty() && add_pem_certificates(store, options.ca_file, error) <= 0) {
      X509_STORE_free(store);
      return nullptr;
    }
    auto tls = std::make_unique<httplib::SSLClient>(url.host, url.port);
    if (!tls->is_valid()) {
      set_error(error, "cannot create a TLS client: " + openssl_error());
      X509_STORE_free(store);
      return nullptr;
    }
    tls->set_ca_cert_store(store);
    tls->enable_server_certificate_verification(true);
    client = std::move(tls);
  } else {
    client = std::make_unique<httplib::ClientImpl>(url.host, url.port);
  }
  client->set_connection_timeout(options.connect_timeout);
  client->set_read_timeout(options.read_timeout);
  client->set_write_timeout(options.read_timeout);
  client->set_follow_location(false);
  client->set_keep_alive(false);
  return client;
}

// ---------------------------------------------------------------------------------------------
// CallWatchdog

CallWatchdog::Watch::Watch(CallWatchdog& watchdog, httplib::ClientImpl& client,
                           std::chrono::steady_clock::time_point deadline)
    : watchdog_(watchdog),
      deadline_(deadline),
      registration_(watchdog.canceller_.track(
          [client = &client, stopped = stopped_] {
            stopped->store(true);
            client->stop();
          },
          deadline)) {}

CallWatchdog::Ending CallWatchdog::Watch::ending() const {
  // A call watched after cancel_all() is never registered: it must not be made.
  if (!registration_ || (stopped_->load() && watchdog_.canceller_.cancelled())) {
    return Ending::kCancelled;
  }
  return stopped_->load() ? Ending::kDeadline : Ending::kNone;
}

bool CallWatchdog::Watch::deadline_passed() const {
  return std::chrono::steady_clock::now() >= deadline_;
}

}  // namespace http
