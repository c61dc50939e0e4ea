/*
 * Answers a question from a paper through its vector engine. On the first retrieve for a paper
 * key, read_pages extracts the pages through the pool; each page is chunked by
 * splitTextBySentence, embedded and stored with its page and running chunk number. Later calls
 * reuse the engine found by key. The question is then embedded, checked against the embedding
 * dimension and searched, and the hits are copied into the Retrieval. Every failure returns
 * through failed() with a reason for the user.
 */
#include "agents/paper_retrieval.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "agents/paper_chunks.h"

namespace agents {

namespace {

Retrieval failed(std::string why) { return {false, {}, std::move(why)}; }

// Chooses the extractor by a case-insensitive suffix: ".docx" and ".pptx" map to their kinds, and
// any other path, even one with no extension, is read as a PDF.
ingest::DocumentKind kind_of(const std::string& path) {
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto ends_with = [&](const char* suffix) {
    const std::string s(suffix);
    return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
  };
  if (ends_with(".docx")) return ingest::DocumentKind::kDocx;
  if (ends_with(".pptx")) return ingest::DocumentKind::kPptx;
  return ingest::DocumentKind::kPdf;
}

// The page texts of the paper's file, or why they cannot be had.
std::optional<std::vector<std::string>> read_pages(ingest::ExtractionPool& pool,
                                                   const std::string& path, std::string& why) {
  using Outcome = ingest::ExtractionResult::Outcome;
  ingest::ExtractionResult result = pool.extract(kind_of(path), path);
  switch (result.outcome) {
    case Outcome::kDone:
      break;
    case Outcome::kFailed:
      why = "the file " + path + " could not be read" +
            (result.message.empty() ? std::string() : ": " + result.message);
      return std::nullopt;
    case Outcome::kCrashed:
      why = "the document reader crashed on " + path;
      return std::nullopt;
    case Outcome::kTimedOut:
      why = "reading " + path + " took too long";
      return std::nullopt;
    case Outcome::kUnavailable:
      why = "the document reader (quilldex-extract) is not available";
      return std::nullopt;
  }
  std::vector<std::string> pages;
  bool any_text = false;
  for (const ingest::ExtractedUnit& unit : result.units) {
    // A unit not of kUnit state still takes a page slot, as an empty string, so page positions
    // stay aligned with the extractor's units.
    pages.push_back(unit.state == ingest::RecordType::kUnit ? unit.text : std::string());
    // A page counts as text only when the sentence splitter finds a non-blank sentence in it, so
    // pages of whitespace alone leave any_text false.
    if (!simpleSentenceSplit(pages.back()).empty()) any_text = true;
  }
  if (!any_text) {
    why = "the file " + path + " holds no text (a scan without a text layer?)";
    return std::nullopt;
  }
  return pages;
}

}  // namespace

Retrieval VectorPaperRetrieval::retrieve(const AgentProcessingDoc& paper,
                                         const std::string& question) {
  if (!embedding_->is_embedding_server_ok) {
    return failed(
        "semantic search is not running (the embedding server and its model are needed to pick "
        "the passages)");
  }

  // An engine found by key means the paper was indexed earlier, so its file is not read again.
  std::shared_ptr<PaperEngine> engine = vdb_engines_.find_paper(paper.key);
  if (!engine) {
    std::string why;
    std::optional<std::vector<std::string>> pages = read_pages(extraction_pool_, paper.path, why);
    if (!pages) return failed(why);
    engine = vdb_engines_.create_paper(paper.key);
    if (!engine) return failed("no vector engine could be made for the paper");
    // Numbered across all pages and advanced only after add_chunk returns, so a chunk that throws
    // is logged and leaves no gap in the numbers.
    int32_t chunk_no = 0;
    for (size_t page = 0; page < pages->size(); ++page) {
      for (std::string& chunk : splitTextBySentence((*pages)[page])) {
        try {
          PaperChunk doc;
          doc.chunk_no = chunk_no;
          doc.page_no = static_cast<int32_t>(page);
          doc.source = paper.name;
          std::optional<std::vector<float>> vector = embedding_->embed_chunk(chunk);
          if (vector) doc.embedding = std::move(*vector);
          doc.content = std::move(chunk);
          engine->add_chunk(doc);
          ++chunk_no;
        } catch (const std::exception& e) {
          std::cerr << e.what() << std::endl;
        }
      }
    }
  }

  std::optional<std::vector<float>> query = embedding_->embed_prompt(question);
  // A vector of the wrong length is treated like no vector at all.
  if (!query || query->size() != semantic::kEmbeddingDimension) {
    return failed("the embedding server gave no usable vector for the question");
  }
  std::optional<std::vector<PaperPassage>> found = engine->search(*query);
  if (!found) return failed("the search in the paper's vectors failed");
  if (found->empty()) return failed("no passage of the paper was found in its vectors");
  Retrieval out;
  out.ok = true;
  for (PaperPassage& p : *found) {
    out.passages.push_back({p.page_no, std::move(p.page_content), std::move(p.source)});
  }
  return out;
}

}  // namespace agents
