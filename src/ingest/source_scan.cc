/*
 * Finds indexable files under the user's sources. scanDirectory checks the starting folder and
 * hands off to scan_folder, which walks the tree recursively, skips any folder that
 * containsProjectIndicator flags and shares one ScanBudget across every level. Extensions are
 * compared after ASCII lower-casing, so "A.PDF" and "a.pdf" match the same entry of TARGET_EXTS.
 */
#include "ingest/source_scan.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "ingest/indexing_queue.h"

namespace fs = std::filesystem;

namespace ingest {

const std::set<std::string> TARGET_EXTS = {".pdf", ".docx", ".pptx"};
const std::set<std::string> PROJECT_INDICATORS = {
    ".git", ".github", ".svn", "node_modules", ".vscode", ".idea", "venv", ".venv", "__pycache__"};

namespace {
// Only A to Z are changed, byte by byte, so the result does not depend on the locale and non-ASCII
// bytes pass through unchanged.
std::string ascii_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; });
  return s;
}
}  // namespace

std::string lower_extension(const std::string& path) {
  return ascii_lower(fs::path(path).extension().string());
}

// Also labels .xls, .ppt and Markdown, which TARGET_EXTS does not list, so neither the scan nor
// add_file_to_batch ever yields those labels.
std::string file_type_label(const std::string& ext) {
  if (ext == ".pdf") return "pdf";
  if (ext == ".docx") return "docx";
  if (ext == ".xls") return "xls";
  if (ext == ".ppt") return "ppt";
  if (ext == ".pptx") return "pptx";
  if (ext == ".md" || ext == ".markdown") return "markdown";
  return "";
}

bool containsProjectIndicator(const std::string& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return false;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // A listing error ends the loop, so an indicator seen before the error still returns true and
  // one after it is missed.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (PROJECT_INDICATORS.count(ascii_lower(it->path().filename().string()))) return true;
  }
  return false;
}

namespace {

// Bounds of one scan, so that a request naming a huge tree cannot keep its thread for ever.
struct ScanBudget {
  size_t entries_left = kScanMaxEntries;
  bool reported = false;
};

void scan_folder(const std::string& folder, int depth, VarnelleData& batch, ScanBudget& budget) {
  if (containsProjectIndicator(folder)) return;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Every entry counts, matching or not; once the shared budget is spent, this level and each
    // level above it return on their next entry, and the message is printed once.
    if (budget.entries_left == 0) {
      if (!budget.reported) {
        std::cerr << "[SCAN] Stopped after " << kScanMaxEntries
                  << " entries: the rest of the folder is not indexed." << std::endl;
        budget.reported = true;
      }
      return;
    }
    --budget.entries_left;
    std::error_code entry_ec;
    // symlink_status does not follow links, so a link reports as a symlink and matches neither
    // branch below.
    fs::file_status st = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    const fs::path& p = it->path();
    if (fs::is_directory(st)) {
      // The scanned folder is depth 0, so folders down to depth kScanMaxDepth are listed and
      // nothing deeper.
      if (depth < kScanMaxDepth) scan_folder(p.string(), depth + 1, batch, budget);
    } else if (fs::is_regular_file(st)) {
      std::string ext = lower_extension(p.string());
      if (TARGET_EXTS.count(ext)) {
        batch.files.push_back({p.filename().string(), file_type_label(ext), p.string()});
        batch.status = "Waiting";
      }
    }
  }
}

}  // namespace

void scanDirectory(const std::string& folder, VarnelleData& batch) {
  // A path with a NUL byte would name only its part before the NUL, again at every level.
  if (folder.find('\0') != std::string::npos) return;
  std::error_code ec;
  // The chosen folder itself may be reached through a link; links below it are not followed.
  if (!fs::is_directory(folder, ec)) return;
  ScanBudget budget;
  scan_folder(folder, 0, batch, budget);
}

void getFilesOfDir(const std::string& folder, std::vector<std::string>& out,
                   const std::string& prefix, const std::string& suffix) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code st_ec;
    if (it->is_directory(st_ec)) continue;
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(suffix)) {
      out.push_back(name);
    }
  }
}

}  // namespace ingest
