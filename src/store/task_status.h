// The in-memory status table of agent tasks: 1024 entries, task id n at position n - 1, filled at
// start-up from agent_tasks_info and agent_task_detail and kept current by the agent routes and
// workers; `max_taskid` is the id of the most recently submitted task (0 after start-up).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/database.h"

namespace store {

struct TaskDetail {
  std::string publisher;
  std::string model;
  std::string prompt;
  std::int32_t select_papers_num = 0;
  std::int32_t processed_papers_num = 0;
  bool is_per_file = true;
  std::string status;
  // Why the task, or one of its papers, failed ("" when nothing failed). Kept beside the status,
  // whose text stays one of the fixed ones ("Failed" for a failure).
  std::string reason;
  std::vector<std::string> paper_keys;   // parallel to paper_names
  std::vector<std::string> paper_names;
};

// The owner of `all_tasks_status` and `max_taskid`. Thread-safe: every read and change of an entry
// or of `max_taskid` is made under one mutex. Task ids outside 1..kMaxTasks name no entry: reads
// give nothing and changes are refused, so nothing outside the table is ever touched.
// The reason shown for a task whose papers failed: `last` alone ("\"<paper>\": <why>") when the
// task has one paper, else "<failed> of <papers> papers failed; last error: " + `last`.
std::string failure_reason(int failed, int papers, const std::string& last);

// "Failed", the status of a failed task, and the prefix of the form earlier versions stored.
inline constexpr const char* kFailedStatus = "Failed";

class TaskStatusTable {
 public:
  static constexpr int kMaxTasks = 1024;

  // `sqlite_db` must outlive the object.
  explicit TaskStatusTable(const Database& sqlite_db) : sqlite_db_(sqlite_db) {}

  static bool valid_task_id(std::int64_t task_id) { return task_id >= 1 && task_id <= kMaxTasks; }

  // A copy of the entry of `task_id`, or nullopt when the id is outside 1..kMaxTasks.
  std::optional<TaskDetail> get(std::int64_t task_id) const;
  // Runs `change` on the entry of `task_id` under the table's lock; false (and `change` not run)
  // when the id is outside 1..kMaxTasks. `change` must not call back into the table.
  bool update(std::int64_t task_id, const std::function<void(TaskDetail&)>& change);

  int max_taskid() const;
  void set_max_taskid(int task_id);

  // Start-up load: the task rows, then each task's papers in row order. Rows whose task_id lies
  // outside 1..kMaxTasks are skipped with one line on standard error each. The reason of a failed
  // task is rebuilt from its failed papers (see failure_reason()); a stored status "Failed: <why>"
  // (written by earlier versions) is read as "Failed" with that reason. Returns false when a
  // query could not be prepared (logged with "6666Failed to prepare statement: ").
  bool load_from_database();

 private:
  const Database& sqlite_db_;

  mutable std::mutex mutex_;
  std::array<TaskDetail, kMaxTasks> all_tasks_status_;  // guarded by mutex_
  int max_taskid_ = 0;                                  // guarded by mutex_
};

}  // namespace store
