#include "ingest/extractor/request_handler.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <pugixml.hpp>
#include <stdexcept>

extern "C" {
#include <mupdf/fitz.h>
}

#include "ingest/extractor/ligature_names.h"

namespace ingest::extractor {
namespace {

// pdfium's error codes, kept so the console line reads the same: 3 = not a PDF or damaged beyond
// repair, 4 = needs a password.
constexpr int kErrorFormat = 3;
constexpr int kErrorPassword = 4;

void fail(RecordSink& out, FailureCode code, std::string_view message) {
  std::string payload(1, static_cast<char>(code));
  payload.append(message);
  out.record(RecordType::kFailure, payload);
}

// ---- ZIP containers -----------------------------------------------------------------------------

// Reads the entries of a ZIP archive held in memory, in the order of its central directory.
class ZipArchive {
 public:
  explicit ZipArchive(std::string_view bytes) : a_(archive_read_new()) {
    if (a_ == nullptr) return;
    archive_read_support_format_zip_seekable(a_);
    if (archive_read_open_memory(a_, bytes.data(), bytes.size()) != ARCHIVE_OK) return;
    // The central directory is read with the first header: that is where a non-ZIP file fails.
    int r = archive_read_next_header(a_, &entry_);
    if (r == ARCHIVE_OK || r == ARCHIVE_WARN) {
      opened_ = true;
      has_entry_ = true;
    } else if (r == ARCHIVE_EOF) {
      opened_ = true;
    }
  }
  ~ZipArchive() {
    if (a_ != nullptr) archive_read_free(a_);
  }
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  bool opened() const { return opened_; }
  bool has_entry() const { return has_entry_; }
  std::string name() const {
    const char* n = archive_entry_pathname(entry_);
    return n != nullptr ? n : "";
  }
  enum class ReadStatus { kOk, kUnreadable, kTooLarge };
  // Unpacks the current entry into `data`, stopping as soon as it passes `limit` bytes, whatever
  // its header declares. kUnreadable when it cannot be read (damaged, encrypted).
  ReadStatus read(std::string& data, std::uint64_t limit) {
    data.clear();
    char buf[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(a_, buf, sizeof buf);
      if (n < 0) return ReadStatus::kUnreadable;
      if (n == 0) return ReadStatus::kOk;
      if (data.size() + static_cast<std::size_t>(n) > limit) return ReadStatus::kTooLarge;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }
  void next() {
    int r = archive_read_next_header(a_, &entry_);
    has_entry_ = (r == ARCHIVE_OK || r == ARCHIVE_WARN);
  }

 private:
  struct archive* a_;
  struct archive_entry* entry_ = nullptr;
  bool opened_ = false;
  bool has_entry_ = false;
};

// ---- XML ----------------------------------------------------------------------------------------

// Whitespace-only text such as <w:t xml:space="preserve"> </w:t> is kept: it is the space between
// two runs, and dropping it would glue their words together.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;

void append_text_content(const pugi::xml_node& node, std::string& out) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
    } else if (child.type() == pugi::node_element) {
      append_text_content(child, out);
    }
  }
}

std::string get_node_text(const pugi::xml_node& node) {
  static const pugi::xpath_query kRuns(".//w:t");
  std::string text;
  for (const pugi::xpath_node& run : kRuns.evaluate_node_set(node)) {
    append_text_content(run.node(), text);
  }
  return clean_utf8(text);
}

// Collects units of at most about kMaxCharactersLength bytes.
class Chunker {
 public:
  explicit Chunker(RecordSink& out) : out_(out) {}
  void add(const std::string& text, std::string_view separator) {
    if (buffer_.size() >= kMaxCharactersLength) flush();
    buffer_ += text;
    buffer_ += separator;
  }
  void finish() {
    if (!buffer_.empty()) flush();
  }

 private:
  void flush() {
    out_.record(RecordType::kUnit, buffer_);
    buffer_.clear();
  }
  RecordSink& out_;
  std::string buffer_;
};

// Passes records on while the units' text stays within a budget; past it, swallows the units and
// remembers that the document went over.
class TextBudget : public RecordSink {
 public:
  TextBudget(RecordSink& out, std::uint64_t limit) : out_(out), left_(limit) {}
  void record(RecordType type, std::string_view payload) override {
    if (type == RecordType::kUnit) {
      if (over_ || payload.size() > left_) {
        over_ = true;
        return;
      }
      left_ -= payload.size();
    }
    out_.record(type, payload);
  }
  bool over() const { return over_; }

 private:
  RecordSink& out_;
  std::uint64_t left_;
  bool over_ = false;
};

void fail_text_too_large(RecordSink& out, std::uint64_t limit) {
  fail(out, FailureCode::kTooLarge,
       "The document's text is larger than the limit of " + std::to_string(limit) + " bytes");
}

void fail_part_too_large(RecordSink& out, const std::string& part, std::uint64_t limit) {
  fail(out, FailureCode::kTooLarge,
       "The archive unpacks to more than the limit of " + std::to_string(limit) + " bytes (" +
           part + ")");
}

void extract_docx(std::string_view bytes, const Limits& limits, RecordSink& sink) {
  std::optional<std::string> xml;
  const std::uint64_t limit = std::min(limits.max_part_bytes, limits.max_unpacked_bytes);
  {
    ZipArchive zip(bytes);
    if (!zip.opened()) return fail(sink, FailureCode::kOpenFailed, "");
    for (; zip.has_entry(); zip.next()) {
      if (zip.name() == "word/document.xml") {
        std::string data;
        switch (zip.read(data, limit)) {
          case ZipArchive::ReadStatus::kOk:
            xml = std::move(data);
            break;
          case ZipArchive::ReadStatus::kTooLarge:
            return fail_part_too_large(sink, "word/document.xml", limit);
          case ZipArchive::ReadStatus::kUnreadable:
            break;
        }
        break;
      }
    }
  }
  if (!xml) return fail(sink, FailureCode::kNoDocumentXml, "");
  TextBudget out(sink, limits.max_text_bytes);
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml->data(), xml->size(), kParseOptions);
  if (!parsed) return fail(out, FailureCode::kXmlParseFailed, parsed.description());
  pugi::xml_node body = doc.child("w:document").child("w:body");
  if (!body) return fail(out, FailureCode::kNoBody, "");

  Chunker chunks(out);
  for (pugi::xml_node child : body.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = child.name();
    if (name == "w:p") {
      std::string t = get_node_text(child);
      if (!t.empty()) chunks.add(t, "\n\n");
    } else if (name == "w:tbl") {
      for (pugi::xml_node row : child.children("w:tr")) {
        for (pugi::xml_node cell : row.children("w:tc")) {
          std::string t = get_node_text(cell);
          for (char& c : t) {
            if (c == '\n' || c == '\r') c = ' ';
          }
          chunks.add(t, " ");
        }
      }
    }
  }
  chunks.finish();
  if (out.over()) return fail_text_too_large(sink, limits.max_text_bytes);
  out.record(RecordType::kDone, {});
}

bool is_pptx_text_part(const std::string& name) {
  bool wanted = name.find("ppt/slides/slide") != std::string::npos ||
                name.find("ppt/notesSlides/notesSlide") != std::string::npos ||
                name.find("ppt/charts/chart") != std::string::npos;
  if (!wanted) return false;
  auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot + 1, std::string::npos, "xml") == 0;
}

void extract_pptx(std::string_view bytes, const Limits& limits, RecordSink& sink) {
  ZipArchive zip(bytes);
  if (!zip.opened()) return fail(sink, FailureCode::kOpenFailed, "");
  TextBudget out(sink, limits.max_text_bytes);
  Chunker chunks(out);
  std::uint64_t unpacked_left = limits.max_unpacked_bytes;
  std::string xml;
  for (; zip.has_entry(); zip.next()) {
    std::string name = zip.name();
    if (!is_pptx_text_part(name)) continue;
    const std::uint64_t limit = std::min(limits.max_part_bytes, unpacked_left);
    switch (zip.read(xml, limit)) {
      case ZipArchive::ReadStatus::kOk:
        break;
      case ZipArchive::ReadStatus::kTooLarge:
        return fail_part_too_large(sink, name,
                                   limit == unpacked_left ? limits.max_unpacked_bytes : limit);
      case ZipArchive::ReadStatus::kUnreadable:
        continue;  // an unreadable part contributes nothing, like one that does not parse
    }
    unpacked_left -= xml.size();
    std::string t = extract_xml_text(xml);
    if (!t.empty()) chunks.add(t, "\n");
    if (out.over()) break;
  }
  chunks.finish();
  if (out.over()) return fail_text_too_large(sink, limits.max_text_bytes);
  out.record(RecordType::kDone, {});
}

// ---- PDF ----------------------------------------------------------------------------------------

void ignore_message(void*, const char*) {}

}  // namespace

std::string extract_xml_text(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), kParseOptions)) return {};
  static const pugi::xpath_query kTexts("//a:t | //c:t | //c:v");
  pugi::xpath_node_set nodes = kTexts.evaluate_node_set(doc);
  nodes.sort();
  std::string text;
  for (const pugi::xpath_node& n : nodes) {
    std::string t;
    append_text_content(n.node(), t);
    if (!t.empty()) {
      text += t;
      text += ' ';
    }
  }
  return clean_utf8(text);
}

struct RequestHandler::Impl {
  fz_context* ctx = nullptr;
};

RequestHandler::RequestHandler(Limits limits, OcrOptions ocr)
    : limits_(limits), ocr_(std::move(ocr)), impl_(new Impl) {
  impl_->ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (impl_->ctx == nullptr) {
    delete impl_;
    throw std::runtime_error("cannot create the PDF library context");
  }
  fz_set_warning_callback(impl_->ctx, ignore_message, nullptr);
  fz_set_error_callback(impl_->ctx, ignore_message, nullptr);
  fz_register_document_handlers(impl_->ctx);
}

RequestHandler::~RequestHandler() {
  fz_drop_context(impl_->ctx);
  delete impl_;
}

namespace {

// Each helper runs one library call inside its own try block and turns a thrown error into null,
// so no C++ object ever lives across the library's longjmp.
fz_document* open_pdf(fz_context* ctx, std::string_view bytes, int& error) {
  fz_stream* stream = nullptr;
  fz_document* doc = nullptr;
  error = 0;
  fz_var(stream);
  fz_var(doc);
  fz_try(ctx) {
    stream = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size());
    doc = fz_open_document_with_stream(ctx, "application/pdf", stream);
    if (fz_needs_password(ctx, doc) && !fz_authenticate_password(ctx, doc, "")) {
      error = kErrorPassword;
      fz_throw(ctx, FZ_ERROR_GENERIC, "password required");
    }
  }
  fz_always(ctx) { fz_drop_stream(ctx, stream); }
  fz_catch(ctx) {
    fz_drop_document(ctx, doc);
    doc = nullptr;
    if (error == 0) error = kErrorFormat;
  }
  return doc;
}

int count_pages(fz_context* ctx, fz_document* doc) {
  int n = -1;
  fz_var(n);
  fz_try(ctx) { n = fz_count_pages(ctx, doc); }
  fz_catch(ctx) { n = -1; }
  return n;
}

fz_page* load_page(fz_context* ctx, fz_document* doc, int i) {
  fz_page* page = nullptr;
  fz_var(page);
  fz_try(ctx) { page = fz_load_page(ctx, doc, i); }
  fz_catch(ctx) { page = nullptr; }
  return page;
}

fz_stext_page* load_text(fz_context* ctx, fz_page* page) {
  fz_stext_page* text = nullptr;
  fz_stext_options options{};
  // Ligatures are expanded (PRESERVE_LIGATURES stays off). Image blocks are kept so that a page
  // made of a picture of text can be told from one that is blank; they are not decoded.
  options.flags = FZ_STEXT_DEHYPHENATE | FZ_STEXT_PRESERVE_IMAGES;
  fz_var(text);
  fz_try(ctx) { text = fz_new_stext_page_from_page(ctx, page, &options); }
  fz_catch(ctx) { text = nullptr; }
  return text;
}

// A character a text layer holds when its font cannot be decoded: controls, private-use glyphs
// and the replacement character. Never indexed: they only ever match each other.
bool undecodable(int c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 ||
         c == 0xFFFD;
}

bool is_ascii_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A TeX font in the Cork (T1) encoding that carries no Unicode mapping (a Type 3 font, or one
// without glyph names) hands over its ligature glyphs as their raw codes 0x1B..0x1F: ff, fi, fl,
// ffi, ffl. Next to a letter such a code is that ligature ("de\x1Cnes" is "defines"); dropped as
// undecodable, the word would be lost ("denes").
const char* t1_ligature(const fz_stext_char* ch, int previous) {
  static const char* const kLetters[] = {"ff", "fi", "fl", "ffi", "ffl"};
  if (ch->c < 0x1B || ch->c > 0x1F) return nullptr;
  const bool next_letter = ch->next != nullptr && is_ascii_letter(ch->next->c);
  return is_ascii_letter(previous) || next_letter ? kLetters[ch->c - 0x1B] : nullptr;
}

bool is_space(int c) { return c == ' ' || c == 0xA0 || (c >= 0x2000 && c <= 0x200B) || c == 0x3000; }

struct PageText {
  std::string text;             // lines end with a line feed, blocks with an empty line
  std::size_t chars = 0;        // every character of the text layer
  std::size_t readable = 0;     // characters that are neither spaces nor undecodable
  std::size_t undecodable = 0;
  double image_share = 0;       // share of the page covered by images (overlaps counted twice)
};

// The page's text without its undecodable characters, and what the page is made of.
PageText page_text(fz_stext_page* page) {
  PageText out;
  double image_area = 0;
  for (fz_stext_block* block = page->first_block; block != nullptr; block = block->next) {
    if (block->type == FZ_STEXT_BLOCK_IMAGE) {
      fz_rect r = fz_intersect_rect(block->bbox, page->mediabox);
      if (!fz_is_empty_rect(r)) image_area += (r.x1 - r.x0) * static_cast<double>(r.y1 - r.y0);
      continue;
    }
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* line = block->u.t.first_line; line != nullptr; line = line->next) {
      int previous = 0;
      for (fz_stext_char* ch = line->first_char; ch != nullptr; previous = ch->c, ch = ch->next) {
        ++out.chars;
        if (const char* letters = t1_ligature(ch, previous)) {
          out.text += letters;
          ++out.readable;
          continue;
        }
        if (ch->c == '\t') {
          out.text.push_back(' ');
        } else if (undecodable(ch->c)) {
          ++out.undecodable;
        } else {
          if (!is_space(ch->c)) ++out.readable;
          append_code_point(out.text, ch->c);
        }
      }
      out.text.push_back('\n');
    }
    out.text.push_back('\n');
  }
  const fz_rect& m = page->mediabox;
  const double page_area = (m.x1 - m.x0) * static_cast<double>(m.y1 - m.y0);
  if (page_area > 0) out.image_share = image_area / page_area;
  return out;
}

// Fewer readable characters than this on a page covered by an image: a scan, perhaps with a
// page number or a stamp on top, read from its image.
constexpr std::size_t kFewCharacters = 32;
constexpr double kScanImageShare = 0.05;

bool needs_ocr(const PageText& t) {
  if (t.readable < kFewCharacters && t.image_share >= kScanImageShare) return true;
  // Mostly glyphs without a meaning: the text layer is unusable, the image may well be readable.
  return t.undecodable > t.readable;
}

// The page drawn in grey at `dpi`, or at the resolution that keeps it within `max_pixels`
// (`dpi` is then lowered to that). Null when it cannot be drawn.
fz_pixmap* render_grey(fz_context* ctx, fz_page* page, std::uint64_t max_pixels, int& dpi) {
  fz_pixmap* pixmap = nullptr;
  fz_var(pixmap);
  fz_try(ctx) {
    fz_rect bounds = fz_bound_page(ctx, page);
    const double width = bounds.x1 - bounds.x0;
    const double height = bounds.y1 - bounds.y0;
    if (!(width > 0 && height > 0)) fz_throw(ctx, FZ_ERROR_GENERIC, "empty page");
    double scale = dpi / 72.0;
    const double pixels = width * height * scale * scale;
    if (pixels > static_cast<double>(max_pixels)) {
      scale *= std::sqrt(static_cast<double>(max_pixels) / pixels);
    }
    dpi = std::max(1, static_cast<int>(std::lround(scale * 72.0)));
    pixmap = fz_new_pixmap_from_page(ctx, page, fz_scale(static_cast<float>(scale),
                                                         static_cast<float>(scale)),
                                     fz_device_gray(ctx), 0);
  }
  fz_catch(ctx) { pixmap = nullptr; }
  return pixmap;
}

}  // namespace

void RequestHandler::extract_pdf(std::string_view bytes, RecordSink& sink) {
  fz_context* ctx = impl_->ctx;
  int error = 0;
  fz_document* doc = open_pdf(ctx, bytes, error);
  if (doc == nullptr) return fail(sink, FailureCode::kOpenFailed, std::to_string(error));
  int pages = count_pages(ctx, doc);
  if (pages <= 0) {
    // A document without a single page is as useless as one that does not open.
    fz_drop_document(ctx, doc);
    return fail(sink, FailureCode::kOpenFailed, std::to_string(kErrorFormat));
  }
  // The count is what the file declares: check it before a single page is touched.
  if (static_cast<std::uint32_t>(pages) > limits_.max_pages) {
    fz_drop_document(ctx, doc);
    return fail(sink, FailureCode::kTooLarge,
                "The document declares " + std::to_string(pages) +
                    " pages, more than the limit of " + std::to_string(limits_.max_pages));
  }
  TextBudget out(sink, limits_.max_text_bytes);
  PageFontMender::PlainFonts plain_fonts;
  for (int i = 0; i < pages && !out.over(); ++i) {
    fz_page* page = load_page(ctx, doc, i);
    if (page == nullptr) {
      out.record(RecordType::kPageNotLoaded, {});
      continue;
    }
    fz_stext_page* text = nullptr;
    {
      PageFontMender fonts(ctx, page, plain_fonts);
      text = load_text(ctx, page);
    }
    if (text == nullptr) {
      fz_drop_page(ctx, page);
      out.record(RecordType::kTextNotLoaded, {});
      continue;
    }
    PageText t = page_text(text);
    fz_drop_stext_page(ctx, text);
    fz_drop_page(ctx, page);
    if (ocr_.options().enabled && needs_ocr(t)) {
      out.record(RecordType::kOcrNeeded, t.readable > 0 ? t.text : std::string());
    } else if (t.chars == 0 || (t.readable == 0 && t.undecodable > 0)) {
      out.record(RecordType::kEmptyPage, {});
    } else {
      out.record(RecordType::kUnit, t.text);
    }
  }
  fz_drop_document(ctx, doc);
  if (out.over()) return fail_text_too_large(sink, limits_.max_text_bytes);
  out.record(RecordType::kDone, {});
}

void RequestHandler::handle_bytes(DocumentKind kind, std::string_view bytes, RecordSink& out) {
  switch (kind) {
    case DocumentKind::kPdf:
      return extract_pdf(bytes, out);
    case DocumentKind::kDocx:
      return extract_docx(bytes, limits_, out);
    case DocumentKind::kPptx:
      return extract_pptx(bytes, limits_, out);
    case DocumentKind::kOcrPage:
      break;  // needs a page number: handle_ocr_page
  }
  fail(out, FailureCode::kBadRequest, "unknown document kind");
}

bool RequestHandler::read_checked(DocumentKind kind, const std::string& path,
                                  const FileIdentity& expected, std::string& bytes,
                                  RecordSink& out) {
  // A PDF that cannot be read is an error of its own; an archive that cannot be read simply
  // does not open.
  const bool pdf = kind == DocumentKind::kPdf || kind == DocumentKind::kOcrPage;
  const FailureCode unreadable = pdf ? FailureCode::kReadFailed : FailureCode::kOpenFailed;
  OpenedFile file(path, limits_.max_file_size);
  if (!file.ok()) {
    fail(out, file.failure() == FailureCode::kTooLarge ? FailureCode::kTooLarge : unreadable,
         file.message());
    return false;
  }
  if (expected.known() && !(file.identity() == expected)) {
    fail(out, unreadable, "The file changed while it was read: " + path);
    return false;
  }
  if (!file.read_all(bytes)) {
    fail(out, unreadable, file.message());
    return false;
  }
  return true;
}

void RequestHandler::handle_file(DocumentKind kind, const std::string& path, RecordSink& out,
                                 const FileIdentity& expected) {
  std::string bytes;
  if (!read_checked(kind, path, expected, bytes, out)) return;
  handle_bytes(kind, bytes, out);
}

void RequestHandler::handle_ocr_page(const std::string& path, const FileIdentity& expected,
                                     std::uint32_t page_number, RecordSink& out) {
  std::string bytes;
  if (!read_checked(DocumentKind::kOcrPage, path, expected, bytes, out)) return;
  fz_context* ctx = impl_->ctx;
  int error = 0;
  fz_document* doc = open_pdf(ctx, bytes, error);
  if (doc == nullptr) return fail(out, FailureCode::kOpenFailed, std::to_string(error));
  const int pages = count_pages(ctx, doc);
  if (pages <= 0 || page_number >= static_cast<std::uint32_t>(pages)) {
    fz_drop_document(ctx, doc);
    return fail(out, FailureCode::kBadRequest, "no such page");
  }
  auto failed = [&out](OcrFailure why) {
    out.record(RecordType::kOcrFailed, std::string(1, static_cast<char>(why)));
    out.record(RecordType::kDone, {});
  };
  if (!ocr_.options().enabled) {
    fz_drop_document(ctx, doc);
    return failed(OcrFailure::kUnavailable);
  }
  fz_page* page = load_page(ctx, doc, static_cast<int>(page_number));
  int dpi = ocr_.options().dpi;
  fz_pixmap* pixmap = page != nullptr ? render_grey(ctx, page, ocr_.options().max_pixels, dpi)
                                      : nullptr;
  fz_drop_page(ctx, page);
  fz_drop_document(ctx, doc);
  if (pixmap == nullptr) return failed(OcrFailure::kNotRendered);
  std::string text;
  std::optional<OcrFailure> failure =
      fz_pixmap_components(ctx, pixmap) == 1
          ? ocr_.recognise(fz_pixmap_samples(ctx, pixmap), fz_pixmap_width(ctx, pixmap),
                           fz_pixmap_height(ctx, pixmap),
                           static_cast<int>(fz_pixmap_stride(ctx, pixmap)), dpi, text)
          : std::optional<OcrFailure>(OcrFailure::kNotRendered);
  fz_drop_pixmap(ctx, pixmap);
  if (failure) return failed(*failure);
  out.record(RecordType::kUnit, clean_utf8(text));
  out.record(RecordType::kDone, {});
}

}  // namespace ingest::extractor
