// What a load does with an index that lost or damaged some of its files: the file records of
// directories that have none, taken from the documents' hashes, and the stand-in name of a file
// whose path nobody recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "textsearch/file_records.h"

// Runs of consecutive ids with the same (non-empty) file hash among `ids` (ascending): one record
// per run, named by `path_for(hash, first id)`. A run that starts right after the pages of an
// open record of the same hash closes it: the record returned starts at the open record's first
// id (whose pages then count as the file's), and the open record is removed from `open_records`.
std::vector<FileRecord> derive_file_records(
    const std::vector<int32_t>& ids, const std::function<std::string_view(int32_t)>& hash_at,
    std::vector<FileRecord>& open_records,
    const std::function<std::string(const std::string& hash, int32_t first_id)>& path_for);

// The entries of an index directory's "indexed_files", by file hash (empty when it is missing).
std::map<std::string, std::string> file_list_by_hash(const std::string& index_dir);

// The name a file is listed under when no path was recorded for it: the stored file name and the
// start of its hash, e.g. "report (3fa2c1d9e0b4)".
std::string stand_in_path(const std::string& filename, const std::string& hash);
