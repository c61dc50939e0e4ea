// HTTP handlers of the settings routes and of the chat log. Each parses the body, calls the owner
// and serialises the reply; the owners do the locking.
#pragma once

#include "base/http_frame.h"
#include "store/chat_log.h"
#include "store/settings.h"

namespace store {

// POST /setLLMProvider {"llm_provider", "model"}.
void handle_set_llm_provider(Settings& settings, const http::Request& req, http::Response& res);
// POST /setModel {"model"}.
void handle_set_model(Settings& settings, const http::Request& req, http::Response& res);
// POST /getAPIKey {"llm_provider"}: {"APIKey", "Code", "Message"}. Sends no cross-origin header,
// so that a web page cannot read the key from this port.
void handle_get_api_key(const Settings& settings, const http::Request& req, http::Response& res);
// POST /setAPIKey {"llm_provider", "api_key"}.
void handle_set_api_key(Settings& settings, const http::Request& req, http::Response& res);
// GET /setPrivateLLMProvider {"private_llm_provider"}, GET /setPrivateModel {"private_model"},
// GET /setPrivateAPIKey {"private_api_key"}: the body is read although the method is GET.
void handle_set_private_llm_provider(Settings& settings, const http::Request& req,
                                     http::Response& res);
void handle_set_private_model(Settings& settings, const http::Request& req, http::Response& res);
void handle_set_private_api_key(Settings& settings, const http::Request& req,
                                http::Response& res);

// POST /readMessages: {"ChatMessages": [...] or null, "Code": 200, "Message": "Success!"}.
void handle_read_messages(const ChatLog& chat_log, const http::Request& req, http::Response& res);
// POST /writeMessage {"query", "ai_response", "llm_provider", "model", "is_private"}.
void handle_write_message(ChatLog& chat_log, const http::Request& req, http::Response& res);

}  // namespace store
