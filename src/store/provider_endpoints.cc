/*
 * Maps provider names to endpoint URLs through one static table of pointers to members. Lookup and
 * the start-up override walk the same twelve rows and act on whichever instance they are called
 * on. apply_override checks a URL before storing it, and url_for only reads.
 */
#include "store/provider_endpoints.h"

#include "base/outgoing_http.h"

RequestFamily family_of(std::string_view provider) {
  if (provider == "Gemini") return RequestFamily::kGemini;
  if (provider == "Claude") return RequestFamily::kAnthropic;
  return RequestFamily::kOpenAI;
}

// A function-local static, built on the first call. Each row holds a member pointer rather than a
// URL, so every instance shares the table.
const std::array<ProviderEndpoints::Entry, 12>& ProviderEndpoints::table() {
  static const std::array<Entry, 12> kTable = {{
      {"OpenAI", &ProviderEndpoints::OPENAI_API_URL},
      {"Gemini", &ProviderEndpoints::GEMINI_API_URL},
      {"Claude", &ProviderEndpoints::CLAUDE_API_URL},
      {"DeepSeek", &ProviderEndpoints::DEEPSEEK_API_URL},
      {"OpenRouter", &ProviderEndpoints::OPENROUTER_API_URL},
      {"Qwen", &ProviderEndpoints::QWEN_API_URL},
      {"Mistral", &ProviderEndpoints::MISTRAL_API_URL},
      {"Kimi", &ProviderEndpoints::KIMI_API_URL},
      {"Z.ai", &ProviderEndpoints::GLM_API_URL},
      {"SiliconFlow", &ProviderEndpoints::SILICONFLOW_API_URL},
      {"Ollama", &ProviderEndpoints::OLLAMA_API_URL},
      {"Local LLM", &ProviderEndpoints::LOCALLLM_API_URL},
  }};
  return kTable;
}

std::string ProviderEndpoints::url_for(std::string_view provider) const {
  for (const Entry& entry : table()) {
    // this->*entry.url reads this instance's member, so an override applied earlier is seen here.
    if (provider == entry.name) return this->*entry.url;
  }
  return {};
}

std::string ProviderEndpoints::apply_override(std::string_view name_equals_url) {
  const size_t eq = name_equals_url.find('=');
  if (eq == std::string_view::npos) {
    return "expected NAME=URL, got \"" + std::string(name_equals_url) + "\"";
  }
  const std::string_view name = name_equals_url.substr(0, eq);
  const std::string_view url = name_equals_url.substr(eq + 1);
  for (const Entry& entry : table()) {
    if (name != entry.name) continue;
    std::string error;
    // Checked before the assignment, so a rejected URL leaves the entry as it was.
    if (!http::parse_url(url, &error)) return std::string(name) + ": " + error;
    this->*entry.url = std::string(url);
    return {};
  }
  std::string known;
  // Builds "OpenAI, Gemini, ..." in table order, with a separator before every name after the
  // first.
  for (const Entry& entry : table()) known += std::string(known.empty() ? "" : ", ") + entry.name;
  return "unknown provider \"" + std::string(name) + "\" (known: " + known + ")";
}
