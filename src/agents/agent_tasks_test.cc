// Agent tasks end to end inside one process: "/agent", the agent worker with a retrieval fake, the
// provider jobs against a stand-in provider on loopback, the database and the task routes.
#include "agents/agent_tasks.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "agents/agent_test_harness.h"
#include "agents/paper_chunks.h"

namespace agents {
namespace {

using json = nlohmann::json;
using testing::AgentHarness;
using testing::RecordedRequest;
using testing::StandInReply;
using testing::user_prompt;

TEST_F(AgentHarness, PerFileTaskOfTwoPapersThroughEveryStatus) {
  retrieval.passages["K1"] = {{2, "Short passage.", "Paper One"},
                              {0, "A much longer passage about the measured heat.", "Paper One"}};
  retrieval.passages["K2"] = {{11, "Second paper text.", "Paper Two"}};
  std::mutex seen_mutex;
  std::vector<std::string> status_at_request;
  provider.answer([&](const RecordedRequest& r) {
    {
      std::lock_guard lock(seen_mutex);
      status_at_request.push_back(status_of(1));
    }
    const std::string prompt = user_prompt(r);
    const std::string answer = prompt.find("Paper One") != std::string::npos ? "about one" : "about two";
    return StandInReply{200, json{{"choices", {{{"message", {{"content", answer}}}}}}}.dump()};
  });

  EXPECT_EQ(agent(task_body(1, {paper("K1", "Paper One"), paper("K2", "Paper Two")})),
            (json{{"Code", 200}, {"Message", "Agent receive and processing data!"}}));
  EXPECT_EQ(wait_final(1), "Completed");

  {
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(status_at_request, (std::vector<std::string>{"Asking OpenAI", "Finished(1/2)"}));
  }
  auto sent = provider.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(user_prompt(sent[0]),
            "#Title\nPaper One\n#Content\n"
            "[p. 1] A much longer passage about the measured heat.\n"
            "[p. 3] Short passage.\n"
            "\nBased on the above provided context information, answer the question: What is "
            "measured?\nReply in fr-FR\nEach passage above starts with its page as [p. N]; cite "
            "the pages you use the same way, for example [p. 12].");
  EXPECT_NE(user_prompt(sent[1]).find("#Title\nPaper Two\n#Content\n[p. 12] Second paper text.\n"),
            std::string::npos);

  EXPECT_EQ(rows("SELECT status, processed_papers_num, select_papers_num FROM agent_tasks_info"),
            (testsupport::Rows{{"Completed", "2", "2"}}));
  json results = call(store::handle_get_ai_results_by_task_id, R"({"taskid":1})");
  EXPECT_EQ(results["TotalNotes"], 2);
  EXPECT_EQ(results["AIResults"][0]["PaperKey"], "K1");
  EXPECT_EQ(results["AIResults"][0]["ResponseFromAI"], "about one");
  EXPECT_EQ(results["AIResults"][1]["PaperPath"], "/papers/K2.pdf");
  EXPECT_EQ(results["AIResults"][1]["ResponseFromAI"], "about two");

  // The notes are offered until the client reports them made.
  http::Request req;
  http::Response res;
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
  provider.answer(200, R"({"choices":[{"message":{"content":"pooled answer"}}]})");
  agent(task_body(2, {paper("A", "Title A"), paper("B", "Title B"), paper("C", "Title C")},
                  "Collection"));
  EXPECT_EQ(wait_final(2), "Completed");
  auto sent = provider.requests();
  ASSERT_EQ(sent.size(), 1u);
  const std::string prompt = user_prompt(sent[0]);
  for (const char* block : {"#Title\nTitle A\n#Content\n[p. 1] Text of A.\n\n",
                            "#Title\nTitle B\n", "#Title\nTitle C\n"}) {
    EXPECT_NE(prompt.find(block), std::string::npos) << block;
  }
  EXPECT_EQ(rows("SELECT processed_papers_num, status FROM agent_tasks_info WHERE task_id = 2"),
            (testsupport::Rows{{"3", "Completed"}}));
  EXPECT_EQ(rows("SELECT paper_key, paper_path, paper_name, status, response_from_ai FROM "
                 "agent_task_detail WHERE task_id = 2"),
            (testsupport::Rows{{"COLL1", "Collection", "My collection", "Finished",
                                "pooled answer"}}));
}

TEST_F(AgentHarness, FailuresStayVisibleAndAnswersStayWithTheirPaper) {
  // P2 cannot be read; the provider refuses P1's prompt and answers P3's.
  retrieval.passages["P1"] = {{0, "one", "First"}};
  retrieval.passages["P3"] = {{0, "three", "Third"}};
  provider.answer([](const RecordedRequest& r) {
    if (user_prompt(r).find("First") != std::string::npos) {
      return StandInReply{401, R"({"error":{"message":"Incorrect API key provided"}})"};
    }
    return StandInReply{200, R"({"choices":[{"message":{"content":"third answer"}}]})"};
  });
  agent(task_body(3, {paper("P1", "First"), paper("P2", "Second"), paper("P3", "Third")}));
  const std::string final_status = wait_final(3);
  EXPECT_EQ(final_status,
            "Failed: 2 of 3 papers failed; last error: \"First\": OpenAI answered HTTP 401: "
            "Incorrect API key provided");
  EXPECT_EQ(rows("SELECT status FROM agent_tasks_info WHERE task_id = 3"),
            (testsupport::Rows{{final_status}}));
  EXPECT_EQ(rows("SELECT paper_key, status, response_from_ai FROM agent_task_detail WHERE "
                 "task_id = 3 ORDER BY id"),
            (testsupport::Rows{{"P1", "Failed", "OpenAI answered HTTP 401: Incorrect API key provided"},
                               {"P2", "Failed", "the PDF file could not be read"},
                               {"P3", "Finished", "third answer"}}));
  json results = call(store::handle_get_ai_results_by_task_id, R"({"taskid":3})");
  EXPECT_EQ(results["TotalNotes"], 1);
  EXPECT_EQ(results["AIResults"][0]["PaperKey"], "P3");
}

TEST_F(AgentHarness, TasksWithNothingToAskEndAtOnce) {
  agent(task_body(4, json::array()));
  EXPECT_EQ(wait_final(4), "Completed");
  agent(task_body(5, {paper("X", "Unreadable")}, "Collection"));
  EXPECT_EQ(wait_final(5), "Failed: no paper of the collection could be read; last error: "
                           "\"Unreadable\": the PDF file could not be read");
  agent(task_body(6, {paper("X", "x")}, "Chat"));
  EXPECT_EQ(wait_final(6), "Failed: unknown chat type \"Chat\" (PerFile or Collection)");
  EXPECT_EQ(provider.request_count(), 0u);
}

TEST_F(AgentHarness, SubmissionChecks) {
  json full = task_body(7, {paper("K", "N")});
  struct Case {
    const char* drop;
    int code;
    const char* message;
  };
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
  for (int id : {0, 1025, -3}) {
    json body = full;
    body["taskid"] = id;
    EXPECT_EQ(agent(body), (json{{"Code", 406}, {"Message", "taskid must be between 1 and 1024!"}}));
  }
  EXPECT_EQ(task_status.max_taskid(), 0) << "a refused id touches nothing";
  EXPECT_TRUE(rows("SELECT task_id FROM agent_tasks_info").empty());

  json text_id = full;
  text_id["taskid"] = "7";
  EXPECT_EQ(agent(text_id)["Code"], 407);
  http::Request req;
  req.body = R"({"taskid":7,"apikey":"sk-secret" broken)";
  http::Response res;
  handle_agent({db, task_status, queue, endpoints}, req, res);
  EXPECT_EQ(json::parse(res.body)["Code"], 407);
  EXPECT_EQ(res.body.find("sk-secret"), std::string::npos) << res.body;

  json not_array = full;
  not_array["docs"] = json::object();
  EXPECT_EQ(agent(not_array), (json{{"Code", 405}, {"Message", "Doc data format error!"}}));
  EXPECT_EQ(status_of(7), "Waiting");

  // The task routes refuse ids outside the table as well.
  EXPECT_EQ(statuses(R"({"taskids":[1,1025]})")["Code"], 406);
  EXPECT_EQ(call(store::handle_get_ai_results_by_task_id, R"({"taskid":0})")["Code"], 406);
  EXPECT_EQ(statuses(R"({"taskids":5})"),
            (json{{"Code", 200}, {"Message", "Success!"}, {"TaskStatus", nullptr}}));
  http::Response no_body;
  req.body = R"({"ids":"7"})";
  store::handle_update_sync_note_status(db, req, no_body);
  EXPECT_EQ(no_body.body, "");
}

TEST(AgentRestart, UnfinishedTasksAreMarkedFailed) {
  testsupport::TempDir dir;
  ProviderEndpoints endpoints;
  store::Database db;
  store::Settings settings{db, endpoints};
  store::ChatLog chat_log{db};
  store::TaskStatusTable task_status{db};
  store::SourceLists source_lists{db};
  store::init_sqlite3({db, settings, chat_log, task_status, source_lists}, dir.path(), {});
  const char* tasks[][2] = {{"1", "Asking OpenAI"}, {"2", "Finished(1/2)"}, {"3", "Completed"},
                            {"4", "Failed: x"}, {"5", "Parsing and Searching"}};
  for (const auto& [id, status] : tasks) {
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
  ASSERT_TRUE(task_status.load_from_database());

  fail_interrupted_tasks(db, task_status);
  const std::string interrupted = "Failed: interrupted by a restart of the service";
  EXPECT_EQ(testsupport::query_rows(dir.path() / "agent.sqlite",
                                    "SELECT task_id, status FROM agent_tasks_info ORDER BY task_id"),
            (testsupport::Rows{{"1", interrupted}, {"2", interrupted}, {"3", "Completed"},
                               {"4", "Failed: x"}, {"5", interrupted}}));
  EXPECT_EQ(testsupport::query_rows(dir.path() / "agent.sqlite",
                                    "SELECT paper_key, status FROM agent_task_detail ORDER BY id"),
            (testsupport::Rows{{"a", "Finished"}, {"b", "Failed"}, {"c", "Failed"},
                               {"d", "Finished"}}));
  EXPECT_EQ(task_status.get(2)->status, interrupted);
  EXPECT_EQ(task_status.get(3)->status, "Completed");
}

TEST(PaperChunks, SentencesAndPacking) {
  EXPECT_EQ(simpleSentenceSplit("  One. Two?\n\tThree!  tail  "),
            (std::vector<std::string>{"One.", "Two?", "Three!", "tail"}));
  EXPECT_EQ(simpleSentenceSplit(" \n ... "), (std::vector<std::string>{".", ".", "."}));
  EXPECT_TRUE(simpleSentenceSplit(" \t\n").empty());

  EXPECT_EQ(splitTextBySentence("Aa. Bb. Cc. Dd.", 7),
            (std::vector<std::string>{"Aa. Bb.", "Cc. Dd."}));
  EXPECT_TRUE(splitTextBySentence("   ").empty());
  // A sentence longer than the limit is cut at character boundaries ("é" is two bytes).
  auto pieces = splitTextBySentence("ééééé short.", 4);
  EXPECT_EQ(pieces, (std::vector<std::string>{"éé", "éé", "é s", "hort", "."}));
  for (const auto& p : splitTextBySentence(std::string(10000, 'x') + ". end.")) {
    EXPECT_LE(p.size(), kPaperChunkLimit);
  }
}

}  // namespace
}  // namespace agents
