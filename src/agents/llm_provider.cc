/*
 * Sends one prompt to a language-model provider and turns whatever comes back into a
 * ProviderReply, which holds either an answer or a readable error sentence. The publisher picks
 * one of three request shapes (chat completions, Anthropic messages or Gemini generateContent)
 * with its key header, and the limits set the timeouts and one deadline for the whole reply. The
 * reply is read as it arrives, through a handler for the head and a receiver for the body: the
 * size is capped, and an event stream is parsed line by line while any other body is collected for
 * JSON. A CallWatchdog watch, shared with the caller or made here, can end the call at the
 * deadline or cancel it when the service stops.
 */
#include "agents/llm_provider.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "store/provider_endpoints.h"

namespace agents {

namespace {

using json = nlohmann::json;

// Serialises a request body: compact, members in ascending byte order (nlohmann::json keeps
// objects sorted), invalid UTF-8 in extracted text replaced rather than thrown on.
std::string dump(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

// `max_tokens` > 0: a request for the local server, which streams its answer and stops at that
// many tokens.
std::string openai_body(const std::string& model, const std::string& prompt, int max_tokens = 0) {
  // Members can be set in any order because the dump writes them sorted; max_tokens appears only
  // in a request for the local server.
  json body;
  if (max_tokens > 0) body["max_tokens"] = max_tokens;
  // The system instruction goes first and the prompt second, so the prompt is messages[1].
  body["messages"] = json::array({{{"content", kSystemInstruction}, {"role", "system"}},
                                  {{"content", prompt}, {"role", "user"}}});
  body["model"] = model;
  // Streaming is on exactly when max_tokens is above 0, that is, only for the local server.
  body["stream"] = max_tokens > 0;
  return dump(body);
}

std::string anthropic_body(const std::string& model, const std::string& prompt) {
  json body;
  // This shape always carries a fixed max_tokens and puts the system instruction in its own
  // top-level member.
  body["max_tokens"] = kAnthropicMaxTokens;
  body["messages"] = json::array({{{"content", prompt}, {"role", "user"}}});
  body["model"] = model;
  body["stream"] = false;
  body["system"] = kSystemInstruction;
  return dump(body);
}

std::string gemini_body(const std::string& prompt) {
  json body;
  // This body has no model member; the model goes into the request path instead.
  body["contents"] = json::array({{{"parts", json::array({{{"text", prompt}}})}}});
  body["system_instruction"] = {{"parts", json::array({{{"text", kSystemInstruction}}})}};
  return dump(body);
}

// The element 0 of `array_member` of `object`, when it is a non-empty array.
const json* first_of(const json& object, const char* array_member) {
  // Gives null for a non-object, a missing member, or one that is not an array or is empty, so
  // lookups can be chained without checks.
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

// Returns the member whatever its type; the next lookup checks the type.
const json* object_member(const json* object, const char* member) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(member);
  return it == object->end() ? nullptr : &*it;
}

// Gives an empty string when the expected path is absent, so a 2xx JSON reply with no answer still
// counts as success.
std::string read_answer(RequestFamily family, const json& reply) {
  const std::string* answer = nullptr;
  switch (family) {
    case RequestFamily::kOpenAI:
      // Chat completions: choices[0].message.content. Ollama's /api/chat: message.content.
      answer = string_member(object_member(first_of(reply, "choices"), "message"), "content");
      // The fallback covers servers that reply with a single top-level message instead of choices.
      if (answer == nullptr) answer = string_member(object_member(&reply, "message"), "content");
      break;
    case RequestFamily::kAnthropic:
      answer = string_member(first_of(reply, "content"), "text");
      break;
    case RequestFamily::kGemini: {
      const json* content = object_member(first_of(reply, "candidates"), "content");
      // Gemini's answer is at candidates[0].content.parts[0].text.
      answer = content ? string_member(first_of(*content, "parts"), "text") : nullptr;
      break;
    }
  }
  return answer ? *answer : std::string();
}

// The provider's own words from an error reply: "error" as a string, or its "message".
std::string error_message(const json& reply) {
  // Empty when there is no "error" member; an error that is neither a string nor holds a message
  // string is given in serialised form.
  const json* error = object_member(&reply, "error");
  if (error == nullptr) return {};
  if (error->is_string()) return error->get<std::string>();
  if (const std::string* message = string_member(error, "message")) return *message;
  return dump(*error);
}

// A short, single-line excerpt of a body that is not JSON.
std::string excerpt(const std::string& body) {
  // Example: a 250-byte body gives its first 200 bytes with line breaks and tabs made spaces,
  // followed by "...".
  std::string text = body.substr(0, 200);
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return body.size() > 200 ? text + "..." : text;
}

// A streamed chat-completions reply ("text/event-stream"): lines "data: <json>", one per piece of
// the answer, ended by "data: [DONE]". Fed as the bytes arrive.
class EventStream {
 public:
  // Only complete lines are handled; a partial line stays in pending_ until a later chunk finishes
  // it. Example: "data: {...}\nda" handles one line and keeps "da".
  void feed(const char* data, std::size_t size) {
    pending_.append(data, size);
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      line(std::string_view(pending_).substr(start, end - start));
    }
    pending_.erase(0, start);
  }
  // Takes the last line when the reply did not end with a line break.
  void finish() {
    if (!pending_.empty()) line(pending_);
    pending_.clear();
  }

  const std::string& answer() const { return answer_; }
  // The provider's error event, or why the stream could not be read; empty when neither.
  const std::string& error() const { return error_; }
  bool any_event() const { return events_ > 0; }

 private:
  void line(std::string_view text) {
    // Strips the carriage return of CRLF line ends.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // "data:" carries a piece; some servers report a failure in the middle of a stream on an
    // "error:" line. Comments, "event:" and "id:" lines and blank lines carry nothing.
    const bool error_line = text.substr(0, 6) == "error:";
    if (!error_line && text.substr(0, 5) != "data:") return;
    text.remove_prefix(error_line ? 6 : 5);
    if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    // The end marker is neither a piece nor an event, so a stream holding only it counts as empty.
    if (text == "[DONE]") return;
    json event = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (event.is_discarded()) {
      // Only the first unreadable piece is reported; later ones do not overwrite it.
      if (error_.empty()) {
        error_ = error_line ? excerpt(std::string(text))
                            : "a streamed piece is not JSON: " + excerpt(std::string(text));
      }
      return;
    }
    // Only pieces that parsed as JSON count toward any_event().
    ++events_;
    if (error_line) {
      const std::string message = error_message(event);
      // An error event may carry the usual error member, a bare message string, or neither, in
      // which case it is given in serialised form.
      error_ = !message.empty() ? message
               : event.is_object() && event.contains("message") && event["message"].is_string()
                   ? event["message"].get<std::string>()
                   : dump(event);
      return;
    }
    // An error reported on a data line ends the reading of that piece as well.
    if (event.is_object() && event.contains("error")) {
      error_ = error_message(event);
      return;
    }
    const json* choice = first_of(event, "choices");
    // Streamed chunks carry their text in delta.content; a server that sends the whole message in
    // one event is read through message.content.
    const std::string* piece = string_member(object_member(choice, "delta"), "content");
    if (piece == nullptr) piece = string_member(object_member(choice, "message"), "content");
    if (piece != nullptr) answer_ += *piece;
  }

  std::string pending_;  // the start of a line not yet complete
  std::string answer_;
  std::string error_;
  int events_ = 0;
};

// 30000 gives "30 s" and 1500 gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

std::string size_text(std::size_t bytes) {
  // 8388608 gives "8 MiB", and any size that is not whole MiB is given in bytes.
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string transport_error(httplib::Error error, const std::string& who, const http::Url& url,
                            const http::OutgoingHttpOptions& options) {
  // Every message names the host and port, so a bad endpoint shows in the reason.
  const std::string where = url.host + ":" + std::to_string(url.port);
  switch (error) {
    case httplib::Error::Connection:
    case httplib::Error::ConnectionTimeout:
      return "cannot connect to " + who + " at " + where;
    case httplib::Error::Read:
      // The idle limit quoted is the per-call read timeout, not the deadline for the whole reply.
      return "no complete reply from " + who + " at " + where + " (connection lost, or nothing for " +
             seconds_text(options.read_timeout) + ")";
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

// Only the error is set; success keeps the value ProviderReply starts with.
ProviderReply failure(std::string error) {
  ProviderReply reply;
  reply.error = std::move(error);
  return reply;
}

}  // namespace

ProviderReply call_llm_provider(const ProviderRequest& request, const std::string& prompt,
                                const http::OutgoingHttpOptions& options,
                                const ProviderLimits& limits, http::CallWatchdog* watchdog) {
  const std::string who = request.publisher.empty() ? std::string("the provider") : request.publisher;
  // An empty URL means no endpoint is set for this publisher; nothing is parsed or sent.
  if (request.api_url.empty()) {
    return failure("no endpoint is known for the provider \"" + request.publisher + "\"");
  }
  std::string url_error;
  std::optional<http::Url> url = http::parse_url(request.api_url, &url_error);
  if (!url) return failure("the endpoint of " + who + " cannot be used: " + url_error);

  const bool local = request.publisher == kLocalLlmPublisher;
  const RequestFamily family = family_of(request.publisher);
  httplib::Headers headers;
  std::string path = url->target;
  std::string body;
  switch (family) {
    case RequestFamily::kOpenAI:
      headers.emplace("Authorization", "Bearer " + request.api_key);
      // For the local server the token limit is at least 1, so a limit of 0 or below still gives a
      // streaming request.
      body = openai_body(request.model, prompt, local ? std::max(1, limits.local_max_tokens) : 0);
      break;
    case RequestFamily::kAnthropic:
      headers.emplace("x-api-key", request.api_key);
      // Anthropic requires the version header on every request.
      headers.emplace("anthropic-version", "2023-06-01");
      body = anthropic_body(request.model, prompt);
      break;
    case RequestFamily::kGemini:
      headers.emplace("x-goog-api-key", request.api_key);
      // The model name and ":generateContent" are appended straight to the endpoint's target.
      path += request.model + ":generateContent";
      body = gemini_body(prompt);
      break;
  }

  // The caller's options are copied so that the timeouts can be replaced for this call only.
  http::OutgoingHttpOptions call_options = options;
  call_options.connect_timeout = limits.connect_timeout;
  call_options.read_timeout = local ? limits.local_read_timeout : limits.read_timeout;
  // The deadline covers the whole call, beyond the timeouts applied to each connect and read.
  const std::chrono::milliseconds whole = local ? limits.local_reply_deadline : limits.reply_deadline;

  std::string client_error;
  std::unique_ptr<httplib::ClientImpl> client =
      http::make_client(*url, call_options, &client_error);
  if (!client) return failure("cannot call " + who + ": " + client_error);

  std::optional<http::CallWatchdog> own_watchdog;
  // The optional keeps a watchdog of its own alive for the call when the caller passed none.
  if (watchdog == nullptr) watchdog = &own_watchdog.emplace();
  // Declared after the client: it must be gone before the client is.
  http::CallWatchdog::Watch watch(*watchdog, *client, std::chrono::steady_clock::now() + whole);
  auto cancelled = [&] {
    ProviderReply reply = failure("the call to " + who + " was cancelled: the service is stopping");
    reply.cancelled = true;
    return reply;
  };
  // A stop that began before the request was sent returns at once without sending it.
  if (watch.ending() == http::CallWatchdog::Ending::kCancelled) return cancelled();

  // The reply is read through handlers, so that it is never held beyond the limit.
  std::string raw;  // the body, when it is not an event stream
  EventStream stream;
  bool is_stream = false;
  bool too_large = false;
  bool late = false;
  std::size_t received = 0;
  httplib::Request req;
  req.method = "POST";
  req.path = path;
  req.headers = headers;
  req.headers.emplace("Content-Type", "application/json");
  req.body = std::move(body);
  // The head is checked before any body arrives: an announced length over the limit stops the call
  // without reading a byte, and a Content-Length that does not parse is ignored, leaving the count
  // during reading to catch it.
  req.response_handler = [&](const httplib::Response& head) {
    is_stream = head.get_header_value("Content-Type").rfind("text/event-stream", 0) == 0;
    const std::string length = head.get_header_value("Content-Length");
    if (!length.empty()) {
      errno = 0;
      char* end = nullptr;
      unsigned long long announced = std::strtoull(length.c_str(), &end, 10);
      if (errno == 0 && end != length.c_str() && announced > limits.max_reply_bytes) {
        too_large = true;
        return false;
      }
    }
    return true;
  };
  // The deadline is checked on every chunk, and the running total counts stream and plain bytes
  // alike.
  req.content_receiver = [&](const char* data, std::size_t size, uint64_t, uint64_t) {
    if (watch.deadline_passed()) {
      late = true;
      return false;
    }
    received += size;
    if (received > limits.max_reply_bytes) {
      too_large = true;
      raw.clear();
      // shrink_to_fit frees the buffer, so a reply over the limit is not held in memory.
      raw.shrink_to_fit();
      return false;
    }
    if (is_stream) {
      stream.feed(data, size);
    } else {
      raw.append(data, size);
    }
    return true;
  };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  const bool sent = client->send(req, res, error);
  const http::CallWatchdog::Ending ending = watch.ending();
  // Cancellation is checked first, then size, then the deadline, so a stop is never reported as a
  // timeout or a transport error.
  if (ending == http::CallWatchdog::Ending::kCancelled) return cancelled();
  if (too_large) {
    return failure(who + " sent a reply longer than the limit of " +
                   size_text(limits.max_reply_bytes) + "; it was not kept");
  }
  // A failed send after the deadline is treated as a timeout and not given httplib's error.
  if (ending == http::CallWatchdog::Ending::kDeadline || late ||
      (!sent && watch.deadline_passed())) {
    return failure(who + " did not complete its reply within " + seconds_text(whole));
  }
  if (!sent) return failure(transport_error(error, who, *url, call_options));

  const int status = res.status;
  const bool ok_status = status >= 200 && status <= 299;
  if (is_stream) {
    stream.finish();
    // An error in the stream, or any non-2xx status, fails the call even if some text already
    // arrived.
    if (!ok_status || !stream.error().empty()) {
      std::string message = stream.error();
      return failure(ok_status ? who + " answered with an error: " + message
                               : who + " answered HTTP " + std::to_string(status) +
                                     (message.empty() ? std::string() : ": " + message));
    }
    // A 2xx stream with no JSON event is a failure, not an empty answer.
    if (!stream.any_event()) return failure(who + " sent an empty stream of events");
    ProviderReply out;
    out.success = true;
    out.answer = stream.answer();
    return out;
  }

  json reply = json::parse(raw, nullptr, /*allow_exceptions=*/false);
  const bool is_json = !reply.is_discarded();
  // Example: status 401 with {"error":{"message":"Incorrect API key provided"}} gives "OpenAI
  // answered HTTP 401: Incorrect API key provided"; a body that is not JSON is quoted as an
  // excerpt.
  if (!ok_status) {
    std::string message = is_json ? error_message(reply) : std::string();
    if (message.empty()) message = excerpt(raw);
    return failure(who + " answered HTTP " + std::to_string(status) +
                   (message.empty() ? std::string() : ": " + message));
  }
  if (!is_json) return failure(who + " answered with a body that is not JSON: " + excerpt(raw));
  // Some servers report an error inside a 2xx JSON body, and that also fails the call.
  if (reply.is_object() && reply.contains("error")) {
    return failure(who + " answered with an error: " + error_message(reply));
  }
  ProviderReply out;
  out.success = true;
  out.answer = read_answer(family, reply);
  return out;
}

}  // namespace agents
