// The extraction pool: a few long-lived quilldex-extract children that read documents for the
// service. A document that crashes a child, or keeps it busy past the per-file limit, costs that
// document only: the child is killed and replaced, the caller gets kCrashed or kTimedOut, and the
// service goes on.
//
// Thread-safe: extract() may be called from several threads at once; each call takes one idle
// child (waiting for one when all are busy), so up to `processes` documents are read in parallel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ingest/extract_protocol.h"
#include "ingest/ocr_cache.h"
#include "platform/platform.h"

namespace ingest {

// One record of a document's answer that stands for a unit or a PDF page.
struct ExtractedUnit {
  // kUnit, kPageNotLoaded, kTextNotLoaded, kEmptyPage, or kOcrNeeded: a PDF page to be read from
  // its image (`text` holds what text its text layer has, used when it is not)
  RecordType state = RecordType::kUnit;
  std::string text;  // the unit's text for kUnit and kOcrNeeded, else empty
};

// Reading pages from their images (OCR), done by the same children at a lower priority.
struct OcrSettings {
  bool enabled = true;
  std::string languages = "eng";  // Tesseract's form, "eng+deu"
  std::chrono::milliseconds page_time_limit{std::chrono::seconds(30)};
  std::uint32_t max_pages_per_file = 500;  // later pages of a file keep their own text
  std::filesystem::path cache_dir;         // where read pages are kept; empty: nowhere
};

// What became of one page read from its image.
struct OcrPageResult {
  std::optional<OcrFailure> failure;  // nullopt: `text` was read
  std::string text;
  bool from_cache = false;
  bool cancelled = false;  // the pool stopped: nothing is known of the page
};

struct ExtractionResult {
  enum class Outcome {
    kDone,         // the document was read: `units` holds every unit (every page for a PDF)
    kFailed,       // the program refused the document: `failure` and `message` say why
    kCrashed,      // the child died or broke the protocol while reading it
    kTimedOut,     // the child took longer than the per-file limit
    kUnavailable,  // no child could be started, or the pool is stopped
  };
  Outcome outcome = Outcome::kUnavailable;
  FailureCode failure = FailureCode::kBadRequest;
  std::string message;
  std::vector<ExtractedUnit> units;
};

class ExtractionPool {
 public:
  struct Options {
    std::filesystem::path program;  // the quilldex-extract executable
    int processes = 0;              // 0: one per core, at most kMaxProcesses
    std::chrono::milliseconds file_time_limit{std::chrono::seconds(60)};
    std::vector<std::string> extra_arguments;  // passed to every child (tests: "--test-markers")
    // Per document: a larger file is refused unread, a PDF declaring more pages is refused before
    // any page is read; the service keeps no more than this many page records of one answer.
    std::uint64_t max_file_size = kDefaultMaxFileSize;
    std::uint32_t max_pages = kDefaultMaxPages;
    // Memory of each child; 0: the file size limit plus kMemoryHeadroom (the child holds the
    // whole file while it reads it).
    std::uint64_t memory_limit = 0;
    OcrSettings ocr;
  };
  static constexpr std::uint64_t kMemoryHeadroom = 1ull << 30;
  static constexpr int kMaxProcesses = 4;
  // A child is replaced after this many documents, so that memory the PDF library loses on odd
  // files (it does, on some fonts) cannot pile up in a long-lived process.
  static constexpr int kDocumentsPerChild = 200;
  // A text-layer request waits in the input of a busy child (one at most per child) when that
  // child reads a file no larger than this; behind a larger one it waits for an idle child.
  static constexpr std::uint64_t kQueueBehindBytes = 2u << 20;
  // Requests that may wait in a child's input: two of them fit in its pipe (the first perhaps not
  // read yet), so writing the second never blocks.
  static constexpr std::size_t kSmallRequestBytes = 4096;

  ExtractionPool() = default;
  ~ExtractionPool();  // stop()
  ExtractionPool(const ExtractionPool&) = delete;
  ExtractionPool& operator=(const ExtractionPool&) = delete;

  // Starts the children. False (with one line on standard error) when the program cannot be
  // started; the pool then stays stopped and extract() answers kUnavailable.
  bool start(Options options);

  // Kills every child and waits for extractions in progress to return (they answer
  // kUnavailable). Harmless when not started; the pool may be started again afterwards.
  void stop();

  bool running() const;
  int process_count() const;
  // The options in use (the defaults before start()).
  Options options() const;

  // Reads one document through an idle child and returns its units. Writes one line on standard
  // error when the child crashes or times out, and replaces it. With a known `expected`, the child
  // refuses (kFailed, kReadFailed or kOpenFailed) a file that is not that one any more. An answer
  // with more page records than max_pages, or more text than kMaxDocumentText, counts as a broken
  // child (kCrashed): the service never holds more than that for one document.
  ExtractionResult extract(DocumentKind kind, const std::string& path,
                           const FileIdentity& expected = {});

  // Reads page `page` (0-based) of the PDF at `path`, whose content hash is `hash`, from its
  // image. A page read before (same hash, page and languages) comes from the cache; otherwise an
  // idle child reads it, once no text-layer extraction waits for one (and, while text-layer work
  // went on in the last second, with one child left for it), and the outcome is cached: text, a
  // failure, or a time-out after the per-page limit (the child is then killed and replaced).
  OcrPageResult ocr_page(const std::string& hash, const std::string& path,
                         const FileIdentity& expected, std::uint32_t page);

  // Pages (ocr_page calls) waiting for a child; those taken from the cache are not counted.
  int pages_waiting_for_child() const;
  // Requests written to a busy child's input so far (they were read the moment it answered).
  std::uint64_t requests_sent_ahead() const;

  // Tells the pool that no text-layer extraction is coming for now (a batch's files have all
  // been started): page images may take every idle child at once instead of after the quiet
  // second, until text_work_coming().
  void text_work_drained();
  // Tells the pool that text-layer extractions come again (a batch begins): while they came in
  // the last second, page images leave one child to them.
  void text_work_coming();

 private:
  struct Worker {
    platform::PipedChild child;  // pid guarded by mu_; fds used by the worker's holder
    bool busy = false;
    int documents = 0;  // read by the current child
    // A second request written to the child's input while it reads the first; its caller waits
    // until the first is answered (handed_over), then reads its answer. `generation` changes
    // whenever the child is taken back, so that caller knows whether its request is still there.
    bool queued = false;
    bool handed_over = false;
    std::uint64_t generation = 0;
    std::uint64_t head_size = 0;   // bytes of the file the child reads now (0: unknown)
    bool head_background = false;  // the child reads a page image now
    bool head_small = false;       // the request it reads now is at most kSmallRequestBytes
    bool head_written = false;     // the request it reads now is in its input (before any other)
    bool queued_written = false;   // the queued request reached the child's input
    std::string carry;             // bytes of the queued request's answer read with the head's
  };

  platform::PipedChild launch_child() const;
  // One request through an idle child; `subject` and `consequence` word the console lines.
  // `size` is the file's size in bytes (0: unknown).
  ExtractionResult run(const std::string& path, const std::string& request,
                       std::size_t max_records, std::chrono::milliseconds time_limit,
                       bool background, std::uint64_t size, const std::string& subject,
                       const std::string& consequence);
  // Writes `request` (none when empty: it waits in the child's input already) and reads its
  // answer, starting with `carry` (bytes of it read with the answer before). Bytes read past the
  // answer go back in `carry` when `next_written` (read under mu_), else break the child.
  ExtractionResult run_request(platform::PipedChild& child, const std::string& request,
                               std::size_t max_records, std::chrono::milliseconds time_limit,
                               std::string& carry, const bool& next_written,
                               bool& child_broken) const;

  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  Options options_;               // constant while running
  std::vector<Worker> workers_;   // guarded by mu_
  bool running_ = false;          // guarded by mu_
  int busy_count_ = 0;            // guarded by mu_
  int waiting_foreground_ = 0;    // extract() calls waiting for a child; guarded by mu_
  int busy_background_ = 0;       // children reading page images; guarded by mu_
  int waiting_background_ = 0;    // ocr_page() calls waiting for a child; guarded by mu_
  std::uint64_t sent_ahead_ = 0;  // guarded by mu_
  std::chrono::steady_clock::time_point last_foreground_{};  // guarded by mu_
  bool text_drained_ = false;     // text_work_drained() and no text_work_coming() since; mu_
  OcrCache ocr_cache_;            // opened at the first page read from its image
  std::once_flag ocr_cache_opened_;
};

}  // namespace ingest
