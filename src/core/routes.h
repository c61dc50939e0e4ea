// The route table: every HTTP route of the service, registered in one place.
#pragma once

#include "base/local_server.h"
#include "core/service_context.h"

// Registers every route on `server`, in the order of the API table. Handlers keep references into
// `ctx`, which must outlive the server.
void register_routes(http::LocalServer& server, ServiceContext& ctx);
