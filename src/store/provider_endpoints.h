// The LLM provider table: one endpoint URL per provider and the request family each speaks, fixed
// at start-up and read-only afterwards. The service owns one instance
// (ServiceContext::provider_endpoints); "--provider-url NAME=URL" replaces an entry's URL before
// anything reads it (a proxy, a self-hosted gateway, or a test's loopback server).
#pragma once

#include <array>
#include <string>
#include <string_view>

// How a provider is spoken to: the body, the authentication headers and the shape of the answer.
enum class RequestFamily {
  kOpenAI,     // chat completions: "Authorization: Bearer", {"messages", "model", "stream"}
  kAnthropic,  // messages API: "x-api-key", "anthropic-version", top-level "system"
  kGemini,     // generateContent: "x-goog-api-key", {"contents", "system_instruction"}
};

// The family of a provider name: "Gemini" and "Claude" have their own; every other name,
// unknown ones included, speaks the OpenAI family.
RequestFamily family_of(std::string_view provider);

struct ProviderEndpoints {
  std::string OPENAI_API_URL = "https://api.openai.com/v1/chat/completions";
  std::string CLAUDE_API_URL = "https://api.anthropic.com/v1/messages";
  std::string GEMINI_API_URL = "https://generativelanguage.googleapis.com/v1beta/models/";
  std::string DEEPSEEK_API_URL = "https://api.deepseek.com/chat/completions";
  std::string OPENROUTER_API_URL = "https://openrouter.ai/api/v1/chat/completions";
  std::string QWEN_API_URL = "https://dashscope.aliyuncs.com/compatible-mode/v1/chat/completions";
  std::string MISTRAL_API_URL = "https://api.mistral.ai/v1/chat/completions";
  std::string GLM_API_URL = "https://open.bigmodel.cn/api/paas/v4/chat/completions";
  std::string KIMI_API_URL = "https://api.moonshot.cn/v1/chat/completions";
  std::string SILICONFLOW_API_URL = "https://api.siliconflow.cn/v1/chat/completions";
  std::string OLLAMA_API_URL = "http://127.0.0.1:11434/api/chat";
  std::string LOCALLLM_API_URL = "http://127.0.0.1:8080/v1/chat/completions";

  // One row of the table: the provider name as the client sends it and the member holding its URL.
  struct Entry {
    const char* name;
    std::string ProviderEndpoints::*url;
  };
  static const std::array<Entry, 12>& table();

  // The URL of `provider` (names compared exactly), or "" for a name outside the table.
  std::string url_for(std::string_view provider) const;

  // Applies "NAME=URL" (the "--provider-url" option). Returns "" on success, otherwise the reason
  // (unknown provider name, missing "=", or a URL that is not an absolute http or https URL), and
  // nothing is changed.
  std::string apply_override(std::string_view name_equals_url);
};
