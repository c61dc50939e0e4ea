// Downloads of model files, archives and the embedding model over HTTPS (or HTTP), in-process.
//
// A download writes into its partial file and resumes it with a range request when one is left
// from an earlier attempt or an earlier run; redirects are followed (at most 10); the size is
// checked against the one the server reports ("X-Linked-Size" of the model hub, else the total of
// "Content-Range" or the "Content-Length" of a full answer), and the SHA-256 against the hub's
// "X-Linked-Etag" (or an "ETag") when that is a 64-digit hex digest. Only a file that passes is
// renamed to its destination; a wrong size or digest removes the partial file. A transfer that
// breaks off keeps the partial file, so the next attempt goes on from there.
#pragma once

#include "base/outgoing_http.h"
#include "localmodels/local_models.h"

namespace localmodels {

// Performs `request` with the clients of `options` (certificates verified, "--ca-file"
// trusted). Thread-safe; blocks for the length of the download.
FetchResult fetch_file(const FetchRequest& request, const http::OutgoingHttpOptions& options);

// The lower-case hex SHA-256 of the file at `path`, or "" when it cannot be read.
std::string sha256_of_file(const std::filesystem::path& path);

}  // namespace localmodels
