// Keeps the file pages a process holds mapped for its searches within a bound. Segments read in
// place map their files; every page a query reads stays mapped (and counted as the process's
// resident memory) until let go. The pages stay in the system's file cache either way.
#pragma once

#include <cstddef>

struct IndexView;

namespace resident_bound {

// The default bound on mapped file pages held beyond what the process held after the last
// release (0: none). Each release costs the next queries their page faults again, and a query
// over many segments maps far more than it reads (the system maps whole runs of cached pages
// around each fault): a bound trades query time for resident memory, so it is off unless set.
constexpr size_t kMappedBudget = 0;
// Changes the bound for this process (0: never release).
void set_budget(size_t bytes);

// After a search over `view`: when the process holds more mapped file pages than the bound
// allows, lets go of those of the view's segments read in place. Any thread.
void after_search(const IndexView& view);

}  // namespace resident_bound
