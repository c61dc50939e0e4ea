/*
 * Draws PDF pages into 8-bit grey images with MuPDF and builds new PDFs from such images or from
 * plain text. render_pages opens the PDF bytes from memory, renders each wanted page and copies
 * its rows into a GreyPage. make_scanned_pdf lays out a fixed object numbering and hands the
 * object bodies to assemble_pdf. image_only_copy chains the two, so the copy keeps each page's
 * size but loses its text layer.
 */
#include "ingest/extractor/scan_maker.h"

#include <zlib.h>

#include <cstdio>
#include <stdexcept>

#include "ingest/pdf_assembly.h"

extern "C" {
#include <mupdf/fitz.h>
}

namespace ingest::testing {
namespace {

std::string deflate_bytes(const std::string& in) {
  // compressBound gives the worst-case output size; compress2 writes the real size back into
  // `size`, which the resize below trims the buffer to.
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()),
                6) != Z_OK) {
    throw std::runtime_error("compression failed");
  }
  out.resize(size);
  return out;
}

// Each '\n'-separated line becomes one Tj string, then T* moves down by the 14-point leading,
// starting at 72,720. For example, "a\nb(c" gives "(a) Tj T* (b\(c) Tj T* ". Empty text gives an
// empty stream, and a trailing '\n' adds an empty last line.
std::string text_content(const std::string& text) {
  if (text.empty()) return {};
  std::string content = "BT /F1 12 Tf 72 720 Td 14 TL ";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    std::string escaped;
    // For the last line `end` is npos, so the length is huge and substr clamps it to the rest of
    // the text.
    for (char c : text.substr(start, end - start)) {
      if (c == '(' || c == ')' || c == '\\') escaped += '\\';
      escaped += c;
    }
    content += "(" + escaped + ") Tj T* ";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return content + "ET";
}

// Numbers are written with two decimals, so 612 becomes "612.00".
std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

std::vector<GreyPage> render_pages(std::string_view pdf, int dpi, const std::vector<int>& only) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (ctx == nullptr) throw std::runtime_error("no PDF library context");
  fz_register_document_handlers(ctx);
  std::vector<GreyPage> pages;
  fz_stream* stream = nullptr;
  fz_document* doc = nullptr;
  fz_pixmap* pixmap = nullptr;
  fz_page* page = nullptr;
  bool failed = false;
  // fz_var keeps these pointers current after MuPDF's longjmp out of fz_try, so fz_always releases
  // whatever was opened before the failure.
  fz_var(stream);
  fz_var(doc);
  fz_var(pixmap);
  fz_var(page);
  fz_try(ctx) {
    stream = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size());
    doc = fz_open_document_with_stream(ctx, "application/pdf", stream);
    std::vector<int> wanted = only;
    if (wanted.empty()) {
      for (int i = 0, count = fz_count_pages(ctx, doc); i < count; ++i) wanted.push_back(i);
    }
    // PDF points are 1/72 inch, so at 150 dpi the scale is about 2.083 and a 612-point-wide page
    // is about 1275 pixels wide.
    const float scale = static_cast<float>(dpi / 72.0);
    for (int i : wanted) {
      page = fz_load_page(ctx, doc, i);
      fz_rect bounds = fz_bound_page(ctx, page);
      pixmap = fz_new_pixmap_from_page(ctx, page, fz_scale(scale, scale), fz_device_gray(ctx), 0);
      GreyPage grey;
      grey.width = fz_pixmap_width(ctx, pixmap);
      grey.height = fz_pixmap_height(ctx, pixmap);
      grey.width_pt = bounds.x1 - bounds.x0;
      grey.height_pt = bounds.y1 - bounds.y0;
      const unsigned char* samples = fz_pixmap_samples(ctx, pixmap);
      const std::ptrdiff_t stride = fz_pixmap_stride(ctx, pixmap);
      grey.pixels.reserve(static_cast<std::size_t>(grey.width) * grey.height);
      // Rows are copied one by one because the stride can exceed the width; keeping `width` bytes
      // per row makes `pixels` exactly width * height bytes.
      for (int y = 0; y < grey.height; ++y) {
        grey.pixels.append(reinterpret_cast<const char*>(samples + y * stride),
                           static_cast<std::size_t>(grey.width));
      }
      pages.push_back(std::move(grey));
      // Each page's objects are dropped and nulled here, so fz_always drops nothing twice and only
      // releases a page that failed mid-way.
      fz_drop_pixmap(ctx, pixmap);
      pixmap = nullptr;
      fz_drop_page(ctx, page);
      page = nullptr;
    }
  }
  fz_always(ctx) {
    fz_drop_pixmap(ctx, pixmap);
    fz_drop_page(ctx, page);
    fz_drop_document(ctx, doc);
    fz_drop_stream(ctx, stream);
  }
  fz_catch(ctx) { failed = true; }
  // The MuPDF error becomes a C++ exception only after the context is gone, so no exception
  // crosses MuPDF's frames and nothing leaks.
  fz_drop_context(ctx);
  if (failed) throw std::runtime_error("the PDF cannot be drawn");
  return pages;
}

std::string make_scanned_pdf(const std::vector<std::variant<std::string, GreyPage>>& pages) {
  std::vector<std::string> objects;  // object i + 1
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // Page i uses objects 4+3i (page), 5+3i (content) and 6+3i (image); for the second page these
  // are 7, 8 and 9.
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(4 + 3 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " +
                    std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string content_ref = std::to_string(5 + 3 * i) + " 0 R";
    const std::string image_ref = std::to_string(6 + 3 * i) + " 0 R";
    std::string content;
    std::string image;
    std::string box = "0 0 612 792";
    std::string resources = "/Font << /F1 3 0 R >>";
    if (const auto* grey = std::get_if<GreyPage>(&pages[i])) {
      // The MediaBox is the source page's size in points, and the cm matrix stretches the unit
      // image square to it, so the image fills the page whatever its pixel count.
      box = "0 0 " + number(grey->width_pt) + " " + number(grey->height_pt);
      resources = "/XObject << /Im0 " + image_ref + " >>";
      content = "q " + number(grey->width_pt) + " 0 0 " + number(grey->height_pt) +
                " 0 0 cm /Im0 Do Q";
      std::string data = deflate_bytes(grey->pixels);
      image = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(grey->width) +
              " /Height " + std::to_string(grey->height) +
              " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode /Length " +
              std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
    } else {
      content = text_content(std::get<std::string>(pages[i]));
      // A text page keeps a null object in the image slot so every page still takes three object
      // numbers.
      image = "null";
    }
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [" + box + "] /Resources << " +
                      resources + " >> /Contents " + content_ref + " >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
    objects.push_back(std::move(image));
  }
  return assemble_pdf(objects);
}

std::string image_only_copy(std::string_view pdf, int dpi) {
  std::vector<std::variant<std::string, GreyPage>> pages;
  for (GreyPage& page : render_pages(pdf, dpi)) pages.emplace_back(std::move(page));
  return make_scanned_pdf(pages);
}

}  // namespace ingest::testing
