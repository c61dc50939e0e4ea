// The indexing pipeline and the source routes through the real service: a folder of documents
// added, indexed and searched; what a restart keeps; "/add" errors; the pickers with a stand-in
// picker program; forgetting sources; and a stop in the middle of a batch.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "ingest/test_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ServiceProcess;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

using namespace ingest::testing;

// Builds the smallest presentation the tests use: a zip with a content-types entry and one slide
// holding `text`.
std::string pptx_with_slide(const std::string& text) {
  return make_zip({{"[Content_Types].xml", "<Types/>"}, {"ppt/slides/slide1.xml", pptx_slide(text)}});
}

// The paths "/list" reports, as a set (nullopt when the body is null).
std::optional<std::set<std::string>> listed(int port) {
  // "/list" answers the literal `null` when nothing is indexed, so that case becomes nullopt
  // rather than an empty set.
  json j = json::parse(testsupport::get(port, "/list"));
  if (j.is_null()) return std::nullopt;
  return j.get<std::set<std::string>>();
}

// Polls "/list" until it holds `count` paths.
bool wait_listed(int port, size_t count, std::chrono::seconds limit = std::chrono::seconds(90)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto l = listed(port);
    if (l && l->size() >= count) return l->size() == count;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Posts the query with topn 5 to either "/search" or "/searchContext"; `is_private` chooses which
// text index is searched.
json search(int port, const std::string& route, const std::string& query, bool is_private = false) {
  json body{{"query", query}, {"topn", 5}, {"is_private", is_private}};
  return json::parse(testsupport::post(port, route, body.dump()));
}

// The contexts of a "/search" reply, in rank order.
std::vector<std::string> contexts(const json& reply) {
  // A reply with no hits carries `result_items` as null, which yields an empty vector here.
  std::vector<std::string> out;
  if (reply["result_items"].is_array()) {
    for (const auto& hit : reply["result_items"]) out.push_back(hit["context"]);
  }
  return out;
}

bool any_contains(const std::vector<std::string>& texts, const std::string& word) {
  for (const auto& t : texts) {
    if (t.find(word) != std::string::npos) return true;
  }
  return false;
}

// Checks the exact reply of "/close" and then returns the exit code, so callers can expect 0 for
// an orderly stop.
int stop_with_close(ServiceProcess& p, int port) {
  EXPECT_EQ(testsupport::get(port, "/close"), R"({"code":200,"status":"Server stopping..."})");
  return p.wait_exit();
}

// Six files, of which the tests expect only three to be indexed: the .txt file is not a document
// type, and hidden.pdf sits in a folder holding a .git entry, which the scan skips.
struct Library {
  TempDir root;
  fs::path docs = root.path() / "docs";
  Library() {
    write_file(docs / "paper.pdf", make_pdf({"quasicrystal lattice symmetry", "zebra migration"}));
    write_file(docs / "sub" / "notes.docx", make_docx(docx_paragraph("marmalade recipe")));
    write_file(docs / "talk.pptx", pptx_with_slide("photosynthesis diagram"));
    write_file(docs / "project" / ".git" / "HEAD", "ref");
    write_file(docs / "project" / "hidden.pdf", make_pdf({"unreachable platypus"}));
    write_file(docs / "readme.txt", "plain text is not indexed");
  }
  std::set<std::string> indexed() const {
    return {(docs / "paper.pdf").string(), (docs / "sub" / "notes.docx").string(),
            (docs / "talk.pptx").string()};
  }
};

// The first service run adds and indexes the library; the loop then starts the service twice more
// on the same home to show that the list, the count and search results come back from what was
// stored.
TEST(IndexingPipeline, AddIndexSearchAndRestart) {
  Library lib;
  TempDir home;
  int port = testsupport::free_port();
  {
    ServiceProcess p(home.path(), {"-p", std::to_string(port)});
    ASSERT_TRUE(p.wait_ready(port)) << p.err();
    EXPECT_EQ(testsupport::get(port, "/list"), "null");
    EXPECT_EQ(testsupport::get(port, "/status"),
              R"({"code":200,"ocr_pages_failed":0,"ocr_pages_waiting":0,"status":"ok","total_indexed_docs":0,"version":"v1.0.0"})");
    EXPECT_EQ(testsupport::post(port, "/add", json{{"source", {lib.docs.string()}}}.dump()),
              R"({"code":200,"status":"Add document successfully!"})");
    ASSERT_TRUE(wait_listed(port, 3)) << p.out() << p.err();
    EXPECT_EQ(listed(port), lib.indexed());
    EXPECT_EQ(testsupport::get(port, "/status"),
              R"({"code":200,"ocr_pages_failed":0,"ocr_pages_waiting":0,"status":"ok","total_indexed_docs":3,"version":"v1.0.0"})");

    // Adding the same folder again indexes nothing new.
    testsupport::post(port, "/add", json{{"source", {lib.docs.string()}}}.dump());
    // Gives the worker time to take and process the second batch, which must leave the count at 3
    // because the files are unchanged.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(json::parse(testsupport::get(port, "/status"))["total_indexed_docs"], 3);
    EXPECT_EQ(stop_with_close(p, port), 0);
    EXPECT_NE(p.out().find("Worker thread exiting cleanly."), std::string::npos);
  }
  for (int run = 0; run < 2; ++run) {  // before and after a restart
    ServiceProcess p(home.path(), {"-p", std::to_string(port)});
    ASSERT_TRUE(p.wait_ready(port)) << p.err();
    EXPECT_EQ(listed(port), lib.indexed());
    EXPECT_EQ(json::parse(testsupport::get(port, "/status"))["total_indexed_docs"], 3);
    for (const char* word : {"quasicrystal", "zebra", "marmalade", "photosynthesis"}) {
      json r = search(port, "/search", word);
      EXPECT_EQ(r["code"], 200);
      // No vector engine exists in this set-up, so each reply carries this status while the
      // contexts still come from the full-text index.
      EXPECT_EQ(r["status"], "vdb engine not exist!");
      EXPECT_TRUE(any_contains(contexts(r), word)) << word << " " << r.dump();
    }
    EXPECT_TRUE(search(port, "/search", "platypus")["result_items"].is_null());
    // The private index holds nothing.
    EXPECT_TRUE(search(port, "/search", "zebra", true)["result_items"].is_null());
    json c = search(port, "/searchContext", "zebra");
    EXPECT_EQ(c["Code"], 200);
    EXPECT_EQ(c["Message"], "vdb engine not exist!");
    // The context must begin with the text of the page that matched, the second page of paper.pdf.
    EXPECT_EQ(c["Context"].get<std::string>().rfind("zebra migration", 0), 0u) << c.dump();
    EXPECT_EQ(search(port, "/searchContext", "platypus")["Context"], "");
    EXPECT_EQ(stop_with_close(p, port), 0);
  }
}

// Only reply prefixes are compared, because exception messages go on past the part checked.
TEST(IndexingPipeline, RouteErrorsAndSetUp) {
  TempDir home;
  TempDir files;
  write_file(files.path() / "a.txt", "text");
  int port = testsupport::free_port();
  ServiceProcess p(home.path(), {"-p", std::to_string(port)});
  ASSERT_TRUE(p.wait_ready(port));
  struct Case {
    std::string route, body, reply_prefix;
  } cases[] = {
      {"/add", R"({"sources":["/x"]})", R"({"code":401,"status":"source field is required!"})"},
      {"/add", "not json", R"({"code":402,"status":"[json.exception.parse_error.101])"},
      {"/add", R"({"source":[1]})", R"({"code":402,"status":"[json.exception.type_error.302])"},
      {"/add", R"({"source":"/tmp"})", R"({"code":200,"status":"Add document successfully!"})"},
      {"/add", json{{"source", {(files.path() / "a.txt").string(), "/no/such/path"}}}.dump(),
       R"({"code":200,"status":"Add document successfully!"})"},
      {"/search", "{", R"({"code":407,"status":"[json.exception.parse_error.101])"},
      {"/search", R"({"topn":3})", R"({"code":401,"status":"query field is required!"})"},
      {"/search", R"({"query":"x","topn":"3"})", R"({"code":407,"status":"[json.exception.type_error.302])"},
      {"/search", R"({"query":"x","topn":1e300})", R"({"code":407,"status":"\"topn\" must be a whole number from -2147483648 to 2147483647"})"},
      {"/search", R"({"query":"x","topn":2.5})", R"({"code":407,"status":"\"topn\" must be a whole)"},
      {"/searchContext", R"({"query":"x","topn":4294967296})", R"({"Code":407,"Message":"\"topn\" must be a whole)"},
      {"/search", R"({"query":"x","topn":3.0})", R"({"code":200,"result_items":null)"},
      {"/searchContext", "[]", R"({"Code":401,"Message":"query field is required!"})"},
      {"/searchContext", "nope", R"({"Code":407,"Message":"[json.exception.parse_error.101])"},
      {"/search", R"({"query":"nothing here"})",
       R"({"code":200,"result_items":null,"status":"vdb engine not exist!"})"},
      {"/init", "{}", R"({"Code":200,"Message":"Success!"})"},
      {"/init", R"({"zotero_data_dir":"/z","docs":[1]})", R"({"Code":200,"Message":"Success!"})"},
      {"/init", R"({"zotero_data_dir":5})", R"({"Code":402,"Message":"[json.exception.type_error.302])"},
      {"/init", "x", R"({"Code":402,"Message":"[json.exception.parse_error.101])"},
  };
  // Every case runs against the same service, so a case that queues files can change later
  // replies.
  for (const auto& c : cases) {
    std::string reply = testsupport::post(port, c.route, c.body);
    EXPECT_EQ(reply.substr(0, c.reply_prefix.size()), c.reply_prefix) << c.route << " " << c.body;
  }
  // The text file was remembered but nothing was queued or indexed.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(testsupport::get(port, "/list"), "null");
}

// A stand-in for the desktop's picker: prints the content of $HOME/picker-reply and exits with
// the number in $HOME/picker-code.
void install_picker(const fs::path& bin) {
  // The script is named zenity and its folder is put first in PATH when the service starts, so the
  // service runs it instead of a real dialog.
  write_file(bin / "zenity",
             "#!/bin/sh\ncat \"$HOME/picker-reply\"\nexit \"$(cat \"$HOME/picker-code\")\"\n");
  fs::permissions(bin / "zenity", fs::perms::owner_all);
}

void set_picker(const fs::path& home, const std::string& reply, int code) {
  write_file(home / "picker-reply", reply);
  write_file(home / "picker-code", std::to_string(code));
}

// One "path|is_dir|is_private" string per stored source, in insertion order.
std::vector<std::string> source_rows(const fs::path& db_file) {
  std::vector<std::string> rows;
  for (const auto& row : testsupport::query_rows(
           db_file, "SELECT path, is_dir, is_private FROM dirs_files_config ORDER BY rowid")) {
    rows.push_back(row[0] + "|" + row[1] + "|" + row[2]);
  }
  return rows;
}

// One service runs every picker route and then the forget route; the rows left in the database are
// checked after it has stopped.
TEST(SourceRoutes, PickersAndForgetting) {
  TempDir home;
  TempDir bin;
  TempDir docs;
  install_picker(bin.path());
  const fs::path folder = docs.path() / "papers";
  write_file(folder / "one.pdf", make_pdf({"okapi savanna"}));
  const fs::path project = docs.path() / "code";
  write_file(project / ".git" / "HEAD", "ref");
  write_file(project / "two.pdf", make_pdf({"hidden"}));
  const fs::path pdf = docs.path() / "three.pdf";
  write_file(pdf, make_pdf({"narwhal tusk"}));
  const fs::path docx = docs.path() / "four.docx";
  write_file(docx, make_docx(docx_paragraph("wombat burrow")));
  const std::string missing = (docs.path() / "gone.pdf").string();

  int port = testsupport::free_port();
  const char* path_env = std::getenv("PATH");
  ServiceProcess p(home.path(), {"-p", std::to_string(port)},
                   {"PATH=" + bin.path().string() + ":" + (path_env ? path_env : "/usr/bin:/bin")});
  ASSERT_TRUE(p.wait_ready(port));
  auto pick = [&](const std::string& route) {
    auto c = testsupport::client(port);
    auto r = c.Get(route.c_str());
    EXPECT_TRUE(r);
    if (!r) return std::string();
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    return r->body;
  };

  // An empty reply with exit code 1 is a cancelled dialog: both routes answer with no paths and
  // type "none".
  set_picker(home.path(), "", 1);  // cancelled
  EXPECT_EQ(pick("/pick-folder"), R"({"paths": [], "type": "none"})");
  EXPECT_EQ(pick("/pick-private-files"), R"({"paths": [], "type": "none"})");

  set_picker(home.path(), folder.string() + "\n", 0);
  EXPECT_EQ(pick("/pick-folder"),
            json({{"Code", 200}, {"Message", "Success"}, {"paths", {folder.string()}}, {"type", "folder"}}).dump());
  set_picker(home.path(), project.string() + "\n", 0);
  EXPECT_EQ(pick("/pick-private-folder"),
            json({{"Code", 200}, {"Message", "Success!"}, {"paths", {project.string()}}, {"type", "folder"}}).dump());
  // Several chosen files arrive in one line separated by "//"; the missing file is still echoed
  // back in `paths`.
  set_picker(home.path(), pdf.string() + "//" + docx.string() + "//" + missing + "\n", 0);
  EXPECT_EQ(pick("/pick-private-files"),
            json({{"Code", 200},
                  {"Message", "Success!"},
                  {"paths", {pdf.string(), docx.string(), missing}},
                  {"type", "files"}})
                .dump());

  // The general folder and the two private files get indexed; the project folder queues nothing.
  ASSERT_TRUE(wait_listed(port, 3)) << p.err();
  // The private project folder contributes nothing because of its .git entry, and the missing file
  // is never indexed.
  EXPECT_EQ(listed(port), (std::set<std::string>{(folder / "one.pdf").string(), pdf.string(),
                                                  docx.string()}));
  EXPECT_TRUE(any_contains(contexts(search(port, "/search", "narwhal", true)), "narwhal"));
  // three.pdf was picked as private, so the general index has no hit for it.
  EXPECT_TRUE(search(port, "/search", "narwhal", false)["result_items"].is_null());
  EXPECT_TRUE(any_contains(contexts(search(port, "/search", "okapi")), "okapi"));

  // In order: a body that is not JSON, a key with the wrong case, a path never chosen, a real
  // delete, and a repeat of that delete, which finds nothing left.
  struct Forget {
    std::string body, reply;
  } forgets[] = {
      {"not json", R"({"Code":201,"Message":"Requst parse failed!"})"},
      {json{{"Path", pdf.string()}}.dump(), R"({"Code":400,"Message":"Missing dir or file!"})"},
      {json{{"path", "/never/chosen"}}.dump(), R"({"Code":200,"Message":"File not exist!"})"},
      {json{{"path", pdf.string()}}.dump(), R"({"Code":200,"Message":"Delete successfully!"})"},
      {json{{"path", pdf.string()}}.dump(), R"({"Code":200,"Message":"File not exist!"})"},
  };
  for (const auto& f : forgets) {
    auto c = testsupport::client(port);
    auto r = c.Post("/delDirOrFile", f.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, f.reply) << f.body;
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
  }
  // Forgetting a source keeps its documents searchable.
  EXPECT_TRUE(any_contains(contexts(search(port, "/search", "narwhal", true)), "narwhal"));
  EXPECT_EQ(stop_with_close(p, port), 0);

  // Rows: the folders, and the existing picked files; the forgotten file's row is gone.
  EXPECT_EQ(source_rows(home.path() / ".quilldex" / "agent.sqlite"),
            (std::vector<std::string>{folder.string() + "|1|0", project.string() + "|1|1",
                                      docx.string() + "|0|1"}));
}

// Sixty 20-page files passed with "-s" at start-up keep the worker busy long enough for SIGTERM to
// land mid-batch.
TEST(IndexingPipeline, StopInTheMiddleOfABatchLeavesALoadableIndex) {
  TempDir home;
  TempDir docs;
  constexpr int kFiles = 60;
  for (int i = 0; i < kFiles; ++i) {
    std::vector<std::string> pages;
    for (int pg = 0; pg < 20; ++pg) {
      pages.push_back("document" + std::to_string(i) + " page" + std::to_string(pg) +
                      " common words about indexing");
    }
    write_file(docs.path() / ("f" + std::to_string(i) + ".pdf"), make_pdf(pages));
  }
  int port = testsupport::free_port();
  {
    ServiceProcess p(home.path(), {"-p", std::to_string(port), "-s", docs.path().string()});
    ASSERT_TRUE(p.wait_ready(port));
    // Stop as soon as the first files are indexed.
    for (int i = 0; i < 600; ++i) {
      auto l = listed(port);
      if (l && !l->empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    p.send_signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), 0);
    EXPECT_NE(p.out().find("Worker thread exiting cleanly."), std::string::npos);
    // An empty error stream means the stop wrote no failures, for example no batch exception.
    EXPECT_EQ(p.err(), "");
  }
  ServiceProcess p(home.path(), {"-p", std::to_string(port)});
  ASSERT_TRUE(p.wait_ready(port)) << p.err();
  auto l = listed(port);
  ASSERT_TRUE(l.has_value());
  EXPECT_GE(l->size(), 1u);
  EXPECT_LE(l->size(), static_cast<size_t>(kFiles));
  // Each PDF is one indexed document here, so the count must match the number of listed files.
  EXPECT_EQ(json::parse(testsupport::get(port, "/status"))["total_indexed_docs"], l->size());
  // A listed file is searchable down to its last page.
  std::string stem = fs::path(*l->begin()).stem().string();  // "fN"
  // The stem is "fN", so dropping its first character gives N; for f7 the query is "document7
  // page19".
  std::string word = "document" + stem.substr(1);
  json r = search(port, "/search", word + " page19");
  ASSERT_FALSE(contexts(r).empty()) << r.dump();
  // The top hit must start with the last page's text, showing a file listed after the stop was
  // indexed whole.
  EXPECT_EQ(contexts(r)[0].rfind(word + " page19 ", 0), 0u) << r.dump();
}

}  // namespace
