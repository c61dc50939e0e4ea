// The "Local LLM" provider entry against the real llama-server on the fixed port 8080, loaded with
// a random-weight chat model made at test time: the reply's shape and the stored answer, never its
// meaning.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "agents/agent_test_harness.h"
#include "agents/llm_provider.h"
#include "support/llama_models.h"

extern char** environ;

namespace agents {
namespace {

using testing::AgentHarness;
using json = nlohmann::json;

class LocalLlm : public AgentHarness {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Starts llama-server on 8080 with greedy decoding and short replies; false when it does not come
  // up.
  bool start_server(const std::filesystem::path& server, const std::filesystem::path& model) {
    std::vector<std::string> args = {server.string(), "-m", model.string(), "--host", "127.0.0.1",
                                     "--port", "8080", "-c", "1024", "-n", "8", "--temp", "0",
                                     "--seed", "1", "-t", "1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    httplib::Client probe("127.0.0.1", 8080);
    for (int i = 0; i < 600; ++i) {
      auto res = probe.Get("/health");
      if (res && res->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  pid_t pid_ = -1;
};

TEST_F(LocalLlm, RealServerReplyShapeAndStoredAnswer) {
  std::optional<std::filesystem::path> server = testsupport::llama_server();
  if (!server) GTEST_SKIP() << testsupport::llama_missing_reason();
  std::optional<std::filesystem::path> model = testsupport::test_model(testsupport::TestModel::kChat);
  ASSERT_TRUE(model) << "the test chat model could not be made";
  ASSERT_TRUE(start_server(*server, *model)) << "llama-server did not come up on port 8080";

  // The raw reply has the chat-completions shape the client reads.
  ProviderReply direct = call_llm_provider(
      {"Local LLM", "test-chat", endpoints.LOCALLLM_API_URL, ""}, "Say something.", {});
  ASSERT_TRUE(direct.success) << direct.error;

  // Through a task: the answer the server gave is the one stored for the paper.
  retrieval.passages["L1"] = {{0, "A passage for the local model.", "Local paper"}};
  json body = task_body(9, {paper("L1", "Local paper")});
  body["publisher"] = "Local LLM";
  EXPECT_EQ(agent(body)["Code"], 200);
  EXPECT_EQ(wait_final(9), "Completed");
  const std::string prompt = paper_context(retrieval.passages["L1"]) +
                             closing_lines("What is measured?", "fr-FR");
  ProviderReply again = call_llm_provider(
      {"Local LLM", "test-chat", endpoints.LOCALLLM_API_URL, ""}, prompt, {});
  ASSERT_TRUE(again.success) << again.error;
  EXPECT_EQ(rows("SELECT status, response_from_ai FROM agent_task_detail WHERE task_id = 9"),
            (testsupport::Rows{{"Finished", again.answer}}));
}

}  // namespace
}  // namespace agents
