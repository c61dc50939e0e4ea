// The route table: every HTTP route of the service, registered in one place.
#pragma once

#include <httplib.h>

#include "core/service_context.h"

// Registers every route on `server`, in the order of the API table. Handlers keep references into
// `ctx`, which must outlive the server.
void register_routes(httplib::Server& server, ServiceContext& ctx);
