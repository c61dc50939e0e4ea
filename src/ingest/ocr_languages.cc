/*
 * Finds which Tesseract language data is installed, turns the system locale into a default
 * language set, and checks a set the user gives. tessdata_folders() lists the folders that both
 * default_ocr_languages() and check_ocr_languages() pass to installed(), which looks in each
 * folder for a regular file named "<name>.traineddata". The default set always starts with "eng"
 * and only gains languages that map from a locale and are installed.
 */
#include "ingest/ocr_languages.h"

#include <cstdlib>
#include <map>
#include <system_error>

namespace ingest {
namespace {

bool installed(const std::string& language, const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) {
    std::error_code ec;
    // The error_code overload makes a missing or unreadable folder count as "not here" instead of
    // throwing.
    if (std::filesystem::is_regular_file(folder / (language + ".traineddata"), ec)) return true;
  }
  return false;
}

// Tesseract's name of the language of a locale name ("de_DE.UTF-8", "pt_BR", "zh_TW").
std::optional<std::string> tesseract_language(const std::string& locale) {
  static const std::map<std::string, std::string> kNames = {
      {"ar", "ara"}, {"bg", "bul"}, {"ca", "cat"}, {"cs", "ces"}, {"da", "dan"}, {"de", "deu"},
      {"el", "ell"}, {"es", "spa"}, {"et", "est"}, {"fi", "fin"}, {"fr", "fra"}, {"he", "heb"},
      {"hi", "hin"}, {"hr", "hrv"}, {"hu", "hun"}, {"id", "ind"}, {"it", "ita"}, {"ja", "jpn"},
      {"ko", "kor"}, {"lt", "lit"}, {"lv", "lav"}, {"nb", "nor"}, {"nl", "nld"}, {"nn", "nor"},
      {"no", "nor"}, {"pl", "pol"}, {"pt", "por"}, {"ro", "ron"}, {"ru", "rus"}, {"sk", "slk"},
      {"sl", "slv"}, {"sr", "srp"}, {"sv", "swe"}, {"th", "tha"}, {"tr", "tur"}, {"uk", "ukr"},
      {"vi", "vie"}};
  // The code is the part before the first '_', '.' or '@'. For example, "de_DE.UTF-8" gives "de",
  // and "sr@latin" gives "sr". "C" and "en_US" are not in the table, so they give nullopt.
  const std::string code = locale.substr(0, locale.find_first_of("_.@"));
  // The region is searched in the whole locale string, so "zh_TW.UTF-8" and "zh_HK" give
  // "chi_tra", and any other "zh" locale gives "chi_sim".
  if (code == "zh") {
    return locale.find("TW") != std::string::npos || locale.find("HK") != std::string::npos
               ? "chi_tra"
               : "chi_sim";
  }
  auto it = kNames.find(code);
  if (it == kNames.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::vector<std::filesystem::path> tessdata_folders() {
  std::vector<std::filesystem::path> folders;
  // An empty TESSDATA_PREFIX is ignored. When it is set, that folder is searched before Debian's.
  if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix != nullptr && *prefix != '\0') {
    folders.emplace_back(prefix);
  }
  folders.emplace_back("/usr/share/tesseract-ocr/5/tessdata");
  folders.emplace_back("/usr/share/tesseract-ocr/4.00/tessdata");
  return folders;
}

std::string default_ocr_languages(const std::vector<std::filesystem::path>& folders) {
  std::string languages = "eng";
  std::vector<std::string> locales;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') locales.emplace_back(v);
  }
  // LANGUAGE is a colon-separated list, read after the single-valued variables. Empty items are
  // skipped, so "de::fr" yields "de" and "fr".
  if (const char* v = std::getenv("LANGUAGE"); v != nullptr) {
    std::string list = v;
    for (std::size_t start = 0; start < list.size();) {
      std::size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      if (end > start) locales.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const std::string& locale : locales) {
    std::optional<std::string> language = tesseract_language(locale);
    if (!language || !installed(*language, folders)) continue;
    // Wrapping both sides in '+' matches whole names only. With "eng+deu" and a second German
    // locale, "+eng+deu+" holds "+deu+", so "deu" is not added twice.
    if (("+" + languages + "+").find("+" + *language + "+") != std::string::npos) continue;
    languages += "+" + *language;
  }
  return languages;
}

std::optional<std::string> check_ocr_languages(const std::string& languages,
                                               const std::vector<std::filesystem::path>& folders) {
  // Both an empty set and one over 200 characters get the same message.
  if (languages.empty() || languages.size() > 200) return "no OCR language given";
  // The loop runs while `start <= size`, so a trailing '+' still produces an empty last name. For
  // "eng+", start becomes 4 after "eng", and the empty name is reported. When `end` reaches the
  // size, `start` passes it and the loop ends.
  for (std::size_t start = 0; start <= languages.size();) {
    std::size_t end = languages.find('+', start);
    if (end == std::string::npos) end = languages.size();
    const std::string name = languages.substr(start, end - start);
    if (name.empty()) return "an empty OCR language name in \"" + languages + "\"";
    for (char c : name) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '_';
      if (!ok) return "\"" + name + "\" is not an OCR language name";
    }
    // The character check runs first, so a name reaching installed() contains no '/' or '.'.
    if (!installed(name, folders)) {
      return "the OCR language \"" + name + "\" is not installed (Debian package tesseract-ocr-" +
             name + ")";
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace ingest
