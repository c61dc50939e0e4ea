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
  std::optional<std::uint64_t> total;
  std::string digest;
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

  std::optional<std::uint64_t> expected_size;  // from the hub, first answer that tells
  std::string expected_digest;
  std::string url = request.url;
  int redirects = 0, attempts = 0;
  bool restarted = false;
  for (;;) {
    std::string parse_error;
    std::optional<http::Url> parsed = http::parse_url(url, &parse_error);
    if (!parsed) return {false, "bad address " + url + ": " + parse_error};
    std::string client_error;
    auto client = http::make_client(*parsed, options, &client_error);
    if (!client) return {false, client_error};

    std::uint64_t offset = file_size_or_zero(request.partial);
    int fd = ::open(request.partial.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return {false, "cannot write " + request.partial.string()};
    httplib::Headers headers;
    if (offset > 0) headers.emplace("Range", "bytes=" + std::to_string(offset) + "-");

    Attempt a;
    bool write_failed = false;
    auto on_response = [&](const httplib::Response& res) {
      std::string linked_size = res.get_header_value("X-Linked-Size");
      if (!expected_size) expected_size = parse_size(linked_size);
      if (expected_digest.empty()) {
        expected_digest = digest_of_etag(res.get_header_value("X-Linked-Etag"));
        if (expected_digest.empty() && res.status / 100 == 2) {
          expected_digest = digest_of_etag(res.get_header_value("ETag"));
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
      if (res.status == 206) {
        std::uint64_t start = 0;
        std::optional<std::uint64_t> total;
        if (!parse_content_range(res.get_header_value("Content-Range"), start, total) ||
            start != offset) {
          a.restart = true;  // not the range asked for: start over
          return false;
        }
        if (!expected_size) expected_size = total;
        return true;
      }
      if (res.status == 200) {
        if (offset > 0) {
          // The server sends the whole file: the partial data is replaced.
          if (::ftruncate(fd, 0) != 0) write_failed = true;
          offset = 0;
        }
        if (!expected_size) expected_size = parse_size(res.get_header_value("Content-Length"));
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
      while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
          if (errno == EINTR) continue;
          write_failed = true;
          return false;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
      }
      return true;
    };
    httplib::Result res = client->Get(parsed->target, headers, on_response, on_data);
    if (!write_failed && ::fsync(fd) != 0) write_failed = true;
    ::close(fd);

    if (write_failed) return {false, "cannot write " + request.partial.string()};
    if (cancelled()) return {false, "cancelled"};
    if (!a.error.empty()) return {false, a.error};
    if (!a.redirect.empty()) {
      if (++redirects > kMaxRedirects) return {false, "too many redirects"};
      url = a.redirect;
      continue;
    }
    if (a.restart) {
      if (restarted) return {false, "the server does not resume " + url};
      restarted = true;
      fs::remove(request.partial, ec);
      continue;
    }
    if (!res) {
      // The transfer broke off: go on from what arrived, a few times while it makes progress.
      bool progressed = file_size_or_zero(request.partial) > offset;
      if (progressed && ++attempts < kMaxAttempts) continue;
      return {false, "transfer failed (" + httplib::to_string(res.error()) + ") from " + url};
    }
    break;
  }

  std::uint64_t got = file_size_or_zero(request.partial);
  if (expected_size && got != *expected_size) {
    if (got < *expected_size) {
      return {false, "incomplete: " + std::to_string(got) + " of " +
                         std::to_string(*expected_size) + " bytes"};  // kept for a resume
    }
    fs::remove(request.partial, ec);
    return {false, "wrong size: " + std::to_string(got) + " bytes instead of " +
                       std::to_string(*expected_size)};
  }
  if (!expected_digest.empty() && sha256_of_file(request.partial) != expected_digest) {
    fs::remove(request.partial, ec);
    return {false, "SHA-256 does not match the hub's " + expected_digest};
  }
  fs::rename(request.partial, request.dest, ec);
  if (ec) return {false, "cannot rename into " + request.dest.string() + ": " + ec.message()};
  sync_folder(request.dest.parent_path());
  return {true, ""};
}

}  // namespace localmodels
