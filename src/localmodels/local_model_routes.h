// The local-model routes ("/downloadModel", "/modelDownloadProgress", "/setLocalLLM",
// "/checkEnv", "/checkServer", "/selectModel", "/getCurrentModel",
// "/getLocalModelDownloadProgress") and the catalogue routes ("/getLatestLLMs",
// "/getLatestConfig"). Handlers answer at once: downloads and server starts are queued on the
// pool. They run on the HTTP server's threads; the owners they are given are thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/http_frame.h"
#include "localmodels/local_models.h"
#include "store/provider_endpoints.h"
#include "store/settings.h"
#include "store/source_lists.h"

namespace localmodels {

void handle_download_model(LocalModels& local, const http::Request& req, http::Response& res);
void handle_model_download_progress(LocalModels& local, const store::Settings& settings,
                                    const http::Request& req, http::Response& res);
void handle_set_local_llm(LocalModels& local, store::Settings& settings, const http::Request& req,
                          http::Response& res);
void handle_check_env(const LocalModels& local, const http::Request& req, http::Response& res);
void handle_check_server(LocalModels& local, const http::Request& req, http::Response& res);
void handle_select_model(LocalModels& local, const http::Request& req, http::Response& res);
void handle_get_current_model(const http::Request& req, http::Response& res);
void handle_get_local_model_download_progress(LocalModels& local, const http::Request& req,
                                              http::Response& res);

void handle_get_latest_llms(LocalModels& local, const ProviderEndpoints& endpoints,
                            const http::Request& req, http::Response& res);
// Sends no cross-origin header: the reply holds the chosen provider's API key.
void handle_get_latest_config(LocalModels& local, const store::Settings& settings,
                              const store::SourceLists& sources,
                              const ProviderEndpoints& endpoints, const http::Request& req,
                              http::Response& res);

// The provider catalogue of "/getLatestLLMs": the 13 fixed rows, then "Local LLM" with
// `local_models` (an array of {"IsModelReady", "Name"}) when `with_local` is true.
http::json supported_llms(const ProviderEndpoints& endpoints, bool with_local,
                          const http::json& local_models);

}  // namespace localmodels
