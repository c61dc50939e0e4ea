// The LLM provider client: one prompt to one chat model over one of three request families
// (OpenAI-style chat completions, Anthropic messages, Gemini generateContent), and the answer read
// back from the reply.
//
// Thread-safe: every call builds its own HTTP client; nothing is shared between calls.
#pragma once

#include <string>

#include "base/outgoing_http.h"

namespace agents {

// The fixed system instruction of every request.
inline constexpr const char* kSystemInstruction = "You are a helpful research assistant";
// "max_tokens" of Anthropic requests (that API requires it).
inline constexpr int kAnthropicMaxTokens = 4096;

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
  // the transport failure or the HTTP status. Never holds the API key.
  std::string error;
};

// Sends `prompt` with the family of `request.publisher` and reads the answer.
//
// A call fails (success false, `error` set) when the URL cannot be used, no reply arrives (no
// connection, TLS or certificate failure, a time limit of `options`), the reply's HTTP status is
// outside 2xx, its body is not JSON, or the JSON holds an "error" member. It succeeds otherwise,
// with the answer member of the family's reply, or "" when that member is missing. No retry.
ProviderReply call_llm_provider(const ProviderRequest& request, const std::string& prompt,
                                const http::OutgoingHttpOptions& options);

}  // namespace agents
