// Arbitrary query texts (and minimum-should-match strings) through the parser and a full search
// over a small index: only the documented conversion errors may come out.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "textsearch/searcher.h"

namespace {

const InvertedIndex& small_index() {
  static InvertedIndex* index = [] {
    auto* ix = new InvertedIndex;
    const char* texts[] = {"climate change policy", "solar wind power grid", "COVID-19 report",
                           "annual report of the climate", "", "the and of"};
    int i = 0;
    for (const char* t : texts) ix->addDocument(Document{"h", "/p.pdf", "file" + std::to_string(i++), t});
    return ix;
  }();
  return *index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // "query\x01msm": an optional minimum-should-match after the first \x01.
  std::string msm = "50%";
  if (auto cut = input.find('\x01'); cut != std::string::npos) {
    msm = input.substr(cut + 1);
    input.resize(cut);
  }
  try {
    auto root = Searcher::parseQuery(input, msm);
    if (root) (void)root->toString();
    Searcher searcher(small_index());
    searcher.field_weights = {{"filename", 2.0}, {"text", 1.0}};
    for (int32_t k : {-1, 0, 3}) {
      int32_t kk = k;
      auto ids = searcher.search(input, kk, msm);
      if (k >= 0 && ids.size() > static_cast<size_t>(k)) __builtin_trap();
    }
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
