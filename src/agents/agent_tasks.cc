/*
 * Records agent tasks in SQLite, runs them one at a time on a worker thread, and fans each task
 * out into provider jobs. persist_task_info writes the task and paper rows when a task is
 * accepted, and the task then waits in AgentTaskQueue. The worker takes the front task with
 * wait_front and builds prompts from the retrieved passages (paper_context plus closing_lines).
 * post_to_llm then queues one job per prompt on provider_calls_. Each job runs post_write_db_task,
 * which records the answer or the failure and counts jobs_done under the task's mutex, so the last
 * job to finish sets the final status. fail_interrupted_tasks runs at start-up and closes tasks
 * that an earlier run left open.
 */
#include "agents/agent_tasks.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include "agents/llm_provider.h"

namespace agents {

namespace {

using store::Statement;

// Stored as the status row's reason and as response_from_ai of each paper that was still
// unanswered when a task was found interrupted.
constexpr const char* kInterrupted = "interrupted by a restart of the service";
// Caps how many passages paper_context walks per paper; passages with an unknown page still count
// toward the cap even though they are not printed.
constexpr size_t kPassagesPerPaper = 10;

// Runs a prepared write and reports it the way every agent write does.
void report_step(Statement& statement, sqlite3* db) {
  // sqlite3_changes reports the rows changed by the latest statement on this connection, so it is
  // read straight after step.
  if (statement.step() == SQLITE_DONE) {
    std::cout << "Update successful. Rows modified: " << sqlite3_changes(db) << std::endl;
  } else {
    std::cerr << "Execution failed: " << statement.error() << std::endl;
  }
}

// rfind with position 0 only tests for a prefix, so both "Failed" and "Failed: timeout" count as
// final, while "Waiting" or "Finished(2/5)" do not.
bool is_final(const std::string& status) {
  // "Failed: <why>" is how earlier versions stored a failed task.
  return status == "Completed" || status.rfind(store::kFailedStatus, 0) == 0;
}

// The paper key of prompt `prompt` of `task`: the paper's key, or the collection key.
std::string paper_key_of(const AgentTaskData& task, const AgentPrompt& prompt) {
  // A collection prompt has index -1, so it falls back to the collection key, which matches the
  // single Collection detail row that persist_task_info writes.
  if (prompt.paper_index >= 0 && prompt.paper_index < static_cast<int>(task.docs.size())) {
    return task.docs[prompt.paper_index].key;
  }
  return task.collection_key;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Queue

void AgentTaskQueue::push(std::shared_ptr<AgentTaskData> task) {
  {
    // The lock is released before notify_all, so a woken waiter does not block on the mutex
    // straight away.
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

// Returns the front task without removing it, so it stays counted by size() while the worker
// prepares it. stopped_ is tested first, so after stop() this returns nullptr even when tasks
// remain.
std::shared_ptr<AgentTaskData> AgentTaskQueue::wait_front() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return stopped_ || !tasks_.empty(); });
  if (stopped_) return nullptr;
  return tasks_.front();
}

// The empty check keeps a pop_front that follows stop() from touching an empty deque.
void AgentTaskQueue::pop_front() {
  std::lock_guard lock(mutex_);
  if (!tasks_.empty()) tasks_.pop_front();
}

void AgentTaskQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

size_t AgentTaskQueue::size() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

// ---------------------------------------------------------------------------------------------
// Database writes

void persist_task_info(const store::Database& sqlite_db, const AgentTaskData& task) {
  sqlite3* db = sqlite_db.handle();
  if (db == nullptr) {
    std::cerr << "sqlite_db is null!" << std::endl;
    return;
  }
  // One transaction: a task of thousands of papers is recorded in one write to the disk.
  store::Transaction transaction(sqlite_db);
  {
    Statement insert(db,
                     "INSERT INTO agent_tasks_info (task_id, publisher, model, prompt, "
                     "select_papers_num, processed_papers_num, chattype, status, create_time) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);");
    if (!insert.ok()) {
      std::cerr << "444444Failed to prepare statement: " << insert.error() << std::endl;
      return;
    }
    insert.bind_int(1, task.task_id);
    insert.bind_text(2, task.publisher);
    insert.bind_text(3, task.model);
    insert.bind_text(4, task.prompt);
    // Counts all selected papers, even for a Collection task, which gets only one detail row.
    insert.bind_int(5, static_cast<int64_t>(task.docs.size()));
    insert.bind_int(6, 0);
    insert.bind_text(7, task.chat_type);
    insert.bind_text(8, "Waiting");
    insert.bind_text(9, store::local_time_text());
    if (insert.step() != SQLITE_DONE) {
      std::cerr << "Execution failed: " << insert.error() << std::endl;
    }
  }
  // PerFile gets one detail row per paper. Collection gets one row whose key is the collection
  // key, path "Collection" and name the collection name. Any other chat type gets no detail rows.
  std::vector<AgentProcessingDoc> rows;
  if (task.chat_type == "PerFile") {
    rows = task.docs;
  } else if (task.chat_type == "Collection" && !task.collection_key.empty()) {
    rows.push_back({task.collection_key, "Collection", task.collection_name});
  }
  if (rows.empty()) return;
  Statement insert(db,
                   "INSERT INTO agent_task_detail (task_id, paper_key, paper_name, paper_path, "
                   "response_from_ai, status, is_response_sync) VALUES (?, ?, ?, ?, '', 'start', "
                   "false);");
  if (!insert.ok()) {
    std::cerr << "55555Failed to prepare statement: " << insert.error() << std::endl;
    return;
  }
  // One prepared statement is reused. Each row is bound, stepped and reset before the next
  // binding, and a failed row is logged without stopping the rest.
  for (const AgentProcessingDoc& row : rows) {
    insert.bind_int(1, task.task_id);
    insert.bind_text(2, row.key);
    insert.bind_text(3, row.name);
    insert.bind_text(4, row.path);
    if (insert.step() != SQLITE_DONE) {
      std::cerr << "Execution failed: " << insert.error() << std::endl;
    }
    insert.reset();
  }
}

void update_agent_tasks_status(const store::Database& sqlite_db, int task_id,
                               const std::string& status) {
  sqlite3* db = sqlite_db.handle();
  if (db == nullptr) {
    std::cerr << "sqlite_db is null!" << std::endl;
    return;
  }
  Statement update(db, "UPDATE agent_tasks_info SET status = ? WHERE task_id = ?;");
  if (!update.ok()) {
    std::cerr << "333333Failed to prepare statement: " << update.error() << std::endl;
    return;
  }
  update.bind_text(1, status);
  update.bind_int(2, task_id);
  report_step(update, db);
}

void fail_interrupted_tasks(const store::Database& sqlite_db, store::TaskStatusTable& task_status) {
  sqlite3* db = sqlite_db.handle();
  if (db == nullptr) return;
  // A task is unfinished when its status is not final, or when papers of it still wait for an
  // answer that no job will give any more.
  std::map<int64_t, std::string> statuses;
  // The first read maps every task to its stored status; a task is interrupted when that status is
  // not final.
  store::read_rows(sqlite_db, "SELECT task_id, status FROM agent_tasks_info", "6666",
                   [&](const Statement& row) { statuses[row.column_int(0)] = row.column_text(1); });
  std::set<int64_t> interrupted;
  for (const auto& [task_id, status] : statuses) {
    if (!is_final(status)) interrupted.insert(task_id);
  }
  // This catches tasks already marked failed that still have 'start' papers. Completed tasks and
  // ids with no task row are ignored.
  store::read_rows(sqlite_db,
                   "SELECT DISTINCT task_id FROM agent_task_detail WHERE status = 'start'", "6666",
                   [&](const Statement& row) {
                     auto it = statuses.find(row.column_int(0));
                     if (it != statuses.end() && it->second != "Completed") {
                       interrupted.insert(it->first);
                     }
                   });
  for (int64_t task_id : interrupted) {
    std::cout << "Agent task " << task_id
              << " was interrupted by a restart of the service: marked as failed." << std::endl;
    // Only tasks whose status is not final get their status rewritten. A task already failed keeps
    // its status and reason, and only its 'start' papers are updated.
    if (!is_final(statuses[task_id])) {
      update_agent_tasks_status(sqlite_db, static_cast<int>(task_id), store::kFailedStatus);
      task_status.update(task_id, [](store::TaskDetail& row) {
        row.status = store::kFailedStatus;
        row.reason = kInterrupted;
      });
    }
    // Only papers still at 'start' change, so answers already stored as Finished survive.
    Statement papers(db,
                     "UPDATE agent_task_detail SET status = 'Failed', response_from_ai = ? WHERE "
                     "task_id = ? AND status = 'start';");
    if (!papers.ok()) {
      std::cerr << "11111Failed to prepare statement: " << papers.error() << std::endl;
      continue;
    }
    papers.bind_text(1, kInterrupted);
    papers.bind_int(2, task_id);
    report_step(papers, db);
  }
}

// ---------------------------------------------------------------------------------------------
// Prompts

std::string paper_context(const std::vector<Passage>& passages) {
  // Sorts pointers, which leaves the caller's passages in rank order.
  std::vector<const Passage*> order;
  for (const Passage& p : passages) order.push_back(&p);
  // Longest passage first; equal lengths keep their rank order.
  std::stable_sort(order.begin(), order.end(), [](const Passage* a, const Passage* b) {
    return a->content.size() > b->content.size();
  });
  std::string context;
  // No passages gives an empty string, with no title header.
  if (order.empty()) return context;
  // The title comes from the source of the longest passage.
  context += "#Title\n" + order.front()->source + "\n#Content\n";
  size_t taken = 0;
  for (const Passage* p : order) {
    // With 12 passages, two of them with page -1 among the first ten, the loop stops after ten and
    // prints eight lines.
    if (taken == kPassagesPerPaper) break;
    ++taken;
    if (p->page_no < 0) continue;
    // Pages are 0-based in Passage, so page_no 4 prints as "[p. 5]".
    context += "[p. " + std::to_string(p->page_no + 1) + "] " + p->content + "\n";
  }
  return context;
}

std::string closing_lines(const std::string& question, const std::string& locale) {
  return "\nBased on the above provided context information, answer the question: " + question +
         "\nReply in " + locale +
         "\nEach passage above starts with its page as [p. N]; cite the pages you use the same "
         "way, for example [p. 12].";
}

// ---------------------------------------------------------------------------------------------
// Worker

AgentWorker::~AgentWorker() { stop(); }

void AgentWorker::start() {
  // The thread uses this; stop() joins it before the worker is destroyed.
  thread_ = std::thread([this] { agent_processing_task(); });
}

void AgentWorker::stop() {
  // stopping_ is shared with the job closures, so jobs that run after stop() see the flag and
  // return without calling the provider.
  stopping_->store(true);
  ctx_.queue.stop();
  provider_calls_.stop();
  if (thread_.joinable()) thread_.join();
}

void AgentWorker::agent_processing_task() {
  while (true) {
    // process_task only queues provider jobs, so the worker pops this task and moves on without
    // waiting for its answers.
    std::shared_ptr<AgentTaskData> task = ctx_.queue.wait_front();
    if (!task) return;
    try {
      process_task(task);
    } catch (const std::exception& e) {
      // Nothing may end the worker: the task ends as failed and the next one is taken.
      fail_task(*task, e.what());
    }
    // The task is popped whether it finished, failed or threw, which keeps the queue from retrying
    // it for ever.
    ctx_.queue.pop_front();
  }
}

// The task's own status is set under its mutex first, then the status table, then the database row
// when in_database is set.
void AgentWorker::set_status(AgentTaskData& task, const std::string& status, bool in_database,
                             const std::string& reason) {
  {
    std::lock_guard lock(task.mutex);
    task.status = status;
  }
  ctx_.task_status.update(task.task_id, [&](store::TaskDetail& row) {
    row.status = status;
    if (!reason.empty()) row.reason = reason;
  });
  if (in_database) update_agent_tasks_status(ctx_.sqlite_db, task.task_id, status);
}

void AgentWorker::fail_task(AgentTaskData& task, const std::string& reason) {
  std::cerr << "Agent task " << task.task_id << " failed: " << reason << std::endl;
  set_status(task, store::kFailedStatus, /*in_database=*/true, reason);
}

void AgentWorker::record_paper_failure(const AgentTaskData& task, const std::string& paper_key,
                                       const std::string& reason) {
  sqlite3* db = ctx_.sqlite_db.handle();
  if (db == nullptr) {
    std::cerr << "sqlite_db is null!" << std::endl;
    return;
  }
  // Rows match on paper_key and task_id. For a Collection task the key is the collection key.
  Statement update(db,
                   "UPDATE agent_task_detail SET status = ?, response_from_ai = ? where paper_key "
                   "= ? and task_id = ?;");
  if (!update.ok()) {
    std::cerr << "11111Failed to prepare statement: " << update.error() << std::endl;
    return;
  }
  update.bind_text(1, "Failed");
  update.bind_text(2, reason);
  update.bind_text(3, paper_key);
  update.bind_int(4, task.task_id);
  report_step(update, db);
}

void AgentWorker::process_task(const std::shared_ptr<AgentTaskData>& task) {
  set_status(*task, "Parsing and Searching");
  const bool per_file = task->chat_type == "PerFile";
  const bool collection = task->chat_type == "Collection";
  // An unknown chat type fails the task before any retrieval runs.
  if (!per_file && !collection) {
    fail_task(*task, "unknown chat type \"" + task->chat_type + "\" (PerFile or Collection)");
    return;
  }
  if (task->docs.empty()) {
    // Nothing to ask about: the task is done.
    set_status(*task, "Completed");
    return;
  }

  std::string collection_context;
  int collection_found = 0;
  std::string collection_error;
  for (size_t i = 0; i < task->docs.size(); ++i) {
    // A stop during retrieval leaves the task at "Parsing and Searching", and
    // fail_interrupted_tasks closes it on the next start.
    if (stopping_->load()) return;
    const AgentProcessingDoc& paper = task->docs[i];
    Retrieval found = ctx_.papers.retrieve(paper, task->prompt);
    if (!found.ok) {
      std::cerr << "Agent task " << task->task_id << ": paper \"" << paper.name
                << "\": " << found.error << std::endl;
      // A PerFile failure counts per paper and is written to that paper's row. A Collection
      // failure only keeps the latest error, because the collection has a single row.
      if (per_file) {
        std::lock_guard lock(task->mutex);
        ++task->failed_count;
        task->last_error = "\"" + paper.name + "\": " + found.error;
      } else {
        collection_error = "\"" + paper.name + "\": " + found.error;
      }
      if (per_file) record_paper_failure(*task, paper.key, found.error);
      continue;
    }
    if (per_file) {
      // Stores the paper's position, so the job can find its key through paper_key_of.
      task->prompts.push_back({static_cast<int>(i), paper_context(found.passages) +
                                                        closing_lines(task->prompt, task->locale)});
    } else {
      ++collection_found;
      collection_context += paper_context(found.passages) + "\n";
    }
  }

  if (collection) {
    if (collection_found == 0) {
      // No paper of the collection could be read: nothing worth asking.
      {
        std::lock_guard lock(task->mutex);
        // The collection counts as one failed unit, which matches asked == 1 in
        // post_write_db_task.
        task->failed_count = 1;
        task->last_error = collection_error;
      }
      if (!task->collection_key.empty()) {
        record_paper_failure(*task, task->collection_key, collection_error);
      }
      fail_task(*task, "no paper of the collection could be read; last error: " + collection_error);
      return;
    }
    // Index -1 marks the single collection prompt.
    task->prompts.push_back({-1, collection_context + closing_lines(task->prompt, task->locale)});
  }

  if (task->prompts.empty()) {
    // Every paper failed (a PerFile task with papers always has a prompt otherwise).
    std::string reason;
    {
      std::lock_guard lock(task->mutex);
      // The count of failed papers, the number selected and the last error form the task's reason.
      reason = store::failure_reason(task->failed_count, static_cast<int>(task->docs.size()),
                                     task->last_error);
    }
    fail_task(*task, reason);
    return;
  }
  set_status(*task, "Asking " + task->publisher);
  post_to_llm(task);
}

void AgentWorker::post_to_llm(const std::shared_ptr<AgentTaskData>& task) {
  // All prompts are pushed before the first job is posted. Jobs read prompts without the mutex, so
  // pushing after posting could reallocate the vector while jobs read it.
  for (size_t i = 0; i < task->prompts.size(); ++i) {
    provider_calls_.post(task->publisher,
                         [this, stopping = stopping_, task, index = static_cast<int>(i)] {
                           if (stopping->load()) return;
                           post_write_db_task(index, task);
                         });
  }
}

void AgentWorker::post_write_db_task(int index, const std::shared_ptr<AgentTaskData>& task) {
  // at() throws out_of_range on a bad index instead of reading past the vector.
  const AgentPrompt& prompt = task->prompts.at(index);
  ProviderReply reply = call_llm_provider(
      {task->publisher, task->model, task->api_url, task->api_key}, prompt.text,
      ctx_.outgoing_http, ctx_.limits, &provider_calls_.watchdog());
  if (reply.cancelled) {
    // The service is stopping: the paper stays unanswered, and the next start marks the task as
    // interrupted.
    std::cerr << "Agent task " << task->task_id << ": " << reply.error << std::endl;
    return;
  }

  sqlite3* db = ctx_.sqlite_db.handle();
  if (db == nullptr) {
    std::cerr << "sqlite_db is null!" << std::endl;
    return;
  }
  const std::string paper_key = paper_key_of(*task, prompt);
  const int32_t papers = static_cast<int32_t>(task->docs.size());
  // The label is empty for the collection prompt, since it has no single paper name.
  const std::string paper_label =
      prompt.paper_index >= 0 ? "\"" + task->docs[prompt.paper_index].name + "\": " : "";

  std::string status;
  std::string reason;
  bool final = false;
  int32_t processed = 0;
  if (reply.success) {
    {
      std::lock_guard lock(task->mutex);
      // Collection has one job, so its success sets the count to every paper (7 papers gives 7).
      // PerFile adds one per answer.
      task->processed_count = task->chat_type == "Collection" ? papers : task->processed_count + 1;
      processed = task->processed_count;
    }
    {
      Statement answer(db,
                       "UPDATE agent_task_detail SET response_from_ai = ?, status = ? WHERE "
                       "paper_key = ? AND task_id = ?;");
      if (!answer.ok()) {
        std::cerr << "22222Failed to prepare statement: " << answer.error() << std::endl;
      } else {
        answer.bind_text(1, reply.answer);
        answer.bind_text(2, "Finished");
        answer.bind_text(3, paper_key);
        answer.bind_int(4, task->task_id);
        report_step(answer, db);
      }
    }
    {
      Statement progress(db,
                         "UPDATE agent_tasks_info SET processed_papers_num = ? WHERE task_id = ?;");
      if (!progress.ok()) {
        std::cerr << "333333Failed to prepare statement: " << progress.error() << std::endl;
      } else {
        progress.bind_int(1, processed);
        progress.bind_int(2, task->task_id);
        report_step(progress, db);
      }
    }
    // The status table gets the same count that the database was given.
    ctx_.task_status.update(task->task_id, [&](store::TaskDetail& row) {
      row.processed_papers_num = processed;
    });
  } else {
    std::cerr << "Agent task " << task->task_id << ": " << paper_label << reply.error
              << std::endl;
    {
      std::lock_guard lock(task->mutex);
      ++task->failed_count;
      task->last_error = paper_label + reply.error;
    }
    // A failed provider call marks the paper row with the error text in place of an answer.
    record_paper_failure(*task, paper_key, reply.error);
  }

  {
    std::lock_guard lock(task->mutex);
    // jobs_done counts failed jobs too, so the last job to run, in any order, sees it reach
    // prompts.size() and ends the task.
    ++task->jobs_done;
    // asked is the denominator of the reason: all papers for PerFile, or 1 for the collection.
    const int32_t asked = task->chat_type == "PerFile" ? papers : 1;
    if (task->failed_count > 0) {
      reason = store::failure_reason(task->failed_count, asked, task->last_error);
    }
    // With 3 prompts, the third job finishes the task. It ends "Completed" only when failed_count
    // is 0, and for PerFile that count also includes papers that failed retrieval earlier.
    if (task->jobs_done == static_cast<int32_t>(task->prompts.size())) {
      status = task->failed_count == 0 ? "Completed" : store::kFailedStatus;
      final = true;
    } else if (reply.success) {
      // For example, "Finished(2/5)" after the second of five answers.
      status = "Finished(" + std::to_string(processed) + "/" + std::to_string(papers) + ")";
    } else {
      status = store::kFailedStatus;
    }
  }
  // A failure in the middle of a task shows in the status table only, until the next answer
  // replaces it; the database keeps the task's progress.
  set_status(*task, status, /*in_database=*/reply.success || final, reason);
}

}  // namespace agents
