/*
 * Records each question-and-answer exchange twice: as a chat_messages row and as an entry in the
 * in-memory list that readers copy. write_message holds write_mutex_ across both the insert and
 * the append, and takes mutex_ only for the append, so readers wait only for a push_back.
 * load_from_database appends the stored rows to whatever the list already holds, so it belongs
 * before the first write.
 */
#include "store/chat_log.h"

#include <iostream>

namespace store {

ChatLog::WriteOutcome ChatLog::write_message(const std::string& query,
                                             const std::string& ai_response, bool is_private,
                                             const std::string& llm_provider,
                                             const std::string& model) {
  // Held until return, so two writers cannot insert in one order and append in the other.
  std::lock_guard order(write_mutex_);
  Statement insert(sqlite_db_.handle(),
                   "INSERT INTO chat_messages (query, ai_response, is_private, llm_provider, "
                   "model, is_generate_success, create_time) VALUES (?, ?, ?, ?, ?, ?, ?);");
  if (!insert.ok()) {
    std::cerr << "444444Failed to prepare statement: " << insert.error() << std::endl;
    return WriteOutcome::kPrepareFailed;
  }
  // Taken once, so the row and the in-memory entry carry the same time text.
  std::string create_time = local_time_text();
  insert.bind_text(1, query);
  insert.bind_text(2, ai_response);
  insert.bind_int(3, is_private ? 1 : 0);
  insert.bind_text(4, llm_provider);
  insert.bind_text(5, model);
  insert.bind_int(6, 1);
  insert.bind_text(7, create_time);
  if (insert.step() != SQLITE_DONE) {
    std::cerr << "Execution failed: " << insert.error() << std::endl;
  }
  std::lock_guard lock(mutex_);
  chat_messages_array_.push_back({query, ai_response, llm_provider, model, create_time});
  return WriteOutcome::kWritten;
}

std::vector<ChatMessagePair> ChatLog::chat_messages_array() const {
  std::lock_guard lock(mutex_);
  return chat_messages_array_;
}

bool ChatLog::load_from_database() {
  std::lock_guard lock(mutex_);
  // mutex_ is held for the whole read, so a reader calling chat_messages_array() waits until every
  // row is in the list.
  ReadOutcome read = read_rows(
      sqlite_db_,
      "SELECT query, ai_response, llm_provider, model, create_time FROM chat_messages ORDER BY id "
      "ASC",
      "6666", [&](const Statement& row) {
        chat_messages_array_.push_back({row.column_text(0), row.column_text(1),
                                        row.column_text(2), row.column_text(3),
                                        row.column_text(4)});
      });
  // A step failure (kStopped) still counts as loaded: the rows read before it stay in the list and
  // the start-up load goes on.
  if (read == ReadOutcome::kPrepareFailed) return false;
  return true;
}

}  // namespace store
