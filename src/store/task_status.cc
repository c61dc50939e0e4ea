/*
 * Keeps the 1024 task entries behind one mutex and rebuilds them at start-up from two tables. The
 * task rows are read first and reset each entry's reason and paper lists. The paper rows then
 * refill those lists and count failures per task. Only after both reads are the counts turned into
 * reasons, so a reason covers all of a task's failed papers.
 */
#include "store/task_status.h"

#include <iostream>
#include <map>
#include <utility>

namespace store {

// With failed 2, papers 5 and last "\"a\": timeout" the result is "2 of 5 papers failed; last
// error: \"a\": timeout"; with one paper or none only last is returned.
std::string failure_reason(int failed, int papers, const std::string& last) {
  if (papers <= 1) return last;
  return std::to_string(failed) + " of " + std::to_string(papers) + " papers failed; last error: " +
         last;
}

std::optional<TaskDetail> TaskStatusTable::get(std::int64_t task_id) const {
  if (!valid_task_id(task_id)) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Ids are 1-based, so id 1 sits at position 0; the entry is copied out while the lock is held.
  return all_tasks_status_[task_id - 1];
}

bool TaskStatusTable::update(std::int64_t task_id,
                             const std::function<void(TaskDetail&)>& change) {
  if (!valid_task_id(task_id)) return false;
  std::lock_guard lock(mutex_);
  change(all_tasks_status_[task_id - 1]);
  return true;
}

int TaskStatusTable::max_taskid() const {
  std::lock_guard lock(mutex_);
  return max_taskid_;
}

void TaskStatusTable::set_max_taskid(int task_id) {
  std::lock_guard lock(mutex_);
  max_taskid_ = task_id;
}

bool TaskStatusTable::load_from_database() {
  // The lock is held across both queries, so no reader sees an entry whose paper lists are only
  // half refilled.
  std::lock_guard lock(mutex_);
  ReadOutcome tasks = read_rows(
      sqlite_db_,
      "SELECT task_id, publisher, model, prompt, select_papers_num, processed_papers_num, "
      "chattype, status FROM agent_tasks_info",
      "6666", [&](const Statement& row) {
        std::int64_t task_id = row.column_int(0);
        if (!valid_task_id(task_id)) {
          std::cerr << "Skipping stored task " << task_id << ": task ids run from 1 to "
                    << kMaxTasks << "." << std::endl;
          return;
        }
        TaskDetail& task = all_tasks_status_[task_id - 1];
        task.publisher = row.column_text(1);
        task.model = row.column_text(2);
        task.prompt = row.column_text(3);
        task.select_papers_num = static_cast<std::int32_t>(row.column_int(4));
        task.processed_papers_num = static_cast<std::int32_t>(row.column_int(5));
        task.is_per_file = row.column_text(6) == "PerFile";
        task.status = row.column_text(7);
        // Reason and paper lists are reset here because the paper query below only appends to
        // them.
        task.reason.clear();
        const std::string old_form = std::string(kFailedStatus) + ": ";
        // A prefix test: a stored "Failed: timeout" becomes status "Failed" with reason "timeout".
        if (task.status.rfind(old_form, 0) == 0) {
          task.reason = task.status.substr(old_form.size());
          task.status = kFailedStatus;
        }
        task.paper_keys.clear();
        task.paper_names.clear();
      });
  if (tasks == ReadOutcome::kPrepareFailed) return false;
  // Failed papers by task: how many, and the last one's "\"<name>\": <why>".
  std::map<std::int64_t, std::pair<int, std::string>> failures;
  ReadOutcome papers = read_rows(
      sqlite_db_,
      "SELECT task_id, paper_key, paper_name, status = 'Failed', CASE WHEN status = 'Failed' "
      "THEN response_from_ai ELSE '' END FROM agent_task_detail ORDER BY id",
      "6666", [&](const Statement& row) {
        std::int64_t task_id = row.column_int(0);
        if (!valid_task_id(task_id)) {
          std::cerr << "Skipping a stored paper of task " << task_id
                    << ": task ids run from 1 to " << kMaxTasks << "." << std::endl;
          return;
        }
        TaskDetail& task = all_tasks_status_[task_id - 1];
        task.paper_keys.push_back(row.column_text(1));
        task.paper_names.push_back(row.column_text(2));
        // Column 3 is the SQL test status = 'Failed', nonzero for a failed paper; ORDER BY id
        // makes the highest-id failed paper the one kept in last.
        if (row.column_int(3) != 0) {
          auto& [count, last] = failures[task_id];
          ++count;
          last = "\"" + row.column_text(2) + "\": " + row.column_text(4);
        }
      });
  for (const auto& [task_id, failure] : failures) {
    TaskDetail& task = all_tasks_status_[task_id - 1];
    // A reason taken from an old-form status wins; failed papers under a task whose status is not
    // Failed give it no reason.
    if (task.status == kFailedStatus && task.reason.empty()) {
      task.reason = failure_reason(failure.first, task.select_papers_num, failure.second);
    }
  }
  // A failed task query already returned false; here only the paper query's result decides.
  return papers != ReadOutcome::kPrepareFailed;
}

}  // namespace store
