// Agent tasks end to end inside one process: "/agent", the agent worker with a retrieval fake, the
// provider jobs against a stand-in provider on loopback, the database and the task routes.
#include "agents/agent_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "agents/agent_test_harness.h"
#include "agents/paper_chunks.h"

namespace agents {
namespace {

using json = nlohmann::json;
using testing::AgentHarness;
using testing::StandInProvider;
using testing::RecordedRequest;
using testing::StandInReply;
using testing::user_prompt;

TEST_F(AgentHarness, PerFileTaskOfTwoPapersThroughEveryStatus) {
  // Page 0 is printed as [p. 1] and page 2 as [p. 3], and the page-0 passage comes first in the
  // prompt even though it is listed second here.
  retrieval.passages["K1"] = {{2, "Short passage.", "Paper One"},
                              {0, "A much longer passage about the measured heat.", "Paper One"}};
  retrieval.passages["K2"] = {{11, "Second paper text.", "Paper Two"}};
  std::mutex seen_mutex;
  std::vector<std::string> status_at_request;
  // The callback runs on the provider's server thread, so the statuses it records are guarded by
  // the mutex that the main thread also takes before it reads them.
  provider.answer([&](const RecordedRequest& r) {
    {
      std::lock_guard lock(seen_mutex);
      status_at_request.push_back(status_of(1));
    }
    const std::string prompt = user_prompt(r);
    // Each answer is chosen by the title found in the prompt, so the checks below show that every
    // answer is stored with its own paper.
    const std::string answer = prompt.find("Paper One") != std::string::npos ? "about one" : "about two";
    return StandInReply{200, json{{"choices", {{{"message", {{"content", answer}}}}}}}.dump()};
  });

  // The route replies at once, before any paper is processed; the final status is then polled for.
  EXPECT_EQ(agent(task_body(1, {paper("K1", "Paper One"), paper("K2", "Paper Two")})),
            (json{{"Code", 200}, {"Message", "Agent receive and processing data!"}}));
  EXPECT_EQ(wait_final(1), "Completed");

  {
    std::lock_guard lock(seen_mutex);
    // Papers are asked one after another: the first request sees the task still asking, and the
    // second sees it after one of two papers is done.
    EXPECT_EQ(status_at_request, (std::vector<std::string>{"Asking OpenAI", "Finished(1/2)"}));
  }
  auto sent = provider.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-secret");
  // The full layout for one paper: the title block, the passages with their 1-based pages, a blank
  // line, the question, the reply locale and the citation instruction.
  EXPECT_EQ(user_prompt(sent[0]),
            "#Title\nPaper One\n#Content\n"
            "[p. 1] A much longer passage about the measured heat.\n"
            "[p. 3] Short passage.\n"
            "\nBased on the above provided context information, answer the question: What is "
            "measured?\nReply in fr-FR\nEach passage above starts with its page as [p. N]; cite "
            "the pages you use the same way, for example [p. 12].");
  // K2's passage on page 11 is shown as [p. 12].
  EXPECT_NE(user_prompt(sent[1]).find("#Title\nPaper Two\n#Content\n[p. 12] Second paper text.\n"),
            std::string::npos);

  EXPECT_EQ(rows("SELECT status, processed_papers_num, select_papers_num FROM agent_tasks_info"),
            (testsupport::Rows{{"Completed", "2", "2"}}));
  // Results follow the order of submission, and PaperPath is the path the paper() helper built
  // from the key.
  json results = call(store::handle_get_ai_results_by_task_id, R"({"taskid":1})");
  EXPECT_EQ(results["TotalNotes"], 2);
  EXPECT_EQ(results["AIResults"][0]["PaperKey"], "K1");
  EXPECT_EQ(results["AIResults"][0]["ResponseFromAI"], "about one");
  EXPECT_EQ(results["AIResults"][1]["PaperPath"], "/papers/K2.pdf");
  EXPECT_EQ(results["AIResults"][1]["ResponseFromAI"], "about two");

  // The notes are offered until the client reports them made.
  http::Request req;
  http::Response res;
  // The note-sync route lists answers that have not been synced; once their ids are reported, the
  // list comes back empty with AIResults null.
  store::handle_sync_note_generated_from_ai(db, task_status, req, res);
  json notes = json::parse(res.body);
  ASSERT_EQ(notes["TotalNotes"], 2);
  EXPECT_EQ(notes["AIResults"][0]["Publisher"], "OpenAI");
  EXPECT_EQ(notes["AIResults"][0]["Prompt"], "What is measured?");
  req.body = json{{"ids", {notes["AIResults"][0]["Id"], notes["AIResults"][1]["Id"]}}}.dump();
  store::handle_update_sync_note_status(db, req, res);
  EXPECT_EQ(json::parse(res.body)["Code"], 200);
  http::Response after;
  store::handle_sync_note_generated_from_ai(db, task_status, http::Request(), after);
  // The body is compared as exact text, with its members in ascending key order.
  EXPECT_EQ(after.body, R"({"AIResults":null,"Code":200,"Message":"Success!","TotalNotes":0})");

  http::Response all;
  store::handle_get_all_agent_tasks(task_status, http::Request(), all);
  EXPECT_EQ(json::parse(all.body)["TaskStatus"][0]["Papers"],
            (json{{{"PaperKey", "K1"}, {"PaperName", "Paper One"}},
                  {{"PaperKey", "K2"}, {"PaperName", "Paper Two"}}}));
}

TEST_F(AgentHarness, CollectionTaskOfThreePapersAsksOnce) {
  for (const char* key : {"A", "B", "C"}) {
    retrieval.passages[key] = {{0, std::string("Text of ") + key + ".", std::string("Title ") + key}};
  }
  // Every request gets the same fixed reply.
  provider.answer(200, R"({"choices":[{"message":{"content":"pooled answer"}}]})");
  agent(task_body(2, {paper("A", "Title A"), paper("B", "Title B"), paper("C", "Title C")},
                  "Collection"));
  EXPECT_EQ(wait_final(2), "Completed");
  auto sent = provider.requests();
  // A collection task pools all its papers into one prompt, so three papers make a single request.
  ASSERT_EQ(sent.size(), 1u);
  const std::string prompt = user_prompt(sent[0]);
  // Each paper's block ends with a blank line before the next one begins.
  for (const char* block : {"#Title\nTitle A\n#Content\n[p. 1] Text of A.\n\n",
                            "#Title\nTitle B\n", "#Title\nTitle C\n"}) {
    EXPECT_NE(prompt.find(block), std::string::npos) << block;
  }
  EXPECT_EQ(rows("SELECT processed_papers_num, status FROM agent_tasks_info WHERE task_id = 2"),
            (testsupport::Rows{{"3", "Completed"}}));
  // The collection is stored as one detail row: the collection key stands as paper_key,
  // "Collection" as the path and the collection name as the paper name.
  EXPECT_EQ(rows("SELECT paper_key, paper_path, paper_name, status, response_from_ai FROM "
                 "agent_task_detail WHERE task_id = 2"),
            (testsupport::Rows{{"COLL1", "Collection", "My collection", "Finished",
                                "pooled answer"}}));
}

TEST_F(AgentHarness, FailuresStayVisibleAndAnswersStayWithTheirPaper) {
  // P2 cannot be read; the provider refuses P1's prompt and answers P3's.
  retrieval.passages["P1"] = {{0, "one", "First"}};
  retrieval.passages["P3"] = {{0, "three", "Third"}};
  // A 401 with a JSON error object is chosen for the prompt titled First, so its wording reaches
  // the task's reason.
  provider.answer([](const RecordedRequest& r) {
    if (user_prompt(r).find("First") != std::string::npos) {
      return StandInReply{401, R"({"error":{"message":"Incorrect API key provided"}})"};
    }
    return StandInReply{200, R"({"choices":[{"message":{"content":"third answer"}}]})"};
  });
  agent(task_body(3, {paper("P1", "First"), paper("P2", "Second"), paper("P3", "Third")}));
  // The status is the fixed text; why is told beside it.
  EXPECT_EQ(wait_final(3), "Failed");
  // The reason counts the failed papers against all of them, then quotes one error after the
  // failing paper's title; here it is P1's provider error, not P2's read error.
  const std::string reason =
      "2 of 3 papers failed; last error: \"First\": OpenAI answered HTTP 401: Incorrect API key "
      "provided";
  // The status route returns Reason as a separate member and keeps Status to the fixed word.
  EXPECT_EQ(statuses(R"({"taskids":[3]})")["TaskStatus"],
            (json{{{"Reason", reason}, {"Status", "Failed"}, {"TaskId", 3}}}));
  http::Response all;
  store::handle_get_all_agent_tasks(task_status, http::Request(), all);
  // Index 2 is read for task 3, just as index 0 was read for task 1 in the per-file test.
  const json row = json::parse(all.body)["TaskStatus"][2];
  EXPECT_EQ(row["Status"], "Failed");
  EXPECT_EQ(row["Reason"], reason);
  EXPECT_EQ(rows("SELECT status FROM agent_tasks_info WHERE task_id = 3"),
            (testsupport::Rows{{"Failed"}}));
  // Each failed paper keeps its error text in response_from_ai, so the detail rows show why each
  // one failed.
  EXPECT_EQ(rows("SELECT paper_key, status, response_from_ai FROM agent_task_detail WHERE "
                 "task_id = 3 ORDER BY id"),
            (testsupport::Rows{{"P1", "Failed", "OpenAI answered HTTP 401: Incorrect API key provided"},
                               {"P2", "Failed", "the PDF file could not be read"},
                               {"P3", "Finished", "third answer"}}));
  // Only finished papers count as results, so P3 alone is listed.
  json results = call(store::handle_get_ai_results_by_task_id, R"({"taskid":3})");
  EXPECT_EQ(results["TotalNotes"], 1);
  EXPECT_EQ(results["AIResults"][0]["PaperKey"], "P3");
}

TEST_F(AgentHarness, TasksWithNothingToAskEndAtOnce) {
  // With an empty docs array there is nothing to ask, so the task completes with an empty reason.
  agent(task_body(4, json::array()));
  EXPECT_EQ(wait_final(4), "Completed");
  EXPECT_EQ(reason_of(4), "");
  // Paper X has no passages, so the collection has nothing to pool and fails with the read error.
  agent(task_body(5, {paper("X", "Unreadable")}, "Collection"));
  EXPECT_EQ(wait_final(5), "Failed");
  EXPECT_EQ(reason_of(5), "no paper of the collection could be read; last error: "
                          "\"Unreadable\": the PDF file could not be read");
  // An unknown chattype fails the task only after it has been accepted and queued.
  agent(task_body(6, {paper("X", "x")}, "Chat"));
  EXPECT_EQ(wait_final(6), "Failed");
  EXPECT_EQ(reason_of(6), "unknown chat type \"Chat\" (PerFile or Collection)");
  // None of these three tasks sends a request to the provider.
  EXPECT_EQ(provider.request_count(), 0u);
}

TEST_F(AgentHarness, SubmissionChecks) {
  json full = task_body(7, {paper("K", "N")});
  struct Case {
    const char* drop;
    int code;
    const char* message;
  };
  // Codes follow the field that is missing, and taskid and publisher share 400.
  const Case missing[] = {{"taskid", 400, "taskid field is required!"},
                          {"publisher", 400, "publisher field is required!"},
                          {"model", 401, "model field is required!"},
                          {"apikey", 402, "api key field is required!"},
                          {"prompt", 403, "prompt field is required!"},
                          {"docs", 404, "docs field is required!"}};
  for (const Case& c : missing) {
    json body = full;
    body.erase(c.drop);
    EXPECT_EQ(agent(body), (json{{"Code", c.code}, {"Message", c.message}})) << c.drop;
  }
  // Ids 0, 1025 and -3 all fall outside 1 to 1024 and get 406.
  for (int id : {0, 1025, -3}) {
    json body = full;
    body["taskid"] = id;
    EXPECT_EQ(agent(body), (json{{"Code", 406}, {"Message", "taskid must be between 1 and 1024!"}}));
  }
  // A refused id leaves the status table's highest id at 0 and writes no row.
  EXPECT_EQ(task_status.max_taskid(), 0) << "a refused id touches nothing";
  EXPECT_TRUE(rows("SELECT task_id FROM agent_tasks_info").empty());

  // A taskid given as text is refused with 407, the same code as a body that is not JSON.
  json text_id = full;
  text_id["taskid"] = "7";
  EXPECT_EQ(agent(text_id)["Code"], 407);
  http::Request req;
  // The body is malformed JSON; the handler is called directly because agent() can only send
  // well-formed JSON.
  req.body = R"({"taskid":7,"apikey":"sk-secret" broken)";
  http::Response res;
  handle_agent({db, task_status, *queue_, endpoints}, req, res);
  EXPECT_EQ(json::parse(res.body)["Code"], 407);
  // The error message must not echo the request body, which carries the API key.
  EXPECT_EQ(res.body.find("sk-secret"), std::string::npos) << res.body;

  json not_array = full;
  not_array["docs"] = json::object();
  EXPECT_EQ(agent(not_array), (json{{"Code", 405}, {"Message", "Doc data format error!"}}));
  EXPECT_EQ(status_of(7), "") << "a refused task leaves no row";

  // The task routes refuse ids outside the table as well.
  EXPECT_EQ(statuses(R"({"taskids":[1,1025]})")["Code"], 406);
  EXPECT_EQ(call(store::handle_get_ai_results_by_task_id, R"({"taskid":0})")["Code"], 406);
  // A taskids value that is not an array gets success with a null TaskStatus.
  EXPECT_EQ(statuses(R"({"taskids":5})"),
            (json{{"Code", 200}, {"Message", "Success!"}, {"TaskStatus", nullptr}}));
  http::Response no_body;
  // An ids value that is not an array leaves the response body empty.
  req.body = R"({"ids":"7"})";
  store::handle_update_sync_note_status(db, req, no_body);
  EXPECT_EQ(no_body.body, "");
}

TEST_F(AgentHarness, ProvidersDoNotWaitForEachOther) {
  // Claude holds its reply until the test lets it go; OpenAI answers at once.
  StandInProvider slow;
  // A second loopback provider serves the Claude endpoint, so each provider can be held up
  // separately.
  endpoints.CLAUDE_API_URL = slow.base_url() + "/v1/messages";
  std::atomic<bool> release{false};
  slow.answer([&](const RecordedRequest&) {
    // The reply is held for at most 3000 × 10 ms = 30 s, or until release is set.
    for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return StandInReply{200, R"({"content":[{"text":"late answer"}]})"};
  });
  provider.answer(200, R"({"choices":[{"message":{"content":"quick answer"}}]})");
  retrieval.passages["S"] = {{0, "slow paper", "Slow"}};
  retrieval.passages["Q"] = {{0, "quick paper", "Quick"}};

  json to_claude = task_body(1, {paper("S", "Slow")});
  to_claude["publisher"] = "Claude";
  ASSERT_EQ(agent(to_claude)["Code"], 200);
  // Polls up to 5 s until the Claude request has arrived, so that task 1 is in flight before task
  // 2 is submitted.
  for (int i = 0; i < 500 && slow.request_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(slow.request_count(), 1u);
  ASSERT_EQ(agent(task_body(2, {paper("Q", "Quick")}))["Code"], 200);
  EXPECT_EQ(wait_final(2), "Completed");
  // Task 2 has completed while task 1 is still waiting, which shows one slow provider does not
  // block the other.
  EXPECT_EQ(status_of(1), "Asking Claude") << "the slow provider is still answering";
  release = true;
  EXPECT_EQ(wait_final(1), "Completed");
  EXPECT_EQ(rows("SELECT task_id, response_from_ai FROM agent_task_detail ORDER BY task_id"),
            (testsupport::Rows{{"1", "late answer"}, {"2", "quick answer"}}));
}

TEST_F(AgentHarness, StopEndsTheCallsInFlightAndLeavesTheirTasksForTheRestart) {
  // Every request stalls with no reply, so the first paper's call stays open.
  provider.answer([](const RecordedRequest&) { return StandInReply{200, "", /*stall=*/true}; });
  retrieval.passages["K1"] = {{0, "one", "One"}};
  retrieval.passages["K2"] = {{0, "two", "Two"}};
  agent(task_body(1, {paper("K1", "One"), paper("K2", "Two")}));
  for (int i = 0; i < 500 && provider.request_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(provider.request_count(), 1u);
  // The call waits minutes by the default limits, and the stand-in stalls for a minute: the stop
  // must not wait for either.
  auto stopped = std::async(std::launch::async, [&] { worker->stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The worker ends before the second paper, so no second request is sent.
  EXPECT_EQ(provider.request_count(), 1u) << "the second paper's call is dropped";
  // Nothing is recorded as failed: the next start marks the task as interrupted.
  EXPECT_EQ(rows("SELECT status FROM agent_tasks_info"), (testsupport::Rows{{"Asking OpenAI"}}));
  EXPECT_EQ(rows("SELECT paper_key, status FROM agent_task_detail ORDER BY id"),
            (testsupport::Rows{{"K1", "start"}, {"K2", "start"}}));
  // On the next start these leftovers become Failed with the restart reason.
  fail_interrupted_tasks(db, task_status);
  EXPECT_EQ(status_of(1), "Failed");
  EXPECT_EQ(reason_of(1), "interrupted by a restart of the service");
}

TEST_F(AgentHarness, OverlongAndEndlessRepliesFailThePaperAndKeepNothing) {
  ProviderLimits limits;
  // A 1500 ms deadline for the whole reply keeps the stalled case short.
  limits.reply_deadline = std::chrono::milliseconds(1500);
  restart_worker(limits);
  // 9 << 20 is 9 MiB of content, above the limit that the expected message gives as 8 MiB.
  const std::string huge = R"({"choices":[{"message":{"content":")" + std::string(9 << 20, 'x') +
                           R"("}}]})";
  struct Case {
    const char* name;
    StandInReply reply;
    const char* reason;
  };
  const Case cases[] = {
      {"9 MiB", {200, huge}, "OpenAI sent a reply longer than the limit of 8 MiB; it was not kept"},
      {"never answers", {200, "", true}, "OpenAI did not complete its reply within 1500 ms"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    // The reply is captured by value, so the handler does not hold a reference into the cases
    // array.
    provider.answer([reply = c.reply](const RecordedRequest&) { return reply; });
    retrieval.passages["K"] = {{0, "text", "Paper"}};
    agent(task_body(id, {paper("K", "Paper")}));
    EXPECT_EQ(wait_final(id), "Failed");
    // With a single paper the reason is just the quoted title and the error, with no count of
    // failed papers.
    EXPECT_EQ(reason_of(id), std::string("\"Paper\": ") + c.reason);
    EXPECT_EQ(rows("SELECT status, response_from_ai FROM agent_task_detail WHERE task_id = " +
                   std::to_string(id)),
              (testsupport::Rows{{"Failed", c.reason}}));
    json results = call(store::handle_get_ai_results_by_task_id,
                         "{\"taskid\":" + std::to_string(id) + "}");
    // A paper that failed adds no result, and none of the oversized reply is kept.
    EXPECT_EQ(results["TotalNotes"], 0);
  }
}

// Counts the commits made on the calling thread while it lives.
class CommitCounter {
 public:
  // Installing the hook replaces any commit hook already set on this connection.
  explicit CommitCounter(sqlite3* db) : db_(db), thread_(std::this_thread::get_id()) {
    sqlite3_commit_hook(db_, &CommitCounter::on_commit, this);
  }
  // Removes the hook so the connection never calls back into a destroyed counter.
  ~CommitCounter() { sqlite3_commit_hook(db_, nullptr, nullptr); }
  int commits() const { return commits_; }

 private:
  // Returning 0 lets the commit go ahead; a nonzero value would turn it into a rollback.
  static int on_commit(void* self) {
    auto* counter = static_cast<CommitCounter*>(self);
    // Only commits made on the constructing thread are counted, so writes from worker threads are
    // left out.
    if (std::this_thread::get_id() == counter->thread_) ++counter->commits_;
    return 0;
  }
  sqlite3* db_;
  std::thread::id thread_;
  // Atomic because the hook can run on whichever thread commits.
  std::atomic<int> commits_{0};
};

TEST_F(AgentHarness, FiveThousandPapersAreRecordedInOneTransaction) {
  worker->stop();  // the task is only recorded here, not processed
  json docs = json::array();
  // 5000 papers with keys K0 to K4999 and names N0 to N4999.
  for (int i = 0; i < 5000; ++i) docs.push_back(paper("K" + std::to_string(i), "N" + std::to_string(i)));
  int commits = 0;
  {
    // The counter covers only the submission, so the count is the commits made by handle_agent.
    CommitCounter counter(db.handle());
    EXPECT_EQ(agent(task_body(8, docs))["Code"], 200);
    commits = counter.commits();
  }
  EXPECT_EQ(commits, 1) << "one write to the disk for the task and its papers";
  EXPECT_EQ(rows("SELECT COUNT(*), MIN(status), MAX(status) FROM agent_task_detail WHERE task_id = 8"),
            (testsupport::Rows{{"5000", "start", "start"}}));
  EXPECT_EQ(rows("SELECT select_papers_num, status FROM agent_tasks_info WHERE task_id = 8"),
            (testsupport::Rows{{"5000", "Waiting"}}));
  // The in-memory status table holds every key and name of the task as well.
  std::optional<store::TaskDetail> row = task_status.get(8);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->paper_keys.size(), 5000u);
  EXPECT_EQ(row->paper_names.back(), "N4999");
}

// A refused submission leaves nothing behind: no status row, no database row, nothing queued.
TEST_F(AgentHarness, RefusedDocsLeaveNoTrace) {
  struct Case {
    const char* name;
    json docs;
    int code;
    const char* message_part;
  };
  json good = paper("G", "Good");
  // In every case but the bare name the good paper comes first, so the checks show that a valid
  // paper already read is not recorded when a later one is refused.
  const Case cases[] = {
      {"docs not an array", json::object(), 405, "Doc data format error!"},
      {"a paper without a path", {good, {{"id", "B"}, {"name", "Bad"}}}, 407, "path"},
      {"a number as id", {good, {{"id", 5}, {"path", "/p/b.pdf"}, {"name", "Bad"}}}, 407,
       "type must be string"},
      {"a relative path", {good, {{"id", "B"}, {"path", "papers/b.pdf"}, {"name", "Bad"}}}, 407,
       "docs[1].path must be an absolute path: \"papers/b.pdf\""},
      {"a path up the tree", {{{"id", "B"}, {"path", "../b.pdf"}, {"name", "Bad"}}}, 407,
       "docs[0].path must be an absolute path: \"../b.pdf\""},
      {"a bare file name", {{{"id", "B"}, {"path", "b.pdf"}, {"name", "Bad"}}}, 407,
       "must be an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json reply = agent(task_body(9, c.docs));
    EXPECT_EQ(reply["Code"], c.code);
    EXPECT_NE(reply["Message"].get<std::string>().find(c.message_part), std::string::npos)
        << reply["Message"];
    // Every refusal must leave no status entry, no raised highest id and no rows in either table.
    EXPECT_EQ(status_of(9), "");
    EXPECT_EQ(task_status.max_taskid(), 0);
    EXPECT_TRUE(rows("SELECT task_id FROM agent_tasks_info").empty());
    EXPECT_TRUE(rows("SELECT task_id FROM agent_task_detail").empty());
  }
  // Gives a wrongly queued task 100 ms to reach the worker and show up in the database.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(rows("SELECT task_id FROM agent_tasks_info").empty()) << "nothing was queued";
  // The same task with good papers only is accepted.
  EXPECT_EQ(agent(task_body(9, {good}))["Code"], 200);
  // The accepted paper is stored with its absolute path.
  EXPECT_EQ(rows("SELECT paper_path FROM agent_task_detail"), (testsupport::Rows{{"/papers/G.pdf"}}));
}

TEST(AgentRestart, UnfinishedTasksAreMarkedFailed) {
  testsupport::TempDir dir;
  ProviderEndpoints endpoints;
  store::Database db;
  store::Settings settings{db, endpoints};
  store::ChatLog chat_log{db};
  store::TaskStatusTable task_status{db};
  store::SourceLists source_lists{db};
  // This test builds its own database, with no worker, and writes rows directly to model what an
  // earlier run left behind.
  store::init_sqlite3({db, settings, chat_log, task_status, source_lists}, dir.path(), {});
  // Tasks 1, 2 and 5 stopped midway, 3 completed, and 4 failed with the reason stored inside its
  // status text.
  const char* tasks[][2] = {{"1", "Asking OpenAI"}, {"2", "Finished(1/2)"}, {"3", "Completed"},
                            {"4", "Failed: x"}, {"5", "Parsing and Searching"}};
  for (const auto& [id, status] : tasks) {
    // The insert fills all nine columns by position.
    store::Statement insert(db.handle(),
                            "INSERT INTO agent_tasks_info VALUES (?, 'OpenAI', 'm', 'q', 2, 0, "
                            "'PerFile', ?, 't')");
    insert.bind_text(1, id);
    insert.bind_text(2, status);
    ASSERT_EQ(insert.step(), SQLITE_DONE);
  }
  for (const char* detail : {"(2, 'a', 'Finished')", "(2, 'b', 'start')", "(4, 'c', 'start')",
                             "(3, 'd', 'Finished')"}) {
    store::Statement insert(db.handle(),
                            std::string("INSERT INTO agent_task_detail (task_id, paper_key, status, "
                                        "paper_name, paper_path, response_from_ai, "
                                        "is_response_sync) VALUES ") +
                                "(" + std::string(detail).substr(1, std::string(detail).size() - 2) +
                                ", 'n', 'p', '', 0)");
    ASSERT_EQ(insert.step(), SQLITE_DONE) << insert.error();
  }
  // Loading reads the stored rows into the status table.
  ASSERT_TRUE(task_status.load_from_database());

  // A failed task stored by an earlier version ("Failed: <why>") reads as "Failed" with its reason.
  EXPECT_EQ(task_status.get(4)->status, "Failed");
  EXPECT_EQ(task_status.get(4)->reason, "x");

  // Tasks in neither Completed nor a Failed state become Failed, and every paper still at "start"
  // becomes Failed, including paper c of the already failed task 4.
  fail_interrupted_tasks(db, task_status);
  const std::string interrupted = "interrupted by a restart of the service";
  // The file is read through a separate connection, so this shows the changes were written to
  // disk.
  EXPECT_EQ(testsupport::query_rows(dir.path() / "agent.sqlite",
                                    "SELECT task_id, status FROM agent_tasks_info ORDER BY task_id"),
            (testsupport::Rows{{"1", "Failed"}, {"2", "Failed"}, {"3", "Completed"},
                               {"4", "Failed: x"}, {"5", "Failed"}}));
  EXPECT_EQ(testsupport::query_rows(dir.path() / "agent.sqlite",
                                    "SELECT paper_key, status FROM agent_task_detail ORDER BY id"),
            (testsupport::Rows{{"a", "Finished"}, {"b", "Failed"}, {"c", "Failed"},
                               {"d", "Finished"}}));
  EXPECT_EQ(task_status.get(2)->status, "Failed");
  EXPECT_EQ(task_status.get(2)->reason, interrupted);
  EXPECT_EQ(task_status.get(3)->status, "Completed");
  EXPECT_EQ(task_status.get(3)->reason, "");

  // The next start rebuilds the reason from the failed papers.
  store::TaskStatusTable reloaded{db};
  ASSERT_TRUE(reloaded.load_from_database());
  EXPECT_EQ(reloaded.get(2)->status, "Failed");
  EXPECT_EQ(reloaded.get(2)->reason, "1 of 2 papers failed; last error: \"n\": " + interrupted);
  EXPECT_EQ(reloaded.get(1)->reason, "") << "no paper row tells why";
  EXPECT_EQ(reloaded.get(4)->reason, "x");
}

TEST(PaperChunks, SentencesAndPacking) {
  // Sentences end after '.', '?' or '!', surrounding whitespace is trimmed, and trailing text
  // without an end mark is kept as its own piece.
  EXPECT_EQ(simpleSentenceSplit("  One. Two?\n\tThree!  tail  "),
            (std::vector<std::string>{"One.", "Two?", "Three!", "tail"}));
  // Each '.' of "..." ends a sentence of its own, which gives three pieces.
  EXPECT_EQ(simpleSentenceSplit(" \n ... "), (std::vector<std::string>{".", ".", "."}));
  EXPECT_TRUE(simpleSentenceSplit(" \t\n").empty());

  // "Aa. Bb." is exactly 7 bytes, so two sentences fit in each chunk.
  EXPECT_EQ(splitTextBySentence("Aa. Bb. Cc. Dd.", 7),
            (std::vector<std::string>{"Aa. Bb.", "Cc. Dd."}));
  EXPECT_TRUE(splitTextBySentence("   ").empty());
  // A sentence longer than the limit is cut at character boundaries ("é" is two bytes).
  auto pieces = splitTextBySentence("ééééé short.", 4);
  // "ééééé" is 10 bytes, cut without splitting a character into 4 + 4 + 2; that last "é" shares a
  // chunk with " s", and the rest of "short." is cut as well: "hort" then ".".
  EXPECT_EQ(pieces, (std::vector<std::string>{"éé", "éé", "é s", "hort", "."}));
  // A 10000-byte sentence under the default limit is cut into chunks of at most kPaperChunkLimit
  // bytes.
  for (const auto& p : splitTextBySentence(std::string(10000, 'x') + ". end.")) {
    EXPECT_LE(p.size(), kPaperChunkLimit);
  }
}

}  // namespace
}  // namespace agents
