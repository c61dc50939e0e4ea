/*
 * Turns request bodies into calls on Settings and ChatLog and builds each reply with envelope. A
 * handler parses the body, checks the required members in a fixed order with a code for each, and
 * reads values as strings, so a wrong type throws into the catch and gives 201 or 402. When the
 * owner reports kPrepareFailed the handler returns before send_json, leaving the response without
 * a body. The single-value setters share handle_setter through a table of texts and a
 * member-function pointer, and only some handlers add the any-origin header.
 */
#include "store/store_routes.h"

#include <optional>
#include <string>

namespace store {

namespace {

using http::envelope;
using http::has_member;
using http::json;

// Texts of one single-value setter route.
struct SetterRoute {
  const char* member;
  const char* success;
  const char* missing;
  const char* failed;
  // The Settings setter to call; all single-value setters share this signature, which lets one
  // table entry drive the whole route.
  WriteOutcome (Settings::*set)(const std::string&);
};

// A single-value setter: parse, test the member, read it as a string, change the setting. No
// reply body when the database statement could not be prepared.
void handle_setter(const SetterRoute& route, Settings& settings, const http::Request& req,
                   http::Response& res) {
  json reply;
  try {
    json body = json::parse(req.body);
    // A body that parses but is not an object, such as [] or "x", also ends here with 400, as the
    // tests expect.
    if (!has_member(body, route.member)) {
      reply = envelope(400, route.missing);
    } else {
      // get<std::string> throws on any other JSON type, so {"model":5} reaches the catch and gives
      // 201 with the route's failed text.
      std::string value = body.at(route.member).get<std::string>();
      // The value is already changed in memory at this point; returning skips send_json, so the
      // client gets an empty body.
      if ((settings.*route.set)(value) == WriteOutcome::kPrepareFailed) return;
      reply = envelope(200, route.success);
    }
  } catch (const std::exception&) {
    // Parse and type errors alike give 201 with the fixed text; the exception text is never sent
    // back by these routes.
    reply = envelope(201, route.failed);
  }
  http::send_json(res, reply);
}

// The text of a JSON error without the excerpt of the input that a parse error quotes ("; last
// read: '...'"): the input may hold an API key, which must not come back in an error text.
std::string error_text_without_input(const std::exception& e) {
  // For example, an error text ending in "; last read: '...'" keeps only what comes before the
  // marker; a text without the marker is returned unchanged.
  std::string text = e.what();
  std::size_t cut = text.find("; last read: ");
  if (cut != std::string::npos) text.erase(cut);
  return text;
}

}  // namespace

// The members are checked as llm_provider, then model, so a body lacking both is answered 400 for
// the provider.
void handle_set_llm_provider(Settings& settings, const http::Request& req, http::Response& res) {
  http::allow_any_origin(res);
  json reply;
  try {
    json body = json::parse(req.body);
    if (!has_member(body, "llm_provider")) {
      reply = envelope(400, "Missing llm provider!");
    } else if (!has_member(body, "model")) {
      reply = envelope(401, "Missing model!");
    } else {
      // Both values are read before either is assigned: a model of the wrong type changes nothing.
      std::string provider = body.at("llm_provider").get<std::string>();
      std::string model = body.at("model").get<std::string>();
      if (settings.set_llm_provider(provider, model) == WriteOutcome::kPrepareFailed) return;
      reply = envelope(200, "Set llm_provider success!");
    }
  } catch (const std::exception&) {
    reply = envelope(201, "Set llm_provider failed!");
  }
  http::send_json(res, reply);
}

void handle_set_model(Settings& settings, const http::Request& req, http::Response& res) {
  http::allow_any_origin(res);
  static const SetterRoute route{"model", "Set model success!", "Missing model!",
                                 "Set model failed!", &Settings::set_model};
  handle_setter(route, settings, req, res);
}

// Adds no cross-origin header, and unlike handle_set_api_key it sends the exception text as it is,
// with code 402.
void handle_get_api_key(const Settings& settings, const http::Request& req, http::Response& res) {
  json reply;
  try {
    json body = json::parse(req.body);
    if (!has_member(body, "llm_provider")) {
      reply = envelope(400, "Missing llm provider!");
    } else {
      reply = envelope(200, "Success!");
      // Any unknown provider yields "" from api_key, giving {"APIKey":"",...}; if the member is
      // not a string, the catch replaces the reply built on the previous line.
      reply["APIKey"] = settings.api_key(body.at("llm_provider").get<std::string>());
    }
  } catch (const std::exception& e) {
    reply = envelope(402, e.what());
  }
  http::send_json(res, reply);
}

void handle_set_api_key(Settings& settings, const http::Request& req, http::Response& res) {
  http::allow_any_origin(res);
  json reply;
  try {
    json body = json::parse(req.body);
    if (!has_member(body, "llm_provider")) {
      reply = envelope(400, "Missing llm provider!");
    } else if (!has_member(body, "api_key")) {
      reply = envelope(401, "Missing API KEY!");
    } else {
      std::string provider = body.at("llm_provider").get<std::string>();
      std::string key = body.at("api_key").get<std::string>();
      switch (settings.set_api_key(provider, key)) {
        case WriteOutcome::kPrepareFailed:
          return;
        case WriteOutcome::kInsertPrepareFailed:
          // The key is already stored in memory here, so a later getAPIKey returns it even though
          // this reply reports the write error.
          reply = envelope(403, "Write to db error!");
          break;
        case WriteOutcome::kWritten:
          reply = envelope(200, "Set API KEY successfully!");
          break;
      }
    }
  } catch (const std::exception& e) {
    // The parse error text is cut before its quoted input, because a malformed body can hold the
    // key itself.
    reply = envelope(402, error_text_without_input(e));
  }
  http::send_json(res, reply);
}

void handle_set_private_llm_provider(Settings& settings, const http::Request& req,
                                     http::Response& res) {
  static const SetterRoute route{"private_llm_provider", "Set private llm provider success!",
                                 "Missing private llm provider!",
                                 "Set private llm provider failed!",
                                 &Settings::set_private_llm_provider};
  handle_setter(route, settings, req, res);
}

void handle_set_private_model(Settings& settings, const http::Request& req, http::Response& res) {
  static const SetterRoute route{"private_model", "Set private model success!",
                                 "Missing private model!", "Set private model failed!",
                                 &Settings::set_private_model};
  handle_setter(route, settings, req, res);
}

void handle_set_private_api_key(Settings& settings, const http::Request& req,
                                http::Response& res) {
  static const SetterRoute route{"private_api_key", "Set private api key success!",
                                 "Missing private api key!", "Set private api key failed!",
                                 &Settings::set_private_api_key};
  handle_setter(route, settings, req, res);
}

void handle_read_messages(const ChatLog& chat_log, const http::Request&, http::Response& res) {
  http::allow_any_origin(res);
  // Starting from null makes an empty log serialise as "ChatMessages":null; the first push_back
  // turns the value into an array.
  json messages = nullptr;
  for (const ChatMessagePair& m : chat_log.chat_messages_array()) {
    // The object's members are serialised in sorted key order (AIResponse, CreateTime,
    // LLMProvider, Model, Query), which the tests compare byte for byte.
    messages.push_back({{"Query", m.query},
                        {"AIResponse", m.ai_response},
                        {"LLMProvider", m.llm_provider},
                        {"Model", m.model},
                        {"CreateTime", m.create_time}});
  }
  json reply = envelope(200, "Success!");
  reply["ChatMessages"] = std::move(messages);
  http::send_json(res, reply);
}

void handle_write_message(ChatLog& chat_log, const http::Request& req, http::Response& res) {
  http::allow_any_origin(res);
  json reply;
  try {
    json body = json::parse(req.body);
    // Each member is read as soon as it is known to be there, so a member of the wrong type stops
    // the request at that member.
    struct Field {
      const char* name;
      int missing_code;
      const char* missing;
    };
    static const Field kStrings[] = {
        {"query", 401, "query field is required!"},
        {"ai_response", 402, "ai_response field is required!"},
        {"llm_provider", 402, "llm_provider field is required!"},
        {"model", 402, "model field is required!"},
    };
    std::string values[4];
    std::optional<json> missing;
    // The loop stops at the first absent member. Because each member is read as soon as it is
    // found, {"query":1} throws (201 "Parse failed!") before the absent ai_response is ever
    // reported.
    for (std::size_t i = 0; i < 4 && !missing; ++i) {
      if (!has_member(body, kStrings[i].name)) {
        missing = envelope(kStrings[i].missing_code, kStrings[i].missing);
      } else {
        values[i] = body.at(kStrings[i].name).get<std::string>();
      }
    }
    if (missing) {
      reply = std::move(*missing);
    } else if (!has_member(body, "is_private")) {
      // is_private is checked only after all four strings are present and read.
      reply = envelope(402, "is_private field is required!");
    } else {
      // Only the JSON boolean true marks an exchange as private.
      const json& flag = body.at("is_private");
      // The number 1, a string or null all mean false and raise no error; the tests store
      // {"is_private":1} as 0.
      bool is_private = flag.is_boolean() && flag.get<bool>();
      // write_message takes is_private third, between ai_response and llm_provider, which is not
      // the order of values[].
      if (chat_log.write_message(values[0], values[1], is_private, values[2], values[3]) ==
          ChatLog::WriteOutcome::kPrepareFailed) {
        return;
      }
      reply = envelope(200, "Write message successfully!");
    }
  } catch (const std::exception&) {
    // Every exception, including invalid UTF-8 in a string, gives the same reply.
    reply = envelope(201, "Parse failed!");
  }
  http::send_json(res, reply);
}

}  // namespace store
