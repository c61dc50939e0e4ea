// InvertedIndex and TextIndexes: the source of a document; the members of a hit that tell it.
#include "textsearch/doc_source.h"

#include "base/utf8.h"
#include "textsearch/hit_snippet.h"
#include "textsearch/text_indexes.h"

std::vector<std::optional<FileRecord>> FileRegistry::runs_holding(const std::vector<int32_t>& ids,
                                                                   int32_t next_id) const {
  std::vector<std::optional<FileRecord>> out(ids.size());
  auto place = [&](const FileRecord& run, int64_t end) {
    for (size_t k = 0; k < ids.size(); ++k) {
      if (!out[k] && ids[k] >= run.first_id && ids[k] < end) out[k] = run;
    }
  };
  std::lock_guard lock(mutex_);
  for (const auto& entry : runs_) place(entry.second, int64_t{entry.second.first_id} + entry.second.count);
  if (open_file_) place(*open_file_, next_id);
  return out;
}

std::optional<std::string> FileRegistry::path_of_hash(const std::string& hash) const {
  std::lock_guard lock(mutex_);
  for (const auto& [path, file_hash] : paths_) {
    auto status = status_.find(path);
    if (file_hash == hash && status != status_.end() && status->second) return path;
  }
  return std::nullopt;
}

std::vector<std::optional<DocSource>> InvertedIndex::sources_of(const std::vector<int32_t>& ids) const {
  const std::vector<std::optional<FileRecord>> runs = files_.runs_holding(ids, next_doc_id_.load());
  std::vector<std::optional<DocSource>> out(ids.size());
  for (size_t k = 0; k < ids.size(); ++k) {
    if (runs[k]) out[k] = DocSource{runs[k]->path, ids[k] - runs[k]->first_id + 1};
  }
  return out;
}

std::optional<DocSource> InvertedIndex::source_of(int32_t id) const { return sources_of({id}).front(); }

std::optional<std::string> InvertedIndex::path_of_hash(const std::string& hash) const {
  return files_.path_of_hash(hash);
}

std::optional<DocSource> TextIndexes::source_of(bool is_private, int32_t id) const {
  return (is_private ? varnelle_private_text_index : varnelle_text_index).source_of(id);
}

namespace {

// File names are bytes; a reply is UTF-8. A path that is not valid UTF-8 is shown with U+FFFD in
// place of each ill-formed sequence, as "/list" shows it (the file itself is found by its bytes,
// which the index keeps).
nlohmann::json shown_path(const std::string& path) { return valid_utf8(path); }

}  // namespace

void add_hit_sources(const InvertedIndex& index, const std::string& query,
                     const std::vector<std::pair<int32_t, std::shared_ptr<const Document>>>& shown,
                     nlohmann::json& hits) {
  if (shown.empty()) return;
  std::vector<int32_t> ids;
  ids.reserve(shown.size());
  for (const auto& entry : shown) ids.push_back(entry.first);
  const std::vector<std::optional<DocSource>> sources = index.sources_of(ids);
  const std::vector<std::string> terms = highlight_terms(query);
  for (size_t k = 0; k < shown.size() && k < hits.size(); ++k) {
    const Document& doc = *shown[k].second;
    nlohmann::json& hit = hits[k];
    if (sources[k]) {
      hit["file"] = shown_path(sources[k]->path);
      hit["page"] = sources[k]->page;
    } else {
      // An index written before files had records (or a file forgotten while the search ran):
      // the path of the document's content, when a finished file has it; the page is unknown.
      std::optional<std::string> path = doc.path.empty() ? index.path_of_hash(doc.file_hash) : doc.path;
      hit["file"] = path ? shown_path(*path) : nlohmann::json(nullptr);
      hit["page"] = nullptr;
    }
    Snippet snippet = make_snippet(doc.text, terms);
    nlohmann::json highlights = nlohmann::json::array();
    for (const auto& [begin, end] : snippet.highlights) highlights.push_back({begin, end});
    hit["snippet"] = std::move(snippet.text);
    hit["highlights"] = std::move(highlights);
  }
}
