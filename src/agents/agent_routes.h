// POST "/agent": how the reference manager's plug-in submits an agent task.
#pragma once

#include "agents/agent_tasks.h"
#include "base/http_frame.h"
#include "store/provider_endpoints.h"

namespace agents {

// The owners "/agent" works with; each must outlive the server.
struct AgentRouteContext {
  const store::Database& sqlite_db;
  store::TaskStatusTable& task_status;
  AgentTaskQueue& queue;
  const ProviderEndpoints& endpoints;
};

// Validates the whole body, then fills the task's status-table row, records the task (one
// transaction) and queues it. Replies {"Code", "Message"}: 400-404 for a missing member, 405 when
// "docs" is not an array, 406 when "taskid" lies outside 1..1024, 407 for a body that is not JSON, a
// member of the wrong type or a paper whose "path" is relative, 200 "Agent receive and processing
// data!". A refused request touches neither the status table nor the database.
void handle_agent(const AgentRouteContext& ctx, const http::Request& req, http::Response& res);

}  // namespace agents
