// The local-model set-up task: private folders, the server deploy folder from an archive (or the
// message that says how to install it), the embedding model from the hub, the embedding flag, the
// CUDA add-on for NVIDIA machines, and the vector-store step that runs last.
#include <gtest/gtest.h>

#include "base/agent_thread_pool.h"
#include "base/utils.h"
#include "localmodels/test_hub.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using namespace localmodels;
using localmodels::testing::HubFile;
using localmodels::testing::TestHub;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// A ZIP archive of `files` (name -> content), made with Python's zipfile.
std::string make_zip(const fs::path& dir, const std::map<std::string, std::string>& files) {
  std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n";
  std::vector<std::string> argv{"/usr/bin/python3", "-c", "", (dir / "a.zip").string()};
  int i = 0;
  for (const auto& [name, content] : files) {
    fs::path src = dir / ("src" + std::to_string(i++));
    write_file(src, content);
    // sys.argv drops the interpreter and the script: its index is 2 below argv's.
    script += "z.write(sys.argv[" + std::to_string(argv.size() - 2) + "], sys.argv[" +
              std::to_string(argv.size() - 1) + "])\n";
    argv.push_back(src.string());
    argv.push_back(name);
  }
  script += "z.close()\n";
  argv[2] = script;
  auto run = platform::run_and_capture(argv, std::chrono::seconds(30));
  EXPECT_EQ(run.exit_code, 0);
  return testsupport::read_file(dir / "a.zip");
}

bool is_private_dir(const fs::path& p) {
  return fs::is_directory(p) && (fs::status(p).permissions() & fs::perms::all) == fs::perms::owner_all;
}

bool is_executable(const fs::path& p) {
  return fs::is_regular_file(p) && (fs::status(p).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

struct SetupEnv {
  TempDir home;
  AgentThreadPool pool{2};
  std::optional<bool> readiness;  // the flag the vector-store step received

  std::unique_ptr<LocalModels> make(LocalModelsOptions o, const TestHub* hub) {
    o.data_dir = home.path() / ".quilldex";
    o.gpu_sources.TEST_adapters = o.gpu_sources.TEST_adapters.value_or(std::vector<std::uint64_t>{});
    if (hub) {
      o.hub_url = hub->base_url();
      o.fetch = [opts = hub->trusting()](const FetchRequest& r) { return fetch_file(r, opts); };
    }
    o.vector_store_ready = [this](bool flag) { readiness = flag; };
    return std::make_unique<LocalModels>(std::move(o), pool);
  }
};

TEST(LocalLlmSetup, WithoutAServerItMakesTheFoldersAndGoesOnQuietly) {
  SetupEnv s;
  auto local = s.make({}, nullptr);
  ::testing::internal::CaptureStderr();
  local->init_local_llm();
  std::string err = ::testing::internal::GetCapturedStderr();
  for (const fs::path& dir : {s.home.path() / ".quilldex", s.home.path() / ".quilldex/local-models",
                              local->bin_dir()}) {
    EXPECT_TRUE(is_private_dir(dir)) << dir;
  }
  EXPECT_EQ(err, "");  // no server installed is a normal case: nothing to report
  EXPECT_FALSE(local->is_embedding_package_downloaded());
  EXPECT_EQ(s.readiness, false);  // the vector store is made ready all the same
  EXPECT_FALSE(local->check_env());
}

TEST(LocalLlmSetup, AFolderThatCannotBeMadeEndsItBeforeTheVectorStore) {
  SetupEnv s;
  write_file(s.home.path() / ".quilldex/local-models", "a file in the way");
  auto local = s.make({}, nullptr);
  ::testing::internal::CaptureStderr();
  local->init_local_llm();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("create dir " + (s.home.path() / ".quilldex/local-models").string() + " error!"),
            std::string::npos)
      << err;
  EXPECT_FALSE(s.readiness);
}

TEST(LocalLlmSetup, InstallsTheDeployArchiveTheEmbeddingModelAndTheCudaAddOn) {
  SetupEnv s;
  TestHub hub(s.home.path() / "certs");
  TempDir work;
  const std::string program = "#!/bin/sh\nexit 0\n";
  hub.put("releases/linux/llm-server-deploy-package-linux.zip",
          HubFile(make_zip(work.path(), {{"llm-server-deploy-package/varnelle-local-llm-base",
                                          "IyEvYmluL3NoCmV4aXQgMAo="},  // base64 of `program`
                                         {"llm-server-deploy-package/libllama.so", "lib"}})));
  TempDir work2;
  hub.put("releases/linux/cuda12.zip", HubFile(make_zip(work2.path(), {{"libggml-cuda.so", "cuda"}})));
  const std::string embedding = localmodels::testing::pattern(70000);
  hub.put("nomic-ai/nomic-embed-text-v1.5-GGUF/nomic-embed-text-v1.5.Q4_0.gguf", HubFile(embedding));

  LocalModelsOptions o;
  o.deploy_archive_url = hub.base_url() + "releases/linux/resolve/main/llm-server-deploy-package-linux.zip";
  o.cuda_addon_url = hub.base_url() + "releases/linux/resolve/main/cuda12.zip";
  o.gpu_sources.TEST_adapters = std::vector<std::uint64_t>{8ULL << 30};  // an NVIDIA GPU
  auto local = s.make(std::move(o), &hub);
  local->init_local_llm();

  const fs::path deploy = local->deploy_dir();
  for (const char* name : {kLocalLlmServerName, kEmbeddingServerName}) {
    EXPECT_TRUE(is_executable(deploy / name)) << name;
    EXPECT_EQ(testsupport::read_file(deploy / name), program);
  }
  EXPECT_TRUE(fs::exists(deploy / "libllama.so"));
  EXPECT_FALSE(fs::exists(local->bin_dir() / "llm-server-deploy-package-linux.zip"));
  EXPECT_EQ(testsupport::read_file(s.home.path() / ".quilldex/embeddings" / kEmbeddingModelFile),
            embedding);
  EXPECT_TRUE(local->is_embedding_package_downloaded());
  EXPECT_EQ(s.readiness, true);
  EXPECT_TRUE(local->check_env());
  EXPECT_TRUE(local->environment_ready());
  // The add-on is installed by a task of its own.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(deploy / "libggml-cuda.so") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(testsupport::read_file(deploy / "libggml-cuda.so"), "cuda");

  // A second start finds everything in place and fetches nothing.
  std::size_t requests = hub.ranges().size();
  auto local2 = s.make({}, &hub);
  local2->init_local_llm();
  EXPECT_EQ(hub.ranges().size(), requests);
  EXPECT_TRUE(local2->is_embedding_package_downloaded());
}

}  // namespace
