/*
 * Serves the task routes: listing tasks, reading one task's finished AI answers, reading statuses
 * by id, and a two-step sync in which a client first fetches every finished answer not yet marked
 * synced and then posts those row ids to mark them. Task metadata comes from the in-memory
 * TaskStatusTable, while per-paper answers are read from agent_task_detail over the shared
 * database connection. Each reply is a JSON envelope with Code and Message. Parse or type errors
 * in the reading routes are caught and answered with Code 402 and the exception text.
 */
#include "store/task_routes.h"

#include <iostream>
#include <string>

namespace store {

namespace {

using http::envelope;
using http::has_member;
using http::json;

// The upper bound is built from TaskStatusTable::kMaxTasks, so the message follows the table's
// size.
json out_of_range() {
  return envelope(kTaskIdOutOfRange, "taskid must be between 1 and " +
                                         std::to_string(TaskStatusTable::kMaxTasks) + "!");
}

// Reads the rows of `stmt` (already bound) with `on_row`; reports a stop on an error.
void read_answers(Statement& stmt, const std::function<void(const Statement&)>& on_row) {
  // rc outlives the loop so a normal end (SQLITE_DONE) can be told from an error; rows already
  // handed to on_row stay in the caller's result either way.
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) on_row(stmt);
  if (rc != SQLITE_DONE) {
    std::cerr << "Error during statement execution: " << stmt.error() << std::endl;
  }
}

// Empty arrays are sent as JSON null rather than [] in every reply that goes through this.
json null_if_empty(json array) { return array.empty() ? json(nullptr) : std::move(array); }

}  // namespace

void handle_get_all_agent_tasks(const TaskStatusTable& task_status, const http::Request&,
                                http::Response& res) {
  const int max_taskid = task_status.max_taskid();
  json tasks = json::array();
  // Ids run from 1 to max_taskid, and the loop stops at the first id get rejects; TotalTasks
  // reports max_taskid itself, not the number of entries listed.
  for (int id = 1; id <= max_taskid; ++id) {
    std::optional<TaskDetail> row = task_status.get(id);
    if (!row) break;
    json papers = json::array();
    // Keys and names are paired by index, up to the length of the shorter list.
    for (size_t i = 0; i < row->paper_keys.size() && i < row->paper_names.size(); ++i) {
      papers.push_back({{"PaperKey", row->paper_keys[i]}, {"PaperName", row->paper_names[i]}});
    }
    tasks.push_back({{"TaskId", id},
                     {"Status", row->status},
                     {"Reason", row->reason},
                     {"Publisher", row->publisher},
                     {"Model", row->model},
                     {"Prompt", row->prompt},
                     {"Papers", null_if_empty(std::move(papers))}});
  }
  json reply = envelope(200, "Success!");
  reply["TaskStatus"] = null_if_empty(std::move(tasks));
  reply["TotalTasks"] = max_taskid;
  http::send_json(res, reply);
}

void handle_get_ai_results_by_task_id(const Database& sqlite_db,
                                      const TaskStatusTable& task_status,
                                      const http::Request& req, http::Response& res) {
  json reply;
  try {
    json body = json::parse(req.body);
    // A missing taskid gets 400; a taskid that is not an integer makes get<int64_t> throw, which
    // the catch below answers with 402.
    if (!has_member(body, "taskid")) {
      http::send_json(res, envelope(400, "taskid field is required!"));
      return;
    }
    const int64_t task_id = body.at("taskid").get<int64_t>();
    std::optional<TaskDetail> row = task_status.get(task_id);
    if (!row) {
      http::send_json(res, out_of_range());
      return;
    }
    reply["TaskId"] = task_id;
    reply["Publisher"] = row->publisher;
    reply["Model"] = row->model;
    reply["Prompt"] = row->prompt;
    // Only rows with status Finished and is_response_sync 0, the ones not yet synced, are
    // selected.
    Statement select(sqlite_db.handle(),
                     "SELECT id, paper_key, paper_path, response_from_ai FROM agent_task_detail "
                     "WHERE task_id = ? AND status = ? AND is_response_sync = ?");
    // On a prepare failure the reply keeps the TaskId, Publisher, Model and Prompt already set and
    // adds Code 201.
    if (!select.ok()) {
      std::cerr << "6666Failed to prepare statement: " << select.error() << std::endl;
      reply["Code"] = 201;
      reply["Message"] = "SELECT DB failed!";
      http::send_json(res, reply);
      return;
    }
    select.bind_int(1, task_id);
    select.bind_text(2, "Finished");
    select.bind_int(3, 0);
    json results = json::array();
    read_answers(select, [&](const Statement& r) {
      std::string answer = r.column_text(3);
      // Rows with an empty answer are skipped, so TotalNotes counts only non-empty answers.
      if (answer.empty()) return;
      results.push_back({{"PaperKey", r.column_text(1)},
                         {"PaperPath", r.column_text(2)},
                         {"ResponseFromAI", std::move(answer)}});
    });
    // The size is read before results is moved into the reply.
    reply["TotalNotes"] = results.size();
    reply["AIResults"] = null_if_empty(std::move(results));
    reply["Code"] = 200;
    reply["Message"] = "Success!";
  } catch (const std::exception& e) {
    // The catch replaces the whole reply, dropping any fields set before the throw.
    reply = envelope(402, e.what());
  }
  http::send_json(res, reply);
}

void handle_get_status_by_task_ids(const TaskStatusTable& task_status, const http::Request& req,
                                   http::Response& res) {
  json reply;
  try {
    json body = json::parse(req.body);
    if (!has_member(body, "taskids")) {
      http::send_json(res, envelope(400, "taskids field is required!"));
      return;
    }
    const json& ids = body.at("taskids");
    json statuses = json::array();
    // A taskids value that is not an array is answered with Code 200 and TaskStatus null.
    if (ids.is_array()) {
      // Every id is checked before any is read.
      std::vector<int64_t> wanted;
      // Every element is converted first, so one non-integer gives 402 before any range check;
      // then one id out of range answers the whole request with the range error, e.g. [1, 0]
      // returns no statuses at all.
      for (const json& id : ids) wanted.push_back(id.get<int64_t>());
      for (int64_t id : wanted) {
        if (!TaskStatusTable::valid_task_id(id)) {
          http::send_json(res, out_of_range());
          return;
        }
      }
      for (int64_t id : wanted) {
        std::optional<TaskDetail> row = task_status.get(id);
        // Each id here has passed valid_task_id, and get returns a row for any id in range.
        statuses.push_back({{"TaskId", id}, {"Status", row->status}, {"Reason", row->reason}});
      }
    }
    reply = envelope(200, "Success!");
    reply["TaskStatus"] = null_if_empty(std::move(statuses));
  } catch (const std::exception& e) {
    reply = envelope(402, e.what());
  }
  http::send_json(res, reply);
}

void handle_sync_note_generated_from_ai(const Database& sqlite_db,
                                        const TaskStatusTable& task_status, const http::Request&,
                                        http::Response& res) {
  Statement select(sqlite_db.handle(),
                   "SELECT id, task_id, paper_key, paper_path, response_from_ai FROM "
                   "agent_task_detail WHERE status = ? AND is_response_sync = ?");
  if (!select.ok()) {
    std::cerr << "6666Failed to prepare statement: " << select.error() << std::endl;
    http::send_json(res, envelope(201, "SELECT DB failed!"));
    return;
  }
  select.bind_text(1, "Finished");
  select.bind_int(2, 0);
  json results = json::array();
  read_answers(select, [&](const Statement& r) {
    std::string answer = r.column_text(4);
    if (answer.empty()) return;
    // A task id outside the table still yields an entry, with empty Publisher, Model and Prompt.
    const int64_t task_id = r.column_int(1);
    // A row of a task id outside the table (never stored by this service) names no task.
    TaskDetail task = task_status.get(task_id).value_or(TaskDetail{});
    results.push_back({{"Id", r.column_int(0)},
                       {"TaskId", task_id},
                       {"Publisher", task.publisher},
                       {"Model", task.model},
                       {"Prompt", task.prompt},
                       {"PaperKey", r.column_text(2)},
                       {"PaperPath", r.column_text(3)},
                       {"ResponseFromAI", std::move(answer)}});
  });
  json reply = envelope(200, "Success!");
  reply["TotalNotes"] = results.size();
  reply["AIResults"] = null_if_empty(std::move(results));
  http::send_json(res, reply);
}

void handle_update_sync_note_status(const Database& sqlite_db, const http::Request& req,
                                    http::Response& res) {
  // A body that does not parse is answered with Code 201 and "Parse json!".
  std::optional<json> body = http::parse_body(req);
  if (!body) {
    http::send_json(res, envelope(201, "Parse json!"));
    return;
  }
  if (!body->is_object() || !body->contains("ids") || !(*body)["ids"].is_array()) {
    return;  // no body
  }
  // The updates run as one transaction on the shared connection; it is always ended before the
  // route answers.
  sqlite3* db = sqlite_db.handle();
  // Begun before the statement is prepared; the inner block ends the statement's life before the
  // commit at the end of the route.
  Transaction transaction(sqlite_db);
  {
    Statement update(db, "UPDATE agent_task_detail SET is_response_sync = ? WHERE id = ?;");
    if (!update.ok()) {
      std::cerr << "Prepare failed: " << update.error() << std::endl;
      return;
    }
    try {
      for (const json& id : (*body)["ids"]) {
        // For ids [4, "x", 9], row 4 is updated, get throws on "x", the catch commits row 4 and
        // answers 201, and 9 is never reached.
        const int64_t row_id = id.get<int64_t>();
        update.bind_int(1, 1);
        update.bind_int(2, row_id);
        // A failed step is reported and the loop goes on, so the remaining ids are still updated.
        if (update.step() != SQLITE_DONE) {
          std::cerr << "Update failed: " << update.error() << std::endl;
        }
        // Reset readies the statement to run again with the next id's bindings.
        update.reset();
      }
    } catch (const std::exception&) {
      // The ids before the bad one stay updated: they were reported synchronised by the client.
      update.reset();
      transaction.commit();
      http::send_json(res, envelope(201, "Parse json!"));
      return;
    }
  }
  transaction.commit();
  http::send_json(res, envelope(200, "update agent_task_detail is_response_sync success!"));
}

}  // namespace store
