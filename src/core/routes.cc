#include "core/routes.h"

#include "core/frame_routes.h"
#include "store/store_routes.h"

void register_routes(httplib::Server& server, ServiceContext& ctx) {
  // Registration order follows the API table; each subsystem's routes are added here when it
  // lands.
  http::GetBodyRoutes get_with_body(server);
  server.Post("/ping", [&](const auto& req, auto& res) { handle_ping(ctx, req, res); });
  server.Post("/setLLMProvider", [&](const auto& req, auto& res) {
    store::handle_set_llm_provider(ctx.settings, req, res);
  });
  server.Post("/setModel",
              [&](const auto& req, auto& res) { store::handle_set_model(ctx.settings, req, res); });
  server.Post("/getAPIKey", [&](const auto& req, auto& res) {
    store::handle_get_api_key(ctx.settings, req, res);
  });
  server.Post("/setAPIKey", [&](const auto& req, auto& res) {
    store::handle_set_api_key(ctx.settings, req, res);
  });
  get_with_body.Get("/setPrivateLLMProvider", [&](const auto& req, auto& res) {
    store::handle_set_private_llm_provider(ctx.settings, req, res);
  });
  get_with_body.Get("/setPrivateModel", [&](const auto& req, auto& res) {
    store::handle_set_private_model(ctx.settings, req, res);
  });
  get_with_body.Get("/setPrivateAPIKey", [&](const auto& req, auto& res) {
    store::handle_set_private_api_key(ctx.settings, req, res);
  });
  server.Post("/readMessages", [&](const auto& req, auto& res) {
    store::handle_read_messages(ctx.chat_log, req, res);
  });
  server.Post("/writeMessage", [&](const auto& req, auto& res) {
    store::handle_write_message(ctx.chat_log, req, res);
  });
  server.Get("/test", [](const auto& req, auto& res) { handle_test(req, res); });
}
