#include "ingest/extractors.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <variant>

#include "ingest/extraction_trace.h"
#include "ingest/ocr_pages.h"
#include "textsearch/inverted_index.h"

namespace ingest {
namespace {

using Outcome = ExtractionResult::Outcome;

bool is_hash_error(const std::string& hash) { return hash.rfind("Error: ", 0) == 0; }

std::string hex_digest(const unsigned char* digest, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

// True when this content is already in the index, so the file needs no extraction at all. A hash
// that could not be computed proves nothing here: the file is then read and reported as usual.
bool already_indexed(const InvertedIndex& index, const std::string& hash) {
  return !is_hash_error(hash) && index.has_file_hash(hash);
}

// Adds the units of a DOCX or PPTX answer: every unit is a chunk, the first three also go to
// `first_units`.
void emit_chunks(InvertedIndex& index, const std::string& hash, const std::string& key,
                 const std::string& path, ExtractionResult& result,
                 std::vector<std::string>& first_units) {
  int emitted = 0;
  for (ExtractedUnit& unit : result.units) {
    if (unit.state != RecordType::kUnit) continue;
    if (emitted <= 2) first_units.push_back(unit.text);
    index.addDocument(Document{hash, path, key, std::move(unit.text)});
    ++emitted;
  }
}

}  // namespace

std::string getFileSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "Error: Could not open file";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return "Error: Init failed";
  }
  std::vector<char> block(65536);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    std::streamsize got = in.gcount();
    if (got > 0 && EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(got)) != 1) {
      return "Error: Update failed";
    }
  }
  if (in.bad()) return "Error: Update failed";  // a read error is not the end of the file
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return "Error: Finalize failed";
  return hex_digest(digest, length);
}

namespace {

ExtractionResult refused(Outcome outcome, FailureCode failure, std::string message) {
  ExtractionResult r;
  r.outcome = outcome;
  r.failure = failure;
  r.message = std::move(message);
  return r;
}

// The SHA-256 of an opened file, read from its descriptor in blocks. Gives up, with the answer
// the caller should pass on, on a read error, when `deadline` passes, or when the pool stops (the
// service is stopping).
std::variant<std::string, ExtractionResult> hash_opened_file(const OpenedFile& file,
                                                            const std::string& path,
                                                            std::chrono::steady_clock::time_point deadline,
                                                            const ExtractionPool& pool) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return refused(Outcome::kFailed, FailureCode::kReadFailed, "SHA-256 is not available");
  }
  std::vector<unsigned char> block(1 << 20);
  off_t offset = 0;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::cerr << "Reading " << path << " took too long; the file is skipped." << std::endl;
      return refused(Outcome::kTimedOut, FailureCode::kReadFailed, "time limit");
    }
    if (!pool.running()) {
      return refused(Outcome::kUnavailable, FailureCode::kReadFailed,
                     "the extraction pool is stopped");
    }
    ssize_t n = ::pread(file.fd(), block.data(), block.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return refused(Outcome::kFailed, FailureCode::kReadFailed, "Failed to read file: " + path);
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(n)) != 1) {
      return refused(Outcome::kFailed, FailureCode::kReadFailed, "Failed to read file: " + path);
    }
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return refused(Outcome::kFailed, FailureCode::kReadFailed, "SHA-256 failed");
  }
  return hex_digest(digest, length);
}

}  // namespace

PrefetchedFile prefetch_file(const ExtractionTargets& targets, DocumentKind kind, bool is_private,
                            const std::string& path) {
  PrefetchedFile file;
  extraction_trace("open", -1, path);
  const ExtractionPool::Options options = targets.pool.options();
  // One open, one fstat: a FIFO or device put there since the scan is refused without blocking,
  // an oversized file before a byte of it is read, and the child reads the very file hashed here.
  OpenedFile opened(path, options.max_file_size);
  if (!opened.ok()) {
    file.hash = "Error: Could not open file";
    FailureCode failure = opened.failure();
    if (failure != FailureCode::kTooLarge && kind != DocumentKind::kPdf) {
      failure = FailureCode::kOpenFailed;  // an archive that cannot be read does not open
    }
    file.result = refused(Outcome::kFailed, failure, opened.message());
    return file;
  }
  HashCache* cache = targets.hashes ? &targets.hashes->for_index(is_private) : nullptr;
  std::optional<std::string> cached;
  if (cache) {
    file.previous_hash = cache->last_hash(path);
    cached = cache->lookup(path, opened.identity());
  }
  if (cached) {
    file.hash = std::move(*cached);
  } else {
    auto hashed = hash_opened_file(opened, path,
                                   std::chrono::steady_clock::now() + options.file_time_limit,
                                   targets.pool);
    if (auto* failed = std::get_if<ExtractionResult>(&hashed)) {
      file.hash = "Error: Update failed";
      file.result = std::move(*failed);
      return file;
    }
    file.hash = std::get<std::string>(std::move(hashed));
    if (cache) cache->store(path, opened.identity(), file.hash);
  }
  file.identity = opened.identity();
  if (!already_indexed(targets.index_for(is_private), file.hash)) {
    file.result = targets.pool.extract(kind, path, opened.identity());
  }
  return file;
}

namespace {

// For an answer that is not kDone: writes the failure's line and returns the extractor's result
// for that kind of document. 0 for kDone.
int report_failure(DocumentKind kind, const ExtractionResult& result, const std::string& path) {
  switch (result.outcome) {
    case Outcome::kDone:
      return 0;
    case Outcome::kCrashed:
    case Outcome::kTimedOut:
      return -2;  // the pool has written the reason
    case Outcome::kUnavailable:
      std::cerr << "An error occurred: " << result.message << std::endl;
      return -2;
    case Outcome::kFailed:
      break;
  }
  if (result.failure == FailureCode::kTooLarge) {
    std::cerr << "An error occurred: " << result.message << ": " << path << std::endl;
    return -2;
  }
  switch (kind) {
    case DocumentKind::kPdf:
      if (result.failure == FailureCode::kOpenFailed) {
        std::cerr << "Failed to load document. Error code: " << result.message << std::endl;
        return -1;
      }
      break;
    case DocumentKind::kDocx:
      switch (result.failure) {
        case FailureCode::kOpenFailed:
          std::cerr << "Can't open file: " << path << std::endl;
          return -1;
        case FailureCode::kNoDocumentXml:
          std::cerr << "Can't find word/document.xml in the zip package" << std::endl;
          return -2;
        case FailureCode::kXmlParseFailed:
          std::cerr << "XML parse failed: " << result.message << std::endl;
          return -3;
        case FailureCode::kNoBody:
          return -4;
        default:
          break;
      }
      break;
    case DocumentKind::kPptx:
      if (result.failure == FailureCode::kOpenFailed) {
        std::cerr << "Can not open file: " << path << std::endl;
        return -1;
      }
      break;
    case DocumentKind::kOcrPage:
      break;
  }
  std::cerr << "An error occurred: " << result.message << std::endl;
  return -2;
}

// One line for the user on why a file could not be indexed.
std::string failure_reason(DocumentKind kind, const ExtractionResult& result) {
  switch (result.outcome) {
    case Outcome::kDone:
      return "";
    case Outcome::kCrashed:
      return "the extraction crashed";
    case Outcome::kTimedOut:
      return "the extraction took too long";
    case Outcome::kUnavailable:
      return "no extraction process could be started: " + result.message;
    case Outcome::kFailed:
      break;
  }
  switch (result.failure) {
    case FailureCode::kOpenFailed:
      return kind == DocumentKind::kPdf ? "not a readable PDF (damaged or password-protected; error " +
                                              result.message + ")"
                                        : "not a readable archive";
    case FailureCode::kReadFailed:
      return "the file cannot be read: " + result.message;
    case FailureCode::kNoDocumentXml:
      return "no word/document.xml in the archive";
    case FailureCode::kXmlParseFailed:
      return "word/document.xml does not parse: " + result.message;
    case FailureCode::kNoBody:
      return "word/document.xml has no body";
    default:
      return result.message.empty() ? "the file cannot be read" : result.message;
  }
}

// Remembers the file as failed, with the hash when one could be computed.
void remember_failure(InvertedIndex& index, const std::string& path, const std::string& hash,
                      const std::string& reason) {
  index.record_failure(path, is_hash_error(hash) ? std::string() : hash, reason);
}

// The file's hash and answer: the prefetched one when given, else read now.
PrefetchedFile take_or_read(const ExtractionTargets& targets, DocumentKind kind, bool is_private,
                            const std::string& path, PrefetchedFile* prefetched) {
  return prefetched != nullptr ? std::move(*prefetched)
                               : prefetch_file(targets, kind, is_private, path);
}

// A DOCX or PPTX file: chunks are emitted as units; only a complete answer registers the file.
int parse_chunked_file(DocumentKind kind, const ExtractionTargets& targets, const std::string& key,
                       bool is_private, const std::string& path,
                       std::vector<std::string>& first_units, PrefetchedFile* prefetched) {
  InvertedIndex& index = targets.index_for(is_private);
  try {
    PrefetchedFile file = take_or_read(targets, kind, is_private, path, prefetched);
    if (!file.result) return 0;  // this content is indexed already
    if (int code = report_failure(kind, *file.result, path); code != 0) {
      remember_failure(index, path, file.hash, failure_reason(kind, *file.result));
      return code;
    }
    if (!index.register_file(file.hash, path)) return 0;
    emit_chunks(index, file.hash, key, path, *file.result, first_units);
    index.set_file_status(path, true);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "An error occurred: " << e.what() << std::endl;
    remember_failure(index, path, "", e.what());
    return -2;
  }
}

}  // namespace

int parse_pdf_file(const ExtractionTargets& targets, const std::string& key, bool is_private,
                   const std::string& path, std::vector<std::string>& first_units,
                   PrefetchedFile* prefetched) {
  InvertedIndex& index = targets.index_for(is_private);
  try {
    PrefetchedFile file = take_or_read(targets, DocumentKind::kPdf, is_private, path, prefetched);
    if (!file.result) return 0;  // this content is indexed already
    const std::string& hash = file.hash;
    ExtractionResult& result = *file.result;
    if (int code = report_failure(DocumentKind::kPdf, result, path); code != 0) {
      // Remembered as failed: neither counted nor listed, and read again when added again.
      remember_failure(index, path, hash, failure_reason(DocumentKind::kPdf, result));
      return code;
    }
    if (!index.register_file(hash, path)) return 0;
    for (std::size_t i = 0; i < result.units.size(); ++i) {
      ExtractedUnit& unit = result.units[i];
      switch (unit.state) {
        case RecordType::kPageNotLoaded:
          std::cerr << "Failed to load page " << i << std::endl;
          break;
        case RecordType::kTextNotLoaded:
          std::cerr << "Failed to load text for page " << i << std::endl;
          break;
        case RecordType::kOcrNeeded:  // not read from its image: its own text, if any
          if (unit.text.find_first_not_of(" \n") == std::string::npos) break;
          [[fallthrough]];
        case RecordType::kUnit:
          if (i <= 2) first_units.push_back(unit.text);
          index.addDocument(Document{hash, path, key, std::move(unit.text)});
          break;
        default:  // a page without text adds nothing
          break;
      }
    }
    index.set_file_status(path, true);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "An error occurred: " << e.what() << std::endl;
    // A file registered before the failure keeps the pages it gave; any other is remembered.
    if (index.get_file_status(path) == false) {
      index.set_file_status(path, true);
    } else {
      remember_failure(index, path, "", e.what());
    }
    return -2;
  }
}

int parse_pdf_file(ExtractionPool& pool, const std::string& path, std::vector<std::string>& pages) {
  try {
    ExtractionResult result = pool.extract(DocumentKind::kPdf, path);
    if (int code = report_failure(DocumentKind::kPdf, result, path); code != 0) return code;
    if (pages_needing_ocr(result) > 0) {
      // Pages read from images are kept by content: the file is hashed the way indexing does,
      // and the child reads that very file.
      OpenedFile opened(path, pool.options().max_file_size);
      if (opened.ok()) {
        auto hashed = hash_opened_file(
            opened, path, std::chrono::steady_clock::now() + pool.options().file_time_limit, pool);
        if (auto* hash = std::get_if<std::string>(&hashed)) {
          complete_ocr(pool, *hash, path, opened.identity(), result);
        }
      }
    }
    pages.reserve(pages.size() + result.units.size());
    for (ExtractedUnit& unit : result.units) pages.push_back(std::move(unit.text));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "An error occurred: " << e.what() << std::endl;
    return -2;
  }
}

int parse_docx_file(const ExtractionTargets& targets, const std::string& key, bool is_private,
                    const std::string& path, std::vector<std::string>& first_units,
                    PrefetchedFile* prefetched) {
  return parse_chunked_file(DocumentKind::kDocx, targets, key, is_private, path, first_units,
                            prefetched);
}

int parse_pptx_file(const ExtractionTargets& targets, const std::string& key, bool is_private,
                    const std::string& path, std::vector<std::string>& first_units,
                    PrefetchedFile* prefetched) {
  return parse_chunked_file(DocumentKind::kPptx, targets, key, is_private, path, first_units,
                            prefetched);
}

}  // namespace ingest
