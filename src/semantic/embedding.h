// The embedding server on the service's side: where its program and model live, how it is launched
// and probed, and the two request styles that turn texts into vectors.
//
//   style A  POST /v1/embeddings {"input": [text, ...]}  -> page units (in batches) and search
//                                                          questions (normalised)
//   style B  POST /embedding     {"content": text}       -> the agent's per-paper chunks (used as
//                                                          given)
//
// The model is trained with task prefixes: passages (pages, paper chunks) are sent as
// "search_document: " + text, questions and agent prompts as "search_query: " + text.
//
// The server is llama.cpp's llama-server, installed in the deploy folder as "embedding-server" and
// started on the fixed port 9099 with the nomic-embed-text v1.5 model. Vectors have 768 values.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "base/call_canceller.h"

namespace semantic {

inline constexpr int kEmbeddingServerPort = 9099;
inline constexpr size_t kEmbeddingDimension = 768;
inline constexpr const char* kEmbeddingServerName = "embedding-server";
inline constexpr const char* kEmbeddingModelName = "nomic-embed-text-v1.5.Q4_0.gguf";
inline constexpr std::string_view kDocumentPrefix = "search_document: ";
inline constexpr std::string_view kQueryPrefix = "search_query: ";
// Pages sent in one request by the page-embedding job, and the server's slots: more than a
// request's pages, so that a question never waits for a slot behind them. A power of two: the
// llama.cpp server in use fails its start-up check with some other counts.
inline constexpr size_t kPagesPerRequest = 8;
inline constexpr int kEmbeddingServerSlots = 2 * static_cast<int>(kPagesPerRequest);
// The server runs at this much lower CPU priority than the service (nice value added).
inline constexpr int kEmbeddingServerNice = 10;

// The embedding server's files below the data directory.
struct EmbeddingPaths {
  std::filesystem::path server;          // local-models/bin/llm-server-deploy-package/embedding-server
  std::filesystem::path model;           // embeddings/nomic-embed-text-v1.5.Q4_0.gguf
  std::filesystem::path embeddings_dir;  // embeddings

  static EmbeddingPaths under(const std::filesystem::path& data_dir);
  // Both the server program and the model file exist.
  bool package_present() const;
};

// The launch command, one argument per element: server, "-m", model, "-c", "8192", "-b", "4096",
// "-ub", "4096", "--embedding", "--port", port, then what lets the server batch: "--parallel",
// slots, "--kv-unified" (every slot may use the whole context, so a long page fits as before).
std::vector<std::string> embedding_server_argv(const EmbeddingPaths& paths, int port,
                                               int slots = kEmbeddingServerSlots);

// Launches the server (never through a shell; the child dies with the service) without waiting
// for it, at kEmbeddingServerNice lower priority. The child's pid; -1, with nothing launched,
// when the program or the model is missing or the launch failed.
int launch_embedding_server(const EmbeddingPaths& paths, int port = kEmbeddingServerPort);
// The same, 0 when launched.
int start_embedding_server(const EmbeddingPaths& paths, int port = kEmbeddingServerPort);

// Lowers the CPU priority of every thread of process `pid` to at least `nice_value` (threads the
// server starts later inherit it from the thread that starts them).
void lower_priority(int pid, int nice_value = kEmbeddingServerNice);

// Whether something listens on `port` on this machine: 0 listening, -3 the port appears only in
// other states, -2 absent, -1 the query could not be made ("check llm server cmd error!" on
// standard error).
int check_embedding_server(int port = kEmbeddingServerPort);

// Scales `values` to unit length in place: the sum of squares is taken in double precision and,
// when it is greater than 0, every value is multiplied by float(1 / sqrt(sum)). An all-zero vector
// (or one whose sum is NaN) is left unchanged.
void normalizeFast(float* values, size_t count);

// utf8_prefix (cutting a page at a character boundary) is in base/utf8.h.

// The vector of a style A reply body: {"embeddings": [[...]]} or the OpenAI-compatible
// {"data": [{"embedding": [...]}]} that llama.cpp's server gives. nullopt for any other shape, a
// non-number element or a body that is not JSON.
std::optional<std::vector<float>> parse_style_a_reply(std::string_view body);

// The vectors of a style A reply to `count` inputs: {"data": [{"embedding": [...], "index": i},
// ...]} (placed by "index" when given, else in order) or {"embeddings": [[...], ...]}. An input
// whose vector is missing or malformed gets nullopt; nullopt as a whole when the body is not one
// of those shapes.
std::optional<std::vector<std::optional<std::vector<float>>>> parse_style_a_batch(std::string_view body,
                                                                                 size_t count);

// The vector of a style B reply body: a non-empty array whose element 0 is an object whose
// "embedding" is a non-empty array whose element 0 is the array of floats. nullopt otherwise.
std::optional<std::vector<float>> parse_style_b_reply(std::string_view body);

// A client of the embedding server on 127.0.0.1. Thread-safe: every call makes its own
// connection, so the page job and request threads may embed at the same time.
class EmbeddingClient {
 public:
  struct Options {
    int port = kEmbeddingServerPort;
    // How long one request may wait for its reply (a stalled server must not hold a thread for
    // ever).
    std::chrono::milliseconds read_timeout{std::chrono::minutes(10)};
    // The whole of a search question's embedding, connection and retries included: a search
    // waits no longer before it answers from the full text alone.
    std::chrono::milliseconds question_limit{std::chrono::seconds(5)};
    // A unit the server refuses (an error reply, as for an input longer than its batch) is sent
    // again cut to half its length at a UTF-8 boundary, down to this many bytes.
    size_t shortest_cut = 256;
  };

  EmbeddingClient() : EmbeddingClient(Options{}) {}
  explicit EmbeddingClient(Options options)
      : options_(options), questions_(std::make_shared<http::CallCanceller>()) {}

  // Where the last try of a request ended.
  enum class Outcome {
    kVector,       // a vector was read
    kUnreachable,  // no connection, or the server is still loading its model (503)
    kBadReply,     // an answer that holds no vector
  };
  struct Result {
    Outcome outcome = Outcome::kBadReply;
    std::vector<float> vector;  // as the server gave it; empty unless kVector
  };

  // Style A for one text. An error reply (any status but 200 and 503) is taken as a refusal of the
  // text's length: the text is sent again cut at a UTF-8 boundary, halving each time. The vector
  // is not normalised here.
  Result embed_style_a(std::string_view text) const;

  // Style A for several passages in one request, each sent as kDocumentPrefix + text. One result
  // per text, in order. When the server refuses the request (an error reply: most often a text
  // longer than it accepts) the texts are sent one at a time as embed_style_a does, cut where
  // needed; `*cut` (when given) is increased by the number of texts that were cut.
  std::vector<Result> embed_documents(const std::vector<std::string_view>& texts,
                                      size_t* cut = nullptr) const;

  // Style A for a search question, ended after `question_limit` (kUnreachable then), or at once
  // by cancel_questions(). The text is sent as given (the caller adds kQueryPrefix).
  Result embed_question(std::string_view text) const;
  // The same, to the server on `port`, ended at `deadline`.
  Result embed_question_at(int port, std::string_view text,
                           std::chrono::steady_clock::time_point deadline) const;

  // GET /health: its status code, or 0 when no answer came within `limit`.
  int health(std::chrono::milliseconds limit) const;
  // Ends the questions' requests in flight and makes later ones fail at once (the service is
  // stopping). Page and paper requests are not affected.
  void cancel_questions() const { questions_->cancel_all(); }

  // Style B for one text: the vector exactly as the server gave it (not normalised), or nullopt
  // when the server cannot be reached or the reply has another shape.
  std::optional<std::vector<float>> embed_style_b(std::string_view text) const;

  int port() const { return options_.port; }
  std::chrono::milliseconds question_limit() const { return options_.question_limit; }

 private:
  // Style A; with a deadline, each try is limited to the time left and registered with
  // questions_.
  Result style_a(std::string_view text,
                 std::optional<std::chrono::steady_clock::time_point> deadline,
                 std::string_view prefix = {}, bool* was_cut = nullptr, int port = 0) const;

  Options options_;
  std::shared_ptr<http::CallCanceller> questions_;
};

// The embedding server as the rest of the service sees it: the client and the two flags of the
// readiness step. Shared by the vector store, its engines and the agent worker. Thread-safe.
class EmbeddingService {
 public:
  explicit EmbeddingService(EmbeddingClient::Options options = {}) : client_(options) {}

  const EmbeddingClient& client() const { return client_; }

  // Set by the local-model set-up when both the server program and the model file exist.
  std::atomic<bool> is_embedding_package_downloaded{false};
  // Set by the readiness step once it has started or found the server. Never cleared.
  std::atomic<bool> is_embedding_server_ok{false};

  // Notes that the server was just launched: until `grace` has passed, a page that finds no
  // server (no connection, or still loading its model) waits for it instead of going without a
  // vector.
  void note_launch(std::chrono::milliseconds grace);
  // Ends that wait at once (shutdown: the server is about to be stopped).
  void stop_waiting() { wait_until_ns_ = 0; }

  // Style A for one page unit (kDocumentPrefix added), waiting out the start of a server
  // launched a moment ago.
  EmbeddingClient::Result embed_unit(std::string_view text) const;
  // embed_documents, waiting out a server that is starting or being restarted (then every
  // result is kUnreachable). Pages cut to fit are counted in pages_cut.
  std::vector<EmbeddingClient::Result> embed_pages(const std::vector<std::string_view>& texts) const;

  // Style A for a search question (the caller adds kQueryPrefix), within the client's question
  // limit: from the question server (QuestionServer) when one is set, else, or when it does not
  // answer, from the page server.
  EmbeddingClient::Result embed_question(std::string_view text) const;
  // The port of the server that embeds search questions only; 0 when there is none.
  std::atomic<int> question_port{0};

  // Style B for an agent's paper chunk (kDocumentPrefix) and its prompt (kQueryPrefix), waiting
  // like embed_pages. nullopt when no vector came.
  std::optional<std::vector<float>> embed_chunk(std::string_view text) const;
  std::optional<std::vector<float>> embed_prompt(std::string_view text) const;

  // Whether the server is being started or restarted right now (a wait is under way).
  bool starting() const;

  // Pages sent cut to the length the server accepts.
  mutable std::atomic<uint64_t> pages_cut{0};
  // Search questions being embedded: the page job sends no new request while one is.
  mutable std::atomic<int> questions_in_flight{0};
  // Notes that a search question is about to be embedded: the page job holds its next request back
  // for a while after the last one (EmbeddingBacklog).
  void note_question() const;
  // The time since the last question was noted; nullopt when none was.
  std::optional<std::chrono::steady_clock::duration> since_question() const;

 private:
  EmbeddingClient client_;
  // Steady-clock time (ns since its epoch) until which an unreachable server is waited for.
  std::atomic<int64_t> wait_until_ns_{0};
  // Steady-clock time (ns since its epoch) of the last question; 0 when none.
  mutable std::atomic<int64_t> last_question_ns_{0};
};

}  // namespace semantic
