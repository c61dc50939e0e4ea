// A timeline of the extraction work, for the pipeline benchmark: when a file is wanted, when its
// request goes to a child and its answer is back, and when the indexing thread waits for a file.
// Written only when QUILLDEX_EXTRACTION_TRACE names a file (one line per event, appended:
// "<steady-clock microseconds> <event> <child or file index> <path or size>"); otherwise each call
// costs one load and a branch.
#pragma once

#include <cstdint>
#include <string_view>

namespace ingest {

// True when events are written.
bool extraction_trace_on();
// Writes one event line (thread-safe). `slot` is a child's slot or a batch index, -1 for none.
void extraction_trace(std::string_view event, long slot, std::string_view detail = {});

}  // namespace ingest
