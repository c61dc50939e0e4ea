// Where an indexed unit comes from, and the members that tell it in a search hit.
//
// The segment files do not keep a document's path; the file records do (which source file owns
// which run of ids), so the source of a document is found from them, the same before and after
// a restart.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "textsearch/inverted_index.h"

struct DocSource {
  std::string path;  // the source file
  // 1-based place of the unit among its file's units: the PDF page when every page gave text
  // (pages without text add no unit), the chunk of a DOCX or PPTX file.
  int32_t page = 0;
};

// Adds to each hit of `hits` (a JSON array, parallel to `shown`: the id and document of each)
// the members that say where it comes from and why it matched:
//   "file": the source path (null when the index does not know it),
//   "page": DocSource::page (null when unknown),
//   "snippet": an excerpt of the document's text around the words of `query` (make_snippet),
//   "highlights": the matched words in "snippet" as [begin, end) byte offset pairs.
// Nothing else of a hit changes. Safe from any thread.
void add_hit_sources(const InvertedIndex& index, const std::string& query,
                     const std::vector<std::pair<int32_t, std::shared_ptr<const Document>>>& shown,
                     nlohmann::json& hits);
