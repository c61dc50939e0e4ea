// The frame's own routes: the liveness probe and the parameter echo test.
#pragma once

#include "base/http_frame.h"
#include "core/service_context.h"

// POST /ping: {"active":true,"device_id":...,"status":200,"total_indexed_docs":N,"version":...}
void handle_ping(const ServiceContext& ctx, const http::Request& req, http::Response& res);

// GET /test: Code 200 "Success" when the query has both "v1" and "v2", else 201.
void handle_test(const http::Request& req, http::Response& res);
