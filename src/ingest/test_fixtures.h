// Small documents built in memory for the ingestion tests: PDFs with chosen page texts and ZIP
// containers (DOCX, PPTX) with chosen entries in a chosen order.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ingest/pdf_assembly.h"

namespace ingest::testing {

// A PDF with one page per element of `pages`. Each page shows its text with Helvetica, one PDF
// text line per '\n'-separated line; an empty string gives a page without any content.
inline std::string make_pdf(const std::vector<std::string>& pages) {
  std::vector<std::string> objects;  // object i + 1
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " +
                    std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
                      "<< /F1 3 0 R >> >> /Contents " +
                      std::to_string(5 + 2 * i) + " 0 R >>");
    std::string content;
    if (!pages[i].empty()) {
      content = "BT /F1 12 Tf 72 720 Td 14 TL ";
      std::size_t start = 0;
      for (;;) {
        std::size_t end = pages[i].find('\n', start);
        std::string line = pages[i].substr(start, end - start);
        std::string escaped;
        for (char c : line) {
          if (c == '(' || c == ')' || c == '\\') escaped += '\\';
          escaped += c;
        }
        content += "(" + escaped + ") Tj T* ";
        if (end == std::string::npos) break;
        start = end + 1;
      }
      content += "ET";
    }
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
  }
  return assemble_pdf(objects);
}

// A PDF of a few hundred bytes whose page tree declares `count` pages and holds none.
inline std::string make_pdf_declaring_pages(const std::string& count) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [] /Count " + count + " >>"};
  return assemble_pdf(objects);
}

// A DOCX whose word/document.xml unpacks to about `unpacked` bytes of paragraphs while the file
// stays near a thousandth of that: the archive is written as it is compressed, never held whole.
inline std::string make_docx_bomb(std::uint64_t unpacked) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_format_option(a, "zip", "compression", "deflate");
  archive_write_set_bytes_in_last_block(a, 1);
  auto write_cb = [](struct archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, write_cb, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error("cannot write a ZIP archive");
  }
  const std::string head =
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body>";
  const std::string tail = "</w:body></w:document>";
  std::string block;
  while (block.size() < (1u << 20)) block += "<w:p><w:r><w:t>bomb</w:t></w:r></w:p>";
  const std::uint64_t blocks = unpacked / block.size() + 1;
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "word/document.xml");
  archive_entry_set_size(e, static_cast<la_int64_t>(head.size() + blocks * block.size() + tail.size()));
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_write_header(a, e);
  archive_write_data(a, head.data(), head.size());
  for (std::uint64_t i = 0; i < blocks; ++i) archive_write_data(a, block.data(), block.size());
  archive_write_data(a, tail.data(), tail.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A ZIP archive holding `entries` (name, content) in the given order.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  auto write_cb = [](struct archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, write_cb, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error("cannot write a ZIP archive");
  }
  for (const auto& [name, content] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// word/document.xml around `body_xml` (the children of w:body).
inline std::string docx_document(const std::string& body_xml) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
         "<w:body>" +
         body_xml + "<w:sectPr/></w:body></w:document>";
}

inline std::string docx_paragraph(const std::string& text) {
  return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

inline std::string make_docx(const std::string& body_xml) {
  return make_zip({{"[Content_Types].xml", "<Types/>"},
                   {"word/document.xml", docx_document(body_xml)}});
}

// A slide part showing `text` in one a:t element.
inline std::string pptx_slide(const std::string& text) {
  return "<p:sld xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
         "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><p:cSld><p:spTree>"
         "<p:sp><p:txBody><a:p><a:r><a:t>" +
         text + "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

}  // namespace ingest::testing
