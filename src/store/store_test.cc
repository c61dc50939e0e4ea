// The service database in-process: schema and start-up load rules, load failures, an unopenable
// file, and the owners under concurrent use.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <thread>

#include "store/service_database.h"
#include "store/store_routes.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace store {
namespace {

using testsupport::Rows;

// Runs `sql`, which may hold several statements, through a connection of its own that it closes
// before returning, so tests can seed or break the file between two starts of the service without
// going through the owners; a failing statement fails the test and prints the SQL with SQLite's
// message.
void exec(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << sql << ": " << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// The owners of one service run, wired the way the service wires them.
struct Store {
  // endpoints and sqlite_db are declared before the owners that take them in their constructors,
  // and members are built in declaration order, so each owner receives an object that already
  // exists; moving these two lines below the owners would hand them unbuilt objects.
  ProviderEndpoints endpoints;
  Database sqlite_db;
  Settings settings{sqlite_db, endpoints};
  ChatLog chat_log{sqlite_db};
  TaskStatusTable task_status{sqlite_db};
  SourceLists source_lists{sqlite_db};
  // Set only by the callback handed to init_sqlite3, so it shows whether the load reached the step
  // that loads the text indexes.
  bool indexes_loaded = false;
  // Hold everything the start-up load printed to stdout and stderr, which the tests compare word
  // for word.
  std::string out, err;

  // Runs the start-up load on `dir`, capturing the console.
  void init(const fs::path& dir) {
    // Both captures begin before the load and end right after it, so output from later calls in a
    // test is not mixed into out and err.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    init_sqlite3({sqlite_db, settings, chat_log, task_status, source_lists}, dir,
                 [this] { indexes_loaded = true; });
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
  }
};

// Listed in the order the start-up load reports creating the tables, since the first test builds
// the expected stdout from this array in turn.
const char* const kTableNames[] = {"agent_tasks_info", "agent_task_detail",  "model_info",
                                   "dirs_files_config", "using_models_config", "local_docs",
                                   "chat_messages"};

// Checks only the shape of a timestamp: exactly 19 characters, '-' at positions 4 and 7, a space
// at 10, ':' at 13 and 16, and a digit everywhere else; the value itself is never checked, because
// set_time is written at run time.
bool is_time_text(const std::string& s) {
  // "%Y-%m-%d %H:%M:%S"
  if (s.size() != 19) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // '0' marks "any digit", not a literal zero, and the next line turns it into an isdigit test;
    // the cast keeps isdigit defined for chars with the high bit set.
    char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != want) return false;
  }
  return true;
}

TEST(ServiceDatabase, FirstStartCreatesTablesAndTheDefaultChoices) {
  TempDir dir;
  Store s;
  s.init(dir.path());
  std::string want = "Open database successfully\n";
  for (const char* name : kTableNames) {
    want += std::string("Table ") + name + " created successfully (or already existed).\n";
  }
  EXPECT_EQ(s.out, want);
  EXPECT_EQ(s.err, "");
  EXPECT_TRUE(s.indexes_loaded);

  fs::path file = dir.path() / "agent.sqlite";
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the permission bits are compared; 0600 means read and write for the owner and nothing for
  // group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Rows rows = testsupport::query_rows(file,
                    "SELECT using_llm_provider, using_model, using_private_llm_api, "
                    "using_private_model, using_private_api_key, using_local_llm, set_time "
                    "FROM using_models_config");
  ASSERT_EQ(rows.size(), 1u);
  // Every column but the last, set_time, is compared exactly; set_time follows the clock, so the
  // next line checks only its shape.
  EXPECT_EQ((std::vector<std::string>(rows[0].begin(), rows[0].end() - 1)),
            (std::vector<std::string>{"OpenAI", "gpt-5.4", "", "", "", ""}));
  EXPECT_TRUE(is_time_text(rows[0][6])) << rows[0][6];

  // Column types and constraints are those other versions of the file rely on.
  Rows detail = testsupport::query_rows(file, "SELECT name, type, \"notnull\" FROM pragma_table_info('agent_task_detail')");
  EXPECT_EQ(detail.back(), (std::vector<std::string>{"is_response_sync", "BOOL", "0"}));
  Rows model = testsupport::query_rows(file, "SELECT name, type, \"notnull\" FROM pragma_table_info('model_info')");
  EXPECT_EQ(model[4], (std::vector<std::string>{"is_valid", "BOOL", "1"}));

  // A fresh database loads no chat messages and no sources, and leaves max_taskid at 0.
  EXPECT_TRUE(s.chat_log.chat_messages_array().empty());
  EXPECT_TRUE(s.source_lists.general_directories_and_files().empty());
  EXPECT_EQ(s.task_status.max_taskid(), 0);

  // A second start inserts no second row of choices.
  Store again;
  // Same directory, new owners: the existing file is opened, and the default row of choices is not
  // added again when a row exists.
  again.init(dir.path());
  EXPECT_EQ(testsupport::query_rows(file, "SELECT COUNT(*) FROM using_models_config")[0][0], "1");
}

TEST(ServiceDatabase, LoadRules) {
  TempDir dir;
  fs::path file = dir.path() / "agent.sqlite";
  {
    Store first;
    first.init(dir.path());
  }
  // Seeds the cases the load must sort out: task ids 0 and 2000 outside 1..1024 and 1024 on the
  // edge, detail rows for task 5000 and two for task 3, providers with mixed validity, a source
  // whose is_private is 2, and two chat messages.
  exec(file,
       "INSERT INTO agent_tasks_info VALUES (3, 'Claude', 'm3', 'p3', 2, 1, 'Collection', "
       "'Completed', 't'), (0, 'X', 'x', 'x', 0, 0, 'PerFile', 's', 't'), "
       "(2000, 'Y', 'y', 'y', 0, 0, 'PerFile', 's', 't'), "
       "(1024, 'Z', 'z', 'z', 0, 0, 'PerFile', 'Waiting', 't');"
       "INSERT INTO agent_task_detail (task_id, paper_key, paper_name, paper_path, "
       "response_from_ai, status) VALUES (3, 'K1', 'N1', '', '', 'start'), "
       "(5000, 'K9', 'N9', '', '', 'start'), (3, 'K2', 'N2', '', '', 'start');"
       "INSERT INTO model_info (llm_provider, api_url, api_key, is_valid, set_time) VALUES "
       "('OpenAI', 'u', 'A', 0, 't'), ('OpenAI', 'u', 'B', 1, 't'), ('Claude', 'u', 'C', 1, 't'),"
       "('Claude', 'u', 'D', 1, 't'), ('Gemini', 'u', 'E', 0, 't'), ('Gemini', 'u', 'F', 0, 't');"
       "INSERT INTO using_models_config (using_llm_provider, using_model, using_private_llm_api, "
       "using_private_model, using_private_api_key, using_local_llm, set_time) VALUES "
       "('Claude', 'c1', 'Kimi', 'k1', 'pk', 'qwen', 't');"
       "INSERT INTO dirs_files_config (path, is_dir, is_private, set_time) VALUES "
       "('/g', 1, 0, 't'), ('/p.pdf', 0, 1, 't'), ('/odd', 1, 2, 't'), ('/g2.pdf', 0, 0, 't');"
       "INSERT INTO chat_messages (query, ai_response, is_private, llm_provider, model, "
       "is_generate_success, create_time) VALUES ('q1', 'a1', 0, 'P', 'M', 1, 't1'), "
       "('q2', 'a2', 1, 'P', 'M', 1, 't2');");

  Store s;
  s.init(dir.path());
  EXPECT_TRUE(s.indexes_loaded);
  // Each out-of-range row is reported once on stderr, in the order met, and the load carries on;
  // 1024 passes because the range is inclusive.
  EXPECT_EQ(s.err,
            "Skipping stored task 0: task ids run from 1 to 1024.\n"
            "Skipping stored task 2000: task ids run from 1 to 1024.\n"
            "Skipping a stored paper of task 5000: task ids run from 1 to 1024.\n");

  auto task = s.task_status.get(3);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->publisher, "Claude");
  EXPECT_EQ(task->prompt, "p3");
  EXPECT_EQ(task->select_papers_num, 2);
  EXPECT_EQ(task->processed_papers_num, 1);
  EXPECT_FALSE(task->is_per_file);
  EXPECT_EQ(task->status, "Completed");
  // Detail rows of one task are gathered in insertion order, keys and names side by side, so index
  // 0 pairs K1 with N1.
  EXPECT_EQ(task->paper_keys, (std::vector<std::string>{"K1", "K2"}));
  EXPECT_EQ(task->paper_names, (std::vector<std::string>{"N1", "N2"}));
  EXPECT_EQ(s.task_status.get(1024)->status, "Waiting");
  EXPECT_FALSE(s.task_status.get(0));
  EXPECT_FALSE(s.task_status.get(1025));
  // By this expectation, loading stored tasks leaves max_taskid at 0, although ids 3 and 1024 now
  // hold rows.
  EXPECT_EQ(s.task_status.max_taskid(), 0);

  SettingsSnapshot settings = s.settings.snapshot();
  // Per provider the first row with is_valid 1 is kept: OpenAI's A is invalid, so B wins; Claude
  // has C and D both valid, so C wins.
  EXPECT_EQ(settings.PERSONAL_LLM_API_INFO.at("OpenAI").api_key, "B");  // first valid row
  EXPECT_EQ(settings.PERSONAL_LLM_API_INFO.at("Claude").api_key, "C");
  EXPECT_EQ(settings.PERSONAL_LLM_API_INFO.at("Gemini").api_key, "E");  // no valid row: first
  // The key kept when no row is valid still carries is_valid false, so it can be told apart from a
  // working key.
  EXPECT_FALSE(settings.PERSONAL_LLM_API_INFO.at("Gemini").is_valid);
  EXPECT_EQ(settings.using_llm_provider, "Claude");
  EXPECT_EQ(settings.using_model, "c1");
  EXPECT_EQ(settings.using_private_llm_provider, "Kimi");
  EXPECT_EQ(settings.using_private_model, "k1");
  EXPECT_EQ(settings.using_private_api_key, "pk");
  EXPECT_EQ(settings.using_local_llm, "qwen");

  // is_private 0 goes to the general list and 1 to the private one; '/odd', with 2, appears in
  // neither, and is_dir 1 or 0 becomes true or false.
  EXPECT_EQ(s.source_lists.general_directories_and_files(),
            (std::vector<FileNode>{{"/g", true}, {"/g2.pdf", false}}));
  EXPECT_EQ(s.source_lists.private_directories_and_files(),
            (std::vector<FileNode>{{"/p.pdf", false}}));

  auto chat = s.chat_log.chat_messages_array();
  ASSERT_EQ(chat.size(), 2u);
  // Chat messages keep table order, q1 before q2.
  EXPECT_EQ(chat[0].query, "q1");
  EXPECT_EQ(chat[1].create_time, "t2");
}

// Two rows of choices, the default from the first start and the Gemini row added after it: the
// load takes the last row, and the count of 2 shows it inserts no default when a row exists.
TEST(ServiceDatabase, LastRowOfChoicesWinsAndNothingIsInserted) {
  TempDir dir;
  fs::path file = dir.path() / "agent.sqlite";
  {
    Store first;
    first.init(dir.path());
  }
  exec(file,
       "INSERT INTO using_models_config (using_llm_provider, using_model, using_private_llm_api, "
       "using_private_model, using_private_api_key, using_local_llm, set_time) VALUES "
       "('Gemini', 'g', '', '', '', '', 't');");
  Store s;
  s.init(dir.path());
  EXPECT_EQ(s.settings.snapshot().using_llm_provider, "Gemini");
  EXPECT_EQ(testsupport::query_rows(file, "SELECT COUNT(*) FROM using_models_config")[0][0], "2");
}

// The load reads agent_tasks_info, agent_task_detail, model_info, dirs_files_config and
// chat_messages in that order and stops at the first statement that fails to prepare; each case's
// flags record which owners were filled before that point, e.g. a broken dirs_files_config leaves
// tasks and keys loaded but no chat.
TEST(ServiceDatabase, AStatementThatCannotBePreparedEndsTheLoad) {
  struct Case {
    const char* broken_table;  // created beforehand without the columns the load reads
    const char* expected_err;
    bool tasks_loaded, keys_loaded, chat_loaded;
  } cases[] = {
      {"agent_task_detail", "6666Failed to prepare statement: no such column: task_id\n", true,
       false, false},
      {"model_info", "Failed to prepare statement: no such column: llm_provider\n", true, false,
       false},
      {"dirs_files_config", "Failed to prepare statement: no such column: path\n", true, true,
       false},
      {"chat_messages", "6666Failed to prepare statement: no such column: query\n", true, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.broken_table);
    TempDir dir;
    fs::path file = dir.path() / "agent.sqlite";
    // The table is made before the first start with only an id column; the test relies on start-up
    // creation leaving an existing table as it is, so the later load meets the missing column.
    exec(file, std::string("CREATE TABLE ") + c.broken_table + " (id INTEGER PRIMARY KEY);");
    {
      Store first;
      first.init(dir.path());
    }
    exec(file,
         "INSERT INTO agent_tasks_info VALUES (1, 'P', 'm', 'p', 0, 0, 'PerFile', 'Done', 't');");
    // No rows go into the broken table, since the columns these inserts name do not exist there.
    if (std::string(c.broken_table) != "model_info") {
      exec(file, "INSERT INTO model_info (llm_provider, api_url, api_key, is_valid, set_time) "
                 "VALUES ('OpenAI', '', 'k', 1, 't');");
    }
    if (std::string(c.broken_table) != "chat_messages") {
      exec(file, "INSERT INTO chat_messages (query, ai_response, is_private, llm_provider, "
                 "model, is_generate_success, create_time) VALUES ('q', 'a', 0, '', '', 1, 't');");
    }
    Store s;
    s.init(dir.path());
    EXPECT_EQ(s.err, c.expected_err);
    EXPECT_TRUE(s.indexes_loaded);  // the text indexes never depend on the database
    // get(1) returns a row for any id in range, so only the status tells whether the stored task
    // was loaded.
    EXPECT_EQ(s.task_status.get(1)->status == "Done", c.tasks_loaded);
    EXPECT_EQ(s.settings.api_key("OpenAI") == "k", c.keys_loaded);
    EXPECT_EQ(s.chat_log.chat_messages_array().size() == 1, c.chat_loaded);
  }
}

// A directory in the file's place cannot be opened: nothing is printed to stdout, one line goes to
// stderr, and the indexes still load.
TEST(ServiceDatabase, AFolderNamedLikeTheDatabaseLeavesEveryWriteFailingCleanly) {
  TempDir dir;
  fs::create_directory(dir.path() / "agent.sqlite");
  Store s;
  s.init(dir.path());
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.err, "Can't open database: unable to open database file\n");
  EXPECT_TRUE(s.indexes_loaded);

  // Each write reports its prepare failure on stderr, in call order, and returns kPrepareFailed
  // rather than throwing.
  testing::internal::CaptureStderr();
  EXPECT_EQ(s.settings.set_model("m"), WriteOutcome::kPrepareFailed);
  EXPECT_EQ(s.settings.set_api_key("OpenAI", "sk-secret"), WriteOutcome::kPrepareFailed);
  EXPECT_EQ(s.chat_log.write_message("q", "a", false, "P", "M"),
            ChatLog::WriteOutcome::kPrepareFailed);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "333333Failed to prepare statement: unable to open database file\n"
            "6666Failed to prepare statement: unable to open database file\n"
            "444444Failed to prepare statement: unable to open database file\n");
  // Memory is changed first, as for any write; the chat entry is not appended.
  EXPECT_EQ(s.settings.snapshot().using_model, "m");
  EXPECT_EQ(s.settings.api_key("OpenAI"), "sk-secret");
  EXPECT_TRUE(s.chat_log.chat_messages_array().empty());
}

// A damaged database is reported once, kept aside under a new name with its bytes, and replaced
// by a fresh one that works; the text indexes load all the same.
TEST(ServiceDatabase, ADamagedDatabaseIsKeptAsideAndReplaced) {
  // Three damages: the first 1024 bytes replaced by filler, the whole file replaced by 5000 bytes
  // of junk, and everything after the first 4096 bytes replaced while the start is kept.
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> damage;
  } cases[] = {
      {"first KB overwritten", [](const std::string& b) { return std::string(1024, 'x') + b.substr(1024); }},
      {"not a database at all", [](const std::string&) { return std::string(5000, '\x07'); }},
      {"page 2 overwritten", [](const std::string& b) { return b.substr(0, 4096) + std::string(b.size() - 4096, '\xff'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path file = dir.path() / "agent.sqlite";
    {
      Store first;
      first.init(dir.path());
    }
    exec(file, "INSERT INTO chat_messages (query, ai_response, is_private, llm_provider, model, "
               "is_generate_success, create_time) VALUES ('q', 'a', 0, '', '', 1, 't');");
    // The bytes are read only after the first owners have gone out of scope and the insert is
    // done, so the damage applies to the file as last written.
    const std::string damaged = c.damage(testsupport::read_file(file));
    testsupport::write_file(file, damaged);

    Store s;
    s.init(dir.path());
    EXPECT_TRUE(s.indexes_loaded);
    ASSERT_NE(s.err.find("The service database " + file.string() + " is damaged"), std::string::npos) << s.err;
    // A single newline means the damage is reported in one line, with no further errors from the
    // load that follows.
    EXPECT_EQ(std::count(s.err.begin(), s.err.end(), '\n'), 1) << s.err;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      // rfind with position 0 can only match at the start, so this is a starts-with test on the
      // file name.
      if (e.path().filename().string().rfind("agent.sqlite.damaged-", 0) == 0) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    // The file set aside keeps exactly the damaged bytes, and its path appears in the report.
    EXPECT_EQ(testsupport::read_file(aside[0]), damaged);
    EXPECT_NE(s.err.find(aside[0].string()), std::string::npos);
    // The fresh database works: a write goes through and survives the next start.
    EXPECT_EQ(s.chat_log.write_message("q2", "a2", false, "P", "M"), ChatLog::WriteOutcome::kWritten);
    Store again;
    again.init(dir.path());
    // An empty stderr and a single message, q2, show the third start opened the fresh file without
    // complaint and that the row written before the damage was not carried over.
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.chat_log.chat_messages_array().size(), 1u);
  }
}

TEST(ServiceDatabase, AnExistingFileIsMadePrivate) {
  TempDir dir;
  fs::path file = dir.path() / "agent.sqlite";
  // The file exists empty with mode 0644 before the start; the load must narrow it to 0600 and
  // still load the indexes.
  testsupport::write_file(file, "");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  Store s;
  s.init(dir.path());
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(s.indexes_loaded);
}

// A request that fails leaves every setting as it was: both members are read before either is
// assigned.
TEST(SettingsRoutes, AFailedRequestChangesNoSetting) {
  // Each case fails at a different stage: a model of the wrong type, a missing model, an api_key
  // of the wrong type; afterwards the first start's defaults remain and no key is stored.
  TempDir dir;
  Store s;
  s.init(dir.path());
  using Handler = void (*)(Settings&, const http::Request&, http::Response&);
  struct Case {
    Handler handler;
    const char* body;
    const char* reply;
  } cases[] = {
      {handle_set_llm_provider, R"({"llm_provider":"Gemini","model":5})",
       R"({"Code":201,"Message":"Set llm_provider failed!"})"},
      {handle_set_llm_provider, R"({"llm_provider":"Gemini"})",
       R"({"Code":401,"Message":"Missing model!"})"},
      {handle_set_api_key, R"({"llm_provider":"Kimi","api_key":7})",
       R"({"Code":402,"Message":"[json.exception.type_error.302] type must be string, but is number"})"},
  };
  for (const Case& c : cases) {
    http::Request req;
    req.body = c.body;
    http::Response res;
    c.handler(s.settings, req, res);
    EXPECT_EQ(res.body, c.reply);
  }
  SettingsSnapshot after = s.settings.snapshot();
  EXPECT_EQ(after.using_llm_provider, "OpenAI");
  EXPECT_EQ(after.using_model, "gpt-5.4");
  EXPECT_TRUE(after.PERSONAL_LLM_API_INFO.empty());
}

TEST(TaskStatusTable, IdsOutsideTheTableTouchNothing) {
  // A default Database opens no file, so this exercises the table's memory alone; 0 and -1 fall
  // below the range, 1025 above it, and 1 << 40 lies beyond 32 bits.
  Database none;
  TaskStatusTable table(none);
  for (std::int64_t id : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1025},
                          std::int64_t{1} << 40}) {
    EXPECT_FALSE(table.get(id));
    EXPECT_FALSE(table.update(id, [](TaskDetail& t) { t.status = "x"; }));
  }
  // In range, update succeeds without a database, and get(1024) returns a row with is_per_file
  // true though that id was never written.
  EXPECT_TRUE(table.update(1, [](TaskDetail& t) { t.status = "Waiting"; }));
  EXPECT_EQ(table.get(1)->status, "Waiting");
  EXPECT_TRUE(table.get(1024)->is_per_file);
}

// Several writers of chat messages and settings, and readers, on the shared connection: nothing
// is lost, each writer's messages keep their order, and the table holds the list's order.
TEST(Concurrency, ChatAndSettingsWritersLoseNothing) {
  TempDir dir;
  Store s;
  s.init(dir.path());
  constexpr int kWriters = 6;
  constexpr int kEach = 20;
  // The pair "P-" and "M-" makes the reader's check hold before any writer runs, both substr(1)
  // giving "-"; each later pair, such as "P3:7" and "M3:7", matches the same way.
  s.settings.set_llm_provider("P-", "M-");
  std::vector<std::thread> threads;
  std::atomic<bool> done{false};
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        std::string tag = std::to_string(w) + ":" + std::to_string(i);
        EXPECT_EQ(s.chat_log.write_message("q" + tag, "a" + tag, i % 2 == 0, "P", "M"),
                  ChatLog::WriteOutcome::kWritten);
        EXPECT_EQ(s.settings.set_api_key("prov" + std::to_string(w), "key" + tag),
                  WriteOutcome::kWritten);
        EXPECT_EQ(s.settings.set_llm_provider("P" + tag, "M" + tag), WriteOutcome::kWritten);
        s.source_lists.append(w % 2 == 0, {"/p" + tag, false});
        // Each writer touches only task w + 1, ids 1 to 6, so task 1 is shared only between writer
        // 0 and the reader.
        s.task_status.update(w + 1, [&](TaskDetail& t) { t.status = tag; });
      }
    });
  }
  std::thread reader([&] {
    // The reader keeps running until every writer has joined and done is set.
    while (!done) {
      SettingsSnapshot snap = s.settings.snapshot();
      // Provider and model are written together: a reader sees them as a pair.
      EXPECT_EQ(snap.using_llm_provider.substr(1), snap.using_model.substr(1));
      (void)s.chat_log.chat_messages_array();
      (void)s.source_lists.general_directories_and_files();
      (void)s.task_status.get(1);
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();

  auto chat = s.chat_log.chat_messages_array();
  // 6 writers times 20 messages gives 120 entries.
  ASSERT_EQ(chat.size(), static_cast<std::size_t>(kWriters * kEach));
  std::vector<int> next(kWriters, 0);
  for (const auto& m : chat) {
    // For a query "q3:7", stoi of "3:7" stops at ':' and yields writer 3, and the text after ':'
    // yields index 7; each writer's indexes must appear as 0, 1, 2 and so on.
    int w = std::stoi(m.query.substr(1));
    int i = std::stoi(m.query.substr(m.query.find(':') + 1));
    EXPECT_EQ(i, next[w]++) << m.query;
  }
  // Ordering by id puts rows in insertion order, which must match the in-memory list row for row.
  Rows rows = testsupport::query_rows(dir.path() / "agent.sqlite", "SELECT query FROM chat_messages ORDER BY id");
  ASSERT_EQ(rows.size(), chat.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][0], chat[i].query);

  Rows keys = testsupport::query_rows(dir.path() / "agent.sqlite",
                    "SELECT llm_provider, api_key FROM model_info ORDER BY llm_provider");
  ASSERT_EQ(keys.size(), static_cast<std::size_t>(kWriters));  // one row per provider
  for (int w = 0; w < kWriters; ++w) {
    // Each provider's row and in-memory key hold that writer's last key, index kEach - 1 = 19,
    // e.g. "key2:19".
    std::string key = "key" + std::to_string(w) + ":" + std::to_string(kEach - 1);
    EXPECT_EQ(keys[w][1], key);
    EXPECT_EQ(s.settings.api_key("prov" + std::to_string(w)), key);
  }
  // Each append lands in one of the two lists, so their sizes add up to all 120 appends.
  EXPECT_EQ(s.source_lists.general_directories_and_files().size() +
                s.source_lists.private_directories_and_files().size(),
            static_cast<std::size_t>(kWriters * kEach));
}

}  // namespace
}  // namespace store
