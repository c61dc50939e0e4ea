// The agent task queries and the note sync: the client polls task state, fetches the finished
// answers, turns each into a note and reports back which notes it made.
#pragma once

#include "base/http_frame.h"
#include "store/database.h"
#include "store/task_status.h"

namespace store {

// POST /getAllAgentTasks: every task id 1..max_taskid with its status, provider, model, prompt and
// papers. Each row's "Reason" tells why the task (or one of its papers) failed, "" otherwise; the
// "Status" itself is one of the fixed texts ("Failed" for a failure).
void handle_get_all_agent_tasks(const TaskStatusTable& task_status, const http::Request& req,
                                http::Response& res);
// POST /getAIResultsByTaskId {"taskid"}: the task's finished, unsynchronised, non-empty answers.
void handle_get_ai_results_by_task_id(const Database& sqlite_db,
                                      const TaskStatusTable& task_status,
                                      const http::Request& req, http::Response& res);
// POST /getStatusByTaskIds {"taskids": [...]}: the status of each id, in request order, with its
// "Reason" as in /getAllAgentTasks.
void handle_get_status_by_task_ids(const TaskStatusTable& task_status, const http::Request& req,
                                   http::Response& res);
// POST /syncNoteGeneratedFromAI: every finished, unsynchronised, non-empty answer.
void handle_sync_note_generated_from_ai(const Database& sqlite_db,
                                        const TaskStatusTable& task_status,
                                        const http::Request& req, http::Response& res);
// POST /updateSyncNoteStatus {"ids": [...]}: marks those answers as synchronised.
void handle_update_sync_note_status(const Database& sqlite_db, const http::Request& req,
                                    http::Response& res);

// Task ids lie in 1..1024: any other id in "taskid" or "taskids" gets
// {"Code": 406, "Message": "taskid must be between 1 and 1024!"} and nothing is read.
inline constexpr int kTaskIdOutOfRange = 406;

}  // namespace store
