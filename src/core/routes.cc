/*
 * Connects each HTTP path of the service to its subsystem's handler. Every lambda captures the
 * shared ServiceContext by reference and passes along only the members that handler needs:
 * settings, source lists, the indexing queue, text indexes, vector engines or the database. Three
 * setters are registered through a GET-with-body helper instead of the server. After registration,
 * the two search routes get a cap on their request body size. Only "/status" builds its reply
 * inline, from several subsystems.
 */
#include "core/routes.h"

#include "agents/agent_routes.h"

#include "core/frame_routes.h"
#include "ingest/indexing_pipeline.h"
#include "ingest/source_routes.h"
#include "localmodels/local_model_routes.h"
#include "semantic/context_search.h"
#include "store/store_routes.h"
#include "store/task_routes.h"

void register_routes(http::LocalServer& server, ServiceContext& ctx) {
  // Registration order follows the API table; each subsystem's routes are added here when it
  // lands.
  http::GetBodyRoutes get_with_body(server);
  // The lambdas hold references into ctx and run on server threads, so ctx must stay alive for as
  // long as the server can answer.
  server.Post("/ping", [&](const auto& req, auto& res) { handle_ping(ctx, req, res); });
  server.Get("/pick-folder", [&](const auto& req, auto& res) {
    // The fourth argument picks the list: false is the general sources and true is the private
    // ones. Otherwise the four picker routes share the same handlers and queue.
    ingest::handle_pick_folder(ctx.source_lists, ctx.varnelle_queue, false, req, res);
  });
  server.Get("/pick-files", [&](const auto& req, auto& res) {
    ingest::handle_pick_files(ctx.source_lists, ctx.varnelle_queue, false, req, res);
  });
  server.Get("/pick-private-folder", [&](const auto& req, auto& res) {
    ingest::handle_pick_folder(ctx.source_lists, ctx.varnelle_queue, true, req, res);
  });
  server.Get("/pick-private-files", [&](const auto& req, auto& res) {
    ingest::handle_pick_files(ctx.source_lists, ctx.varnelle_queue, true, req, res);
  });
  server.Get("/getLatestConfig", [&](const auto& req, auto& res) {
    // Each use of *ctx.local_models dereferences the owning pointer when a request arrives, so the
    // catalogue must be created before the server starts serving.
    localmodels::handle_get_latest_config(*ctx.local_models, ctx.settings, ctx.source_lists,
                                          ctx.provider_endpoints, req, res);
  });
  server.Post("/downloadModel", [&](const auto& req, auto& res) {
    localmodels::handle_download_model(*ctx.local_models, req, res);
  });
  server.Post("/modelDownloadProgress", [&](const auto& req, auto& res) {
    localmodels::handle_model_download_progress(*ctx.local_models, ctx.settings, req, res);
  });
  server.Post("/delDirOrFile", [&](const auto& req, auto& res) {
    ingest::handle_del_dir_or_file(ctx.source_lists, req, res);
  });
  server.Post("/setLLMProvider", [&](const auto& req, auto& res) {
    store::handle_set_llm_provider(ctx.settings, req, res);
  });
  server.Post("/setModel",
              [&](const auto& req, auto& res) { store::handle_set_model(ctx.settings, req, res); });
  server.Post("/getAPIKey", [&](const auto& req, auto& res) {
    store::handle_get_api_key(ctx.settings, req, res);
  });
  server.Post("/setAPIKey", [&](const auto& req, auto& res) {
    store::handle_set_api_key(ctx.settings, req, res);
  });
  server.Post("/setLocalLLM", [&](const auto& req, auto& res) {
    localmodels::handle_set_local_llm(*ctx.local_models, ctx.settings, req, res);
  });
  // These private-provider setters are GET routes whose handlers still read a body, so they go
  // through get_with_body. Their general counterparts above are ordinary POST routes.
  get_with_body.Get("/setPrivateLLMProvider", [&](const auto& req, auto& res) {
    store::handle_set_private_llm_provider(ctx.settings, req, res);
  });
  get_with_body.Get("/setPrivateModel", [&](const auto& req, auto& res) {
    store::handle_set_private_model(ctx.settings, req, res);
  });
  get_with_body.Get("/setPrivateAPIKey", [&](const auto& req, auto& res) {
    store::handle_set_private_api_key(ctx.settings, req, res);
  });
  server.Post("/readMessages", [&](const auto& req, auto& res) {
    store::handle_read_messages(ctx.chat_log, req, res);
  });
  server.Post("/writeMessage", [&](const auto& req, auto& res) {
    store::handle_write_message(ctx.chat_log, req, res);
  });
  server.Post("/searchContext", [&](const auto& req, auto& res) {
    semantic::handle_search_context(ctx.text_indexes, ctx.vdb_engines, req, res);
  });
  server.Get("/checkEnv", [&](const auto& req, auto& res) {
    localmodels::handle_check_env(*ctx.local_models, req, res);
  });
  server.Post("/add", [&](const auto& req, auto& res) {
    ingest::handle_add(ctx.source_lists, ctx.varnelle_queue, req, res);
  });
  server.Get("/status", [&](const auto&, auto& res) {
    // The reply is built from several pieces: status_reply supplies the index and start-up state,
    // and the progress members are merged into it. Progress needs the count of files still waiting
    // in the queue.
    http::json reply =
        ingest::status_reply(ctx.text_indexes, ctx.is_server_started, ctx.quilldex_version);
    reply.update(ctx.indexing_progress.status_members(ctx.varnelle_queue.waiting_files()));
    // The total adds the two caches. For example, 120 general files and 5 private files give
    // hashed_files = 125.
    reply["hashed_files"] = ctx.hash_caches.general.hashed_count() +
                            ctx.hash_caches.private_files.hashed_count();
    http::send_json(res, reply);
  });
  server.Get("/failed", [&](const auto& req, auto& res) {
    ingest::handle_failed(ctx.text_indexes, ctx.indexing_progress, req, res);
  });
  server.Get("/list",
             [&](const auto& req, auto& res) { ingest::handle_list(ctx.text_indexes, req, res); });
  server.Get("/close",
             [&](const auto& req, auto& res) { ingest::handle_close(ctx.stop_server, req, res); });
  server.Post("/search", [&](const auto& req, auto& res) {
    semantic::handle_search(ctx.text_indexes, ctx.vdb_engines, req, res);
  });
  // The limits are set per path after the routes exist. Both searches share kMaxSearchBodyBytes,
  // but each uses its own refusal callback to answer a body that is too large.
  server.set_body_limit("/search", semantic::kMaxSearchBodyBytes, semantic::refuse_search_body);
  server.set_body_limit("/searchContext", semantic::kMaxSearchBodyBytes,
                        semantic::refuse_search_context_body);
  server.Post("/init", [&](const auto& req, auto& res) {
    semantic::handle_init(ctx.zotero_data_dir, req, res);
  });
  server.Post("/getAllAgentTasks", [&](const auto& req, auto& res) {
    store::handle_get_all_agent_tasks(ctx.task_status, req, res);
  });
  server.Post("/getAIResultsByTaskId", [&](const auto& req, auto& res) {
    store::handle_get_ai_results_by_task_id(ctx.sqlite_db, ctx.task_status, req, res);
  });
  server.Post("/getStatusByTaskIds", [&](const auto& req, auto& res) {
    store::handle_get_status_by_task_ids(ctx.task_status, req, res);
  });
  server.Post("/syncNoteGeneratedFromAI", [&](const auto& req, auto& res) {
    store::handle_sync_note_generated_from_ai(ctx.sqlite_db, ctx.task_status, req, res);
  });
  server.Post("/updateSyncNoteStatus", [&](const auto& req, auto& res) {
    store::handle_update_sync_note_status(ctx.sqlite_db, req, res);
  });
  server.Post("/agent", [&](const auto& req, auto& res) {
    // The agent handler receives an aggregate of the database, task status, task queue and
    // provider endpoints, built again on each request.
    agents::handle_agent({ctx.sqlite_db, ctx.task_status, ctx.agent_task_queue,
                          ctx.provider_endpoints},
                         req, res);
  });
  server.Get("/getLatestLLMs", [&](const auto& req, auto& res) {
    localmodels::handle_get_latest_llms(*ctx.local_models, ctx.provider_endpoints, req, res);
  });
  server.Get("/checkServer", [&](const auto& req, auto& res) {
    localmodels::handle_check_server(*ctx.local_models, req, res);
  });
  server.Get("/selectModel", [&](const auto& req, auto& res) {
    localmodels::handle_select_model(*ctx.local_models, req, res);
  });
  // This lambda captures nothing, so the handler reads no state from ctx.
  server.Get("/getCurrentModel", [](const auto& req, auto& res) {
    localmodels::handle_get_current_model(req, res);
  });
  server.Get("/test", [](const auto& req, auto& res) { handle_test(req, res); });
  // Unlike POST "/modelDownloadProgress", this GET route gives the handler only the model
  // catalogue and not the settings.
  server.Get("/getLocalModelDownloadProgress", [&](const auto& req, auto& res) {
    localmodels::handle_get_local_model_download_progress(*ctx.local_models, req, res);
  });
}
