#include "agents/llm_provider.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "store/provider_endpoints.h"

namespace agents {

namespace {

using json = nlohmann::json;

// Serialises a request body: compact, members in ascending byte order (nlohmann::json keeps
// objects sorted), invalid UTF-8 in extracted text replaced rather than thrown on.
std::string dump(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string openai_body(const std::string& model, const std::string& prompt) {
  json body;
  body["messages"] = json::array({{{"content", kSystemInstruction}, {"role", "system"}},
                                  {{"content", prompt}, {"role", "user"}}});
  body["model"] = model;
  body["stream"] = false;
  return dump(body);
}

std::string anthropic_body(const std::string& model, const std::string& prompt) {
  json body;
  body["max_tokens"] = kAnthropicMaxTokens;
  body["messages"] = json::array({{{"content", prompt}, {"role", "user"}}});
  body["model"] = model;
  body["stream"] = false;
  body["system"] = kSystemInstruction;
  return dump(body);
}

std::string gemini_body(const std::string& prompt) {
  json body;
  body["contents"] = json::array({{{"parts", json::array({{{"text", prompt}}})}}});
  body["system_instruction"] = {{"parts", json::array({{{"text", kSystemInstruction}}})}};
  return dump(body);
}

// The element 0 of `array_member` of `object`, when it is a non-empty array.
const json* first_of(const json& object, const char* array_member) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(array_member);
  if (it == object.end() || !it->is_array() || it->empty()) return nullptr;
  return &(*it)[0];
}

// `object`[member] when `object` is an object holding a string there.
const std::string* string_member(const json* object, const char* member) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(member);
  if (it == object->end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

const json* object_member(const json* object, const char* member) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(member);
  return it == object->end() ? nullptr : &*it;
}

std::string read_answer(RequestFamily family, const json& reply) {
  const std::string* answer = nullptr;
  switch (family) {
    case RequestFamily::kOpenAI:
      // Chat completions: choices[0].message.content. Ollama's /api/chat: message.content.
      answer = string_member(object_member(first_of(reply, "choices"), "message"), "content");
      if (answer == nullptr) answer = string_member(object_member(&reply, "message"), "content");
      break;
    case RequestFamily::kAnthropic:
      answer = string_member(first_of(reply, "content"), "text");
      break;
    case RequestFamily::kGemini: {
      const json* content = object_member(first_of(reply, "candidates"), "content");
      answer = content ? string_member(first_of(*content, "parts"), "text") : nullptr;
      break;
    }
  }
  return answer ? *answer : std::string();
}

// The provider's own words from an error reply: "error" as a string, or its "message".
std::string error_message(const json& reply) {
  const json* error = object_member(&reply, "error");
  if (error == nullptr) return {};
  if (error->is_string()) return error->get<std::string>();
  if (const std::string* message = string_member(error, "message")) return *message;
  return dump(*error);
}

// A short, single-line excerpt of a body that is not JSON.
std::string excerpt(const std::string& body) {
  std::string text = body.substr(0, 200);
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return body.size() > 200 ? text + "..." : text;
}

std::string transport_error(httplib::Error error, const std::string& who, const http::Url& url,
                            const http::OutgoingHttpOptions& options) {
  const std::string where = url.host + ":" + std::to_string(url.port);
  switch (error) {
    case httplib::Error::Connection:
    case httplib::Error::ConnectionTimeout:
      return "cannot connect to " + who + " at " + where;
    case httplib::Error::Read:
      return "no complete reply from " + who + " at " + where + " (connection lost, or nothing for " +
             std::to_string(options.read_timeout.count() / 1000) + " s)";
    case httplib::Error::Write:
      return "the request to " + who + " at " + where + " could not be sent";
    case httplib::Error::SSLConnection:
      return "the TLS handshake with " + who + " at " + where + " failed";
    case httplib::Error::SSLServerVerification:
      return "the certificate of " + who + " at " + where +
             " could not be verified (a private authority can be trusted with --ca-file)";
    case httplib::Error::SSLLoadingCerts:
      return "the trusted certificates could not be loaded";
    default:
      return "the request to " + who + " at " + where + " failed: " + httplib::to_string(error);
  }
}

ProviderReply failure(std::string error) {
  ProviderReply reply;
  reply.error = std::move(error);
  return reply;
}

}  // namespace

ProviderReply call_llm_provider(const ProviderRequest& request, const std::string& prompt,
                                const http::OutgoingHttpOptions& options) {
  const std::string who = request.publisher.empty() ? std::string("the provider") : request.publisher;
  if (request.api_url.empty()) {
    return failure("no endpoint is known for the provider \"" + request.publisher + "\"");
  }
  std::string url_error;
  std::optional<http::Url> url = http::parse_url(request.api_url, &url_error);
  if (!url) return failure("the endpoint of " + who + " cannot be used: " + url_error);

  const RequestFamily family = family_of(request.publisher);
  httplib::Headers headers;
  std::string path = url->target;
  std::string body;
  switch (family) {
    case RequestFamily::kOpenAI:
      headers.emplace("Authorization", "Bearer " + request.api_key);
      body = openai_body(request.model, prompt);
      break;
    case RequestFamily::kAnthropic:
      headers.emplace("x-api-key", request.api_key);
      headers.emplace("anthropic-version", "2023-06-01");
      body = anthropic_body(request.model, prompt);
      break;
    case RequestFamily::kGemini:
      headers.emplace("x-goog-api-key", request.api_key);
      path += request.model + ":generateContent";
      body = gemini_body(prompt);
      break;
  }

  std::string client_error;
  std::unique_ptr<httplib::ClientImpl> client = http::make_client(*url, options, &client_error);
  if (!client) return failure("cannot call " + who + ": " + client_error);
  httplib::Result result = client->Post(path, headers, body, "application/json");
  if (!result) return failure(transport_error(result.error(), who, *url, options));

  const int status = result->status;
  json reply = json::parse(result->body, nullptr, /*allow_exceptions=*/false);
  const bool is_json = !reply.is_discarded();
  const bool ok_status = status >= 200 && status <= 299;
  if (!ok_status) {
    std::string message = is_json ? error_message(reply) : std::string();
    if (message.empty()) message = excerpt(result->body);
    return failure(who + " answered HTTP " + std::to_string(status) +
                   (message.empty() ? std::string() : ": " + message));
  }
  if (!is_json) return failure(who + " answered with a body that is not JSON: " + excerpt(result->body));
  if (reply.is_object() && reply.contains("error")) {
    return failure(who + " answered with an error: " + error_message(reply));
  }
  ProviderReply out;
  out.success = true;
  out.answer = read_answer(family, reply);
  return out;
}

}  // namespace agents
