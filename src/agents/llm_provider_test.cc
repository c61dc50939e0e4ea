/*
 * Tests call_llm_provider against a local StandInProvider server that records each request it
 * receives and answers with a scripted reply set by answer() before the call. They check the exact
 * request bytes and headers of each request family, how error replies, unusable URLs, untrusted
 * certificates, stalls, deadlines, oversized replies and cancels turn into a failed ProviderReply,
 * and how "Local LLM" streams a bounded answer. The last test covers the provider table's
 * overrides and the publisher-to-family mapping.
 */
#include "agents/llm_provider.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "agents/stand_in_provider.h"
#include "store/provider_endpoints.h"
#include "support/test_support.h"
#include "support/test_tls.h"

namespace agents {
namespace {

using testing::RecordedRequest;
using testing::StandInProvider;
using testing::StandInReply;

// Fills ProviderRequest in its field order (publisher, model, URL, key); the default key "sk-1"
// lets the error tests search each error text for it.
ProviderRequest request_for(const std::string& publisher, const std::string& url,
                            const std::string& model = "m", const std::string& key = "sk-1") {
  return {publisher, model, url, key};
}

// The prompt p "q" checks that quotes are escaped in the JSON body, and each body lists its keys
// in alphabetical order, so it must match byte for byte. Ollama and Z.ai go out in the OpenAI
// shape. For Gemini, the endpoint ends in "/v1beta/models/" and the sent path appends the model
// and ":generateContent".
TEST(LlmProvider, EachFamilysRequestBytesAndAnswer) {
  struct Case {
    const char* publisher;
    const char* path;           // of the endpoint URL
    const char* model;
    const char* sent_path;      // the request's path
    const char* body;           // exact bytes
    // Each header must arrive with exactly this value; an absent header must not be sent at all.
    // For example, the Claude key travels only in x-api-key, never in Authorization.
    std::vector<std::pair<const char*, const char*>> headers;
    std::vector<const char*> absent_headers;
    const char* reply;
    const char* answer;
  };
  const std::string sys = "You are a helpful research assistant";
  const Case cases[] = {
      {"OpenAI", "/v1/chat/completions", "gpt-x", "/v1/chat/completions",
       R"({"messages":[{"content":"You are a helpful research assistant","role":"system"},{"content":"p \"q\"","role":"user"}],"model":"gpt-x","stream":false})",
       {{"Authorization", "Bearer sk-1"}, {"Content-Type", "application/json"}},
       {"x-api-key"},
       R"({"choices":[{"message":{"content":"openai answer","role":"assistant"}}]})",
       "openai answer"},
      {"Claude", "/v1/messages", "m", "/v1/messages",
       R"({"max_tokens":4096,"messages":[{"content":"p \"q\"","role":"user"}],"model":"m","stream":false,"system":"You are a helpful research assistant"})",
       {{"x-api-key", "sk-1"}, {"anthropic-version", "2023-06-01"}},
       {"Authorization"},
       R"({"content":[{"text":"claude answer","type":"text"}],"role":"assistant"})",
       "claude answer"},
      {"Gemini", "/v1beta/models/", "gemini-2.5-pro", "/v1beta/models/gemini-2.5-pro:generateContent",
       R"({"contents":[{"parts":[{"text":"p \"q\""}]}],"system_instruction":{"parts":[{"text":"You are a helpful research assistant"}]}})",
       {{"x-goog-api-key", "sk-1"}},
       {"Authorization", "x-api-key"},
       R"({"candidates":[{"content":{"parts":[{"text":"gemini answer"}],"role":"model"}}]})",
       "gemini answer"},
      {"Ollama", "/api/chat", "llama3", "/api/chat",
       R"({"messages":[{"content":"You are a helpful research assistant","role":"system"},{"content":"p \"q\"","role":"user"}],"model":"llama3","stream":false})",
       {{"Authorization", "Bearer sk-1"}},
       {},
       R"({"done":true,"message":{"content":"ollama answer","role":"assistant"},"model":"llama3"})",
       "ollama answer"},
      {"Z.ai", "/api/paas/v4/chat/completions", "glm", "/api/paas/v4/chat/completions",
       R"({"messages":[{"content":"You are a helpful research assistant","role":"system"},{"content":"p \"q\"","role":"user"}],"model":"glm","stream":false})",
       {{"Authorization", "Bearer sk-1"}},
       {},
       R"({"choices":[{"message":{"content":"glm answer"}}]})",
       "glm answer"},
  };
  // A fresh provider per case, so request_count() and requests()[0] belong to this case alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.publisher);
    StandInProvider provider;
    provider.answer(200, c.reply);
    ProviderReply reply = call_llm_provider(
        request_for(c.publisher, provider.base_url() + c.path, c.model), "p \"q\"", {});
    EXPECT_TRUE(reply.success) << reply.error;
    EXPECT_EQ(reply.answer, c.answer);
    // ASSERT rather than EXPECT, so requests()[0] is never read when nothing arrived.
    ASSERT_EQ(provider.request_count(), 1u);
    RecordedRequest sent = provider.requests()[0];
    EXPECT_EQ(sent.path, c.sent_path);
    EXPECT_EQ(sent.body, c.body);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(sent.header(name), value) << name;
    for (const char* name : c.absent_headers) EXPECT_FALSE(sent.has_header(name)) << name;
  }
}

// The error text names the publisher and, when there is one, carries the provider's message. A
// non-2xx status gives "answered HTTP <status>: <message>". A 2xx reply with an "error" member
// gives "answered with an error". A string "error" member is used as it is, and a non-JSON error
// body is quoted raw. A 201 counts as 2xx and succeeds.
TEST(LlmProvider, ErrorRepliesFailWithTheProvidersMessage) {
  struct Case {
    int status;
    const char* body;
    bool success;
    const char* error_part;  // in the error on failure
    const char* answer;      // on success
  };
  const Case cases[] = {
      {401, R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})",
       false, "OpenAI answered HTTP 401: Incorrect API key provided", ""},
      {200, R"({"error":{"code":429,"message":"quota exceeded"}})", false,
       "OpenAI answered with an error: quota exceeded", ""},
      {404, R"({"error":"model \"x\" not found"})", false, "HTTP 404: model \"x\" not found", ""},
      {502, "<html>Bad gateway</html>", false, "HTTP 502: <html>Bad gateway</html>", ""},
      {200, "not json", false, "not JSON", ""},
      // A success reply without the answer member: answered, with an empty answer.
      {200, R"({"id":"x","choices":[]})", true, "", ""},
      {201, R"({"choices":[{"message":{"content":"created"}}]})", true, "", "created"},
  };
  // One provider for all cases: each answer() call replaces the scripted reply before the next
  // request.
  StandInProvider provider;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    provider.answer(c.status, c.body);
    ProviderReply reply =
        call_llm_provider(request_for("OpenAI", provider.base_url() + "/v1/chat/completions"),
                          "p", {});
    EXPECT_EQ(reply.success, c.success);
    if (c.success) {
      EXPECT_EQ(reply.answer, c.answer);
    } else {
      EXPECT_NE(reply.error.find(c.error_part), std::string::npos) << reply.error;
      // Checked on every failing case, including those that quote the provider's own body.
      EXPECT_EQ(reply.error.find("sk-1"), std::string::npos) << "the key must not show";
    }
  }
}

// An empty URL, one without a scheme, an ftp URL and one with user:password are all refused before
// any connection is tried.
TEST(LlmProvider, UnusableEndpointsFailWithoutSending) {
  for (const char* url : {"", "api.openai.com/v1/chat/completions", "ftp://127.0.0.1/x",
                          "https://user:pw@127.0.0.1/x"}) {
    ProviderReply reply = call_llm_provider(request_for("OpenAI", url), "p", {});
    EXPECT_FALSE(reply.success) << url;
    EXPECT_FALSE(reply.error.empty()) << url;
  }
  // Nothing listens on a port that was free a moment ago.
  ProviderReply reply = call_llm_provider(
      request_for("Mistral", "http://127.0.0.1:" + std::to_string(testsupport::free_port()) +
                                 "/v1/chat/completions"),
      "p", {});
  EXPECT_FALSE(reply.success);
  // The connect failure names the publisher, here one outside the families tested above.
  EXPECT_NE(reply.error.find("cannot connect to Mistral"), std::string::npos) << reply.error;
}

// The call with the test CA in ca_file succeeds. Without it, the handshake fails, so the only
// recorded request is the trusted one.
TEST(LlmProvider, HttpsTrustsOnlyTheGivenAuthority) {
  testsupport::TempDir dir;
  auto certs = testsupport::make_test_certificates(dir.path());
  StandInProvider provider(certs.cert_file.string(), certs.key_file.string());
  provider.answer(200, R"({"content":[{"text":"over tls"}]})");
  const ProviderRequest claude = request_for("Claude", provider.base_url(true) + "/v1/messages");

  http::OutgoingHttpOptions trusted;
  trusted.ca_file = certs.ca_file.string();
  ProviderReply ok = call_llm_provider(claude, "p", trusted);
  EXPECT_TRUE(ok.success) << ok.error;
  EXPECT_EQ(ok.answer, "over tls");

  ProviderReply refused = call_llm_provider(claude, "p", {});
  EXPECT_FALSE(refused.success);
  EXPECT_NE(refused.error.find("certificate of Claude"), std::string::npos) << refused.error;
  EXPECT_EQ(provider.request_count(), 1u) << "nothing is sent to an unverified server";
}

// The server takes the request and then sends nothing. The 400 ms read limit must end the call,
// well under the 10 s bound, long before the 5 min default deadline.
TEST(LlmProvider, AStalledReplyEndsAtTheReadLimit) {
  StandInProvider provider;
  provider.answer([](const RecordedRequest&) { return StandInReply{200, "", /*stall=*/true}; });
  ProviderLimits limits;
  limits.read_timeout = std::chrono::milliseconds(400);
  auto start = std::chrono::steady_clock::now();
  ProviderReply reply = call_llm_provider(
      request_for("Gemini", provider.base_url() + "/v1beta/models/"), "p", {}, limits);
  EXPECT_FALSE(reply.success);
  EXPECT_NE(reply.error.find("no complete reply from Gemini"), std::string::npos) << reply.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The whole call has a deadline besides the wait for each read, and a reply is read up to a size.
TEST(LlmProvider, DeadlineAndSizeLimitsEndTheCall) {
  const std::string answer_json = R"({"choices":[{"message":{"content":"fits"}}]})";
  // A valid reply padded with blanks to `size` bytes.
  auto padded = [&](size_t size) { return answer_json + std::string(size - answer_json.size(), ' '); };
  // The StandInReply fields used here are, in order: status, body, stall, bytes per piece and the
  // pause between pieces.
  struct Case {
    const char* name;
    StandInReply reply;
    size_t max_reply_bytes;  // 0: the service's default
    const char* error;       // expected in the error; nullptr: the call succeeds
  };
  const size_t kMiB = 1024 * 1024;
  // "trickles" sends 200 bytes at one byte per 100 ms, which takes about 20 s, so the 1500 ms
  // deadline ends it. The 9 MiB cases exceed the default 8 MiB, whether the size is announced by
  // the length or only found while the 1 MiB pieces are read. With a limit of 1000, exactly 1000
  // bytes (10 pieces of 100) pass but 1001 fail, so the limit is inclusive. An oversized 500 reply
  // reports the size, not the status.
  const Case cases[] = {
      {"never answers", {200, "", true}, 0, "OpenAI did not complete its reply within 1500 ms"},
      // A byte every 100 ms never trips the wait for data: only the deadline ends it.
      {"trickles", {200, padded(200), false, 1, std::chrono::milliseconds(100)}, 0,
       "OpenAI did not complete its reply within 1500 ms"},
      {"9 MiB with its length", {200, padded(9 * kMiB)}, 0,
       "OpenAI sent a reply longer than the limit of 8 MiB; it was not kept"},
      {"9 MiB in pieces", {200, padded(9 * kMiB), false, kMiB}, 0,
       "OpenAI sent a reply longer than the limit of 8 MiB; it was not kept"},
      {"at the limit", {200, padded(1000), false, 100}, 1000, nullptr},
      {"one byte over", {200, padded(1001), false, 100}, 1000,
       "longer than the limit of 1000 bytes"},
      {"an error reply over the limit", {500, padded(2000)}, 1000,
       "longer than the limit of 1000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInProvider provider;
    provider.answer([&](const RecordedRequest&) { return c.reply; });
    ProviderLimits limits;
    limits.read_timeout = std::chrono::seconds(20);  // longer than any case: not what ends them
    limits.reply_deadline = std::chrono::milliseconds(1500);
    // 0 keeps the default of 8 MiB (8 << 20).
    if (c.max_reply_bytes) limits.max_reply_bytes = c.max_reply_bytes;
    ProviderReply reply = call_llm_provider(
        request_for("OpenAI", provider.base_url() + "/v1/chat/completions"), "p", {}, limits);
    if (c.error == nullptr) {
      EXPECT_TRUE(reply.success) << reply.error;
      EXPECT_EQ(reply.answer, "fits");
    } else {
      EXPECT_FALSE(reply.success);
      // Neither a deadline nor a size failure counts as a cancel.
      EXPECT_FALSE(reply.cancelled);
      EXPECT_NE(reply.error.find(c.error), std::string::npos) << reply.error;
      EXPECT_TRUE(reply.answer.empty());
    }
  }
}

// The canceller waits up to 500 × 10 ms = 5 s for the request to reach the server, then cancels,
// so the cancel hits a call already in flight. A second call on the same, already cancelled
// watchdog must not be sent.
TEST(LlmProvider, ACancelEndsTheCallInFlightAndSendsNoMore) {
  StandInProvider provider;
  provider.answer([](const RecordedRequest&) { return StandInReply{200, "", /*stall=*/true}; });
  const ProviderRequest request = request_for("Claude", provider.base_url() + "/v1/messages");
  http::CallWatchdog watchdog;
  std::thread canceller([&] {
    for (int i = 0; i < 500 && provider.request_count() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    watchdog.cancel_all();
  });
  // The default limits would wait minutes; the cancel ends the call.
  ProviderReply reply = call_llm_provider(request, "p", {}, {}, &watchdog);
  // Joined before the checks, so cancel_all() has surely run before `later` is made.
  canceller.join();
  EXPECT_FALSE(reply.success);
  EXPECT_TRUE(reply.cancelled);
  EXPECT_NE(reply.error.find("cancelled"), std::string::npos) << reply.error;

  ProviderReply later = call_llm_provider(request, "p", {}, {}, &watchdog);
  EXPECT_TRUE(later.cancelled);
  EXPECT_EQ(provider.request_count(), 1u) << "a cancelled watchdog lets no call out";
}

// "Local LLM" may run on a CPU: it is asked for a bounded, streamed answer, so that a slow answer
// that keeps coming is not cut by the wait for data, while one that stops coming still is.
TEST(LlmProvider, LocalLlmStreamsABoundedAnswer) {
  // Server-sent events: each piece is a "data: " line holding choices[0].delta.content, ended by a
  // blank line, and the stream ends with [DONE]. The answer is the pieces joined in order.
  std::string events;
  for (const char* piece : {"Slow", " but", " steady", " answer"}) {
    events += "data: " +
              nlohmann::json{{"choices", {{{"delta", {{"content", piece}}}, {"index", 0}}}}}.dump() +
              "\n\n";
  }
  events += "data: [DONE]\n\n";
  const std::string whole = R"({"choices":[{"message":{"content":"Slow but steady answer"}}]})";
  StandInProvider provider;
  // Like a CPU-bound server: a piece every 250 ms when streaming, else everything after 1.5 s.
  provider.answer([&](const RecordedRequest& r) {
    StandInReply reply;
    // The server branches on the request's "stream" flag. Streaming sends events.size()/5+1 bytes
    // per piece, so at most 5 pieces, 250 ms apart, each under the 700 ms limit. Without
    // streaming, nothing arrives for 1500 ms, which would exceed it. So a success shows the stream
    // was requested.
    if (nlohmann::json::parse(r.body).value("stream", false)) {
      reply = {200, events, false, events.size() / 5 + 1, std::chrono::milliseconds(250),
               "text/event-stream"};
    } else {
      reply = {200, whole, false, whole.size(), std::chrono::milliseconds(1500)};
    }
    return reply;
  });
  ProviderLimits limits;
  // Local LLM calls use local_read_timeout, not read_timeout.
  limits.local_read_timeout = std::chrono::milliseconds(700);
  limits.local_max_tokens = 321;
  const ProviderRequest local = request_for("Local LLM", provider.base_url() + "/v1/chat/completions",
                                            "local-model", "");
  ProviderReply reply = call_llm_provider(local, "p", {}, limits);
  ASSERT_TRUE(reply.success) << reply.error;
  EXPECT_EQ(reply.answer, "Slow but steady answer");
  // Unlike the other OpenAI-shaped bodies, this one carries "max_tokens" from local_max_tokens
  // (321) and "stream":true.
  EXPECT_EQ(provider.requests()[0].body,
            R"({"max_tokens":321,"messages":[{"content":"You are a helpful research assistant","role":"system"},{"content":"p","role":"user"}],"model":"local-model","stream":true})");

  // A stream that stops coming, an error event and a stream with no event at all fail.
  struct Case {
    std::string body;
    std::chrono::milliseconds pause;
    const char* error;
  };
  // The first case pauses 1200 ms, over the 700 ms limit. In the third, an "error:" event after a
  // partial delta fails the call, and the "Half" already received is not kept. A stream with only
  // a ": keep-alive" comment holds no event and fails as empty.
  const Case failures[] = {
      {events, std::chrono::milliseconds(1200), "no complete reply from Local LLM"},
      {"data: {\"error\":{\"message\":\"context is full\"}}\n\n", std::chrono::milliseconds(0),
       "Local LLM answered with an error: context is full"},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"Half\"}}]}\n\n"
       "error: {\"code\":500,\"message\":\"out of memory\",\"type\":\"server_error\"}\n\n",
       std::chrono::milliseconds(0), "Local LLM answered with an error: out of memory"},
      {": keep-alive\n\n", std::chrono::milliseconds(0), "empty stream"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.error);
    provider.answer([&](const RecordedRequest&) {
      // The whole body goes out as one piece after the pause.
      return StandInReply{200, c.body, false, c.body.size(), c.pause, "text/event-stream"};
    });
    ProviderReply failed = call_llm_provider(local, "p", {}, limits);
    EXPECT_FALSE(failed.success);
    EXPECT_NE(failed.error.find(c.error), std::string::npos) << failed.error;
  }
}

// apply_override takes "Name=URL" and returns "" on success, here setting GLM_API_URL for "Z.ai".
// A missing "=", an unknown name, an unusable URL or an empty one each return a message.
TEST(ProviderTable, OverridesAndFamilies) {
  ProviderEndpoints endpoints;
  EXPECT_EQ(endpoints.url_for("Local LLM"), "http://127.0.0.1:8080/v1/chat/completions");
  EXPECT_EQ(endpoints.url_for("Nobody"), "");
  EXPECT_EQ(endpoints.apply_override("Z.ai=http://127.0.0.1:9/x"), "");
  EXPECT_EQ(endpoints.GLM_API_URL, "http://127.0.0.1:9/x");
  for (const char* bad : {"Z.ai", "Nobody=http://127.0.0.1/", "OpenAI=not a url", "OpenAI="}) {
    EXPECT_NE(endpoints.apply_override(bad), "") << bad;
  }
  // Refused overrides leave the table at its defaults.
  EXPECT_EQ(endpoints.OPENAI_API_URL, ProviderEndpoints{}.OPENAI_API_URL);
  EXPECT_EQ(family_of("Claude"), RequestFamily::kAnthropic);
  EXPECT_EQ(family_of("Gemini"), RequestFamily::kGemini);
  EXPECT_EQ(family_of("Ollama"), RequestFamily::kOpenAI);
  // Publisher names match case-sensitively: "claude" falls back to the OpenAI family.
  EXPECT_EQ(family_of("claude"), RequestFamily::kOpenAI);
}

}  // namespace
}  // namespace agents
