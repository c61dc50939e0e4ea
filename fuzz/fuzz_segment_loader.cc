// Feeds arbitrary bytes to the segment loader as "forward_index" and "inverted_index": the load
// must end cleanly, and every answer of the loaded segment must be readable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "textsearch/sealed_segment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte chooses where the forward index ends.
  const size_t split = (static_cast<size_t>(data[0]) * (size - 1)) / 255;
  std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  auto seg = SealedSegmentReader::load_from_bytes(all.substr(0, split), all.substr(split));
  if (!seg) return 0;
  std::vector<int32_t> ids;
  seg->collectAllDocIds(ids);
  for (int32_t id : ids) {
    if (!seg->getDocument(id)) __builtin_trap();
    (void)seg->getDocLength(id);
  }
  for (size_t t = 0; t < seg->termCount(); ++t) {
    auto pl = seg->getPostings(std::string(seg->termAt(t)));
    if (!pl || pl->doc_ids.size() != pl->positions.size()) __builtin_trap();
  }
  return 0;
}
