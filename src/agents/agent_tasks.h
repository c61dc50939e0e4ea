// Agent tasks: one question applied to papers the user selected, through an LLM of the user's
// choice. "/agent" accepts a task (persist_task_info, then the queue); the agent worker takes the
// tasks one at a time, retrieves each paper's passages nearest to the question, builds the prompts
// and queues one provider job per prompt on that provider's queue (ProviderQueues); each job asks
// the provider and records the answer, the progress and the task's status in the database and in
// the status table.
//
// Statuses of a task: "Waiting" → "Parsing and Searching" → "Asking <publisher>" → "Finished(k/n)"
// after each answer → "Completed". A failed provider call shows "Failed" in the status table until
// the next answer; a task that ends with failures ends as "Failed" in the status table and the
// database, so no task stays in "Asking" for ever. Why it failed is the status row's `reason`.
// Papers: "start" → "Finished" with the answer, or "Failed" (the reason kept in response_from_ai,
// which the note routes never return).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/llm_provider.h"
#include "agents/provider_queues.h"
#include "base/outgoing_http.h"
#include "store/database.h"
#include "store/task_status.h"

namespace agents {

// One selected paper.
struct AgentProcessingDoc {
  std::string key;   // the reference manager's item key
  std::string path;  // the paper's file
  std::string name;  // its title
};

// One prompt and the paper it is about: its position in `docs`, or -1 for a prompt about the whole
// collection.
struct AgentPrompt {
  int paper_index = -1;
  std::string text;
};

// One task. Built by "/agent"; shared by the agent worker and the provider jobs (the last holder
// releases it).
struct AgentTaskData {
  // Constant once queued.
  int32_t task_id = 0;
  std::string publisher;
  std::string model;
  std::string api_url;
  std::string api_key;
  std::string prompt;
  std::string chat_type = "PerFile";
  std::string collection_key;
  std::string collection_name;
  std::vector<AgentProcessingDoc> docs;
  std::string locale = "en-US";

  // Written by the agent worker before the provider jobs are queued, read by them afterwards.
  std::vector<AgentPrompt> prompts;

  // Guarded by mutex: changed by the agent worker and then by the provider jobs.
  std::mutex mutex;
  std::string status = "Waiting";
  int32_t processed_count = 0;  // answers received (Collection: the number of papers)
  int32_t failed_count = 0;     // papers (or the collection) that failed
  int32_t jobs_done = 0;        // provider jobs that have run
  std::string last_error;       // why the last failure happened: "\"<paper>\": <why>"
};

// The queue of accepted tasks, oldest first. Thread-safe.
class AgentTaskQueue {
 public:
  void push(std::shared_ptr<AgentTaskData> task);
  // Waits until a task is queued or stop() was called; nullptr after stop().
  std::shared_ptr<AgentTaskData> wait_front();
  // Removes the front task (taken with wait_front()).
  void pop_front();
  void stop();
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<AgentTaskData>> tasks_;  // guarded by mutex_
  bool stopped_ = false;                              // guarded by mutex_
};

// A passage retrieved for a question.
struct Passage {
  int32_t page_no = -1;  // 0-based page of the paper; -1 when unknown
  std::string content;
  std::string source;  // the paper's title as stored with its vectors
};

// What retrieval gave for one paper: the passages nearest to the question (best first, at most
// 20), or why there are none.
struct Retrieval {
  bool ok = false;
  std::vector<Passage> passages;
  std::string error;  // when !ok: why the paper could not be read or searched, for the user
};

// The agent's view of the vector store: indexes a paper the first time it is asked about (its real
// page texts, chunked), then searches its engine. Implementations must be safe to call from the
// agent worker while other threads use the store.
class PaperRetrieval {
 public:
  virtual ~PaperRetrieval() = default;
  virtual Retrieval retrieve(const AgentProcessingDoc& paper, const std::string& question) = 0;
};

// The owners the agent machinery works with; each must outlive the AgentWorker.
struct AgentContext {
  const store::Database& sqlite_db;
  store::TaskStatusTable& task_status;
  AgentTaskQueue& queue;
  const http::OutgoingHttpOptions& outgoing_http;
  PaperRetrieval& papers;
  // The limits of each provider call.
  ProviderLimits limits{};
};

// At acceptance, in one transaction: the task row (status "Waiting") and its paper rows ("start").
// PerFile: one row per paper; Collection: one row for the collection when its key is not empty.
// Failures are logged ("sqlite_db is null!", "444444Failed to prepare statement: ", "55555Failed
// to prepare statement: ", "Execution failed: "); a task row that cannot be inserted (its id is
// taken) does not stop the paper rows.
void persist_task_info(const store::Database& sqlite_db, const AgentTaskData& task);

// Writes `status` to the task row of `task_id` ("333333Failed to prepare statement: " or
// "Execution failed: " on failure, "Update successful. Rows modified: " on success).
void update_agent_tasks_status(const store::Database& sqlite_db, int task_id,
                               const std::string& status);

// The prompt sent for a paper (PerFile) or the block a paper adds to a Collection prompt: its
// passages, longest first, at most ten, each preceded by "[p. N] " (1-based page).
std::string paper_context(const std::vector<Passage>& passages);
// The closing lines: the question, the reply language and how to cite pages.
std::string closing_lines(const std::string& question, const std::string& locale);

// Marks every task that a previous run left unfinished (neither "Completed" nor failed) as "Failed"
// with the reason "interrupted by a restart of the service", its unanswered papers "Failed" with
// that reason, in the database and the status table. Run at start-up before the worker starts.
void fail_interrupted_tasks(const store::Database& sqlite_db, store::TaskStatusTable& task_status);

// The agent worker: one thread taking tasks from the queue in arrival order.
class AgentWorker {
 public:
  explicit AgentWorker(AgentContext context) : ctx_(context) {}
  ~AgentWorker();  // stop()

  // Starts the thread (agent_processing_task).
  void start();
  // Stops taking tasks, drops the provider jobs still queued, ends the provider calls in flight
  // (their tasks are left as they are: the next start marks them as interrupted) and waits for the
  // task being prepared.
  void stop();

  // Queues one provider job per prompt of `task` on its provider's queue.
  void post_to_llm(const std::shared_ptr<AgentTaskData>& task);
  // One provider job: asks for prompt `index` of `task` and records the result.
  void post_write_db_task(int index, const std::shared_ptr<AgentTaskData>& task);

  // Prepares one task (statuses, retrieval, prompts) and posts its prompts; ends the task at once
  // when it has nothing to send.
  void process_task(const std::shared_ptr<AgentTaskData>& task);

 private:
  void agent_processing_task();
  // Sets the task's status; a non-empty `reason` replaces the status row's reason.
  void set_status(AgentTaskData& task, const std::string& status, bool in_database = true,
                  const std::string& reason = "");
  // Ends the task as "Failed" with `reason`.
  void fail_task(AgentTaskData& task, const std::string& reason);
  void record_paper_failure(const AgentTaskData& task, const std::string& paper_key,
                            const std::string& reason);

  AgentContext ctx_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  // After the members its jobs use (they refer to this worker): destroyed first.
  ProviderQueues provider_calls_;
};

}  // namespace agents
