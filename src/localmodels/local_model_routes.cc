/*
 * HTTP handlers for local models and the provider catalogue. Each one reads its input from a JSON
 * body or from the "publisher" and "model" headers, checks the name against the LocalModels
 * catalogue, and answers with a JSON envelope whose Code tells the cases apart. Slow work is only
 * queued on LocalModels, through queue_download_and_start and queue_start_llm_server, so the reply
 * returns at once; stop_llm_server is called in line. The two progress handlers share
 * model_progress, which reads the catalogue's download outcome and may queue a server start. The
 * catalogue handlers build the provider rows with supported_llms and add local candidates only
 * while environment_ready() holds.
 */
#include "localmodels/local_model_routes.h"

namespace localmodels {

using http::envelope;
using http::has_member;
using http::json;

namespace {

// The only publisher value that the header-driven routes accept; any other non-empty value gets
// Code 201.
constexpr const char* kLocalPublisher = "LocalLLM";

// The reply of the progress routes.
json progress_reply(int code, bool downloading, const json& percent, const std::string& message) {
  // Starts from the shared envelope, so Code and Message are always present. `percent` is a json
  // rather than a number type, so the reply keeps whatever number form the caller passed: the
  // literal 100 serialises as 100, while a measured double such as p.percent serialises as 100.0
  // or 50.0.
  json reply = envelope(code, message);
  reply["IsDownloading"] = downloading;
  reply["DownloadingPercent"] = percent;
  return reply;
}

// The common part of both progress routes, once the name is known to be non-empty. `start`
// is the model whose server starts when the download turns out complete.
json model_progress(LocalModels& local, const std::string& name, const std::string& start) {
  ModelCatalogue& catalogue = local.catalogue();
  // Unknown names stop here with percent -1, before any progress is read or any server is touched.
  if (!catalogue.find_local_model(name)) return progress_reply(202, false, -1, "Local model unknown!");
  DownloadProgress p = catalogue.local_model_download_progress(name);
  using Outcome = DownloadProgress::Outcome;
  // Only a finished outcome can start a server. The entry's downloaded flag must also be set, so a
  // file that has reached full size but has no marker yet (kCompleted in the tests) starts
  // nothing.
  if (p.outcome == Outcome::kDownloaded || p.outcome == Outcome::kCompleted) {
    if (!local.is_llm_server_running() && catalogue.find_local_model(name)->downloaded) {
      // `start` is the polled model on the GET route but the configured model on the POST route.
      // So on the POST route the server can start for a different model than the one being polled.
      local.queue_start_llm_server(start);
    }
  }
  switch (p.outcome) {
    case Outcome::kDownloaded: return progress_reply(200, false, 100, "Local model downloaded");
    case Outcome::kMissing: return progress_reply(204, false, 0, "Model file not exist!");
    case Outcome::kFailed: {
      // Not downloading any more; the reason is added beside the usual members.
      json reply = progress_reply(204, false, 0, "Model file not exist!");
      reply["Error"] = p.error;
      return reply;
    }
    // kCompleted passes the measured p.percent instead of a literal. The same 100% therefore reads
    // 100.0 here but the integer 100 for kDownloaded, and the tests compare both forms byte for
    // byte.
    case Outcome::kCompleted: return progress_reply(200, false, p.percent, "Local model downloaded");
    case Outcome::kDownloading: break;
  }
  // kDownloading falls out of the switch to the only reply with IsDownloading true. It carries the
  // measured percent, for example 50.0 for a half-written file in the tests.
  return progress_reply(203, true, p.percent, "Local model downloading");
}

bool is_downloaded(const LocalModels& local, const std::string& name) {
  // catalogue() is reached through a non-const reference, hence the const_cast; only
  // find_local_model is read. An unknown name gives false, just as a known model that is not on
  // disk does.
  auto e = const_cast<LocalModels&>(local).catalogue().find_local_model(name);
  return e && e->downloaded;
}

// {"IsModelReady", "Name"} objects: the placeholder, then every candidate (each refreshed from
// the disk first). Calls `on_candidate(name, ready)` for each candidate.
template <class F>
json local_model_objects(LocalModels& local, F on_candidate) {
  json models = json::array();
  // The placeholder with an empty name always comes first, so the candidates start at index 1; the
  // config test reads gemma-3-1b at index 4.
  models.push_back({{"IsModelReady", false}, {"Name", ""}});
  for (const std::string& name : local.local_model_candidates()) {
    // Refreshes the entry before reading its flag, so the ready value follows the files on disk
    // rather than an earlier state of the catalogue.
    local.catalogue().confirmLocalModelsDownloaded(name);
    bool ready = is_downloaded(local, name);
    models.push_back({{"IsModelReady", ready}, {"Name", name}});
    // Called after the row is appended with the same `ready` value. A callback that queues work
    // therefore acts on exactly what the reply reports.
    on_candidate(name, ready);
  }
  return models;
}

// Maps each FileNode to {"IsDir","Path"} in the given order; an empty input gives [].
json nodes_json(const std::vector<store::FileNode>& nodes) {
  json list = json::array();
  for (const auto& n : nodes) list.push_back({{"IsDir", n.is_dir}, {"Path", n.path}});
  return list;
}

}  // namespace

// Any string model_name is queued without a catalogue check, so an unknown name still gets 200. A
// body that is not JSON, or a model_name that is not a string (get<std::string> throws), both end
// in Code 201.
void handle_download_model(LocalModels& local, const http::Request& req, http::Response& res) {
  // The body-driven routes send the cross-origin header, while the header-driven routes below do
  // not; the tests check this per route.
  http::allow_any_origin(res);
  json reply;
  try {
    json body = json::parse(req.body);
    // has_member is false for a body that is not an object, such as [1], so that body gets 400
    // rather than 201.
    if (!has_member(body, "model_name")) {
      reply = envelope(400, "Missing model name!");
    } else {
      local.queue_download_and_start(body.at("model_name").get<std::string>());
      reply = envelope(200, "Success!");
    }
  } catch (const std::exception&) {
    reply = envelope(201, "Requst parse failed!");
  }
  http::send_json(res, reply);
}

void handle_model_download_progress(LocalModels& local, const store::Settings& settings,
                                    const http::Request& req, http::Response& res) {
  http::allow_any_origin(res);
  json reply;
  try {
    json body = json::parse(req.body);
    if (!has_member(body, "model_name")) {
      reply = envelope(400, "Missing model name!");
    } else {
      // A null model_name makes get<std::string> throw, so it gets 201, not 400.
      std::string name = body.at("model_name").get<std::string>();
      // An empty name gets 205 with -1. Otherwise the configured local model, read from a settings
      // snapshot, is the one started if the poll finds a finished download.
      reply = name.empty() ? progress_reply(205, false, -1, "Parameters error!")
                           : model_progress(local, name, settings.snapshot().using_local_llm);
    }
  } catch (const std::exception&) {
    reply = envelope(201, "Requst parse failed!");
  }
  http::send_json(res, reply);
}

void handle_set_local_llm(LocalModels& local, store::Settings& settings, const http::Request& req,
                          http::Response& res) {
  http::allow_any_origin(res);
  json reply;
  try {
    json body = json::parse(req.body);
    if (!has_member(body, "local_llm")) {
      reply = envelope(400, "Missing local llm!");
    } else {
      std::string name = body.at("local_llm").get<std::string>();
      if (!local.catalogue().find_local_model(name)) {
        // A model the catalogue does not know: refused, nothing stopped, stored or queued.
        http::send_json(res, envelope(202, "Input model error!"));
        return;
      }
      // The new value is in force in memory even when it cannot be stored.
      store::WriteOutcome stored = settings.set_using_local_llm(name);
      // Refreshes the entry from disk before choosing between a start and a download.
      local.catalogue().confirmLocalModelsDownloaded(name);
      if (is_downloaded(local, name)) {
        // A running server is left alone, whichever model it serves.
        if (!local.is_llm_server_running()) local.queue_start_llm_server(name);
      } else {
        // The model is not on disk, so any running server is stopped whatever it serves, and a
        // download is queued for the chosen model.
        local.stop_llm_server();
        local.queue_download_and_start(name);
      }
      // The start or download above is already queued, so this early return still leaves that work
      // in effect.
      if (stored == store::WriteOutcome::kPrepareFailed) return;  // logged; no body
      reply = envelope(200, "Set local llm success!");
    }
  } catch (const std::exception&) {
    // A non-string local_llm or unparsable JSON gets 201, with a message different from the other
    // body routes.
    reply = envelope(201, "Set local llm failed!");
  }
  http::send_json(res, reply);
}

// No cross-origin header is sent. In the tests the answer flips from 201 to 200 once the server
// programs are copied into the deploy folder.
void handle_check_env(const LocalModels& local, const http::Request&, http::Response& res) {
  http::send_json(res, local.check_env() ? envelope(200, "Env ready!")
                                         : envelope(201, "Env not ready!"));
}

// Only the model header is read here; the publisher header is not checked on this route.
void handle_check_server(LocalModels& local, const http::Request& req, http::Response& res) {
  std::string model = req.get_header_value("model");
  json reply;
  if (model.empty()) {
    reply = envelope(403, "Parameters error!");
  } else if (!local.catalogue().find_local_model(model)) {
    reply = envelope(201, "Input model error!");
  } else {
    // check_llm_server returns 0 when the server is found, -1 when the check command fails, and
    // any other value when the server is not started.
    switch (local.check_llm_server(model)) {
      case 0: {
        // Listening is not enough: the server counts as running once it has loaded its model.
        std::string not_ready = local.llm_server_not_ready_reason();
        if (not_ready.empty()) {
          reply = envelope(200, "llm server is running!");
        } else {
          reply = envelope(203, "llm server not started!");
          reply["Reason"] = not_ready;
        }
        break;
      }
      case -1: reply = envelope(202, "check llm server command error!"); break;
      default: reply = envelope(203, "llm server not started!"); break;
    }
  }
  http::send_json(res, reply);
}

// Unlike handle_set_local_llm, a downloaded model always stops the current server and queues a new
// start, even when the server already serves that model.
void handle_select_model(LocalModels& local, const http::Request& req, http::Response& res) {
  std::string publisher = req.get_header_value("publisher");
  std::string model = req.get_header_value("model");
  json reply;
  if (publisher.empty() || model.empty()) {
    reply = envelope(403, "Parameters error!");
  } else if (publisher != kLocalPublisher) {
    reply = envelope(201, "Input publisher error!");
  } else if (!local.catalogue().find_local_model(model)) {
    reply = envelope(202, "Input model error!");
  } else if (is_downloaded(local, model)) {
    local.stop_llm_server();  // finished before the new start is queued
    local.queue_start_llm_server(model);
    reply = envelope(200, "Success!");
  } else {
    // A model not on disk only queues a download; the running server keeps serving meanwhile, and
    // the reply is 205.
    local.queue_download_and_start(model);
    reply = envelope(205, "Downloading");
  }
  http::send_json(res, reply);
}

// Always the same plain-text body, whatever the request holds.
void handle_get_current_model(const http::Request&, http::Response& res) {
  res.set_content("Hello, World!", "text/plain");
}

void handle_get_local_model_download_progress(LocalModels& local, const http::Request& req,
                                              http::Response& res) {
  std::string publisher = req.get_header_value("publisher");
  std::string model = req.get_header_value("model");
  json reply;
  if (publisher.empty() || model.empty()) {
    reply = progress_reply(205, false, -1, "Parameters error!");
  } else if (publisher != kLocalPublisher) {
    reply = progress_reply(201, false, -1, "Input publisher error");
  } else {
    // On this route the polled model is also the one started when its download is found complete.
    reply = model_progress(local, model, model);
  }
  http::send_json(res, reply);
}

// ---- The provider catalogue ------------------------------------------------------------------

json supported_llms(const ProviderEndpoints& ep, bool with_local, const json& local_models) {
  // Function-local statics, built once on the first call and shared by later calls. The tests pin
  // each list's size (23, 9, 12, 2, 32, 10, 5, 5, 20, 6).
  static const std::vector<std::string> kOpenAI{
      "gpt-5.2", "gpt-5.1", "gpt-5", "gpt-5-mini", "gpt-5-nano", "gpt-5-chat-latest", "gpt-4.1",
      "gpt-4.1-mini", "gpt-4.1-nano", "o3", "o4-mini", "o4-mini-deep-research", "o3-mini",
      "o1-mini", "chatgpt-4o-latest", "gpt-4o-2024-11-20", "gpt-4o", "gpt-4o-mini",
      "gpt-4o-mini-search-preview", "gpt-4o-search-preview", "gpt-4", "gpt-4-turbo",
      "gpt-3.5-turbo"};
  static const std::vector<std::string> kGemini{
      "gemini-3-pro-preview", "gemini-3-flash-preview", "gemini-2.5-pro", "gemini-flash-latest",
      "gemini-flash-lite-latest", "gemini-2.5-flash", "gemini-2.5-flash-lite", "gemini-2.0-flash",
      "gemini-2.0-flash-lite"};
  // Several lists pair a display name with a model id as "name:id". In the OpenRouter list one id
  // itself contains a colon (the ":free" entry).
  static const std::vector<std::string> kClaude{
      "claude-haiku-4.5:claude-haiku-4-5-20251001", "claude-sonnet-4.5:claude-sonnet-4-5-20250929",
      "claude-opus-4.5:claude-opus-4-5-20251101", "claude-opus-4.1:claude-opus-4-1-20250805",
      "claude-4-sonnet:claude-sonnet-4-20250514", "claude-4-opus:claude-opus-4-20250514",
      "claude-3.7-sonnet:claude-3-7-sonnet-20250219", "claude-3.5-sonnet:claude-3-5-sonnet-20241022",
      "claude-3.5-haiku:claude-3-5-haiku-20241022", "claude-3-opus:claude-3-opus-20240229",
      "claude-3-sonnet:claude-3-sonnet-20240229", "claude-3-haiku:claude-3-haiku-20240307"};
  static const std::vector<std::string> kDeepSeek{"deepseek-v3.2:deepseek-chat",
                                                  "deepseek-v3.2 thinking:deepseek-reasoner"};
  static const std::vector<std::string> kOpenRouter{
      "Claude Sonnet 4.5:anthropic/claude-sonnet-4.5",
      "Gemini 3 Flash Preview:google/gemini-3-flash-preview",
      "DeepSeek V3.2:deepseek/deepseek-v3.2",
      "Gemini 2.5 Flash:google/gemini-2.5-flash",
      "Claude Opus 4.5:anthropic/claude-opus-4.5",
      "Grok 4.1 Fast:x-ai/grok-4.1-fast",
      "Gemini 2.5 Flash Lite:google/gemini-2.5-flash-lite",
      "gpt-oss-120b:openai/gpt-oss-120b",
      "Gemini 2.0 Flash:google/gemini-2.0-flash-001",
      "Grok 4 Fast:x-ai/grok-4-fast",
      "Gemini 3 Pro Preview:google/gemini-3-pro-preview",
      "GPT-4o-mini:openai/gpt-4o-mini",
      "Gemini 2.5 Pro:google/gemini-2.5-pro",
      "GLM 4.7:z-ai/glm-4.7",
      "MiniMax M2.1:minimax/minimax-m2.1",
      "DeepSeek V3 0324:deepseek/deepseek-chat-v3-0324",
      "Claude Haiku 4.5:anthropic/claude-haiku-4.5",
      "GLM 4.6:z-ai/glm-4.6",
      "DeepSeek R1T2 Chimera:tngtech/deepseek-r1t2-chimera",
      "Claude Sonnet 4:anthropic/claude-sonnet-4",
      "NVIDIA Nemotron 3 Nano 30B A3B(free):nvidia/nemotron-3-nano-30b-a3b:free",
      "GPT-5.2 Chat:openai/gpt-5.2-chat",
      "Mistral Devstral 2 2512:mistralai/devstral-2512",
      "GPT-5:openai/gpt-5",
      "GPT-5 Mini:openai/gpt-5-mini",
      "Claude 3.7 Sonnet:anthropic/claude-3.7-sonnet",
      "MiMo-V2-Flash:xiaomi/mimo-v2-flash",
      "Mistral Medium 3.1:mistralai/mistral-medium-3.1",
      "Qwen3 Next 80B A3B Thinking:qwen/qwen3-next-80b-a3b-thinking",
      "Qwen3 Next 80B A3B Instruct:qwen/qwen3-next-80b-a3b-instruct",
      "Claude Opus 4.1:anthropic/claude-opus-4.1",
      "Kimi K2 0905:moonshotai/kimi-k2-0905"};
  static const std::vector<std::string> kQwen{
      "qwen3-max", "qwen3-max-preview", "qwen-plus", "qwen-flash", "qwen3-next-80b-a3b-thinking",
      "qwen3-next-80b-a3b-instruct", "qwen3-235b-a22b-thinking-2507",
      "qwen3-235b-a22b-instruct-2507", "qwen3-30b-a3b-thinking-2507",
      "qwen3-30b-a3b-instruct-2507"};
  static const std::vector<std::string> kMistral{
      "magistral-medium-latest", "magistral-small-latest", "mistral-medium-latest",
      "mistral-small-latest", "mistral-large-latest"};
  static const std::vector<std::string> kKimi{"kimi-k2.5", "kimi-k2-thinking",
                                              "kimi-k2-0905-preview", "kimi-k2-0711-preview",
                                              "kimi-k2-turbo-preview"};
  static const std::vector<std::string> kSiliconFlow{
      "deepseek-ai/DeepSeek-V3.1-Terminus", "deepseek-ai/DeepSeek-V3.1", "openai/gpt-oss-120b",
      "openai/gpt-oss-20b", "moonshotai/Kimi-K2-Instruct-0905", "Qwen/Qwen3-Next-80B-A3B-Instruct",
      "inclusionAI/Ling-mini-2.0", "inclusionAI/Ling-flash-2.0", "deepseek-ai/DeepSeek-V3",
      "deepseek-ai/DeepSeek-R1", "zai-org/GLM-4.5", "zai-org/GLM-4.5-Air",
      "Qwen/Qwen3-235B-A22B-Thinking-2507", "Qwen/Qwen3-235B-A22B-Instruct-2507",
      "Qwen/Qwen3-30B-A3B-Thinking-2507", "Qwen/Qwen3-30B-A3B-Instruct-2507",
      "moonshotai/Kimi-K2-Instruct", "baidu/ERNIE-4.5-300B-A47B", "tencent/Hunyuan-A13B-Instruct",
      "MiniMaxAI/MiniMax-M1-80k"};
  static const std::vector<std::string> kZai{"glm-4.7",   "glm-4.7-flash", "glm-4.6",
                                             "glm-4.5",   "glm-4.5-air",   "glm-4.5-flash"};

  // API_KEY is always empty in the catalogue. Passing nullptr for `models` serialises "Models" as
  // null, which the tests expect for the three custom rows.
  auto row = [](const char* publisher, const std::string& url, bool open_source, json models) {
    return json{{"API_KEY", ""},
                {"API_URL", url},
                {"IsOpenSource", open_source},
                {"Models", std::move(models)},
                {"Publisher", publisher}};
  };
  json list = json::array();
  list.push_back(row("OpenAI", ep.OPENAI_API_URL, false, kOpenAI));
  // Only this URL is extended, with a fixed method path and an empty key parameter.
  list.push_back(row("Gemini", ep.GEMINI_API_URL + "gemini-pro:generateContent?key=", false, kGemini));
  list.push_back(row("Claude", ep.CLAUDE_API_URL, false, kClaude));
  list.push_back(row("DeepSeek", ep.DEEPSEEK_API_URL, false, kDeepSeek));
  list.push_back(row("OpenRouter", ep.OPENROUTER_API_URL, false, kOpenRouter));
  list.push_back(row("Customized-Qwen", ep.QWEN_API_URL, false, kQwen));
  list.push_back(row("Customized-Mistral", ep.MISTRAL_API_URL, false, kMistral));
  list.push_back(row("Customized-Kimi", ep.KIMI_API_URL, false, kKimi));
  list.push_back(row("Customized-SiliconFlow", ep.SILICONFLOW_API_URL, false, kSiliconFlow));
  list.push_back(row("Customized-Z.ai", ep.GLM_API_URL, false, kZai));
  // These three rows pass nullptr, so their Models member is null rather than an empty array.
  list.push_back(row("Customized", "", false, nullptr));
  list.push_back(row("Customized-Ollama", ep.OLLAMA_API_URL, true, nullptr));
  list.push_back(row("Customized-Customized API", "", false, nullptr));
  // Appended last, so the list has 14 rows when the environment is ready and 13 when it is not.
  if (with_local) list.push_back(row("Local LLM", ep.LOCALLLM_API_URL, true, local_models));
  return list;
}

void handle_get_latest_llms(LocalModels& local, const ProviderEndpoints& endpoints,
                            const http::Request&, http::Response& res) {
  bool ready = local.environment_ready();
  // The empty callback means this route only reports readiness: it starts and downloads nothing,
  // unlike handle_get_latest_config.
  json models = ready ? local_model_objects(local, [](const std::string&, bool) {}) : json::array();
  json reply = envelope(200, "Success");
  reply["SupportedLLMs"] = supported_llms(endpoints, ready, models);
  http::send_json(res, reply);
}

void handle_get_latest_config(LocalModels& local, const store::Settings& settings,
                              const store::SourceLists& sources,
                              const ProviderEndpoints& endpoints, const http::Request&,
                              http::Response& res) {
  // The reply holds API keys: no cross-origin header, so that no web page can read it.
  store::SettingsSnapshot s = settings.snapshot();
  json reply = envelope(200, "Success!");
  reply["UsingLLMProvider"] = s.using_llm_provider;
  reply["UsingModel"] = s.using_model;
  // Looks up the current provider in the stored per-provider info. A provider with no stored entry
  // gives "" instead of a missing member.
  auto key = s.PERSONAL_LLM_API_INFO.find(s.using_llm_provider);
  reply["UsingAPIKey"] = key == s.PERSONAL_LLM_API_INFO.end() ? "" : key->second.api_key;

  json models;
  // Not ready: the placeholder is the only model listed, and nothing is queued.
  if (!local.environment_ready()) {
    models = json::array({json{{"IsModelReady", false}, {"Name", ""}}});
  } else {
    // Reading the configuration readies the configured model: started when complete, else
    // downloaded (any running server is stopped first).
    models = local_model_objects(local, [&](const std::string& name, bool ready) {
      // Only the configured candidate is acted on. A configured name outside the candidate list
      // never reaches this callback, so nothing is started or downloaded for it.
      if (name != s.using_local_llm) return;
      if (ready) {
        // A running server is left alone whatever model it serves, the same rule as in
        // handle_set_local_llm.
        if (!local.is_llm_server_running()) local.queue_start_llm_server(name);
      } else {
        local.stop_llm_server();
        // Runs on every request while the file is missing. The tests expect repeated calls to
        // fetch only once, which relies on LocalModels not starting a second download of a model
        // already being downloaded.
        local.queue_download_and_start(name);
      }
    });
  }
  // The local section is always present, holding only the placeholder when the environment is not
  // ready.
  reply["LocalModels"] = {{"API_URL", endpoints.LOCALLLM_API_URL}, {"Models", models}};
  reply["SelectedLocalModel"] = s.using_local_llm;
  reply["UsingPrivateLLMProvider"] = s.using_private_llm_provider;
  reply["UsingPrivateModel"] = s.using_private_model;
  reply["UsingPrivateAPIKey"] = s.using_private_api_key;
  reply["GeneralDirsAndFiles"] = nodes_json(sources.general_directories_and_files());
  reply["PrivateDirsAndFiles"] = nodes_json(sources.private_directories_and_files());
  http::send_json(res, reply);
}

}  // namespace localmodels
