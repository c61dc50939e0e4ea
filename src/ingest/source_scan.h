// Turning the user's sources into files to index: the folder scan that skips software project
// trees, the extension filter, and a flat file lister.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace ingest {

struct VarnelleData;

// Lower-case extensions (with the dot) of the files that are indexed.
extern const std::set<std::string> TARGET_EXTS;
// Entry names that mark a folder as a software project; compared after ASCII lower-casing.
extern const std::set<std::string> PROJECT_INDICATORS;

// One file queued for indexing.
struct FileDetail {
  std::string name;  // last path component, with extension
  std::string type;  // "pdf", "docx", "pptx", ... (see file_type_label)
  std::string path;  // full path
};

// The lower-cased extension of `path` including the dot ("" when it has none).
std::string lower_extension(const std::string& path);

// The type label of a lower-cased extension: ".pdf" "pdf", ".docx" "docx", ".xls" "xls", ".ppt"
// "ppt", ".pptx" "pptx", ".md"/".markdown" "markdown"; "" for anything else.
std::string file_type_label(const std::string& ext);

// True when `folder` has a direct entry (file or folder) whose lower-cased name is a project
// indicator. False for a missing folder or any error while listing.
bool containsProjectIndicator(const std::string& folder);

// Bounds of one folder scan: folders deeper than kScanMaxDepth levels below the scanned one are
// skipped, and the scan stops (with one line on standard error) after kScanMaxEntries entries.
inline constexpr int kScanMaxDepth = 64;
inline constexpr size_t kScanMaxEntries = 2'000'000;

// Appends to `batch` every file below `folder` whose extension is in TARGET_EXTS, recursing into
// sub-folders but skipping project trees wholesale, and sets the batch status to "Waiting" when it
// appends one. Symbolic links and special files are ignored (so link loops cannot occur);
// unreadable folders are skipped. A missing path, a file path or a path holding a NUL byte adds
// nothing. The scan keeps to the bounds above.
void scanDirectory(const std::string& folder, VarnelleData& batch);

// Appends the names (not paths) of the regular files directly in `folder` whose names start with
// `prefix` and end with `suffix`. A folder that cannot be listed adds nothing.
void getFilesOfDir(const std::string& folder, std::vector<std::string>& out,
                   const std::string& prefix, const std::string& suffix);

}  // namespace ingest
