#include "store/task_status.h"

#include <iostream>

namespace store {

std::optional<TaskDetail> TaskStatusTable::get(std::int64_t task_id) const {
  if (!valid_task_id(task_id)) return std::nullopt;
  std::lock_guard lock(mutex_);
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
  {
    Statement select(sqlite_db_.handle(),
                     "SELECT task_id, publisher, model, prompt, select_papers_num, "
                     "processed_papers_num, chattype, status FROM agent_tasks_info");
    if (!select.ok()) {
      std::cerr << "6666Failed to prepare statement: " << select.error() << std::endl;
      return false;
    }
    std::lock_guard lock(mutex_);
    int rc;
    while ((rc = select.step()) == SQLITE_ROW) {
      std::int64_t task_id = select.column_int(0);
      if (!valid_task_id(task_id)) {
        std::cerr << "Skipping stored task " << task_id << ": task ids run from 1 to "
                  << kMaxTasks << "." << std::endl;
        continue;
      }
      TaskDetail& task = all_tasks_status_[task_id - 1];
      task.publisher = select.column_text(1);
      task.model = select.column_text(2);
      task.prompt = select.column_text(3);
      task.select_papers_num = static_cast<std::int32_t>(select.column_int(4));
      task.processed_papers_num = static_cast<std::int32_t>(select.column_int(5));
      task.is_per_file = select.column_text(6) == "PerFile";
      task.status = select.column_text(7);
      task.paper_keys.clear();
      task.paper_names.clear();
    }
    if (rc != SQLITE_DONE) std::cerr << "Execution failed: " << select.error() << std::endl;
  }
  Statement select(sqlite_db_.handle(),
                   "SELECT task_id, paper_key, paper_name FROM agent_task_detail");
  if (!select.ok()) {
    std::cerr << "6666Failed to prepare statement: " << select.error() << std::endl;
    return false;
  }
  std::lock_guard lock(mutex_);
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) {
    std::int64_t task_id = select.column_int(0);
    if (!valid_task_id(task_id)) {
      std::cerr << "Skipping a stored paper of task " << task_id << ": task ids run from 1 to "
                << kMaxTasks << "." << std::endl;
      continue;
    }
    TaskDetail& task = all_tasks_status_[task_id - 1];
    task.paper_keys.push_back(select.column_text(1));
    task.paper_names.push_back(select.column_text(2));
  }
  if (rc != SQLITE_DONE) std::cerr << "Execution failed: " << select.error() << std::endl;
  return true;
}

}  // namespace store
