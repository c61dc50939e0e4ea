#include "ingest/extraction_pool.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <thread>
#include <utility>

#include "ingest/extraction_trace.h"

namespace ingest {
namespace {

using Outcome = ExtractionResult::Outcome;
using Clock = std::chrono::steady_clock;

// Reads the records of one answer from a child's output, with one deadline for the whole answer.
class AnswerReader {
 public:
  // `start`: bytes of this answer read from the pipe before (with the answer before it).
  AnswerReader(int fd, Clock::time_point deadline, std::string start)
      : fd_(fd), deadline_(deadline), buffer_(std::move(start)) {}

  // Makes `n` bytes available at pos(). 0 on success, or the read_from_child code that stopped it
  // (0 end of stream, -1 error, -2 deadline).
  long fill(std::size_t n) {
    while (buffer_.size() - pos_ < n) {
      if (pos_ > 0 && pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
      }
      char chunk[65536];
      long r = platform::read_from_child(fd_, chunk, sizeof chunk, deadline_);
      if (r <= 0) return r == 0 ? 0 : r;
      buffer_.append(chunk, static_cast<std::size_t>(r));
    }
    return 1;
  }
  const char* data() const { return buffer_.data() + pos_; }
  void consume(std::size_t n) { pos_ += n; }
  bool has_leftover() const { return pos_ < buffer_.size(); }
  std::string take_leftover() { return buffer_.substr(pos_); }

 private:
  int fd_;
  Clock::time_point deadline_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

ExtractionResult unavailable(std::string message) {
  ExtractionResult r;
  r.outcome = Outcome::kUnavailable;
  r.message = std::move(message);
  return r;
}

}  // namespace

ExtractionPool::~ExtractionPool() { stop(); }

platform::PipedChild ExtractionPool::launch_child() const {
  std::vector<std::string> argv{options_.program.string(), "--max-file-size",
                                std::to_string(options_.max_file_size), "--max-pages",
                                std::to_string(options_.max_pages)};
  if (options_.ocr.enabled) {
    argv.insert(argv.end(), {"--ocr", "on", "--ocr-languages", options_.ocr.languages,
                             "--ocr-page-ms",
                             std::to_string(std::max<long long>(1, options_.ocr.page_time_limit.count()))});
  } else {
    argv.insert(argv.end(), {"--ocr", "off"});
  }
  argv.insert(argv.end(), options_.extra_arguments.begin(), options_.extra_arguments.end());
  platform::ChildLimits limits;
  limits.memory_bytes = options_.memory_limit != 0 ? options_.memory_limit
                                                   : options_.max_file_size + kMemoryHeadroom;
  platform::PipedChild child = platform::launch_with_pipes(argv, limits);
  // The child writes its answer in pieces of up to 1 MiB: a pipe that holds one lets it go on to
  // the next request while the service is still reading the last answer, instead of waiting for
  // it in a write. Without the larger pipe (a system limit), it merely waits more often.
  if (child.ok()) ::fcntl(child.stdout_fd, F_SETPIPE_SZ, 1 << 20);
  return child;
}

bool ExtractionPool::start(Options options) {
  stop();
  if (options.processes <= 0) {
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    options.processes = std::clamp(cores, 1, kMaxProcesses);
  }
  options.processes = std::min(options.processes, kMaxProcesses);
  std::lock_guard lock(mu_);
  options_ = std::move(options);
  workers_.assign(static_cast<std::size_t>(options_.processes), Worker{});
  for (Worker& w : workers_) {
    w.child = launch_child();
    if (!w.child.ok()) {
      std::cerr << "Cannot start the extraction program " << options_.program.string() << ": "
                << std::strerror(w.child.error) << std::endl;
      for (Worker& started : workers_) {
        if (started.child.ok()) platform::finish_piped_child(started.child, true);
      }
      workers_.clear();
      return false;
    }
  }
  running_ = true;
  return true;
}

void ExtractionPool::stop() {
  std::vector<platform::PipedChild> idle;
  {
    std::unique_lock lock(mu_);
    running_ = false;
    for (Worker& w : workers_) {
      if (!w.child.ok()) continue;
      if (w.busy) {
        // Its holder sees the end of the stream, reaps the child and returns kUnavailable.
        platform::kill_process(w.child.pid);
      } else {
        idle.push_back(w.child);
        w.child = platform::PipedChild{};
      }
    }
    idle_cv_.notify_all();
    idle_cv_.wait(lock, [this] { return busy_count_ == 0; });
    workers_.clear();
  }
  for (platform::PipedChild& child : idle) platform::finish_piped_child(child, true);
}

bool ExtractionPool::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

int ExtractionPool::process_count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(workers_.size());
}

ExtractionPool::Options ExtractionPool::options() const {
  std::lock_guard lock(mu_);
  return options_;
}

ExtractionResult ExtractionPool::extract(DocumentKind kind, const std::string& path,
                                         const FileIdentity& expected) {
  // What one answer may hold: a well-behaved child ends with kTooLarge before it gets there.
  const std::size_t max_records =
      kind == DocumentKind::kPdf
          ? options().max_pages
          : static_cast<std::size_t>(kMaxDocumentText / kMaxCharactersLength) + 1;
  return run(path, encode_request(kind, path, expected), max_records, options().file_time_limit,
             false, expected.size, "Extraction of " + path, "the file is skipped");
}

OcrPageResult ExtractionPool::ocr_page(const std::string& hash, const std::string& path,
                                       const FileIdentity& expected, std::uint32_t page) {
  const Options options = this->options();
  OcrPageResult out;
  if (!options.ocr.enabled) {
    out.failure = OcrFailure::kUnavailable;
    return out;
  }
  if (!options.ocr.cache_dir.empty()) {
    std::call_once(ocr_cache_opened_, [&] { ocr_cache_.open(options.ocr.cache_dir); });
  }
  if (auto cached = ocr_cache_.find(hash, page, options.ocr.languages)) {
    out.failure = cached->failure;
    out.text = std::move(cached->text);
    out.from_cache = true;
    return out;
  }
  // The child stops recognition after the limit in CPU time; on the clock, a busy machine may
  // take a few times that, and drawing the page and loading the engine come on top.
  const auto limit = 4 * options.ocr.page_time_limit + std::chrono::seconds(30);
  ExtractionResult r = run(path, encode_ocr_request(path, expected, page), 1,
                           std::chrono::duration_cast<std::chrono::milliseconds>(limit), true,
                           expected.size, "Reading page " + std::to_string(page + 1) + " of " + path +
                               " from its image",
                           "the page is left without text");
  switch (r.outcome) {
    case Outcome::kDone:
      if (r.units.size() == 1 && r.units[0].state == RecordType::kUnit) {
        out.text = std::move(r.units[0].text);
      } else if (r.units.size() == 1 && r.units[0].state == RecordType::kOcrFailed &&
                 r.units[0].text.size() == 1) {
        out.failure = static_cast<OcrFailure>(static_cast<unsigned char>(r.units[0].text[0]));
      } else {
        out.failure = OcrFailure::kNotRecognised;
      }
      break;
    case Outcome::kTimedOut:
      out.failure = OcrFailure::kTimedOut;
      break;
    case Outcome::kCrashed:
      out.failure = OcrFailure::kNotRecognised;  // a page that crashes the engine will again
      break;
    case Outcome::kFailed:
      // The file itself: changed since it was hashed, or gone. Nothing to keep for this content.
      out.failure = OcrFailure::kNotRendered;
      return out;
    case Outcome::kUnavailable:
      out.cancelled = true;
      return out;
  }
  // An engine that could not be loaded says nothing of the page: it is tried again next time.
  if (out.failure != OcrFailure::kUnavailable) {
    ocr_cache_.store(hash, page, options.ocr.languages, OcrCache::Entry{out.failure, out.text});
  }
  return out;
}

std::uint64_t ExtractionPool::requests_sent_ahead() const {
  std::lock_guard lock(mu_);
  return sent_ahead_;
}

int ExtractionPool::pages_waiting_for_child() const {
  std::lock_guard lock(mu_);
  return waiting_background_;
}

void ExtractionPool::text_work_drained() {
  {
    std::lock_guard lock(mu_);
    text_drained_ = true;
  }
  idle_cv_.notify_all();
}

void ExtractionPool::text_work_coming() {
  std::lock_guard lock(mu_);
  text_drained_ = false;
}

ExtractionResult ExtractionPool::run(const std::string& path, const std::string& request,
                                     std::size_t max_records,
                                     std::chrono::milliseconds time_limit, bool background,
                                     std::uint64_t size, const std::string& subject,
                                     const std::string& consequence) {
  // A NUL would cut the path short in the child and make it read another file.
  if (path.size() > kMaxPathLength || path.find('\0') != std::string::npos) {
    ExtractionResult result;
    result.outcome = Outcome::kFailed;
    result.failure = FailureCode::kReadFailed;
    result.message = "Failed to open file: " + path;
    return result;
  }
  extraction_trace(background ? "want-page" : "want", -1, path);
  std::size_t index = 0;
  platform::PipedChild child;
  bool queued = false;   // this request waited in the input of a busy child
  bool written = false;  // it was written there
  bool sent = false;     // and is there still, in the child that reads it next
  const bool small_request = request.size() <= kSmallRequestBytes;
  std::uint64_t generation = 0;
  {
    std::unique_lock lock(mu_);
    auto idle = [this] {
      return std::any_of(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.busy; });
    };
    // A busy child this request may wait behind: it reads a text-layer file (page images are
    // long) no larger than kQueueBehindBytes, has no request waiting yet, and is not due to be
    // replaced; both requests are small. Of those, the one reading the smallest file.
    auto queue_behind = [&]() -> std::optional<std::size_t> {
      std::optional<std::size_t> best;
      if (background || !small_request) return best;
      for (std::size_t i = 0; i < workers_.size(); ++i) {
        const Worker& w = workers_[i];
        if (!w.busy || !w.head_written || w.queued || w.handed_over || w.head_background ||
            !w.head_small || !w.child.ok() ||
            w.head_size > kQueueBehindBytes || w.documents + 2 > kDocumentsPerChild) {
          continue;
        }
        if (!best || w.head_size < workers_[*best].head_size) best = i;
      }
      return best;
    };
    if (background) {
      // Page images wait for text-layer work: they take a child only when no extraction waits
      // for one, and while extractions went on in the last second, never the last idle child.
      auto may_start = [&] {
        if (!running_) return true;
        if (waiting_foreground_ > 0 || !idle()) return false;
        // Extractions still under way when no more are coming (the batch's last files) need
        // no child kept for them.
        const bool text_work_recent =
            !text_drained_ &&
            std::chrono::steady_clock::now() - last_foreground_ < std::chrono::seconds(1);
        return !text_work_recent || busy_background_ + 1 < static_cast<int>(workers_.size()) ||
               workers_.size() == 1;
      };
      // Polled as well: the second since the last extraction passes without a notification.
      ++waiting_background_;
      while (!may_start()) idle_cv_.wait_for(lock, std::chrono::milliseconds(200));
      --waiting_background_;
    } else {
      ++waiting_foreground_;
      idle_cv_.wait(lock, [&] { return !running_ || idle() || queue_behind().has_value(); });
      --waiting_foreground_;
      last_foreground_ = std::chrono::steady_clock::now();
    }
    if (!running_) {
      idle_cv_.notify_all();
      return unavailable("the extraction pool is stopped");
    }
    if (idle()) {
      while (workers_[index].busy) ++index;
      workers_[index].busy = true;
      workers_[index].head_size = size;
      workers_[index].head_background = background;
      workers_[index].head_small = small_request;
      workers_[index].head_written = false;
    } else {
      // Every child is busy: the request waits in the input of one reading a small file, so that
      // the child goes on with it the moment it has answered, without waiting for this thread.
      // Both requests are small, so the pipe holds them without blocking this write, which is
      // made under the lock so that the child's descriptors cannot be closed meanwhile.
      index = *queue_behind();
      workers_[index].queued = true;
      queued = true;
      written = platform::write_to_child(workers_[index].child.stdin_fd, request);
      workers_[index].queued_written = written;
      if (written) ++sent_ahead_;
    }
    ++busy_count_;
    if (background) ++busy_background_;
    child = workers_[index].child;
    generation = workers_[index].generation;
  }
  if (queued) {
    if (written) extraction_trace("queued", static_cast<long>(index), path);
    std::unique_lock lock(mu_);
    // The request before this one is answered (or its child is gone): this one is the head now.
    idle_cv_.wait(lock, [&] { return workers_[index].handed_over; });
    workers_[index].handed_over = false;
    workers_[index].head_size = size;
    workers_[index].head_background = false;
    workers_[index].head_small = true;
    child = workers_[index].child;
    // The child that holds the request still runs: its answer comes next. Otherwise (a crash or
    // time-out of the request before, a stop) the request is sent again to a fresh child below.
    sent = written && child.ok() && workers_[index].generation == generation;
    workers_[index].head_written = sent;
  }
  auto release = [&](const platform::PipedChild& keep) {
    std::lock_guard lock(mu_);
    if (!keep.ok()) workers_[index].documents = 0;
    workers_[index].child = keep;
    if (workers_[index].queued) {
      // The request queued behind this one becomes the head; the child stays busy.
      workers_[index].queued = false;
      workers_[index].queued_written = false;
      workers_[index].handed_over = true;
    } else {
      workers_[index].busy = false;
    }
    --busy_count_;
    if (background) --busy_background_;
    if (!background) last_foreground_ = std::chrono::steady_clock::now();
    idle_cv_.notify_all();
  };
  // Hands the child back for reaping; false when the pool is stopping.
  auto take_child_back = [&]() {
    std::lock_guard lock(mu_);
    workers_[index].child = platform::PipedChild{};
    workers_[index].carry.clear();
    ++workers_[index].generation;
    return running_;
  };

  // A child that died while idle (or never started) is replaced before it gets the document, so
  // its death is not blamed on this file.
  if (!sent && child.ok() && platform::child_pipe_ready(child.stdout_fd)) {
    take_child_back();
    platform::finish_piped_child(child, true);
  }
  if (!child.ok()) {
    child = launch_child();
    bool still_running;
    {
      std::lock_guard lock(mu_);
      still_running = running_;
      if (still_running) workers_[index].child = child;
    }
    if (!still_running) {
      if (child.ok()) platform::finish_piped_child(child, true);
      release(platform::PipedChild{});
      return unavailable("the extraction pool is stopped");
    }
    if (!child.ok()) {
      std::string message = "Cannot start the extraction program " + options_.program.string() +
                            ": " + std::strerror(child.error);
      std::cerr << message << std::endl;
      release(platform::PipedChild{});
      return unavailable(message);
    }
  }

  bool broken = false;
  extraction_trace(sent ? "head" : "sent", static_cast<long>(index), path);
  std::string carry;
  ExtractionResult result;
  if (sent) {
    std::lock_guard lock(mu_);
    carry = std::exchange(workers_[index].carry, {});
  } else if (platform::write_to_child(child.stdin_fd, request)) {
    // Only now may another request wait behind this one: the child reads them in this order.
    std::lock_guard lock(mu_);
    workers_[index].head_written = true;
    idle_cv_.notify_all();
  } else {
    result.outcome = Outcome::kCrashed;
    broken = true;
  }
  if (!broken) {
    result = run_request(child, std::string(), max_records, time_limit, carry,
                         workers_[index].queued_written, broken);
  }
  if (!carry.empty()) {
    std::lock_guard lock(mu_);
    workers_[index].carry = std::move(carry);
  }
  extraction_trace("done", static_cast<long>(index), path);
  if (!broken) {
    bool worn_out;
    {
      std::lock_guard lock(mu_);
      // With a request queued behind, the child is replaced after that one.
      worn_out = ++workers_[index].documents >= kDocumentsPerChild && !workers_[index].queued;
    }
    if (worn_out) {
      // End of input: the child finishes and exits; a fresh one starts with the next document.
      take_child_back();
      platform::finish_piped_child(child, false);
      child = platform::PipedChild{};
    }
    release(child);
    return result;
  }
  bool still_running = take_child_back();
  platform::ChildExit exit = platform::finish_piped_child(child, true);
  bool answered = result.outcome == Outcome::kDone || result.outcome == Outcome::kFailed;
  if (answered) {
    // A complete answer followed by stray bytes: keep the answer, replace the confused child.
  } else if (!still_running) {
    result = unavailable("the extraction pool is stopped");
  } else if (result.outcome == Outcome::kTimedOut) {
    std::cerr << subject << " took longer than " << time_limit.count() / 1000.0 << " s; "
              << consequence << "." << std::endl;
  } else {
    result.outcome = Outcome::kCrashed;
    std::cerr << "The extraction program failed on " << path;
    if (background) std::cerr << " (" << subject << ")";
    if (exit.signal != 0) {
      std::cerr << " (signal " << exit.signal << ")";
    } else if (exit.exited) {
      std::cerr << " (exit status " << exit.code << ")";
    }
    std::cerr << "; " << consequence << "." << std::endl;
  }
  release(platform::PipedChild{});
  return result;
}

ExtractionResult ExtractionPool::run_request(platform::PipedChild& child,
                                             const std::string& request,
                                             std::size_t max_records,
                                             std::chrono::milliseconds time_limit,
                                             std::string& carry, const bool& next_written,
                                             bool& broken) const {
  ExtractionResult result;
  result.outcome = Outcome::kCrashed;
  Clock::time_point deadline = Clock::now() + time_limit;
  if (!request.empty() && !platform::write_to_child(child.stdin_fd, request)) {
    broken = true;
    return result;
  }
  AnswerReader reader(child.stdout_fd, deadline, std::exchange(carry, {}));
  // Bytes read past the closing record: the start of the next answer when a request waits in
  // the child's input (it is handed to that request's reader), else a broken child.
  auto leftover_is_broken = [&] {
    if (!reader.has_leftover()) return false;
    std::lock_guard lock(mu_);
    if (!next_written) return true;
    carry = reader.take_leftover();
    return false;
  };
  std::uint64_t text_bytes = 0;
  for (;;) {
    long r = reader.fill(kRecordHeaderSize);
    if (r <= 0) {
      if (r == -2) result.outcome = Outcome::kTimedOut;
      broken = true;
      return result;
    }
    auto type = static_cast<RecordType>(static_cast<unsigned char>(reader.data()[0]));
    std::uint32_t length = read_u32le(reinterpret_cast<const unsigned char*>(reader.data() + 1));
    if (length > kMaxRecordLength) {
      broken = true;
      return result;
    }
    reader.consume(kRecordHeaderSize);
    r = reader.fill(length);
    if (r <= 0) {
      if (r == -2) result.outcome = Outcome::kTimedOut;
      broken = true;
      return result;
    }
    std::string_view payload(reader.data(), length);
    reader.consume(length);
    const bool unit_record = (type >= RecordType::kUnit && type <= RecordType::kEmptyPage) ||
                             type == RecordType::kOcrNeeded || type == RecordType::kOcrFailed;
    if (unit_record) {
      text_bytes += length;
      if (result.units.size() >= max_records || text_bytes > kMaxDocumentText) {
        broken = true;
        result.units.clear();
        return result;
      }
    }
    switch (type) {
      case RecordType::kUnit:
      case RecordType::kOcrNeeded:
      case RecordType::kOcrFailed:
        result.units.push_back({type, std::string(payload)});
        break;
      case RecordType::kPageNotLoaded:
      case RecordType::kTextNotLoaded:
      case RecordType::kEmptyPage:
        result.units.push_back({type, {}});
        break;
      case RecordType::kDone:
        result.outcome = Outcome::kDone;
        broken = leftover_is_broken();  // only the next answer may follow the closing record
        return result;
      case RecordType::kFailure:
        if (payload.empty()) {
          broken = true;
          return result;
        }
        result.outcome = Outcome::kFailed;
        result.failure = static_cast<FailureCode>(static_cast<unsigned char>(payload[0]));
        result.message = std::string(payload.substr(1));
        result.units.clear();
        broken = leftover_is_broken();
        return result;
      default:
        broken = true;
        return result;
    }
  }
}

}  // namespace ingest
