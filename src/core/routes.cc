#include "core/routes.h"

#include "core/frame_routes.h"

void register_routes(httplib::Server& server, ServiceContext& ctx) {
  // Registration order follows the API table; each subsystem's routes are added here when it
  // lands.
  server.Post("/ping", [&](const auto& req, auto& res) { handle_ping(ctx, req, res); });
  server.Get("/test", [](const auto& req, auto& res) { handle_test(req, res); });
}
