/*
 * Serves the source-picking and source-forgetting routes. A picker handler opens the platform
 * dialog and an intake on the queue, and only when both succeed does it record the chosen paths in
 * `sources`, build one batch of indexable files and queue it. Paths are echoed after valid_utf8
 * while `sources` keeps the raw bytes.
 */
#include "ingest/source_routes.h"

#include <filesystem>

#include "ingest/extract_protocol.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace ingest {
namespace {

// The reply of a cancelled dialog, exactly as the plug-in expects it.
constexpr const char* kNothingChosen = R"({"paths": [], "type": "none"})";

const char* success_text(bool is_private) { return is_private ? "Success!" : "Success"; }

// A batch is queued only when it holds at least one file, so a folder with nothing indexable, or a
// pick of only unindexable files, leaves the queue untouched.
void queue_if_not_empty(VarnelleQueue& queue, std::unique_ptr<VarnelleData> batch) {
  if (!batch->files.empty()) queue.push_back(std::move(batch));
}

}  // namespace

bool add_file_to_batch(const std::string& path, VarnelleData& batch, const char* status) {
  std::error_code ec;
  // is_regular_file follows links, so a chosen link to a PDF is taken, unlike in the folder scan;
  // a status error counts as not a file.
  if (!fs::is_regular_file(path, ec)) return false;
  std::string ext = lower_extension(path);
  if (!TARGET_EXTS.count(ext)) return false;
  batch.files.push_back({fs::path(path).filename().string(), file_type_label(ext), path});
  batch.status = status;
  return true;
}

void handle_pick_folder(store::SourceLists& sources, VarnelleQueue& queue, bool is_private,
                        const http::Request&, http::Response& res) {
  std::optional<std::string> folder = platform::pick_folder("Select a Folder");
  http::allow_any_origin(res);
  // Once the service has begun to stop (the dialog was closed by it, or the user answered too
  // late), the choice is answered as cancelled and nothing is remembered, recorded or queued.
  VarnelleQueue::Intake intake = queue.open_intake();
  if (!folder || folder->empty() || !intake) {
    res.set_content(kNothingChosen, "application/json");
    return;
  }
  http::json reply = http::envelope(200, success_text(is_private));
  reply["paths"] = http::json::array({valid_utf8(*folder)});
  reply["type"] = "folder";

  auto batch = std::make_unique<VarnelleData>();
  batch->is_private = is_private;
  // The folder is remembered before it is scanned, and its row is inserted after the batch is
  // queued; true marks it as a folder, where handle_pick_files passes false for files.
  sources.append(is_private, {*folder, true});
  scanDirectory(*folder, *batch);
  queue_if_not_empty(queue, std::move(batch));
  sources.insert_row(*folder, true, is_private);
  http::send_json(res, reply);
}

void handle_pick_files(store::SourceLists& sources, VarnelleQueue& queue, bool is_private,
                       const http::Request&, http::Response& res) {
  std::vector<std::string> files = platform::pick_files("Select Files");
  http::allow_any_origin(res);
  VarnelleQueue::Intake intake = queue.open_intake();  // see handle_pick_folder
  if (files.empty() || !intake) {
    res.set_content(kNothingChosen, "application/json");
    return;
  }
  http::json paths = http::json::array();
  auto batch = std::make_unique<VarnelleData>();
  batch->is_private = is_private;
  // Every chosen path is echoed and remembered, even one that no longer exists; only existing
  // paths get a row, and of those only regular files with a target extension join the batch.
  for (const auto& path : files) {
    paths.push_back(valid_utf8(path));
    sources.append(is_private, {path, false});
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    add_file_to_batch(path, *batch, "Waiting");
    sources.insert_row(path, false, is_private);
  }
  queue_if_not_empty(queue, std::move(batch));
  http::json reply = http::envelope(200, success_text(is_private));
  reply["paths"] = std::move(paths);
  reply["type"] = "files";
  http::send_json(res, reply);
}

void handle_del_dir_or_file(store::SourceLists& sources, const http::Request& req,
                            http::Response& res) {
  http::allow_any_origin(res);
  http::json reply;
  // Reply codes: 201 when the body does not parse or anything throws, 400 without "path", and 200
  // both for an unknown path and for a deletion.
  try {
    std::optional<http::json> body = http::parse_body(req);
    if (!body) {
      reply = http::envelope(201, "Requst parse failed!");
    } else if (!http::has_member(*body, "path")) {
      reply = http::envelope(400, "Missing dir or file!");
    } else {
      std::string path = body->at("path").get<std::string>();
      if (!sources.remove_first(path)) {
        reply = http::envelope(200, "File not exist!");
      } else {
        if (!sources.delete_rows(path)) return;  // no reply body: the statement failed to prepare
        reply = http::envelope(200, "Delete successfully!");
      }
    }
  } catch (const std::exception&) {
    reply = http::envelope(201, "Requst parse failed!");
  }
  http::send_json(res, reply);
}

}  // namespace ingest
