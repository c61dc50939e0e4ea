#include "ingest/extractor/page_ocr.h"

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include <time.h>

#include <cctype>
#include <iostream>
#include <optional>

namespace ingest::extractor {

struct PageOcr::Engine {
  tesseract::TessBaseAPI api;
};

namespace {

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The page's time limit counts the CPU this program spends on it, not the time on the clock: on
// a machine busy with other work a page would otherwise run out of time without having had it,
// and its failure would be remembered for good.
struct CpuDeadline {
  double end;
  bool passed = false;
  static bool check(void* self, int) {
    auto* d = static_cast<CpuDeadline*>(self);
    if (process_cpu_seconds() > d->end) d->passed = true;
    return d->passed;
  }
};

// The code point at `i` (advancing `i`), or -1 for a byte that does not start a well-formed
// sequence (advancing by one byte).
int next_code_point(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  int cp = len == 1 ? c : c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

const char* ligature_letters(int cp) {
  switch (cp) {
    case 0xFB00: return "ff";
    case 0xFB01: return "fi";
    case 0xFB02: return "fl";
    case 0xFB03: return "ffi";
    case 0xFB04: return "ffl";
    case 0xFB05:
    case 0xFB06: return "st";
    default: return nullptr;
  }
}

bool is_hyphen(int cp) { return cp == '-' || cp == 0xAD || cp == 0x2010; }

bool ends_in_letter(const std::string& out) {
  if (out.empty()) return false;
  const unsigned char last = static_cast<unsigned char>(out.back());
  return std::isalpha(last) || last >= 0x80;
}

}  // namespace

std::string tidy_ocr_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const int cp = next_code_point(text, i);
    if (const char* letters = ligature_letters(cp)) {
      out += letters;
      continue;
    }
    // "word-" at a line end, the word going on in lower case on the next line: one word.
    if (is_hyphen(cp) && i < text.size() && text[i] == '\n' && i + 1 < text.size() &&
        std::islower(static_cast<unsigned char>(text[i + 1])) && ends_in_letter(out)) {
      ++i;
      continue;
    }
    out.append(text.substr(start, i - start));
  }
  return out;
}

PageOcr::PageOcr(OcrOptions options) : options_(std::move(options)) {}

PageOcr::~PageOcr() {
  if (engine_) engine_->api.End();
}

std::optional<OcrFailure> PageOcr::recognise(const unsigned char* grey, int width, int height,
                                             int stride, int dpi, std::string& text) {
  text.clear();
  if (!options_.enabled || load_failed_) return OcrFailure::kUnavailable;
  if (!engine_) {
    auto engine = std::make_unique<Engine>();
    // Language data from Tesseract's own place (TESSDATA_PREFIX when set).
    if (engine->api.Init(nullptr, options_.languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
      std::cerr << "quilldex-extract: the OCR languages " << options_.languages
                << " cannot be loaded" << std::endl;
      load_failed_ = true;
      return OcrFailure::kUnavailable;
    }
    engine->api.SetPageSegMode(tesseract::PSM_AUTO);
    // Sauvola's local threshold: text printed on a tinted box (a boxed note, a shaded abstract)
    // would fall below one threshold for the whole page and be lost with its background.
    engine->api.SetVariable("thresholding_method", "2");
    engine_ = std::move(engine);
  }
  tesseract::TessBaseAPI& api = engine_->api;
  api.SetImage(grey, width, height, 1, stride);
  api.SetSourceResolution(dpi);
  CpuDeadline deadline{process_cpu_seconds() + options_.page_time_limit_ms / 1000.0};
  tesseract::ETEXT_DESC monitor;
  monitor.cancel = &CpuDeadline::check;
  monitor.cancel_this = &deadline;
  const int status = api.Recognize(&monitor);
  if (deadline.passed) {
    api.Clear();
    return OcrFailure::kTimedOut;
  }
  if (status != 0) {
    api.Clear();
    return OcrFailure::kNotRecognised;
  }
  char* utf8 = api.GetUTF8Text();
  if (utf8 != nullptr) {
    text = tidy_ocr_text(utf8);
    delete[] utf8;
  }
  api.Clear();
  return std::nullopt;
}

}  // namespace ingest::extractor
