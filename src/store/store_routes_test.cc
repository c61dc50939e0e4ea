// The settings and chat routes through the real service: exact reply bodies, cross-origin headers,
// what is persisted across a restart, an unopenable database, and concurrent writers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <regex>
#include <thread>

#include "store/provider_endpoints.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testsupport::ServiceProcess;
using testsupport::TempDir;

namespace {

using testsupport::Rows;

// One reply as the tests see it: the body, whether the any-origin header was present, and the
// Content-Type value.
struct Reply {
  std::string body;
  bool cors = false;
  std::string content_type;
};

// Fails the test when there is no response or the status is not 200. Every route answers 200 even
// for its error codes, which live in the body's Code member.
Reply send(int port, const std::string& method, const std::string& path,
           const std::string& body) {
  auto c = testsupport::client(port);
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.body = body;
  // The JSON content type is set only when there is a body, so the empty-body cases send no
  // Content-Type.
  if (!body.empty()) req.set_header("Content-Type", "application/json");
  auto r = c.send(req);
  EXPECT_TRUE(r) << method << " " << path;
  // With no response, an empty Reply is returned so that the caller's comparisons fail rather than
  // dereference nothing.
  if (!r) return {};
  EXPECT_EQ(r->status, 200) << path;
  return {r->body, r->has_header("Access-Control-Allow-Origin"),
          r->get_header_value("Content-Type")};
}

// The reply with every stored time replaced by "T" (after checking its form), so that the rest
// can be compared byte for byte.
std::string without_times(const std::string& body) {
  // Only a time of the form dddd-dd-dd dd:dd:dd is replaced; a time in any other form stays and
  // makes the comparison fail.
  static const std::regex time_member(
      "\"CreateTime\":\"\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\"");
  return std::regex_replace(body, time_member, "\"CreateTime\":\"T\"");
}

struct RouteCase {
  std::string method;
  std::string path;
  std::string body;
  std::string reply;  // exact; "" for a reply without body
};

// These five paths are the handlers that call allow_any_origin; the three private-setting routes
// and /getAPIKey must come back without the header.
bool sets_cors(const std::string& path) {
  for (const char* p : {"/setLLMProvider", "/setModel", "/setAPIKey", "/readMessages",
                        "/writeMessage"}) {
    if (path == p) return true;
  }
  return false;  // "/getAPIKey" returns a key: no web page may read it
}

// Cases run in list order against one running service, so later cases depend on earlier ones; for
// example, /getAPIKey for Kimi returns "sk-kimi-1" only after the /setAPIKey case before it.
void run_cases(int port, const std::vector<RouteCase>& cases) {
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Reply r = send(port, c.method, c.path, c.body);
    EXPECT_EQ(without_times(r.body), c.reply);
    EXPECT_EQ(r.cors, sets_cors(c.path));
    // The content type is checked only for replies expected to carry a body; a reply with no body
    // has nothing to type.
    if (!c.reply.empty()) EXPECT_EQ(r.content_type, "application/json");
  }
}

// Builds the expected reply by hand with Code before Message, matching the service's sorted key
// order. The message is not escaped, so expected texts must hold no double quote or backslash.
std::string envelope(int code, const std::string& message) {
  return "{\"Code\":" + std::to_string(code) + ",\"Message\":\"" + message + "\"}";
}

// Every key value the tests send; none of them may appear on the service's console.
const char* const kSecrets[] = {"sk-kimi-1", "sk-kimi-2", "sk-acme", "sk-private", "sk-open"};

const std::string kTwoMessages =
    "{\"ChatMessages\":[{\"AIResponse\":\"A1\",\"CreateTime\":\"T\",\"LLMProvider\":\"OpenAI\","
    "\"Model\":\"gpt\",\"Query\":\"first\"},{\"AIResponse\":\"A2\",\"CreateTime\":\"T\","
    "\"LLMProvider\":\"Claude\",\"Model\":\"c\",\"Query\":\"second/\xc3\xa9\"}],\"Code\":200,"
    "\"Message\":\"Success!\"}";

TEST(StoreRoutes, RepliesAndWhatARestartLoads) {
  TempDir home;
  int port = testsupport::free_port();
  // The database the service creates under the temporary home, opened directly afterwards to check
  // what was persisted.
  fs::path db = home.path() / ".quilldex" / "agent.sqlite";
  std::string console;
  {
    ServiceProcess p(home.path(), {"-p", std::to_string(port)});
    ASSERT_TRUE(p.wait_ready(port)) << p.err();
    const std::string w = "/writeMessage";
    // The cases cover the order in which members are checked (the provider before the model),
    // non-object bodies answered as missing members, type errors as 201 or 402, and the parse
    // error of /setAPIKey with its quoted input cut away. They also cover two keys for Kimi, so
    // that the second replaces the first, and a provider with no known endpoint (Acme).
    run_cases(
        port,
        {
            // Provider and model.
            {"POST", "/setLLMProvider", R"({"llm_provider":"Claude"})", envelope(401, "Missing model!")},
            {"POST", "/setLLMProvider", R"({"model":"m"})", envelope(400, "Missing llm provider!")},
            {"POST", "/setLLMProvider", "[1]", envelope(400, "Missing llm provider!")},
            {"POST", "/setLLMProvider", "not json", envelope(201, "Set llm_provider failed!")},
            {"POST", "/setLLMProvider", R"({"llm_provider":"Claude","model":"claude-x"})",
             envelope(200, "Set llm_provider success!")},
            {"POST", "/setLLMProvider", R"({"llm_provider":"Gemini","model":5})",
             envelope(201, "Set llm_provider failed!")},
            {"POST", "/setModel", "[]", envelope(400, "Missing model!")},
            {"POST", "/setModel", R"({"model":5})", envelope(201, "Set model failed!")},
            {"POST", "/setModel", R"({"model":"claude-y"})", envelope(200, "Set model success!")},
            // Keys.
            {"POST", "/getAPIKey", R"({"llm_provider":"Kimi"})",
             R"({"APIKey":"","Code":200,"Message":"Success!"})"},
            {"POST", "/getAPIKey", "{}", envelope(400, "Missing llm provider!")},
            {"POST", "/getAPIKey", R"({"llm_provider":1})",
             envelope(402, "[json.exception.type_error.302] type must be string, but is number")},
            {"POST", "/getAPIKey", "",
             envelope(402, "[json.exception.parse_error.101] parse error at line 1, column 1: "
                           "syntax error while parsing value - unexpected end of input; expected "
                           "'[', '{', or a literal")},
            {"POST", "/setAPIKey", R"({"llm_provider":"Kimi"})", envelope(401, "Missing API KEY!")},
            {"POST", "/setAPIKey", R"({"api_key":"sk-open"})", envelope(400, "Missing llm provider!")},
            {"POST", "/setAPIKey", R"({"llm_provider":"Kimi","api_key":7})",
             envelope(402, "[json.exception.type_error.302] type must be string, but is number")},
            // A parse error does not quote the key back.
            {"POST", "/setAPIKey", R"({"llm_provider":"OpenAI","api_key":"sk-open)",
             envelope(402, "[json.exception.parse_error.101] parse error at line 1, column 44: "
                           "syntax error while parsing value - invalid string: missing closing "
                           "quote")},
            {"POST", "/setAPIKey", R"({"llm_provider":"Kimi","api_key":"sk-kimi-1"})",
             envelope(200, "Set API KEY successfully!")},
            {"POST", "/getAPIKey", R"({"llm_provider":"Kimi"})",
             R"({"APIKey":"sk-kimi-1","Code":200,"Message":"Success!"})"},
            {"POST", "/setAPIKey", R"({"llm_provider":"Kimi","api_key":"sk-kimi-2"})",
             envelope(200, "Set API KEY successfully!")},
            {"POST", "/setAPIKey", R"({"llm_provider":"Acme","api_key":"sk-acme"})",
             envelope(200, "Set API KEY successfully!")},
            // Private settings: GET routes that read a body.
            {"GET", "/setPrivateLLMProvider", R"({"private_llm_provider":"OpenAI"})",
             envelope(200, "Set private llm provider success!")},
            {"GET", "/setPrivateLLMProvider", "{}", envelope(400, "Missing private llm provider!")},
            {"GET", "/setPrivateLLMProvider", R"({"private_llm_provider":[]})",
             envelope(201, "Set private llm provider failed!")},
            {"GET", "/setPrivateModel", "", envelope(201, "Set private model failed!")},
            {"GET", "/setPrivateModel", "\"x\"", envelope(400, "Missing private model!")},
            {"GET", "/setPrivateModel", R"({"private_model":"gpt-p"})",
             envelope(200, "Set private model success!")},
            {"GET", "/setPrivateAPIKey", R"({"private_api_key":false})",
             envelope(201, "Set private api key failed!")},
            {"GET", "/setPrivateAPIKey", "{}", envelope(400, "Missing private api key!")},
            {"GET", "/setPrivateAPIKey", R"({"private_api_key":"sk-private"})",
             envelope(200, "Set private api key success!")},
            // Chat log.
            {"POST", "/readMessages", "", R"({"ChatMessages":null,"Code":200,"Message":"Success!"})"},
            {"POST", w, "{}", envelope(401, "query field is required!")},
            {"POST", w, "[]", envelope(401, "query field is required!")},
            {"POST", w, R"({"query":"q"})", envelope(402, "ai_response field is required!")},
            {"POST", w, R"({"query":"q","ai_response":"a"})",
             envelope(402, "llm_provider field is required!")},
            {"POST", w, R"({"query":"q","ai_response":"a","llm_provider":"p"})",
             envelope(402, "model field is required!")},
            {"POST", w, R"({"query":"q","ai_response":"a","llm_provider":"p","model":"m"})",
             envelope(402, "is_private field is required!")},
            // A member of the wrong type stops the request at that member.
            {"POST", w, R"({"query":1})", envelope(201, "Parse failed!")},
            {"POST", w,
             R"({"query":1,"ai_response":"a","llm_provider":"p","model":"m","is_private":true})",
             envelope(201, "Parse failed!")},
            {"POST", w, R"({"query":"q","ai_response":null})", envelope(201, "Parse failed!")},
            {"POST", w, "{\"query\":\"\xff\"}", envelope(201, "Parse failed!")},
            {"POST", w, "garbage", envelope(201, "Parse failed!")},
            {"POST", w,
             R"({"query":"first","ai_response":"A1","llm_provider":"OpenAI","model":"gpt","is_private":1})",
             envelope(200, "Write message successfully!")},
            {"POST", w,
             "{\"query\":\"second/\xc3\xa9\",\"ai_response\":\"A2\",\"llm_provider\":\"Claude\","
             "\"model\":\"c\",\"is_private\":true}",
             envelope(200, "Write message successfully!")},
            {"POST", "/readMessages", "{\"ignored\":1}", kTwoMessages},
        });
    // The process must exit with status 0 on SIGTERM; its output is taken only after the exit, so
    // the whole console is searched.
    p.send_signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0);
    console = p.out() + p.err();
  }

  // What was stored.
  EXPECT_EQ(testsupport::query_rows(db, "SELECT using_llm_provider, using_model, using_private_llm_api, "
                      "using_private_model, using_private_api_key, using_local_llm "
                      "FROM using_models_config"),
            (Rows{{"Claude", "claude-y", "OpenAI", "gpt-p", "sk-private", ""}}));
  // Kimi was keyed before Acme, so its row has the lower id; two Kimi writes must leave a single
  // Kimi row.
  Rows keys = testsupport::query_rows(db, "SELECT llm_provider, api_url, api_key, is_valid, set_time FROM model_info "
                        "ORDER BY id");
  ASSERT_EQ(keys.size(), 2u);
  // The last column, set_time, is left out because its value depends on when the test ran.
  EXPECT_EQ((std::vector<std::string>(keys[0].begin(), keys[0].end() - 1)),
            (std::vector<std::string>{"Kimi", ProviderEndpoints{}.KIMI_API_URL, "sk-kimi-2", "1"}));
  EXPECT_EQ((std::vector<std::string>(keys[1].begin(), keys[1].end() - 1)),
            (std::vector<std::string>{"Acme", "", "sk-acme", "1"}));
  // "first" was sent with is_private 1, a number, and is stored as 0; only the JSON boolean true
  // stores 1.
  EXPECT_EQ(testsupport::query_rows(db, "SELECT query, is_private, is_generate_success FROM chat_messages ORDER BY id"),
            (Rows{{"first", "0", "1"}, {"second/\xc3\xa9", "1", "1"}}));
  // No key may reach standard output or standard error, whether it came with a successful write or
  // a failed parse.
  for (const char* secret : kSecrets) {
    EXPECT_EQ(console.find(secret), std::string::npos) << secret << " on the console";
  }

  // A restart loads the same state.
  ServiceProcess p(home.path(), {"-p", std::to_string(port)});
  ASSERT_TRUE(p.wait_ready(port)) << p.err();
  // The second process reads the same database, so the messages and keys must come back exactly as
  // before the restart.
  run_cases(port, {
                      {"POST", "/readMessages", "", kTwoMessages},
                      {"POST", "/getAPIKey", R"({"llm_provider":"Kimi"})",
                       R"({"APIKey":"sk-kimi-2","Code":200,"Message":"Success!"})"},
                      {"POST", "/getAPIKey", R"({"llm_provider":"Acme"})",
                       R"({"APIKey":"sk-acme","Code":200,"Message":"Success!"})"},
                      // Still one row per provider: the stored row is updated.
                      {"POST", "/setAPIKey", R"({"llm_provider":"Kimi","api_key":"sk-kimi-1"})",
                       envelope(200, "Set API KEY successfully!")},
                  });
  Rows after = testsupport::query_rows(db, "SELECT api_key, set_time FROM model_info WHERE llm_provider = 'Kimi'");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0][0], "sk-kimi-1");
  // The stored Kimi row is updated in place: the key changes, but the time of the first write
  // remains.
  EXPECT_EQ(after[0][1], keys[0][4]);  // the time of the first write stays
  p.send_signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0);
  // The console of the restarted process is checked too, since it loaded every key at start-up.
  for (const char* secret : kSecrets) {
    EXPECT_EQ((p.out() + p.err()).find(secret), std::string::npos) << secret;
  }
}

TEST(StoreRoutes, UnopenableDatabaseLeavesTheServiceRunning) {
  TempDir home;
  // A directory at the database path makes the open fail while the service still starts and
  // listens.
  fs::create_directories(home.path() / ".quilldex" / "agent.sqlite");
  int port = testsupport::free_port();
  ServiceProcess p(home.path(), {"-p", std::to_string(port)});
  ASSERT_TRUE(p.wait_ready(port)) << p.err();
  const std::string write =
      R"({"query":"q","ai_response":"a","llm_provider":"p","model":"m","is_private":false})";
  // Each write runs its in-memory change and then fails to prepare its statement, so the route
  // answers with no body; request errors come before any statement and are answered as usual.
  run_cases(port,
            {
                // Writes end without a body...
                {"POST", "/setLLMProvider", R"({"llm_provider":"Claude","model":"c"})", ""},
                {"POST", "/setModel", R"({"model":"c"})", ""},
                {"POST", "/setAPIKey", R"({"llm_provider":"Kimi","api_key":"sk-kimi-1"})", ""},
                {"GET", "/setPrivateLLMProvider", R"({"private_llm_provider":"OpenAI"})", ""},
                {"GET", "/setPrivateModel", R"({"private_model":"m"})", ""},
                {"GET", "/setPrivateAPIKey", R"({"private_api_key":"sk-private"})", ""},
                {"POST", "/writeMessage", write, ""},
                // ...request errors are answered as usual, and reads come from memory.
                {"POST", "/setModel", "{}", envelope(400, "Missing model!")},
                {"POST", "/getAPIKey", R"({"llm_provider":"Kimi"})",
                 R"({"APIKey":"sk-kimi-1","Code":200,"Message":"Success!"})"},
                {"POST", "/readMessages", "", R"({"ChatMessages":null,"Code":200,"Message":"Success!"})"},
            });
  // The service must still be running after every write has failed.
  EXPECT_TRUE(p.running());
  p.send_signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0);
  std::string err = p.err();
  // The open failure must be the very first text on standard error.
  EXPECT_EQ(err.find("Can't open database: unable to open database file\n"), 0u) << err;
  // Each of these prefixes must appear at least once; they come from different statements that
  // failed to prepare.
  for (const char* prefix : {"333333Failed to prepare statement: ", "6666Failed to prepare statement: ",
                             "444444Failed to prepare statement: "}) {
    EXPECT_NE(err.find(prefix), std::string::npos) << prefix;
  }
  // The failure lines carry only database error text, never a key value.
  EXPECT_EQ(err.find("sk-"), std::string::npos);
  EXPECT_EQ(p.out().find("Table "), std::string::npos);
}

// Several clients write messages and settings at once: every message comes back, each client's
// in its own order, and a restart gives the same list.
TEST(StoreRoutes, ConcurrentWritersLoseNothing) {
  TempDir home;
  int port = testsupport::free_port();
  // 6 clients each make 15 rounds, so 90 messages are expected in total.
  constexpr int kClients = 6;
  constexpr int kEach = 15;
  std::string before;
  {
    ServiceProcess p(home.path(), {"-p", std::to_string(port)});
    ASSERT_TRUE(p.wait_ready(port)) << p.err();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      // c is captured by value so that each thread keeps its own client number; the rest is shared
      // by reference.
      clients.emplace_back([&, c] {
        for (int i = 0; i < kEach; ++i) {
          // The query tag is "client:round", for example "2:7", so each message can be traced back
          // to its client and position.
          std::string tag = std::to_string(c) + ":" + std::to_string(i);
          nlohmann::json msg = {{"query", tag}, {"ai_response", "a"}, {"llm_provider", "p"},
                                {"model", "m"}, {"is_private", false}};
          EXPECT_EQ(testsupport::post(port, "/writeMessage", msg.dump()),
                    envelope(200, "Write message successfully!"));
          // Each client writes only its own provider, "P" plus its number, so model_info must end
          // with one row per client holding that client's last key.
          EXPECT_EQ(testsupport::post(port, "/setAPIKey",
                                      nlohmann::json{{"llm_provider", "P" + std::to_string(c)},
                                                     {"api_key", "k" + tag}}
                                          .dump()),
                    envelope(200, "Set API KEY successfully!"));
          // Every client overwrites the same model at once; only the replies are checked, since
          // the final value depends on timing.
          EXPECT_EQ(testsupport::post(port, "/setModel", nlohmann::json{{"model", tag}}.dump()),
                    envelope(200, "Set model success!"));
        }
      });
    }
    for (auto& t : clients) t.join();
    before = testsupport::post(port, "/readMessages");
    p.send_signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0);
  }
  auto list = nlohmann::json::parse(before).at("ChatMessages");
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kClients * kEach));
  // next[c] is the round expected next from client c. Messages of different clients may
  // interleave, but within one client "2:7" must come right after "2:6".
  std::vector<int> next(kClients, 0);
  for (const auto& m : list) {
    std::string q = m.at("Query");
    // stoi reads the leading client number and stops at ':'.
    int c = std::stoi(q);
    EXPECT_EQ(std::stoi(q.substr(q.find(':') + 1)), next[c]++) << q;
  }
  fs::path db = home.path() / ".quilldex" / "agent.sqlite";
  // 6 providers with 15 key writes each must leave exactly 6 rows, because each later write
  // updates the existing row.
  EXPECT_EQ(testsupport::query_rows(db, "SELECT COUNT(*) FROM model_info")[0][0], std::to_string(kClients));

  ServiceProcess p(home.path(), {"-p", std::to_string(port)});
  ASSERT_TRUE(p.wait_ready(port)) << p.err();
  // After the restart, the reply must match the earlier one byte for byte, times and order
  // included.
  EXPECT_EQ(testsupport::post(port, "/readMessages"), before);
  for (int c = 0; c < kClients; ++c) {
    // The final key of client c is from round 14, for example "k3:14" for client 3.
    std::string last = "k" + std::to_string(c) + ":" + std::to_string(kEach - 1);
    EXPECT_EQ(testsupport::post(port, "/getAPIKey",
                                nlohmann::json{{"llm_provider", "P" + std::to_string(c)}}.dump()),
              R"({"APIKey":")" + last + R"(","Code":200,"Message":"Success!"})");
  }
}

}  // namespace
