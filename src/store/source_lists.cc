/*
 * Keeps the two source lists in memory under one mutex, and mirrors them in dirs_files_config
 * through separate row methods. append and remove_first change only memory, while insert_row and
 * delete_rows change only the table and take no lock, so a caller that wants both changed calls
 * one of each. The getters hand out copies taken under the lock. load_from_database appends the
 * stored rows to the lists at start-up.
 */
#include "store/source_lists.h"

#include <algorithm>
#include <iostream>

namespace store {

void SourceLists::append(bool is_private, FileNode node) {
  std::lock_guard lock(mutex_);
  (is_private ? private_directories_and_files_ : general_directories_and_files_)
      .push_back(std::move(node));
}

bool SourceLists::remove_first(const std::string& path) {
  std::lock_guard lock(mutex_);
  // The general list is searched first, so for a path held in both lists only the general entry
  // goes and a second call is needed to remove the private one.
  for (auto* list : {&general_directories_and_files_, &private_directories_and_files_}) {
    auto it = std::find_if(list->begin(), list->end(),
                           [&](const FileNode& node) { return node.path == path; });
    if (it != list->end()) {
      list->erase(it);
      return true;
    }
  }
  return false;
}

std::vector<FileNode> SourceLists::general_directories_and_files() const {
  std::lock_guard lock(mutex_);
  return general_directories_and_files_;
}

std::vector<FileNode> SourceLists::private_directories_and_files() const {
  std::lock_guard lock(mutex_);
  return private_directories_and_files_;
}

bool SourceLists::insert_row(const std::string& path, bool is_dir, bool is_private) const {
  Statement insert(sqlite_db_.handle(),
                   "INSERT INTO dirs_files_config (path, is_dir, is_private, set_time) VALUES (?, "
                   "?, ?, ?);");
  if (!insert.ok()) {
    std::cerr << "Failed to prepare statement: " << insert.error() << std::endl;
    return false;
  }
  insert.bind_text(1, path);
  insert.bind_int(2, is_dir ? 1 : 0);
  insert.bind_int(3, is_private ? 1 : 0);
  insert.bind_text(4, local_time_text());
  // A failed step is only logged and the method still returns true; false comes only from a
  // statement that could not be prepared.
  if (insert.step() != SQLITE_DONE) std::cerr << "Execution failed: " << insert.error() << std::endl;
  return true;
}

bool SourceLists::delete_rows(const std::string& path) const {
  Statement remove(sqlite_db_.handle(), "DELETE FROM dirs_files_config WHERE path = ?;");
  if (!remove.ok()) {
    std::cerr << "Failed to prepare statement: " << remove.error() << std::endl;
    return false;
  }
  remove.bind_text(1, path);
  if (remove.step() != SQLITE_DONE) std::cerr << "Execution failed: " << remove.error() << std::endl;
  return true;
}

bool SourceLists::load_from_database() {
  // The lock is held for the whole read, and rows are appended to whatever the lists already hold
  // rather than replacing it.
  std::lock_guard lock(mutex_);
  ReadOutcome read = read_rows(
      sqlite_db_, "SELECT path, is_dir, is_private FROM dirs_files_config", "",
      [&](const Statement& row) {
        FileNode node{row.column_text(0), row.column_int(1) == 1};
        std::int64_t is_private = row.column_int(2);
        if (is_private == 1) {
          private_directories_and_files_.push_back(std::move(node));
        } else if (is_private == 0) {
          general_directories_and_files_.push_back(std::move(node));
        }
      });
  // Only kPrepareFailed counts as failure; every other outcome of read_rows, including a read that
  // stopped on a bad step, returns true.
  return read != ReadOutcome::kPrepareFailed;
}

}  // namespace store
