/*
 * Finds the configured llama-server binary and the test models, building a model with the
 * llama.cpp Python generator when its file does not exist yet. The paths come from compile-time
 * macros, and an empty or missing path gives nullopt instead of an error.
 */
#include "support/llama_models.h"

#include <unistd.h>

#include <chrono>
#include <iostream>

#include "platform/platform.h"

namespace testsupport {
namespace fs = std::filesystem;

std::optional<fs::path> llama_server() {
  fs::path binary = QUILLDEX_LLAMA_SERVER;
  std::error_code ec;
  if (binary.empty() || !fs::exists(binary, ec)) return std::nullopt;
  return binary;
}

std::string llama_missing_reason() {
  return "llama-server or the llama.cpp source is not configured: run `bash scripts/setup.sh "
         "test`, or configure with -DQUILLDEX_LLAMA_SERVER=$(bash scripts/llama-server.sh path) "
         "-DQUILLDEX_LLAMA_SOURCE=$(bash scripts/llama-server.sh source)";
}

std::optional<fs::path> test_model(TestModel kind) {
  const fs::path source = QUILLDEX_LLAMA_SOURCE;
  std::error_code ec;
  // The generator imports the source tree's gguf-py package, which is passed to it through
  // PYTHONPATH, so without that directory no model can be built.
  if (source.empty() || !fs::is_directory(source / "gguf-py", ec)) return std::nullopt;
  const char* name = kind == TestModel::kEmbedding ? "embedding" : "chat";
  const fs::path model = fs::path(QUILLDEX_TEST_MODELS_DIR) / (std::string(name) + ".gguf");
  if (fs::exists(model, ec)) return model;
  fs::create_directories(model.parent_path(), ec);
  platform::RunResult run = platform::run_and_capture(
      {"/usr/bin/python3", fs::path(QUILLDEX_SOURCE_DIR) / "tests/support/make_test_gguf.py", name,
       model.string()},
      std::chrono::minutes(5), {"PYTHONPATH=" + (source / "gguf-py").string()});
  // A generator run that exits with 0 but leaves no file still counts as a failure, and the
  // captured output is printed to help explain why.
  if (run.exit_code != 0 || !fs::exists(model, ec)) {
    std::cerr << "make_test_gguf.py " << name << " failed (exit " << run.exit_code << "): "
              << run.output << std::endl;
    return std::nullopt;
  }
  return model;
}

}  // namespace testsupport
