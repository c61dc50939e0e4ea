/*
 * Handlers for the frame's liveness probe and parameter test, both replying with JSON through the
 * http helpers.
 */
#include "core/frame_routes.h"

#include "base/utils.h"

void handle_ping(const ServiceContext& ctx, const http::Request&, http::Response& res) {
  http::allow_any_origin(res);
  res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS, PUT, DELETE");
  // The machine id does not change while the service runs.
  static const std::string device_id = getUniqueID();
  std::int64_t total_indexed_docs = ctx.text_indexes.get_total_docs();
  http::send_json(res, {{"status", 200},
                        {"active", true},
                        {"version", ctx.quilldex_version},
                        {"device_id", device_id},
                        {"total_indexed_docs", total_indexed_docs}});
}

void handle_test(const http::Request& req, http::Response& res) {
  // Only the presence of the parameters is checked, so empty values still pass. A missing one is
  // reported as Code 201 in the body.
  if (req.has_param("v1") && req.has_param("v2")) {
    http::send_json(res, http::envelope(200, "Success"));
  } else {
    http::send_json(res, http::envelope(201, "Parameters error!"));
  }
}
