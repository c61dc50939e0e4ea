// llama.cpp's llama-server and small random-weight GGUF models for the tests that run the real
// server (embeddings on port 9099, the local LLM on port 8080).
//
// The server and the llama.cpp source tree come from scripts/llama-server.sh; `bash scripts/setup.sh
// test` builds them and passes their paths to CMake (QUILLDEX_LLAMA_SERVER, QUILLDEX_LLAMA_SOURCE).
// A build configured without them skips those tests with a message saying so.
//
// The models are made by tests/support/make_test_gguf.py the first time a test asks for them and
// kept in the build folder. Their weights are random: tests check ids, shapes, persistence and
// plumbing, never what an answer or a ranking means.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace testsupport {

// The llama-server binary, or nullopt when the build was configured without one.
std::optional<std::filesystem::path> llama_server();

// Why llama_server() or test_model() gave nothing, for GTEST_SKIP.
std::string llama_missing_reason();

enum class TestModel {
  kEmbedding,  // BERT-shaped, 768-value embeddings; `llama-server -m M --embedding`
  kChat,       // tiny Qwen2 with the ChatML template; `llama-server -m M`
};

// The model file, made on first use (safe when several tests ask at once). nullopt when the
// llama.cpp source tree is not configured or the generator failed (its output is then printed).
std::optional<std::filesystem::path> test_model(TestModel kind);

}  // namespace testsupport
