// A model hub on loopback for the tests: HTTPS with a certificate of a test authority, serving
// files at "/<repo>/resolve/main/<file>" through a redirect to "/cdn/<file>", as the public hub
// does, with its size and SHA-256 headers. It honours range requests and can be told to send
// slowly, to break off after some bytes, to misreport a size or a digest, to redirect elsewhere,
// to send without a length (chunked), or to answer 404. It counts the body bytes it got out.
#pragma once

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "localmodels/hub_download.h"
#include "support/test_support.h"
#include "support/test_tls.h"

namespace localmodels::testing {

struct HubFile {
  explicit HubFile(std::string c = {}, std::string size = {}, std::string digest = {})
      : content(std::move(c)), linked_size(std::move(size)), linked_digest(std::move(digest)) {}
  std::string content;
  std::string linked_size;    // "X-Linked-Size"; empty: the real size
  std::string linked_digest;  // "X-Linked-Etag" digest; empty: the real SHA-256; "-": none
  std::size_t break_after = 0;  // the connection drops after this many bytes of one answer (0: never)
  int chunk_delay_ms = 0;       // pause between 16 KiB chunks
  std::string location;         // the redirect's absolute "Location"; empty: this hub's "/cdn/..."
  bool chunked = false;         // sent without a "Content-Length"
};

class TestHub {
 public:
  explicit TestHub(const std::filesystem::path& cert_dir)
      : TestHub(testsupport::make_test_certificates(cert_dir)) {}
  explicit TestHub(testsupport::TestCertificates certs)
      : certs_(std::move(certs)),
        server_(certs_.cert_file.c_str(), certs_.key_file.c_str()) {
    server_.Get(R"(/(.+)/resolve/main/([^/]+))", [this](const httplib::Request& req,
                                                         httplib::Response& res) {
      std::lock_guard lock(mutex_);
      std::string file = req.matches[2];
      auto it = files_.find(std::string(req.matches[1]) + "/" + file);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      const HubFile& f = it->second;
      res.status = 302;
      res.set_header("Location", f.location.empty()
                                     ? "/cdn/" + std::string(req.matches[1]) + "/" + file
                                     : f.location);
      res.set_header("X-Linked-Size",
                     f.linked_size.empty() ? std::to_string(f.content.size()) : f.linked_size);
      if (f.linked_digest != "-") {
        res.set_header("X-Linked-Etag", "\"" + (f.linked_digest.empty() ? sha256(f.content)
                                                                         : f.linked_digest) + "\"");
      }
    });
    server_.Get(R"(/cdn/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      HubFile f;
      {
        std::lock_guard lock(mutex_);
        ranges_.push_back(req.get_header_value("Range"));
        auto it = files_.find(req.matches[1]);
        if (it == files_.end()) {
          res.status = 404;
          return;
        }
        f = it->second;
      }
      auto send = [this, f, sent = std::size_t{0}](std::size_t offset, std::size_t length,
                                                   httplib::DataSink& sink) mutable {
        std::size_t n = std::min<std::size_t>(length, 16384);
        if (f.break_after > 0 && sent + n > f.break_after) return false;  // drop
        if (f.chunk_delay_ms > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(f.chunk_delay_ms));
        }
        if (stopping_) return false;
        if (!sink.write(f.content.data() + offset, n)) return false;  // the client went away
        sent += n;
        bytes_sent_ += n;
        return true;
      };
      if (f.chunked) {
        res.set_chunked_content_provider(
            "application/octet-stream",
            [send, f, offset = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
              if (offset >= f.content.size()) {
                sink.done();
                return true;
              }
              std::size_t n = std::min<std::size_t>(f.content.size() - offset, 16384);
              if (!send(offset, n, sink)) return false;
              offset += n;
              return true;
            });
      } else {
        res.set_content_provider(f.content.size(), "application/octet-stream", send);
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~TestHub() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  void put(const std::string& repo_and_file, HubFile f) {
    std::lock_guard lock(mutex_);
    files_[repo_and_file] = std::move(f);
  }
  // The "Range" header of every file request so far ("" for none).
  std::vector<std::string> ranges() {
    std::lock_guard lock(mutex_);
    return ranges_;
  }
  // Body bytes of file answers that the clients took so far.
  std::size_t bytes_sent() const { return bytes_sent_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string ca_file() const { return certs_.ca_file.string(); }
  http::OutgoingHttpOptions trusting() const {
    http::OutgoingHttpOptions o;
    o.ca_file = ca_file();
    o.read_timeout = std::chrono::seconds(10);
    return o;
  }

  static std::string sha256(const std::string& content) {
    testsupport::TempDir d;
    testsupport::write_file(d.path() / "f", content);
    return sha256_of_file(d.path() / "f");
  }

 private:
  testsupport::TestCertificates certs_;
  httplib::SSLServer server_;
  std::mutex mutex_;
  std::map<std::string, HubFile> files_;
  std::vector<std::string> ranges_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> bytes_sent_{0};
  int port_ = 0;
  std::thread thread_;
};

// `size` bytes of a repeating, position-dependent pattern.
inline std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

}  // namespace localmodels::testing
