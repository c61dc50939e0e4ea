// Ligature glyphs named by their letters joined with underscores ("f_i", "f_f_l", "T_h"), as the
// Linux Libertine fonts and many OpenType-derived Type 1 fonts name them. MuPDF reads a glyph name
// only up to its first underscore, so a simple font without a ToUnicode map hands over "f" for
// "f_i" and "predefined" comes out as "predefned". Before a page's text is taken, its fonts are
// loaded and each such code is given the letters of its name.
#pragma once

#include <unordered_set>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

namespace ingest::extractor {

// The letters a glyph name stands for when it joins two or more names with underscores, each of
// which names one character (after an optional ".suffix" of the whole name is cut off): "f_f_i"
// gives f, f, i; "uni0066_uni006C.alt" gives f, l. Writes at most `capacity` code points to
// `out` and returns their count, or 0 when the name is not such a ligature or has more parts.
int ligature_letters_of_name(const char* name, int* out, int capacity);

// Keeps the page's fonts, mended, in MuPDF's resource store until it is destroyed, so that the
// text extraction that follows finds them there. Never throws; a font that cannot be read is left
// to the extraction as it is. Not to be shared between threads (as the context is not).
class PageFontMender {
 public:
  // Object numbers of a document's fonts found to have nothing to mend, so that later pages
  // skip them; one set per document.
  using PlainFonts = std::unordered_set<int>;

  // REQUIRES: `page` is a page of a PDF document, loaded in `ctx`; `plain` lives as long as
  // that document.
  PageFontMender(fz_context* ctx, fz_page* page, PlainFonts& plain);
  ~PageFontMender();
  PageFontMender(const PageFontMender&) = delete;
  PageFontMender& operator=(const PageFontMender&) = delete;

  // Codes given letters from their glyph names, over the page's fonts.
  int mended_codes() const { return mended_codes_; }

 private:
  static constexpr int kMaxKept = 128;
  // Fonts looked at per page, over its resources and forms: enough for real pages, bounded for
  // crafted ones.
  static constexpr int kMaxFonts = 512;
  fz_context* ctx_;
  PlainFonts& plain_;
  int fonts_seen_ = 0;
  pdf_font_desc* kept_[kMaxKept] = {};
  int kept_count_ = 0;
  int mended_codes_ = 0;
  int forms_seen_ = 0;

  void visit_resources(pdf_document* doc, pdf_obj* resources, int depth);
  void visit_font(pdf_document* doc, pdf_obj* resources, pdf_obj* font);
};

}  // namespace ingest::extractor
