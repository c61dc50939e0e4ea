// Reading a page's text from its image with Tesseract (LSTM engine, automatic page segmentation).
// The engine is loaded on first use and kept for the following pages. Not thread-safe: the
// extraction program reads one page at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ingest/extract_protocol.h"

namespace ingest::extractor {

struct OcrOptions {
  bool enabled = true;
  std::string languages = "eng";         // Tesseract's form: "eng+deu"
  int page_time_limit_ms = 30000;        // recognition of one page stops past this much CPU time
  std::uint64_t max_pixels = 24000000;   // a page is drawn at a lower resolution past it
  int dpi = 300;                         // resolution a page is drawn at
};

// Tesseract's text made ready for the index the way text layers are: ligatures (U+FB00..U+FB06)
// spelled out in letters, and a word hyphenated at a line end ("pre-\ndefined") joined again when
// the next line goes on in lower case. Everything else is kept as it is.
std::string tidy_ocr_text(std::string_view text);

class PageOcr {
 public:
  explicit PageOcr(OcrOptions options);
  ~PageOcr();
  PageOcr(const PageOcr&) = delete;
  PageOcr& operator=(const PageOcr&) = delete;

  const OcrOptions& options() const { return options_; }

  // Recognises an 8-bit grey image (`stride` bytes a row) drawn at `dpi`. Sets `text` and returns
  // nullopt, or returns why it could not (kTimedOut, kNotRecognised, kUnavailable).
  std::optional<OcrFailure> recognise(const unsigned char* grey, int width, int height,
                                      int stride, int dpi, std::string& text);

 private:
  OcrOptions options_;
  struct Engine;
  std::unique_ptr<Engine> engine_;
  bool load_failed_ = false;
};

}  // namespace ingest::extractor
