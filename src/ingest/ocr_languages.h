// The languages pages are read in from their images: Tesseract's language data installed on this
// machine, the default set, and the check of a set the user gives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ingest {

// Where Tesseract's language data may be: $TESSDATA_PREFIX, then Debian's folders.
std::vector<std::filesystem::path> tessdata_folders();

// "eng" plus the installed languages that match the system locale (LC_ALL, LC_MESSAGES, LANG,
// LANGUAGE), joined with '+' the way Tesseract takes them: "eng+deu" under de_DE.UTF-8 with
// tesseract-ocr-deu installed.
std::string default_ocr_languages(const std::vector<std::filesystem::path>& folders);

// Checks a set such as "eng+deu": every name made of letters, digits and '_' and installed.
// Returns the error to show, or nullopt.
std::optional<std::string> check_ocr_languages(const std::string& languages,
                                               const std::vector<std::filesystem::path>& folders);

}  // namespace ingest
