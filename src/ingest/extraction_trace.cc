/*
 * Appends timestamped event lines to the file QUILLDEX_EXTRACTION_TRACE names; when it is unset,
 * empty or cannot be opened, each call returns at once.
 */
#include "ingest/extraction_trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace ingest {
namespace {

std::FILE* trace_file() {
  // Initialised once, thread-safely: the environment is read on first use only, and a failed open
  // stays null.
  static std::FILE* file = [] {
    const char* path = std::getenv("QUILLDEX_EXTRACTION_TRACE");
    return path != nullptr && *path != '\0' ? std::fopen(path, "ae") : nullptr;
  }();
  return file;
}

}  // namespace

bool extraction_trace_on() { return trace_file() != nullptr; }

void extraction_trace(std::string_view event, long slot, std::string_view detail) {
  std::FILE* file = trace_file();
  if (file == nullptr) return;
  const long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
  // Paths may hold spaces and line breaks: the detail is the line's last field, breaks replaced.
  std::string line = std::to_string(us) + ' ' + std::string(event) + ' ' + std::to_string(slot) +
                     ' ' + std::string(detail);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  // Keeps lines from concurrent threads whole; flushing each one keeps events written before a
  // crash.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), file);
  std::fflush(file);
}

}  // namespace ingest
