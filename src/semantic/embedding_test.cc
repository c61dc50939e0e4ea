// The embedding server's client side: normalisation, the two reply shapes, the launch command and
// the port probe, and the client against a small loopback server.
#include "semantic/embedding.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/test_support.h"

namespace semantic {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A {3, 4} vector has length 5, so it scales to 0.6 and 0.8. An all-zero vector has no length to
// divide by and must come back unchanged. When the squared sum is NaN, the test expects every
// element left as it was, including the finite 1.0.
TEST(NormalizeFast, ScalesToUnitLengthAndLeavesZeroAndNaNAlone) {
  std::vector<float> v{3, 4};
  normalizeFast(v.data(), v.size());
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);

  std::vector<float> zeros(768, 0.0f);
  normalizeFast(zeros.data(), zeros.size());
  EXPECT_EQ(zeros, std::vector<float>(768, 0.0f));

  std::vector<float> nan{std::numeric_limits<float>::quiet_NaN(), 1.0f};
  normalizeFast(nan.data(), nan.size());
  EXPECT_TRUE(std::isnan(nan[0]));
  EXPECT_EQ(nan[1], 1.0f);
}

// The text is 8 bytes: a(1) é(2) b(1) €(3) c(1). A cut may only fall after a whole character. So
// max 2 keeps just "a", since é would end at byte 3, and max 6 keeps "aéb", since € would end at
// byte 7.
TEST(Utf8Prefix, NeverEndsInsideASequence) {
  const std::string text = "a\xc3\xa9" "b\xe2\x82\xac" "c";  // a é b € c
  struct Case {
    size_t max;
    std::string want;
  } cases[] = {{0, ""},           {1, "a"},           {2, "a"},
               {3, "a\xc3\xa9"},  {4, "a\xc3\xa9" "b"}, {5, "a\xc3\xa9" "b"},
               {6, "a\xc3\xa9" "b"}, {7, "a\xc3\xa9" "b\xe2\x82\xac"}, {100, text}};
  for (const Case& c : cases) EXPECT_EQ(utf8_prefix(text, c.max), c.want) << c.max;
}

// Style A takes two shapes: {"embeddings":[[...]]} and a "data" list of objects with "embedding".
// An empty inner array is a valid empty vector. An empty outer list, a missing "embedding",
// non-numbers, an error object or a bare array all give nullopt.
TEST(ReplyShapes, StyleAAcceptsBothShapesAndNothingElse) {
  struct Case {
    const char* body;
    std::optional<std::vector<float>> want;
  } cases[] = {
      {R"({"embeddings":[[1,2.5]]})", std::vector<float>{1, 2.5}},
      {R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.5,-1]}],"model":"m"})",
       std::vector<float>{0.5, -1}},
      {R"({"embeddings":[[]]})", std::vector<float>{}},
      {"not json", std::nullopt},
      {R"({"embeddings":[]})", std::nullopt},
      {R"({"embeddings":"x"})", std::nullopt},
      {R"({"embeddings":[["a"]]})", std::nullopt},
      {R"({"data":[]})", std::nullopt},
      {R"({"data":[{"index":0}]})", std::nullopt},
      {R"({"error":{"code":500,"message":"too large"}})", std::nullopt},
      {R"([[1,2]])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_style_a_reply(c.body), c.want) << c.body;
}

// Style B wants a non-empty array whose first object holds "embedding" as an array of arrays. A
// flat "embedding", an empty one, a missing one or a top-level object gives nullopt.
TEST(ReplyShapes, StyleBChecksEveryLevelBeforeReading) {
  struct Case {
    const char* body;
    std::optional<std::vector<float>> want;
  } cases[] = {
      {R"([{"index":0,"embedding":[[1,2,3]]}])", std::vector<float>{1, 2, 3}},
      {R"([])", std::nullopt},
      {R"([1])", std::nullopt},
      {R"([{"index":0}])", std::nullopt},
      {R"([{"embedding":[]}])", std::nullopt},
      {R"([{"embedding":[1,2]}])", std::nullopt},
      {R"({"embedding":[[1]]})", std::nullopt},
      {"<html>", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_style_b_reply(c.body), c.want) << c.body;
}

// The blank in "my data" checks that each path goes to the server as one argument, with no shell
// splitting it.
TEST(EmbeddingServerLaunch, ExactArgumentsWithoutAShellAndNothingWhenAFileIsMissing) {
  testsupport::TempDir dir;
  // A data directory with a blank in its path: the arguments must arrive unsplit.
  const EmbeddingPaths paths = EmbeddingPaths::under(dir.path() / "my data");
  EXPECT_EQ(paths.server, dir.path() / "my data/local-models/bin/llm-server-deploy-package/embedding-server");
  EXPECT_EQ(paths.model, dir.path() / "my data/embeddings/nomic-embed-text-v1.5.Q4_0.gguf");
  // The server path is argv[0] and the flags follow in a fixed order. The record written below
  // leaves argv[0] out, because "$@" starts at the first flag.
  EXPECT_EQ(embedding_server_argv(paths, 9099),
            (std::vector<std::string>{paths.server.string(), "-m", paths.model.string(), "-c",
                                      "8192", "-b", "4096", "-ub", "4096", "--embedding",
                                      "--port", "9099", "--parallel", "16", "--kv-unified"}));

  // The script writes to a .tmp file and renames it. The poll below therefore sees the record only
  // once it is complete.
  const fs::path record = dir.path() / "args.txt";
  // The stand-in server writes one argument per line.
  testsupport::write_file(paths.server, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" +
                                            record.string() + ".tmp'\nmv '" + record.string() +
                                            ".tmp' '" + record.string() + "'\n");
  ::chmod(paths.server.c_str(), 0755);
  // With the model file absent, start_embedding_server refuses with -1 before launching anything.
  EXPECT_EQ(start_embedding_server(paths, 9099), -1);  // no model yet
  testsupport::write_file(paths.model, "model");
  EXPECT_TRUE(paths.package_present());

  // A return of 0 means the launch happened. The script runs on its own, so the record is polled
  // for up to 200 × 25 ms = 5 s.
  EXPECT_EQ(start_embedding_server(paths, 9099), 0);
  for (int i = 0; i < 200 && !fs::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(testsupport::read_file(record),
            "-m\n" + paths.model.string() +
                "\n-c\n8192\n-b\n4096\n-ub\n4096\n--embedding\n--port\n9099\n--parallel\n16\n--kv-unified\n");

  // Once the server binary is gone, the launch is refused again, just as for a missing model.
  fs::remove(paths.server);
  EXPECT_EQ(start_embedding_server(paths, 9099), -1);
}

// A loopback embedding server whose answers the test chooses.
class FakeServer {
 public:
  // The ".*" pattern matches every POST path. Each body is recorded under the mutex before the
  // handler runs, so bodies() holds every request in arrival order.
  explicit FakeServer(std::function<void(const httplib::Request&, httplib::Response&)> handler) {
    server_.Post(".*", [this, handler](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        bodies_.push_back(req.body);
      }
      handler(req, res);
    });
    // Binding to any port on loopback lets the kernel pick a free one. No two FakeServers collide
    // that way.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The constructor spins until is_running(), so a request sent right after construction is not
    // refused.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // stop() must come before join(). listen_after_bind only returns once the server is stopped, so
  // joining first would never return.
  ~FakeServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  // Hands back a copy taken under the lock. The handler thread can keep appending while the caller
  // reads.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
};

// For example, vector_json(3, 2.0f) gives the JSON array [2.0,2.0,2.0].
std::string vector_json(size_t n, float value) { return json(std::vector<float>(n, value)).dump(); }

// The fake tells the two client styles apart by path. Style A posts {"input":[text]} to
// /v1/embeddings; style B posts {"content":text} elsewhere.
TEST(EmbeddingClient, RequestBodiesAndPortProbe) {
  FakeServer fake([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v1/embeddings") {
      res.set_content(R"({"data":[{"embedding":)" + vector_json(4, 0.5f) + "}]}", "application/json");
    } else {
      // The extra brackets produce the nested [[...]] "embedding" that style B requires.
      res.set_content("[{\"embedding\":[" + vector_json(3, 2.0f) + "]}]", "application/json");
    }
  });
  EmbeddingClient client({.port = fake.port()});
  EmbeddingClient::Result a = client.embed_style_a("page \xc3\xa9 text");
  EXPECT_EQ(a.outcome, EmbeddingClient::Outcome::kVector);
  EXPECT_EQ(a.vector, std::vector<float>(4, 0.5f));  // normalised by the caller, not here
  EXPECT_EQ(client.embed_style_b("chunk"), std::vector<float>(3, 2.0f));
  std::vector<std::string> bodies = fake.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(json::parse(bodies[0]), json({{"input", {"page \xc3\xa9 text"}}}));
  EXPECT_EQ(json::parse(bodies[1]), json({{"content", "chunk"}}));

  // check_embedding_server gives 0 for the listening fake and -2 for a port nobody listens on.
  EXPECT_EQ(check_embedding_server(fake.port()), 0);
  EXPECT_EQ(check_embedding_server(testsupport::free_port()), -2);
}

TEST(EmbeddingClient, TooLongUnitIsResentCutAtACharacterBoundary) {
  // Refuses, like llama.cpp's server, any input longer than 1000 bytes.
  FakeServer fake([](const httplib::Request& req, httplib::Response& res) {
    std::string input = json::parse(req.body).at("input").at(0).get<std::string>();
    // The text is 1667 three-byte characters, 5001 bytes, so the first try is always refused with
    // a 500.
    if (input.size() > 1000) {
      res.status = 500;
      res.set_content(R"({"error":{"code":500,"message":"input (5002 tokens) is too large to process","type":"server_error"}})",
                      "application/json");
      return;
    }
    res.set_content(R"({"embeddings":[)" + vector_json(768, 1.0f) + "]}", "application/json");
  });
  std::string text;
  while (text.size() < 5000) text += "\xe2\x82\xac";  // three-byte characters
  // shortest_cut is passed as 256 here.
  EmbeddingClient client({.port = fake.port(), .shortest_cut = 256});
  EmbeddingClient::Result result = client.embed_style_a(text);
  ASSERT_EQ(result.outcome, EmbeddingClient::Outcome::kVector);
  EXPECT_EQ(result.vector.size(), 768u);
  std::vector<std::string> bodies = fake.bodies();
  // The accepted body must be a prefix of at most 1000 bytes that is a multiple of 3. A cut
  // mid-character would break that multiple.
  ASSERT_GE(bodies.size(), 2u);
  std::string accepted = json::parse(bodies.back()).at("input").at(0).get<std::string>();
  EXPECT_LE(accepted.size(), 1000u);
  EXPECT_EQ(accepted.size() % 3, 0u) << "cut inside a character";
  EXPECT_EQ(text.compare(0, accepted.size(), accepted), 0) << "not a prefix";

  // A refusal that no cut cures ends as a bad reply after a bounded number of tries.
  FakeServer refuses([](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content(R"({"error":{"message":"nope"}})", "application/json");
  });
  EmbeddingClient refused({.port = refuses.port(), .shortest_cut = 256});
  // A 400 on every try cannot be cured by cutting. It must end as kBadReply within at most 8
  // requests, not loop.
  EXPECT_EQ(refused.embed_style_a(text).outcome, EmbeddingClient::Outcome::kBadReply);
  EXPECT_LE(refuses.bodies().size(), 8u);
}

TEST(EmbeddingClient, PagesGoInOneRequestWithTheirPrefixAndARefusalFallsBackToOneAtATime) {
  // Answers out of order (placed by "index"), gives no vector for "bad", and refuses a request
  // holding an input longer than 1000 bytes, as llama.cpp's server does.
  FakeServer fake([](const httplib::Request& req, httplib::Response& res) {
    json inputs = json::parse(req.body).at("input");
    json data = json::array();
    // The loop walks the inputs from last to first, so the data entries arrive reversed. The
    // service must place each vector by its "index".
    for (size_t i = inputs.size(); i-- > 0;) {
      const std::string input = inputs[i].get<std::string>();
      if (input.size() > 1000) {
        res.status = 500;
        res.set_content(R"({"error":{"message":"input is too large to process"}})", "application/json");
        return;
      }
      // "bad" gets no data entry, so its slot must come back as kBadReply while its neighbours
      // still get vectors.
      if (input.find("bad") != std::string::npos) continue;
      // The vector's first value is the length of the input as received. That lets the test check
      // the prefix and any cut.
      data.push_back({{"index", i}, {"embedding", {static_cast<float>(input.size()), 1.0f}}});
    }
    res.set_content(json({{"data", data}}).dump(), "application/json");
  });
  // pages_cut is cumulative across both cases, so each case compares the counter before and after.
  EmbeddingService service({.port = fake.port(), .shortest_cut = 256});
  std::string longer;
  while (longer.size() < 3000) longer += "\xe2\x82\xac";
  struct Case {
    std::vector<std::string> texts;
    size_t requests;
    uint64_t cut;
  } cases[] = {
      {{"one", "bad", "three"}, 1, 0},  // one request; "bad" alone goes without a vector
      {{"one", longer, "three"}, 1 + 1 + 3 + 1, 1},  // refused: each alone, the long one halved twice
  };
  // "longer" is 3000 bytes. In the second case the batch is refused (1 request), then "one" goes
  // alone (1), then the long page is sent full, halved and halved again (3), then "three" goes
  // alone (1). That totals 6 requests, and only the long page counts as cut.
  const size_t prefix = kDocumentPrefix.size();
  for (const Case& c : cases) {
    const size_t before = fake.bodies().size();
    const uint64_t cut_before = service.pages_cut.load();
    std::vector<std::string_view> texts(c.texts.begin(), c.texts.end());
    std::vector<EmbeddingClient::Result> results = service.embed_pages(texts);
    ASSERT_EQ(results.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == "bad") {
        EXPECT_EQ(results[i].outcome, EmbeddingClient::Outcome::kBadReply);
        continue;
      }
      ASSERT_EQ(results[i].outcome, EmbeddingClient::Outcome::kVector) << i;
      // The vector tells the length of what was sent: the prefix and the (cut) text.
      if (texts[i].size() <= 1000) EXPECT_EQ(results[i].vector[0], prefix + texts[i].size()) << i;
      else EXPECT_LE(results[i].vector[0], 1000.0f) << i;
    }
    std::vector<std::string> bodies = fake.bodies();
    EXPECT_EQ(bodies.size() - before, c.requests);
    EXPECT_EQ(service.pages_cut.load() - cut_before, c.cut);
    // The first request of each case carries every page in one batch, each with the document
    // prefix in front.
    json first = json::parse(bodies[before]).at("input");
    ASSERT_EQ(first.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(first[i], std::string(kDocumentPrefix) + std::string(texts[i]));
    }
  }
}

// Chunks and prompts both travel as a style B "content" body. They differ only in their prefix,
// "search_document: " or "search_query: ".
TEST(EmbeddingService, ChunksAndPromptsCarryTheirPrefixes) {
  FakeServer fake([](const httplib::Request&, httplib::Response& res) {
    res.set_content("[{\"embedding\":[" + vector_json(3, 2.0f) + "]}]", "application/json");
  });
  EmbeddingService service({.port = fake.port()});
  EXPECT_EQ(service.embed_chunk("a passage"), std::vector<float>(3, 2.0f));
  EXPECT_EQ(service.embed_prompt("a question"), std::vector<float>(3, 2.0f));
  std::vector<std::string> bodies = fake.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(json::parse(bodies[0]), json({{"content", "search_document: a passage"}}));
  EXPECT_EQ(json::parse(bodies[1]), json({{"content", "search_query: a question"}}));
}

// No listener and a 503 "Loading model" reply are both reported as kUnreachable, not kBadReply. A
// page the server cannot yet take is therefore not dropped as bad.
TEST(EmbeddingClient, UnreachableAndLoadingServers) {
  EmbeddingClient nobody({.port = testsupport::free_port()});
  EXPECT_EQ(nobody.embed_style_a("x").outcome, EmbeddingClient::Outcome::kUnreachable);
  EXPECT_EQ(nobody.embed_style_b("x"), std::nullopt);

  FakeServer loading([](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(R"({"error":{"code":503,"message":"Loading model"}})", "application/json");
  });
  EmbeddingClient client({.port = loading.port()});
  EXPECT_EQ(client.embed_style_a("x").outcome, EmbeddingClient::Outcome::kUnreachable);
}

// Before note_launch, nothing is expected to come up, so embed_unit must fail within 5 s instead
// of waiting.
TEST(EmbeddingService, PagesWaitForAServerThatIsStillStarting) {
  const int port = testsupport::free_port();
  EmbeddingService service({.port = port});
  // Not launched: no waiting.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(service.embed_unit("x").outcome, EmbeddingClient::Outcome::kUnreachable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Launched a moment ago: the page waits until the server answers.
  service.note_launch(std::chrono::seconds(30));
  httplib::Server late;
  late.Post("/v1/embeddings", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"embeddings":[[1,0]]})", "application/json");
  });
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    late.bind_to_port("127.0.0.1", port);
    late.listen_after_bind();
  });
  EmbeddingClient::Result result = service.embed_unit("x");
  EXPECT_EQ(result.outcome, EmbeddingClient::Outcome::kVector);
  while (!late.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  late.stop();
  later.join();
}

}  // namespace
}  // namespace semantic
