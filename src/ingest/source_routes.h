// The source selection routes: the desktop's folder and file pickers, which remember the choice,
// write it to the service database and queue the indexable files, and the route that forgets a
// remembered source.
#pragma once

#include "base/http_frame.h"
#include "ingest/indexing_queue.h"
#include "store/source_lists.h"

namespace ingest {

// GET /pick-folder and /pick-private-folder. Blocks the handler thread until the dialog closes (or
// the service, stopping, closes it: the reply is then the cancelled one). Paths in the reply are
// shown as valid UTF-8 (U+FFFD for each ill-formed sequence); the bytes are what is remembered.
void handle_pick_folder(store::SourceLists& sources, VarnelleQueue& queue, bool is_private,
                        const http::Request& req, http::Response& res);

// GET /pick-files and /pick-private-files. Blocks the handler thread until the dialog closes.
void handle_pick_files(store::SourceLists& sources, VarnelleQueue& queue, bool is_private,
                       const http::Request& req, http::Response& res);

// POST /delDirOrFile: forgets the first remembered source with the given path and deletes its
// rows. Documents already indexed stay searchable.
void handle_del_dir_or_file(store::SourceLists& sources, const http::Request& req,
                            http::Response& res);

// Appends `path` to `batch` as a file to index when it is a regular file with an indexable
// extension; sets the batch status to `status`. False when it was not appended.
bool add_file_to_batch(const std::string& path, VarnelleData& batch, const char* status);

}  // namespace ingest
