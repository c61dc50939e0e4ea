// InvertedIndex and TextIndexes: the source of a document; the members of a hit that tell it.
#include "textsearch/doc_source.h"

#include "textsearch/hit_snippet.h"
#include "textsearch/text_indexes.h"

std::vector<std::optional<DocSource>> InvertedIndex::sources_of(const std::vector<int32_t>& ids) const {
  std::vector<std::optional<DocSource>> out(ids.size());
  // One pass over the files for all the ids: a search asks for a handful at a time.
  auto place = [&](const FileRecord& run, int64_t end) {
    for (size_t k = 0; k < ids.size(); ++k) {
      if (!out[k] && ids[k] >= run.first_id && ids[k] < end) {
        out[k] = DocSource{run.path, ids[k] - run.first_id + 1};
      }
    }
  };
  std::lock_guard files(files_mutex_);
  for (const auto& entry : file_runs_) place(entry.second, int64_t{entry.second.first_id} + entry.second.count);
  // The file being indexed owns every id from its first on.
  if (open_file_) place(*open_file_, next_doc_id_.load());
  return out;
}

std::optional<DocSource> InvertedIndex::source_of(int32_t id) const { return sources_of({id}).front(); }

std::optional<std::string> InvertedIndex::path_of_hash(const std::string& hash) const {
  std::lock_guard files(files_mutex_);
  for (const auto& [path, file_hash] : file_paths_) {
    if (file_hash == hash && file_status_.count(path) && file_status_.at(path)) return path;
  }
  return std::nullopt;
}

std::optional<DocSource> TextIndexes::source_of(bool is_private, int32_t id) const {
  return (is_private ? varnelle_private_text_index : varnelle_text_index).source_of(id);
}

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
      hit["file"] = sources[k]->path;
      hit["page"] = sources[k]->page;
    } else {
      // An index written before files had records (or a file forgotten while the search ran):
      // the path of the document's content, when a finished file has it; the page is unknown.
      std::optional<std::string> path = doc.path.empty() ? index.path_of_hash(doc.file_hash) : doc.path;
      hit["file"] = path ? nlohmann::json(*path) : nlohmann::json(nullptr);
      hit["page"] = nullptr;
    }
    Snippet snippet = make_snippet(doc.text, terms);
    nlohmann::json highlights = nlohmann::json::array();
    for (const auto& [begin, end] : snippet.highlights) highlights.push_back({begin, end});
    hit["snippet"] = std::move(snippet.text);
    hit["highlights"] = std::move(highlights);
  }
}
