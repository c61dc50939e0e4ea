#include "ingest/extractor/page_ocr.h"

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include <time.h>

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

}  // namespace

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
    text = utf8;
    delete[] utf8;
  }
  api.Clear();
  return std::nullopt;
}

}  // namespace ingest::extractor
