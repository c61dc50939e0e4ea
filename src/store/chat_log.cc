#include "store/chat_log.h"

#include <iostream>

namespace store {

ChatLog::WriteOutcome ChatLog::write_message(const std::string& query,
                                             const std::string& ai_response, bool is_private,
                                             const std::string& llm_provider,
                                             const std::string& model) {
  std::lock_guard order(write_mutex_);
  Statement insert(sqlite_db_.handle(),
                   "INSERT INTO chat_messages (query, ai_response, is_private, llm_provider, "
                   "model, is_generate_success, create_time) VALUES (?, ?, ?, ?, ?, ?, ?);");
  if (!insert.ok()) {
    std::cerr << "444444Failed to prepare statement: " << insert.error() << std::endl;
    return WriteOutcome::kPrepareFailed;
  }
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
  Statement select(sqlite_db_.handle(),
                   "SELECT query, ai_response, llm_provider, model, create_time FROM "
                   "chat_messages ORDER BY id ASC");
  if (!select.ok()) {
    std::cerr << "6666Failed to prepare statement: " << select.error() << std::endl;
    return false;
  }
  std::lock_guard lock(mutex_);
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) {
    chat_messages_array_.push_back({select.column_text(0), select.column_text(1),
                                    select.column_text(2), select.column_text(3),
                                    select.column_text(4)});
  }
  if (rc != SQLITE_DONE) std::cerr << "Execution failed: " << select.error() << std::endl;
  return true;
}

}  // namespace store
