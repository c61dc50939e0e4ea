// Tests only: the agent machinery inside one process (database, status table, worker, provider
// pool, "/agent" and the task routes) with a retrieval fake and a stand-in provider.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "agents/agent_routes.h"
#include "agents/agent_tasks.h"
#include "agents/stand_in_provider.h"
#include "store/chat_log.h"
#include "store/service_database.h"
#include "store/settings.h"
#include "store/source_lists.h"
#include "store/task_routes.h"
#include "support/test_support.h"

namespace agents::testing {

using json = nlohmann::json;

// Passages by paper key; a key without an entry cannot be read.
class FakeRetrieval : public PaperRetrieval {
 public:
  std::map<std::string, std::vector<Passage>> passages;
  Retrieval retrieve(const AgentProcessingDoc& paper, const std::string&) override {
    auto it = passages.find(paper.key);
    if (it == passages.end()) return {false, {}, "the PDF file could not be read"};
    return {true, it->second, ""};
  }
};

// The prompt text of a recorded OpenAI-family request.
inline std::string user_prompt(const RecordedRequest& r) {
  return json::parse(r.body).at("messages").at(1).at("content").get<std::string>();
}

class AgentHarness : public ::testing::Test {
 protected:
  AgentHarness() {
    store::init_sqlite3({db, settings, chat_log, task_status, source_lists}, dir.path(), {});
    endpoints.OPENAI_API_URL = provider.base_url() + "/v1/chat/completions";
    restart_worker({});
  }
  ~AgentHarness() override { worker->stop(); }

  // Replaces the worker by one whose provider calls have `limits`.
  void restart_worker(const ProviderLimits& limits) {
    if (worker) worker->stop();
    worker.reset();
    queue_ = std::make_unique<AgentTaskQueue>();
    worker = std::make_unique<AgentWorker>(
        AgentContext{db, task_status, *queue_, outgoing, retrieval, limits});
    worker->start();
  }

  json call(void (*handler)(const store::Database&, const store::TaskStatusTable&,
                            const http::Request&, http::Response&),
            const std::string& body) {
    http::Request req;
    req.body = body;
    http::Response res;
    handler(db, task_status, req, res);
    return res.body.empty() ? json() : json::parse(res.body);
  }
  json agent(const json& body) {
    http::Request req;
    req.body = body.dump();
    http::Response res;
    handle_agent({db, task_status, *queue_, endpoints}, req, res);
    return json::parse(res.body);
  }
  json statuses(const std::string& body) {
    http::Request req;
    req.body = body;
    http::Response res;
    store::handle_get_status_by_task_ids(task_status, req, res);
    return json::parse(res.body);
  }
  std::string status_of(int id) {
    return statuses("{\"taskids\":[" + std::to_string(id) + "]}")["TaskStatus"][0]["Status"];
  }
  std::string reason_of(int id) {
    return statuses("{\"taskids\":[" + std::to_string(id) + "]}")["TaskStatus"][0]["Reason"];
  }
  // Waits until the task's stored status is final (an intermediate failure shows in the status
  // table only), then gives the status table's.
  std::string wait_final(int id) {
    for (int i = 0; i < 1000; ++i) {
      auto stored = rows("SELECT status FROM agent_tasks_info WHERE task_id = " + std::to_string(id));
      if (!stored.empty() &&
          (stored[0][0] == "Completed" || stored[0][0].rfind("Failed", 0) == 0)) {
        return status_of(id);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "timed out at " + status_of(id);
  }
  // Rows read through the service's own connection, as texts.
  testsupport::Rows rows(const std::string& sql) {
    testsupport::Rows out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row.emplace_back(text ? text : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }
  static json task_body(int id, json docs, const std::string& chattype = "PerFile") {
    return {{"taskid", id},         {"publisher", "OpenAI"},  {"model", "gpt-test"},
            {"apikey", "sk-secret"}, {"prompt", "What is measured?"}, {"docs", std::move(docs)},
            {"chattype", chattype},  {"locale", "fr-FR"},     {"collectionkey", "COLL1"},
            {"collectionname", "My collection"}};
  }
  static json paper(const std::string& key, const std::string& name) {
    return {{"id", key}, {"path", "/papers/" + key + ".pdf"}, {"name", name}};
  }

  testsupport::TempDir dir;
  StandInProvider provider;
  ProviderEndpoints endpoints;
  store::Database db;
  store::Settings settings{db, endpoints};
  store::ChatLog chat_log{db};
  store::TaskStatusTable task_status{db};
  store::SourceLists source_lists{db};
  FakeRetrieval retrieval;
  http::OutgoingHttpOptions outgoing;
  // The worker's queue (a stopped queue takes no more tasks, so each worker gets a new one).
  std::unique_ptr<AgentTaskQueue> queue_;
  std::unique_ptr<AgentWorker> worker;
};

}  // namespace agents::testing
