/*
 * Handles the "/agent" request, which submits an agent task. The body is parsed as JSON and
 * checked member by member; each check that fails sends its own envelope and returns at once. A
 * request that passes every check fills the task's status row, is stored through persist_task_info
 * and is pushed onto the queue. Any exception along the way becomes code 407, with the message
 * stripped of the input excerpt so the API key is never echoed back.
 */
#include "agents/agent_routes.h"

#include <filesystem>
#include <memory>
#include <string>

namespace agents {

namespace {

using http::envelope;
using http::has_member;
using http::json;

// A JSON error's text without the excerpt of the input that a parse error quotes: the body holds
// the user's API key, which must not come back in a reply.
std::string error_text_without_input(const std::exception& e) {
  std::string text = e.what();
  // Everything from the marker onwards is dropped. Text without the marker is returned whole.
  std::size_t cut = text.find("; last read: ");
  if (cut != std::string::npos) text.erase(cut);
  return text;
}

std::string optional_string(const json& body, const char* member, const std::string& fallback) {
  // Only an absent member gets the fallback. A member that is present but not a string throws, and
  // handle_agent answers that with 407.
  return has_member(body, member) ? body.at(member).get<std::string>() : fallback;
}

}  // namespace

void handle_agent(const AgentRouteContext& ctx, const http::Request& req, http::Response& res) {
  json reply;
  try {
    json body = json::parse(req.body);
    // The table's order decides which error is reported. A body missing both "model" and "prompt"
    // gets 401, because the first missing member in this order answers.
    static const std::pair<const char*, std::pair<int, const char*>> kRequired[] = {
        {"taskid", {400, "taskid field is required!"}},
        {"publisher", {400, "publisher field is required!"}},
        {"model", {401, "model field is required!"}},
        {"apikey", {402, "api key field is required!"}},
        {"prompt", {403, "prompt field is required!"}},
        {"docs", {404, "docs field is required!"}},
    };
    for (const auto& [member, missing] : kRequired) {
      if (!has_member(body, member)) {
        http::send_json(res, envelope(missing.first, missing.second));
        return;
      }
    }

    // Everything is read and checked before the status table or the database is touched: a
    // refused request leaves no trace of the task.
    auto task = std::make_shared<AgentTaskData>();
    // The id is read as 64 bits, so a large value is judged by valid_task_id before any narrowing.
    const int64_t task_id = body.at("taskid").get<int64_t>();
    task->publisher = body.at("publisher").get<std::string>();
    task->model = body.at("model").get<std::string>();
    task->api_key = body.at("apikey").get<std::string>();
    task->prompt = body.at("prompt").get<std::string>();
    task->chat_type = optional_string(body, "chattype", "PerFile");
    task->collection_key = optional_string(body, "collectionkey", "");
    task->collection_name = optional_string(body, "collectionname", "");
    task->locale = optional_string(body, "locale", "en-US");
    task->api_url = ctx.endpoints.url_for(task->publisher);
    if (!store::TaskStatusTable::valid_task_id(task_id)) {
      http::send_json(res, envelope(406, "taskid must be between 1 and " +
                                             std::to_string(store::TaskStatusTable::kMaxTasks) +
                                             "!"));
      return;
    }
    // The id is narrowed only after the range check, so the int32 field never holds a wrapped
    // value.
    task->task_id = static_cast<int32_t>(task_id);

    const json& docs = body.at("docs");
    if (!docs.is_array()) {
      http::send_json(res, envelope(405, "Doc data format error!"));
      return;
    }
    task->docs.reserve(docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
      const json& doc = docs[i];
      // A paper without "id", "path" or "name" throws, and the request gets 407 before anything is
      // stored.
      AgentProcessingDoc paper{doc.at("id").get<std::string>(), doc.at("path").get<std::string>(),
                               doc.at("name").get<std::string>()};
      // A relative path would be read from wherever the service was started.
      if (!paper.path.empty() && !std::filesystem::path(paper.path).is_absolute()) {
        http::send_json(res, envelope(407, "docs[" + std::to_string(i) +
                                               "].path must be an absolute path: \"" +
                                               paper.path + "\""));
        return;
      }
      task->docs.push_back(std::move(paper));
    }

    ctx.task_status.set_max_taskid(task->task_id);
    ctx.task_status.update(task->task_id, [&](store::TaskDetail& row) {
      row.publisher = task->publisher;
      row.model = task->model;
      row.prompt = task->prompt;
      // Any other chat type, such as "Collection", marks the row as not per-file.
      row.is_per_file = task->chat_type == "PerFile";
      row.status = "Waiting";
      row.reason.clear();
      // A second submission with the same id adds its papers to the row.
      for (const AgentProcessingDoc& paper : task->docs) {
        row.paper_names.push_back(paper.name);
        row.paper_keys.push_back(paper.key);
      }
      row.select_papers_num = static_cast<int32_t>(task->docs.size());
      row.processed_papers_num = 0;
    });

    // The task is stored before the push, because the push moves it away.
    persist_task_info(ctx.sqlite_db, *task);
    ctx.queue.push(std::move(task));
    reply = envelope(200, "Agent receive and processing data!");
  } catch (const std::exception& e) {
    reply = envelope(407, error_text_without_input(e));
  }
  // Both success and the 407 fallback reach this single send; the earlier refusals send their own
  // reply.
  http::send_json(res, reply);
}

}  // namespace agents
