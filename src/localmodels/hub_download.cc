#include "localmodels/hub_download.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;

namespace localmodels {

namespace {

constexpr int kMaxRedirects = 10;
constexpr int kMaxAttempts = 3;  // a transfer that broke off after some progress is resumed

std::optional<std::uint64_t> parse_size(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// A 64-digit hex digest inside an entity tag (quotes and a weak prefix dropped), lower-cased.
std::string digest_of_etag(std::string tag) {
  if (tag.rfind("W/", 0) == 0) tag = tag.substr(2);
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
  if (tag.size() != 64) return "";
  for (char& c : tag) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return tag;
}

// "bytes START-END/TOTAL": START and TOTAL (TOTAL may be "*").
bool parse_content_range(const std::string& v, std::uint64_t& start,
                         std::optional<std::uint64_t>& total) {
  if (v.rfind("bytes ", 0) != 0) return false;
  std::size_t dash = v.find('-', 6), slash = v.find('/', 6);
  if (dash == std::string::npos || slash == std::string::npos || dash > slash) return false;
  std::optional<std::uint64_t> s = parse_size(v.substr(6, dash - 6));
  if (!s) return false;
  start = *s;
  total = parse_size(v.substr(slash + 1));
  return true;
}

// `location` resolved against `base` (absolute, or a path on the same origin).
std::string resolve_location(const http::Url& base, const std::string& location) {
  if (location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0) return location;
  std::string host = base.host.find(':') != std::string::npos ? "[" + base.host + "]" : base.host;
  std::string origin = base.scheme + "://" + host + ":" + std::to_string(base.port);
  if (!location.empty() && location.front() == '/') return origin + location;
  std::string dir = base.target.substr(0, base.target.rfind('/') + 1);
  return origin + dir + location;
}

std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// What one request told us about the file.
struct Attempt {
  bool done = false;            // the body was received completely
  bool restart = false;         // the partial file must be dropped and the file fetched anew
  std::string redirect;         // follow this address
  std::string error;            // fatal
};

}  // namespace

std::string sha256_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

FetchResult fetch_file(const FetchRequest& request, const http::OutgoingHttpOptions& options) {
  auto cancelled = [&] { return request.cancelled && request.cancelled(); };
  std::error_code ec;
  fs::create_directories(request.partial.parent_path(), ec);
  fs::create_directories(request.dest.parent_path(), ec);
  // A partial file that received nothing is not worth keeping.
  auto fail = [&](std::string reason) {
    if (file_size_or_zero(request.partial) == 0) fs::remove(request.partial, ec);
    return FetchResult{false, std::move(reason)};
  };

  std::optional<std::uint64_t> announced;  // the size from the hub, first answer that tells
  std::string hub_digest;
  const std::string known_digest = digest_of_etag(request.known_sha256);
  if (!request.known_sha256.empty() && known_digest.empty()) {
    return {false, "the SHA-256 given for " + request.url + " is not a 64-digit hex digest"};
  }
  // The digest the file is checked against: the caller's, else the hub's.
  auto digest = [&] { return known_digest.empty() ? hub_digest : known_digest; };
  // The size the file must have: the hub's when a digest backs it, else the caller's.
  auto required_size = [&]() -> std::optional<std::uint64_t> {
    if (!digest().empty()) return announced ? announced : request.known_size;
    return request.known_size;
  };
  std::string url = request.url;
  int redirects = 0, attempts = 0;
  bool restarted = false;
  for (;;) {
    std::string parse_error;
    std::optional<http::Url> parsed = http::parse_url(url, &parse_error);
    if (!parsed) return fail("bad address " + url + ": " + parse_error);
    std::string client_error;
    auto client = http::make_client(*parsed, options, &client_error);
    if (!client) return fail(client_error);

    std::uint64_t offset = file_size_or_zero(request.partial);
    int fd = ::open(request.partial.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot write " + request.partial.string());
    httplib::Headers headers;
    if (offset > 0) headers.emplace("Range", "bytes=" + std::to_string(offset) + "-");

    Attempt a;
    bool write_failed = false;
    bool too_long = false;
    std::uint64_t written_to = offset;  // the partial file's size as this answer is written
    auto on_response = [&](const httplib::Response& res) {
      std::string linked_size = res.get_header_value("X-Linked-Size");
      if (!announced) announced = parse_size(linked_size);
      if (hub_digest.empty()) {
        hub_digest = digest_of_etag(res.get_header_value("X-Linked-Etag"));
        if (hub_digest.empty() && res.status / 100 == 2) {
          hub_digest = digest_of_etag(res.get_header_value("ETag"));
        }
      }
      if (res.status / 100 == 3) {
        std::string location = res.get_header_value("Location");
        if (location.empty()) {
          a.error = "redirect without a location";
        } else {
          a.redirect = resolve_location(*parsed, location);
        }
        return false;
      }
      if (res.status == 200 || res.status == 206) {
        if (!announced && res.status == 206) {
          std::uint64_t start = 0;
          std::optional<std::uint64_t> total;
          if (parse_content_range(res.get_header_value("Content-Range"), start, total)) {
            announced = total;
          }
        }
        if (!announced && res.status == 200) {
          announced = parse_size(res.get_header_value("Content-Length"));
        }
        // Nothing is written of a file that cannot be verified.
        if (digest().empty()) {
          if (!request.known_size) {
            a.error = "refused: the server gives no SHA-256 for " + url +
                      " and its size is not known beforehand";
            return false;
          }
          if (announced && *announced != *request.known_size) {
            a.error = "refused: " + url + " is announced as " + std::to_string(*announced) +
                      " bytes without a SHA-256, but " + std::to_string(*request.known_size) +
                      " bytes are expected";
            return false;
          }
        }
      }
      if (res.status == 206) {
        std::uint64_t start = 0;
        std::optional<std::uint64_t> total;
        if (!parse_content_range(res.get_header_value("Content-Range"), start, total) ||
            start != offset) {
          a.restart = true;  // not the range asked for: start over
          return false;
        }
        return true;
      }
      if (res.status == 200) {
        if (offset > 0) {
          // The server sends the whole file: the partial data is replaced.
          if (::ftruncate(fd, 0) != 0) write_failed = true;
          offset = 0;
          written_to = 0;
        }
        std::optional<std::uint64_t> length = parse_size(res.get_header_value("Content-Length"));
        std::optional<std::uint64_t> limit = required_size();
        if (length && limit && *length > *limit) {
          too_long = true;
          return false;
        }
        return true;
      }
      if (res.status == 416 && offset > 0) {
        a.restart = true;  // the partial file is not a prefix of this file
        return false;
      }
      a.error = "HTTP status " + std::to_string(res.status) + " from " + url;
      return false;
    };
    auto on_data = [&](const char* data, std::size_t len) {
      if (cancelled()) return false;
      // The body may not pass the size the file must have: cut at once, never written whole.
      if (std::optional<std::uint64_t> limit = required_size(); limit && written_to + len > *limit) {
        too_long = true;
        return false;
      }
      while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
          if (errno == EINTR) continue;
          write_failed = true;
          return false;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
        written_to += static_cast<std::uint64_t>(n);
      }
      return true;
    };
    httplib::Result res = client->Get(parsed->target, headers, on_response, on_data);
    if (!write_failed && ::fsync(fd) != 0) write_failed = true;
    ::close(fd);

    if (write_failed) return fail("cannot write " + request.partial.string());
    if (cancelled()) return fail("cancelled");
    if (too_long) {
      fs::remove(request.partial, ec);
      return {false, "wrong size: " + url + " sends more than the " +
                         std::to_string(required_size().value_or(0)) + " bytes expected"};
    }
    if (!a.error.empty()) return fail(a.error);
    if (!a.redirect.empty()) {
      if (++redirects > kMaxRedirects) return fail("too many redirects");
      std::optional<http::Url> next = http::parse_url(a.redirect);
      if (!next || !next->is_tls()) {
        return fail("refused a redirect to " + a.redirect + ": only https addresses are followed");
      }
      url = a.redirect;
      continue;
    }
    if (a.restart) {
      if (restarted) return fail("the server does not resume " + url);
      restarted = true;
      fs::remove(request.partial, ec);
      continue;
    }
    if (!res) {
      // The transfer broke off: go on from what arrived, a few times while it makes progress.
      bool progressed = file_size_or_zero(request.partial) > offset;
      if (progressed && ++attempts < kMaxAttempts) continue;
      return fail("transfer failed (" + httplib::to_string(res.error()) + ") from " + url);
    }
    break;
  }

  std::uint64_t got = file_size_or_zero(request.partial);
  std::optional<std::uint64_t> expected_size = required_size();
  if (digest().empty() && !expected_size) {
    // Not reached through the checks above; kept so that nothing unverified is ever renamed.
    return fail("refused: no SHA-256 and no known size for " + request.url);
  }
  if (expected_size && got != *expected_size) {
    if (got < *expected_size) {
      return fail("incomplete: " + std::to_string(got) + " of " +
                  std::to_string(*expected_size) + " bytes");  // kept for a resume
    }
    fs::remove(request.partial, ec);
    return {false, "wrong size: " + std::to_string(got) + " bytes instead of " +
                       std::to_string(*expected_size)};
  }
  if (!digest().empty() && sha256_of_file(request.partial) != digest()) {
    fs::remove(request.partial, ec);
    return {false, "SHA-256 does not match the expected " + digest()};
  }
  fs::rename(request.partial, request.dest, ec);
  if (ec) return {false, "cannot rename into " + request.dest.string() + ": " + ec.message()};
  sync_folder(request.dest.parent_path());
  return {true, ""};
}

}  // namespace localmodels
