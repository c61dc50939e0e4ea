// The chat message log: the client's question-and-answer history, kept in the chat_messages table
// and, for reading, in memory (`chat_messages_array`, oldest first).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "store/database.h"

namespace store {

struct ChatMessagePair {
  std::string query;
  std::string ai_response;
  std::string llm_provider;
  std::string model;
  std::string create_time;
};

// The owner of the chat history. Thread-safe: writes are taken one at a time, so the in-memory
// order is the order of the rows in the table (and so the order after a restart); a reader copies
// the whole list at once and never sees a half-appended entry.
class ChatLog {
 public:
  enum class WriteOutcome {
    kWritten,        // appended in memory; the insert ran (an execution failure is only logged)
    kPrepareFailed,  // the insert could not be prepared (logged); nothing was appended
  };

  // `sqlite_db` must outlive the object.
  explicit ChatLog(const Database& sqlite_db) : sqlite_db_(sqlite_db) {}

  // Stores one exchange with the current local time: a chat_messages row (is_generate_success 1),
  // then the entry in memory, also when the insert did not complete. On a prepare failure writes
  // "444444Failed to prepare statement: " and the error text to standard error.
  WriteOutcome write_message(const std::string& query, const std::string& ai_response,
                             bool is_private, const std::string& llm_provider,
                             const std::string& model);

  // A copy of the whole history, oldest first.
  std::vector<ChatMessagePair> chat_messages_array() const;

  // Start-up load, in row-id order. Returns false when the query could not be prepared (logged).
  bool load_from_database();

 private:
  const Database& sqlite_db_;

  std::mutex write_mutex_;  // orders insert + append of concurrent writers
  mutable std::mutex mutex_;
  std::vector<ChatMessagePair> chat_messages_array_;  // guarded by mutex_
};

}  // namespace store
