// The service's OCR options, for its command line (CLI11, included by the service only):
//   --ocr on|off              read pages without a usable text layer from their images (on)
//   --ocr-languages L         Tesseract languages, "eng+deu" (default: English plus the installed
//                             languages of the system locale)
//   --ocr-page-time-limit S   CPU seconds the recognition of one page may take (30)
//   --ocr-max-pages N         pages of one file read from their images at most (500)
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "ingest/extraction_pool.h"
#include "ingest/ocr_languages.h"

namespace ingest {

struct OcrCommandLine {
  std::string mode = "on";
  std::string languages;  // empty: default_ocr_languages()
  double page_time_limit_s = 30;
  std::uint32_t max_pages = 500;

  OcrSettings settings(const std::filesystem::path& cache_dir) const {
    OcrSettings s;
    s.enabled = mode == "on";
    s.languages = languages.empty() ? default_ocr_languages(tessdata_folders()) : languages;
    s.page_time_limit = std::chrono::milliseconds(
        std::max<long long>(1, static_cast<long long>(page_time_limit_s * 1000)));
    s.max_pages_per_file = max_pages;
    s.cache_dir = cache_dir;
    return s;
  }
};

inline void add_ocr_options(CLI::App& app, OcrCommandLine& ocr) {
  app.add_option("--ocr", ocr.mode,
                 "Read pages without a usable text layer (scans) from their images")
      ->check(CLI::IsMember({"on", "off"}))
      ->capture_default_str();
  app.add_option("--ocr-languages", ocr.languages,
                 "Languages scans are read in, joined with '+' (eng+deu); default: English plus "
                 "the installed languages of the system locale")
      ->check(CLI::Validator(
          [](std::string& value) {
            return check_ocr_languages(value, tessdata_folders()).value_or(std::string());
          },
          "LANGS"));
  app.add_option("--ocr-page-time-limit", ocr.page_time_limit_s,
                 "CPU seconds reading one page from its image may take; past it the page stays empty")
      ->check(CLI::Range(0.001, 3600.0))
      ->capture_default_str();
  app.add_option("--ocr-max-pages", ocr.max_pages,
                 "Pages of one file read from their images at most")
      ->check(CLI::Range(0u, 1000000u))
      ->capture_default_str();
}

}  // namespace ingest
