/*
 * Finds, launches and talks to a local embedding server over loopback HTTP. EmbeddingPaths derives
 * the server and model locations under a data directory. launch_embedding_server starts the server
 * detached and lowers the priority of its threads. EmbeddingClient posts texts to /v1/embeddings
 * (style A) or /embedding (style B), parses either reply shape, and retries with shorter inputs
 * when the server refuses them; question calls carry a deadline enforced through a CallCanceller.
 * EmbeddingService wraps the client and retries unreachable calls every 250 ms while the grace
 * period set by note_launch lasts; it keeps launch and question times as nanosecond counts read
 * with load().
 */
#include "semantic/embedding.h"

#include <httplib.h>

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/utils.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace semantic {

// Derives all three paths from data_dir; the model lives inside embeddings_dir, so it is set after
// that.
EmbeddingPaths EmbeddingPaths::under(const fs::path& data_dir) {
  EmbeddingPaths p;
  p.server = data_dir / "local-models" / "bin" / "llm-server-deploy-package" / kEmbeddingServerName;
  p.embeddings_dir = data_dir / "embeddings";
  p.model = p.embeddings_dir / kEmbeddingModelName;
  return p;
}

// Both files must exist; an error while checking either one counts as absent, since the error_code
// overload returns false instead of throwing.
bool EmbeddingPaths::package_present() const {
  std::error_code ec;
  return fs::exists(server, ec) && fs::exists(model, ec);
}

// Builds the server command line: 8192 context, 4096 batch and micro-batch, embedding mode on the
// given port. A slots value below 1 is raised to 1, so 0 or -3 gives "--parallel 1".
std::vector<std::string> embedding_server_argv(const EmbeddingPaths& paths, int port, int slots) {
  return {paths.server.string(), "-m", paths.model.string(), "-c", "8192", "-b", "4096", "-ub",
          "4096", "--embedding", "--port", std::to_string(port), "--parallel",
          std::to_string(std::max(1, slots)), "--kv-unified"};
}

// Applies the priority to every thread of pid by walking /proc/<pid>/task, not just to the main
// thread. Without that directory it sets the process priority once. A pid of 0 or less is ignored,
// since PRIO_PROCESS with 0 would target the calling process.
void lower_priority(int pid, int nice_value) {
  if (pid <= 0) return;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice_value);
    return;
  }
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long tid = std::strtol(entry->d_name, &end, 10);
    // Skips ".", ".." and any name that is not wholly a positive decimal thread id.
    if (tid <= 0 || *end != '\0') continue;
    // errno is cleared because getpriority can legitimately return -1; only an untouched errno
    // shows that the value is real.
    errno = 0;
    int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    // Threads already at or above nice_value are left alone, so this never raises a thread's
    // priority. If getpriority failed, the value is set anyway.
    if (errno == 0 && now >= nice_value) continue;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_value);
  }
  ::closedir(dir);
}

// Returns the child pid, or -1 when either file is missing or the launch fails.
int launch_embedding_server(const EmbeddingPaths& paths, int port) {
  std::error_code ec;
  if (!fs::exists(paths.server, ec)) return -1;
  if (!fs::exists(paths.model, ec)) return -1;
  platform::LaunchResult r = platform::launch_detached(embedding_server_argv(paths, port));
  if (!r.ok()) {
    std::cerr << "Failed to CreateProcess. Error: " << r.error << std::endl;
    return -1;
  }
  // At once, before the server starts its threads: they inherit the lower priority.
  lower_priority(r.pid);
  return r.pid;
}

// Reduces the pid to 0 on success and -1 on failure.
int start_embedding_server(const EmbeddingPaths& paths, int port) {
  return launch_embedding_server(paths, port) > 0 ? 0 : -1;
}

// Passes the result of platform::tcp_port_state through unchanged; only -1 is logged.
int check_embedding_server(int port) {
  int state = platform::tcp_port_state(port);
  if (state == -1) std::cerr << "check llm server cmd error!" << std::endl;
  return state;
}

// Scales values in place to unit length, summing squares in double to limit rounding. For example,
// {3,4} gives sum 25 and scale 0.2, so the result is {0.6,0.8}. An empty, all-zero or NaN input is
// left unchanged.
void normalizeFast(float* values, size_t count) {
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(values[i]) * values[i];
  if (!(sum > 0.0)) return;  // all zeros, or NaN
  const float scale = static_cast<float>(1.0 / std::sqrt(sum));
  for (size_t i = 0; i < count; ++i) values[i] *= scale;
}

namespace {

// The floats of a JSON array of numbers; nullopt when it is not one.
std::optional<std::vector<float>> floats_of(const json& array) {
  // Any non-number element rejects the whole array instead of yielding a partial vector.
  if (!array.is_array()) return std::nullopt;
  std::vector<float> values;
  values.reserve(array.size());
  for (const json& v : array) {
    if (!v.is_number()) return std::nullopt;
    values.push_back(v.get<float>());
  }
  return values;
}

// With exceptions off, malformed text yields a discarded value, which is neither an object nor an
// array, so the callers' type checks reject it.
json parse_or_discard(std::string_view body) {
  return json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace

// Accepts two shapes: {"embeddings":[[...],...]} takes the first row; otherwise
// {"data":[{"embedding":[...]}]}. If "embeddings" is present but empty or not an array, the data
// form is not tried.
std::optional<std::vector<float>> parse_style_a_reply(std::string_view body) {
  json reply = parse_or_discard(body);
  if (!reply.is_object()) return std::nullopt;
  auto embeddings = reply.find("embeddings");
  if (embeddings != reply.end()) {
    if (!embeddings->is_array() || embeddings->empty()) return std::nullopt;
    return floats_of((*embeddings)[0]);
  }
  auto data = reply.find("data");
  if (data != reply.end() && data->is_array() && !data->empty() && (*data)[0].is_object()) {
    auto embedding = (*data)[0].find("embedding");
    if (embedding != (*data)[0].end()) return floats_of(*embedding);
  }
  return std::nullopt;
}

// Returns one slot per requested input, and a slot left nullopt means that input got no usable
// vector. The whole result is nullopt only when the reply is not an object or the chosen list is
// not an array.
std::optional<std::vector<std::optional<std::vector<float>>>> parse_style_a_batch(std::string_view body,
                                                                                 size_t count) {
  json reply = parse_or_discard(body);
  if (!reply.is_object()) return std::nullopt;
  std::vector<std::optional<std::vector<float>>> out(count);
  auto embeddings = reply.find("embeddings");
  if (embeddings != reply.end()) {
    if (!embeddings->is_array()) return std::nullopt;
    // Row i maps to input i; extra rows are ignored and missing rows stay empty.
    for (size_t i = 0; i < count && i < embeddings->size(); ++i) out[i] = floats_of((*embeddings)[i]);
    return out;
  }
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_array()) return std::nullopt;
  for (size_t i = 0; i < data->size(); ++i) {
    const json& item = (*data)[i];
    if (!item.is_object()) continue;
    // An item's "index" field overrides its position; for example, item 0 with index 2 fills slot
    // 2. An item whose index is not an unsigned number, or is at least count, is dropped.
    size_t at = i;
    auto index = item.find("index");
    if (index != item.end()) {
      if (!index->is_number_unsigned()) continue;
      at = index->get<size_t>();
    }
    auto embedding = item.find("embedding");
    if (at >= count || embedding == item.end()) continue;
    out[at] = floats_of(*embedding);
  }
  return out;
}

// Expects [{"embedding":[[...]]}] and takes the first inner row; if that first element is not
// itself an array, floats_of returns nullopt.
std::optional<std::vector<float>> parse_style_b_reply(std::string_view body) {
  json reply = parse_or_discard(body);
  if (!reply.is_array() || reply.empty() || !reply[0].is_object()) return std::nullopt;
  auto embedding = reply[0].find("embedding");
  if (embedding == reply[0].end() || !embedding->is_array() || embedding->empty()) {
    return std::nullopt;
  }
  return floats_of((*embedding)[0]);
}

namespace {

// connected stays false when no HTTP response arrived; status and body are then 0 and empty.
struct Exchange {
  bool connected = false;
  int status = 0;
  std::string body;
};

// The time limits of one request; with a deadline, the request is also registered with
// `canceller`, which ends it when the deadline passes or every question is cancelled.
struct CallLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(5)};
  std::chrono::milliseconds read;
  std::chrono::milliseconds write{std::chrono::seconds(60)};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  http::CallCanceller* canceller = nullptr;
};

// Sends body as compact JSON to loopback; invalid UTF-8 in the text is replaced instead of making
// dump throw.
Exchange post_json(int port, const CallLimits& limits, const char* path, const json& body) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(limits.connect);
  client.set_read_timeout(limits.read);
  client.set_write_timeout(limits.write);
  Exchange ex;
  // Ends before the client does: the watchdog may be stopping it.
  http::CallCanceller::Registration registration =
      limits.canceller ? limits.canceller->track([&client] { client.stop(); }, limits.deadline)
                       : http::CallCanceller::Registration();
  if (limits.canceller && !registration) return ex;  // cancelled: as if the server were gone
  auto res = client.Post(path, body.dump(-1, ' ', false, json::error_handler_t::replace),
                         "application/json");
  if (!res) return ex;
  ex.connected = true;
  ex.status = res->status;
  ex.body = std::move(res->body);
  return ex;
}

}  // namespace

// No deadline, so only the client's own timeouts bound the call, and no prefix is added.
EmbeddingClient::Result EmbeddingClient::embed_style_a(std::string_view text) const {
  return style_a(text, std::nullopt);
}

// The deadline counts from now and the configured port is used.
EmbeddingClient::Result EmbeddingClient::embed_question(std::string_view text) const {
  return style_a(text, std::chrono::steady_clock::now() + options_.question_limit);
}

// Takes an explicit port and deadline, so one caller can try two ports within a single limit.
EmbeddingClient::Result EmbeddingClient::embed_question_at(
    int port, std::string_view text, std::chrono::steady_clock::time_point deadline) const {
  return style_a(text, deadline, {}, nullptr, port);
}

// Sends all texts in one request, each prefixed with kDocumentPrefix. If the batch gets a non-200
// status or an unparseable body, each text is retried alone and may be shortened. When cut is
// given, it is incremented once per shortened text and never reset.
std::vector<EmbeddingClient::Result> EmbeddingClient::embed_documents(
    const std::vector<std::string_view>& texts, size_t* cut) const {
  std::vector<Result> results(texts.size());
  if (texts.empty()) return results;
  json inputs = json::array();
  for (std::string_view text : texts) {
    std::string input(kDocumentPrefix);
    input.append(text);
    inputs.push_back(std::move(input));
  }
  CallLimits limits;
  limits.read = options_.read_timeout;
  Exchange ex = post_json(options_.port, limits, "/v1/embeddings", json{{"input", std::move(inputs)}});
  // A 503 is treated like a missing server: every result is marked unreachable without trying the
  // texts one by one.
  if (!ex.connected || ex.status == 503) {
    for (Result& r : results) r.outcome = Outcome::kUnreachable;
    return results;
  }
  if (ex.status == 200) {
    if (auto vectors = parse_style_a_batch(ex.body, texts.size())) {
      for (size_t i = 0; i < texts.size(); ++i) {
        if (!(*vectors)[i]) continue;  // kBadReply
        results[i].outcome = Outcome::kVector;
        results[i].vector = std::move(*(*vectors)[i]);
      }
      return results;
    }
  }
  // Refused as a whole: one at a time, each cut as far as the server needs.
  for (size_t i = 0; i < texts.size(); ++i) {
    bool was_cut = false;
    results[i] = style_a(texts[i], std::nullopt, kDocumentPrefix, &was_cut);
    if (was_cut && cut) ++*cut;
    // Once one text finds the server unreachable, the remaining texts are marked unreachable
    // without further requests.
    if (results[i].outcome == Outcome::kUnreachable) {
      for (size_t j = i + 1; j < texts.size(); ++j) results[j].outcome = Outcome::kUnreachable;
      break;
    }
  }
  return results;
}

// Returns the HTTP status of /health, or 0 when no response arrives; limit bounds both connecting
// and reading.
int EmbeddingClient::health(std::chrono::milliseconds limit) const {
  httplib::Client client("127.0.0.1", options_.port);
  client.set_connection_timeout(limit);
  client.set_read_timeout(limit);
  auto res = client.Get("/health");
  return res ? res->status : 0;
}

// Each refusal with status 400 or above cuts the text to about half at a UTF-8 boundary, never
// below shortest_cut, and posts again. For example, 10000 bytes with shortest_cut 500 tries 5000,
// 2500, 1250, 625 and then 500, and the reply to 500 is parsed whatever its status. A port of 0 or
// less means the configured one.
EmbeddingClient::Result EmbeddingClient::style_a(
    std::string_view text, std::optional<std::chrono::steady_clock::time_point> deadline,
    std::string_view prefix, bool* was_cut, int port) const {
  if (port <= 0) port = options_.port;
  Result result;
  std::string_view sent = text;
  for (;;) {
    CallLimits limits;
    limits.read = options_.read_timeout;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      // The time left is recomputed before each attempt; when none remains the result is
      // unreachable and nothing is sent.
      if (left.count() <= 0) {
        result.outcome = Outcome::kUnreachable;
        return result;
      }
      // All timeouts shrink to the time left, so one attempt cannot outlast the deadline; connect
      // also keeps its 5 s cap.
      limits.connect = std::min(limits.connect, left);
      limits.read = limits.write = left;
      limits.deadline = deadline;
      limits.canceller = questions_.get();
    }
    std::string input(prefix);
    input.append(sent);
    Exchange ex = post_json(port, limits, "/v1/embeddings",
                            json{{"input", json::array({std::move(input)})}});
    if (!ex.connected || ex.status == 503) {
      result.outcome = Outcome::kUnreachable;
      return result;
    }
    if (ex.status >= 400 && sent.size() > options_.shortest_cut) {
      // Refused: most often an input longer than the server's batch. Try the first half.
      std::string_view shorter = utf8_prefix(sent, std::max(options_.shortest_cut, sent.size() / 2));
      // When no shorter boundary exists, control falls through and the refusal's body is parsed,
      // which usually gives kBadReply.
      if (!shorter.empty() && shorter.size() < sent.size()) {
        sent = shorter;
        continue;
      }
    }
    std::optional<std::vector<float>> vector = parse_style_a_reply(ex.body);
    if (!vector) {
      result.outcome = Outcome::kBadReply;
      return result;
    }
    result.outcome = Outcome::kVector;
    result.vector = std::move(*vector);
    // was_cut reports whether any cutting happened, judged by comparing the sent length with the
    // original.
    if (was_cut) *was_cut = sent.size() < text.size();
    return result;
  }
}

// Sends the text with no prefix and parses any status, so only a failed connection or an
// unparseable body gives nullopt.
std::optional<std::vector<float>> EmbeddingClient::embed_style_b(std::string_view text) const {
  CallLimits limits;
  limits.read = options_.read_timeout;
  Exchange ex = post_json(options_.port, limits, "/embedding", json{{"content", std::string(text)}});
  if (!ex.connected) return std::nullopt;
  return parse_style_b_reply(ex.body);
}

// Records the end of the post-launch grace period; unreachable results are retried until then.
void EmbeddingService::note_launch(std::chrono::milliseconds grace) {
  auto until = std::chrono::steady_clock::now() + grace;
  wait_until_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
}

bool EmbeddingService::starting() const {
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count();
  return now < wait_until_ns_.load();
}

void EmbeddingService::note_question() const {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // Clamped to at least 1, because 0 tells since_question that no question was asked yet.
  last_question_ns_ = std::max<int64_t>(now, 1);
}

std::optional<std::chrono::steady_clock::duration> EmbeddingService::since_question() const {
  const int64_t last = last_question_ns_.load();
  if (last == 0) return std::nullopt;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      now - std::chrono::nanoseconds(last));
}

// Tries question_port first when it is set and differs from the client's port. Falls back to the
// main port only if that attempt is unreachable, using the same deadline so the total stays within
// question_limit.
EmbeddingClient::Result EmbeddingService::embed_question(std::string_view text) const {
  const auto deadline = std::chrono::steady_clock::now() + client_.question_limit();
  if (const int port = question_port.load(); port > 0 && port != client_.port()) {
    EmbeddingClient::Result r = client_.embed_question_at(port, text, deadline);
    if (r.outcome != EmbeddingClient::Outcome::kUnreachable) return r;
  }
  return client_.embed_question_at(client_.port(), text, deadline);
}

// Sends one text as a one-element batch; front() exists because embed_documents returns one result
// per text.
EmbeddingClient::Result EmbeddingService::embed_unit(std::string_view text) const {
  std::vector<EmbeddingClient::Result> results = embed_pages({text});
  return std::move(results.front());
}

// Repeats the whole batch every 250 ms while it is unreachable and the launch grace period lasts,
// judging by the first result only. Cut counts from every attempt are added to pages_cut.
std::vector<EmbeddingClient::Result> EmbeddingService::embed_pages(
    const std::vector<std::string_view>& texts) const {
  for (;;) {
    size_t cut = 0;
    std::vector<EmbeddingClient::Result> results = client_.embed_documents(texts, &cut);
    pages_cut += cut;
    bool unreachable = !results.empty() &&
                       results.front().outcome == EmbeddingClient::Outcome::kUnreachable;
    if (!unreachable || !starting()) return results;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

namespace {

// Uses the same waiting rule as embed_pages for the style B endpoint; the prefix is joined once,
// before the loop.
std::optional<std::vector<float>> style_b_waiting(const EmbeddingService& service,
                                                  std::string_view prefix, std::string_view text) {
  std::string input(prefix);
  input.append(text);
  for (;;) {
    std::optional<std::vector<float>> vector = service.client().embed_style_b(input);
    if (vector || !service.starting()) return vector;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace

// Chunks get the document prefix; embed_prompt below uses the query prefix instead.
std::optional<std::vector<float>> EmbeddingService::embed_chunk(std::string_view text) const {
  return style_b_waiting(*this, kDocumentPrefix, text);
}

std::optional<std::vector<float>> EmbeddingService::embed_prompt(std::string_view text) const {
  return style_b_waiting(*this, kQueryPrefix, text);
}

}  // namespace semantic
