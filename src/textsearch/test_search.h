// Shared by the text engine's tests: every id a query matches, in ascending order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "textsearch/inverted_index.h"
#include "textsearch/searcher.h"

namespace textsearch_testing {

inline std::vector<int32_t> find(const InvertedIndex& index, const std::string& query) {
  Searcher s(index);
  int32_t k = -1;
  std::vector<int32_t> ids = s.search(query, k, "1");
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace textsearch_testing
