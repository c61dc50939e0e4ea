// The LLM provider client: one prompt to one chat model over one of three request families
// (OpenAI-style chat completions, Anthropic messages, Gemini generateContent), and the answer read
// back from the reply.
//
// Thread-safe: every call builds its own HTTP client; nothing is shared between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/outgoing_http.h"

namespace agents {

// The fixed system instruction of every request.
inline constexpr const char* kSystemInstruction = "You are a helpful research assistant";
// "max_tokens" of Anthropic requests (that API requires it).
inline constexpr int kAnthropicMaxTokens = 4096;

// The name of the service's own local LLM server in the provider table.
inline constexpr const char* kLocalLlmPublisher = "Local LLM";

// Limits of one provider call. The defaults are the service's; tests shorten them.
struct ProviderLimits {
  // Connecting (TCP) to the provider.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // Longest wait for the next bytes of the reply (or for the provider to take the request).
  std::chrono::milliseconds read_timeout{std::chrono::minutes(3)};
  // The whole call, from connecting to the last byte of the reply.
  std::chrono::milliseconds reply_deadline{std::chrono::minutes(5)};
  // "Local LLM" runs on this machine, possibly on its CPU only: its answer is streamed token by
  // token, but reading a long prompt comes before the first token, so it gets a longer wait for
  // data and a longer whole call.
  std::chrono::milliseconds local_read_timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds local_reply_deadline{std::chrono::minutes(30)};
  // "max_tokens" of "Local LLM" requests.
  int local_max_tokens = 2048;
  // The largest reply read (the raw body, as received). A longer one fails the call and nothing of
  // it is kept.
  std::size_t max_reply_bytes = std::size_t{8} << 20;
};

// Who is asked: the provider name (it picks the request family), the model, the endpoint URL from
// the provider table and the user's key.
struct ProviderRequest {
  std::string publisher;
  std::string model;
  std::string api_url;
  std::string api_key;
};

struct ProviderReply {
  bool success = false;
  // The answer on success; may be empty when the reply held no answer member of the family's
  // shape.
  std::string answer;
  // On failure, why, for the user: the provider's own error message when it sent one, otherwise
  // the transport failure, the HTTP status or the limit that ended the call. Never holds the API
  // key.
  std::string error;
  // The call was ended by CallWatchdog::cancel_all() (the service is stopping): not an answer
  // of the provider, and not to be recorded as one.
  bool cancelled = false;
};

// Sends `prompt` with the family of `request.publisher` and reads the answer. `options` gives the
// trusted certificates; the time limits and the reply size come from `limits`. "Local LLM" requests
// carry "max_tokens" and ask for a streamed reply, whose pieces are joined into the answer.
//
// The call is watched by `watchdog` (one of its own when null), which ends it when its deadline
// passes or when the watchdog is cancelled; a call watched by a cancelled watchdog is not sent.
//
// A call fails (success false, `error` set) when the URL cannot be used, no complete reply arrives
// (no connection, TLS or certificate failure, a time limit of `limits`, a cancel), the reply is
// longer than `limits.max_reply_bytes`, its HTTP status is outside 2xx, its body is not JSON (or
// not a stream of JSON events), or it holds an "error" member. It succeeds otherwise, with the
// answer member of the family's reply, or "" when that member is missing. No retry.
ProviderReply call_llm_provider(const ProviderRequest& request, const std::string& prompt,
                                const http::OutgoingHttpOptions& options,
                                const ProviderLimits& limits = {},
                                http::CallWatchdog* watchdog = nullptr);

}  // namespace agents
