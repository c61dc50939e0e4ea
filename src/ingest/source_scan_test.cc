/*
 * Checks the folder scan, the extension and label helpers and the flat lister against real files
 * in a temporary folder. scanned_names turns one scan into sorted "relative path:type" strings and
 * also checks each entry's name and the batch status, so every scan case asserts those rules too.
 */
#include "ingest/source_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "ingest/indexing_queue.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testsupport::write_file;

namespace {

using namespace ingest;

std::vector<std::string> scanned_names(const fs::path& folder) {
  VarnelleData batch;
  scanDirectory(folder.string(), batch);
  std::vector<std::string> names;
  for (const auto& f : batch.files) {
    names.push_back(fs::relative(f.path, folder).string() + ":" + f.type);
    EXPECT_EQ(f.name, fs::path(f.path).filename().string());
  }
  // The status is set only when a file is appended, so a scan that adds nothing leaves it empty.
  if (!names.empty()) {
    EXPECT_EQ(batch.status, "Waiting");
  } else {
    EXPECT_EQ(batch.status, "");
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SourceScan, ExtensionsProjectsLinksAndNesting) {
  testsupport::TempDir dir;
  const fs::path& root = dir.path();
  // a.PDF and g.Pdf pass by case-insensitive extension, while e.txt and noext fail the filter;
  // proj is skipped by its .git, venvfile by a plain file named venv, and nm by Node_Modules after
  // lower-casing, so h.pdf, i.pdf, j.pdf and k.pdf never appear.
  for (const char* f : {"a.PDF", "b.pdf", "c.docx", "d.pptx", "e.txt", "noext", "sub/f.pdf",
                        "sub/deeper/g.Pdf", "proj/.git/config", "proj/h.pdf", "proj/inner/i.pdf",
                        "venvfile/venv", "venvfile/j.pdf", "nm/Node_Modules/x", "nm/k.pdf"}) {
    write_file(root / f, "x");
  }
  // A link loop and a link to a PDF are ignored.
  fs::create_directory_symlink(root, root / "sub" / "loop");
  fs::create_symlink(root / "b.pdf", root / "link.pdf");
  EXPECT_EQ(scanned_names(root), (std::vector<std::string>{"a.PDF:pdf", "b.pdf:pdf", "c.docx:docx",
                                                           "d.pptx:pptx", "sub/deeper/g.Pdf:pdf",
                                                           "sub/f.pdf:pdf"}));
  // A project folder is skipped wholesale, also when scanned directly.
  EXPECT_TRUE(scanned_names(root / "proj").empty());
  EXPECT_TRUE(containsProjectIndicator((root / "venvfile").string()));
  EXPECT_TRUE(containsProjectIndicator((root / "nm").string()));
  EXPECT_FALSE(containsProjectIndicator((root / "sub").string()));
  EXPECT_FALSE(containsProjectIndicator((root / "missing").string()));
  // A file path or a missing path adds nothing.
  EXPECT_TRUE(scanned_names(root / "b.pdf").empty());
  EXPECT_TRUE(scanned_names(root / "missing").empty());
}

TEST(SourceScan, UnreadableFolderIsSkipped) {
  // Permission bits do not stop root from listing a folder, so the locked folder would be scanned
  // and the expected list would not hold.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  testsupport::TempDir dir;
  write_file(dir.path() / "locked" / "a.pdf", "x");
  write_file(dir.path() / "open" / "b.pdf", "x");
  fs::permissions(dir.path() / "locked", fs::perms::none);
  EXPECT_EQ(scanned_names(dir.path()), (std::vector<std::string>{"open/b.pdf:pdf"}));
}

TEST(SourceScan, FileTypeLabels) {
  struct Case {
    const char* path;
    const char* ext;
    const char* label;
  } cases[] = {{"/x/a.PDF", ".pdf", "pdf"},     {"b.docx", ".docx", "docx"},
               {"c.Pptx", ".pptx", "pptx"},     {"d.xls", ".xls", "xls"},
               {"e.ppt", ".ppt", "ppt"},        {"f.md", ".md", "markdown"},
               {"g.MarkDown", ".markdown", "markdown"}, {"h.txt", ".txt", ""},
               {"noext", "", ""},               {"/a.b/c", "", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(lower_extension(c.path), c.ext) << c.path;
    EXPECT_EQ(file_type_label(c.ext), c.label) << c.path;
  }
}

TEST(SourceScan, FlatListerMatchesPrefixAndSuffix) {
  testsupport::TempDir dir;
  // x-model-a.incomplete fails the prefix, model-a.incomplete.bak fails the suffix, and the folder
  // model-dir.incomplete is left out as a directory, leaving two names.
  for (const char* f : {"model-a.gguf.incomplete", "x-model-a.incomplete", "model-a.incomplete.bak",
                        "model-b.incomplete"}) {
    write_file(dir.path() / f, "x");
  }
  fs::create_directory(dir.path() / "model-dir.incomplete");
  std::vector<std::string> out;
  getFilesOfDir(dir.path().string(), out, "model-", ".incomplete");
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<std::string>{"model-a.gguf.incomplete", "model-b.incomplete"}));
  std::vector<std::string> none;
  getFilesOfDir((dir.path() / "missing").string(), none, "", "");
  EXPECT_TRUE(none.empty());
}

}  // namespace
