// Scans made from text: the pages of a PDF drawn as grey images, and PDFs whose pages are such
// images (no text layer at all) or a mix of images and text pages. For the OCR tests and the OCR
// benchmark, which need scans whose true text is known.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ingest::testing {

struct GreyPage {
  int width = 0;   // pixels
  int height = 0;
  double width_pt = 0;  // the page's size in PDF points
  double height_pt = 0;
  std::string pixels;  // width * height bytes, rows top to bottom, 0 black .. 255 white
};

// The pages of `pdf` drawn in grey at `dpi`: every page, or those listed in `only` (0-based, in
// that order). Throws std::runtime_error when the PDF does not open or a page cannot be drawn.
std::vector<GreyPage> render_pages(std::string_view pdf, int dpi, const std::vector<int>& only = {});

// A PDF with one page per element: a GreyPage becomes a page showing that image only (no text),
// a string a page showing that text in Helvetica, one line per '\n'-separated line.
std::string make_scanned_pdf(const std::vector<std::variant<std::string, GreyPage>>& pages);

// `pdf` with every page replaced by its image drawn at `dpi`.
std::string image_only_copy(std::string_view pdf, int dpi);

}  // namespace ingest::testing
