// The user's chosen sources: folders and single files, general or private. Loaded at start-up from
// dirs_files_config and changed by the source routes, which also write the table.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "store/database.h"

namespace store {

// One remembered source: the path as the user chose it, and whether it is a folder.
struct FileNode {
  std::string path;
  bool is_dir = false;

  bool operator==(const FileNode&) const = default;
};

// The owner of `general_directories_and_files` and `private_directories_and_files`. Thread-safe:
// one mutex guards both lists. Lists keep their order; duplicates are allowed.
class SourceLists {
 public:
  // `sqlite_db` must outlive the object.
  explicit SourceLists(const Database& sqlite_db) : sqlite_db_(sqlite_db) {}

  void append(bool is_private, FileNode node);
  // Removes the first entry whose path equals `path` exactly, searching the general list first and
  // then the private one. False when neither list has it.
  bool remove_first(const std::string& path);

  std::vector<FileNode> general_directories_and_files() const;
  std::vector<FileNode> private_directories_and_files() const;

  // Writes the row (path, is_dir, is_private, now) to dirs_files_config. Failures are logged
  // ("Failed to prepare statement: ", "Execution failed: "); false when the statement could not be
  // prepared.
  bool insert_row(const std::string& path, bool is_dir, bool is_private) const;
  // Deletes every row of dirs_files_config with this path, general or private. Logged like
  // insert_row; false when the statement could not be prepared.
  bool delete_rows(const std::string& path) const;

  // Start-up load: rows with is_private 1 go to the private list, 0 to the general list, any other
  // value is dropped. Returns false when the query could not be prepared (logged with "Failed to
  // prepare statement: ").
  bool load_from_database();

 private:
  const Database& sqlite_db_;

  mutable std::mutex mutex_;
  std::vector<FileNode> general_directories_and_files_;  // guarded by mutex_
  std::vector<FileNode> private_directories_and_files_;  // guarded by mutex_
};

}  // namespace store
