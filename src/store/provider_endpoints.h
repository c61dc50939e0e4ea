// The LLM provider endpoints: one URL per provider, fixed at start-up and read-only afterwards.
// The service owns one instance (ServiceContext::provider_endpoints); tests point the members at
// servers of their own on loopback before the service starts using them.
#pragma once

#include <string>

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
};
