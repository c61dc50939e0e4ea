#include "ingest/extractor/ligature_names.h"

#include <cstring>

namespace ingest::extractor {
namespace {

// Form XObjects are followed this deep and this often per page: enough for real pages, bounded
// for crafted ones.
constexpr int kMaxFormDepth = 4;
constexpr int kMaxForms = 256;
// Letters per ligature; MuPDF keeps at most eight characters for one code.
constexpr int kMaxLetters = 8;

// The Differences of a simple font's encoding dictionary, by code; null where it names nothing.
void differences_of(fz_context* ctx, pdf_obj* font, const char* names[256]) {
  pdf_obj* encoding = pdf_dict_get(ctx, font, PDF_NAME(Encoding));
  if (!pdf_is_dict(ctx, encoding)) return;
  pdf_obj* differences = pdf_dict_get(ctx, encoding, PDF_NAME(Differences));
  if (!pdf_is_array(ctx, differences)) return;
  int code = 0;
  const int n = pdf_array_len(ctx, differences);
  for (int i = 0; i < n; ++i) {
    pdf_obj* item = pdf_array_get(ctx, differences, i);
    if (pdf_is_int(ctx, item)) {
      code = pdf_to_int(ctx, item);
    } else if (pdf_is_name(ctx, item)) {
      if (code >= 0 && code < 256) names[code] = pdf_to_name(ctx, item);
      ++code;
    }
  }
}

// Gives each code of `desc` whose glyph is a ligature named by its letters those letters, in a
// ToUnicode map of its own (the font has none). Returns the number of codes given letters.
// May throw (MuPDF).
int mend_simple_font(fz_context* ctx, pdf_obj* font, pdf_font_desc* desc) {
  const char* differences[256] = {};
  differences_of(ctx, font, differences);
  pdf_cmap* cmap = nullptr;
  int mended = 0;
  fz_var(cmap);
  fz_try(ctx) {
    for (int code = 0; code < 256; ++code) {
      char glyph[64] = {};
      const char* name = nullptr;
      // The embedded font's own name for the glyph drawn is the one to trust; the encoding's
      // name serves where the font is not embedded.
      if (desc->is_embedded && desc->font != nullptr) {
        const int gid = pdf_font_cid_to_gid(ctx, desc, code);
        if (gid > 0) {
          fz_get_glyph_name(ctx, desc->font, gid, glyph, static_cast<int>(sizeof glyph));
          name = glyph;
        }
      }
      if (name == nullptr || std::strchr(name, '_') == nullptr) {
        if (differences[code] != nullptr) name = differences[code];
      }
      if (name == nullptr) continue;
      int letters[kMaxLetters];
      const int n = ligature_letters_of_name(name, letters, kMaxLetters);
      if (n == 0) continue;
      if (cmap == nullptr) {
        cmap = pdf_new_cmap(ctx);
        pdf_add_codespace(ctx, cmap, 0, 255, 1);
      }
      pdf_map_one_to_many(ctx, cmap, static_cast<unsigned>(code), letters,
                          static_cast<size_t>(n));
      ++mended;
    }
    if (cmap != nullptr) {
      pdf_sort_cmap(ctx, cmap);
      desc->to_unicode = cmap;
      cmap = nullptr;
    }
  }
  fz_always(ctx) { pdf_drop_cmap(ctx, cmap); }
  fz_catch(ctx) { fz_rethrow(ctx); }
  return mended;
}

}  // namespace

int ligature_letters_of_name(const char* name, int* out, int capacity) {
  char buf[64];
  const std::size_t length = std::strlen(name);
  if (length == 0 || length >= sizeof buf) return 0;
  std::memcpy(buf, name, length + 1);
  // A suffix names a variant of the same letters: "f_i.sc".
  if (char* dot = std::strchr(buf, '.')) *dot = '\0';
  if (std::strchr(buf, '_') == nullptr) return 0;
  int count = 0;
  char* part = buf;
  while (true) {
    char* end = std::strchr(part, '_');
    if (end != nullptr) *end = '\0';
    // Each part must name one character on its own: "f_i" is f and i, "a_b_c_x17" is nothing.
    if (*part == '\0' || count == capacity) return 0;
    const int c = fz_unicode_from_glyph_name(part);
    if (c <= 0 || c == 0xFFFD) return 0;
    out[count++] = c;
    if (end == nullptr) break;
    part = end + 1;
  }
  return count >= 2 ? count : 0;
}

PageFontMender::PageFontMender(fz_context* ctx, fz_page* page, PlainFonts& plain)
    : ctx_(ctx), plain_(plain) {
  pdf_page* pdf = pdf_page_from_fz_page(ctx, page);
  if (pdf == nullptr) return;
  pdf_obj* resources = nullptr;
  fz_var(resources);
  fz_try(ctx) { resources = pdf_page_resources(ctx, pdf); }
  fz_catch(ctx) { resources = nullptr; }
  if (resources != nullptr) visit_resources(pdf->doc, resources, 0);
}

PageFontMender::~PageFontMender() {
  for (int i = 0; i < kept_count_; ++i) pdf_drop_font(ctx_, kept_[i]);
}

void PageFontMender::visit_resources(pdf_document* doc, pdf_obj* resources, int depth) {
  fz_context* ctx = ctx_;
  pdf_obj* fonts = pdf_dict_get(ctx, resources, PDF_NAME(Font));
  if (pdf_is_dict(ctx, fonts)) {
    const int n = pdf_dict_len(ctx, fonts);
    for (int i = 0; i < n && fonts_seen_ < kMaxFonts; ++i, ++fonts_seen_) {
      visit_font(doc, resources, pdf_dict_get_val(ctx, fonts, i));
    }
  }
  if (depth >= kMaxFormDepth) return;
  pdf_obj* xobjects = pdf_dict_get(ctx, resources, PDF_NAME(XObject));
  if (!pdf_is_dict(ctx, xobjects)) return;
  const int n = pdf_dict_len(ctx, xobjects);
  for (int i = 0; i < n && forms_seen_ < kMaxForms; ++i) {
    pdf_obj* xobject = pdf_dict_get_val(ctx, xobjects, i);
    if (!pdf_name_eq(ctx, pdf_dict_get(ctx, xobject, PDF_NAME(Subtype)), PDF_NAME(Form))) continue;
    ++forms_seen_;
    pdf_obj* own = pdf_dict_get(ctx, xobject, PDF_NAME(Resources));
    if (pdf_is_dict(ctx, own) && own != resources) visit_resources(doc, own, depth + 1);
  }
}

void PageFontMender::visit_font(pdf_document* doc, pdf_obj* resources, pdf_obj* font) {
  fz_context* ctx = ctx_;
  if (!pdf_is_dict(ctx, font)) return;
  // Composite fonts are mapped by their character collections and Type 3 fonts have no glyph
  // names of their own; a ToUnicode map the file gives holds as it is.
  pdf_obj* subtype = pdf_dict_get(ctx, font, PDF_NAME(Subtype));
  if (pdf_name_eq(ctx, subtype, PDF_NAME(Type0)) || pdf_name_eq(ctx, subtype, PDF_NAME(Type3))) {
    return;
  }
  if (pdf_dict_get(ctx, font, PDF_NAME(ToUnicode)) != nullptr) return;
  const int number = pdf_to_num(ctx, font);
  if (number > 0 && plain_.count(number) > 0) return;
  pdf_font_desc* desc = nullptr;
  int mended = 0;
  fz_var(desc);
  fz_var(mended);
  fz_try(ctx) {
    desc = pdf_load_font(ctx, doc, resources, font);
    // A map already there is ours, from an earlier page (the font is loaded once per document).
    if (desc != nullptr && desc->to_unicode == nullptr) mended = mend_simple_font(ctx, font, desc);
  }
  fz_catch(ctx) {
    fz_warn(ctx, "ligature names not read: %s", fz_caught_message(ctx));
  }
  mended_codes_ += mended;
  if (desc == nullptr) return;
  // A mended font is looked at again on every page: the store may have let it go meanwhile, and
  // the extraction would then load it afresh, unmended.
  if (desc->to_unicode == nullptr && number > 0) plain_.insert(number);
  // Held until the page's text is taken, so the store keeps the mended font for the extraction.
  if (kept_count_ < kMaxKept) {
    kept_[kept_count_++] = desc;
  } else {
    pdf_drop_font(ctx, desc);
  }
}

}  // namespace ingest::extractor
