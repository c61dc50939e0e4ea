/*
 * Background job that gives indexed pages their vectors. New files' first units, queued by
 * add_first_units, go first in the order they came. With EmbedPages::kAll, prepare also works out
 * every page of each index that has no current vector, and pick serves those newest file first.
 * run() builds a batch under mutex_, then sends it without the lock through
 * EmbeddingService::embed_pages and stores each vector in the side's engine. Units that found no
 * server go back into the backlog. Before each batch the job yields to search questions. status()
 * and wait_until_drained read the same side state under mutex_.
 */
#include "semantic/embedding_backlog.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iostream>

#include "semantic/vector_store.h"

namespace semantic {
namespace {

using clock = std::chrono::steady_clock;

// The line and its newline are built first, so they go out in one insertion and are flushed at
// once.
void say(const std::string& line) { std::cout << (line + "\n") << std::flush; }

// The backlog that current_status reports on, set by set_current. status() runs while this mutex
// is held, so set_current(nullptr) waits for a report already under way.
std::mutex current_mutex;
EmbeddingBacklog* current_backlog = nullptr;  // guarded by current_mutex

// Only these five ASCII white-space characters count, and an empty text is blank because all_of is
// true on an empty range.
bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f'; });
}

// Under 90 s it shows seconds, under 5400 s it shows whole minutes, and above that hours with one
// decimal. For example, 600 gives "10 min" and 7200 gives "2.0 h".
std::string duration_text(double seconds) {
  char buf[64];
  if (seconds < 90) {
    std::snprintf(buf, sizeof buf, "%.0f s", seconds);
  } else if (seconds < 5400) {
    std::snprintf(buf, sizeof buf, "%.0f min", seconds / 60);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f h", seconds / 3600);
  }
  return buf;
}

}  // namespace

// The match is exact and case-sensitive; any other text gives nullopt.
std::optional<EmbedPages> parse_embed_pages(const std::string& text) {
  if (text == "all") return EmbedPages::kAll;
  if (text == "first3") return EmbedPages::kFirst3;
  return std::nullopt;
}

// A note equal to kPrefixedNote makes every position current. A note of kPrefixedNote + "@" + N
// makes current only the positions from N on: with "@120", 119 gives false and 120 gives true. A
// note with nothing after "@", any non-digit or trailing text, or any other prefix gives false.
bool note_says_prefixed(const std::string& note, uint64_t position) {
  const std::string prefixed = kPrefixedNote;
  if (note == prefixed) return true;
  if (note.size() <= prefixed.size() + 1 || note.compare(0, prefixed.size(), prefixed) != 0 ||
      note[prefixed.size()] != '@') {
    return false;
  }
  uint64_t from = 0;
  const char* begin = note.data() + prefixed.size() + 1;
  const char* end = note.data() + note.size();
  auto [at, ec] = std::from_chars(begin, end, from);
  if (ec != std::errc() || at != end) return false;
  return position >= from;
}

// Each side is bound to its engine name and text index here; the engines themselves are looked up
// later, in prepare. The indexes are held by reference and must outlive the backlog.
EmbeddingBacklog::EmbeddingBacklog(TextIndexes& indexes, VdbEngines& registry,
                                   std::shared_ptr<EmbeddingService> embedding,
                                   BacklogOptions options)
    : indexes_(indexes),
      registry_(registry),
      embedding_(std::move(embedding)),
      options_(options) {
  general_.engine_name = kVarnelleVecDB;
  general_.index = &indexes_.varnelle_text_index;
  private_.engine_name = kVarnellePrivateVecDB;
  private_.index = &indexes_.varnelle_private_text_index;
}

// Joins the worker, so destruction waits until run() has returned.
EmbeddingBacklog::~EmbeddingBacklog() { stop(); }

// The thread runs run() until stop() sets stopping_.
void EmbeddingBacklog::start() { thread_ = std::thread([this] { run(); }); }

// stopping_ is set under the lock so every waiting predicate sees it after the notify. The join
// can wait for a batch already being sent to finish.
void EmbeddingBacklog::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void EmbeddingBacklog::set_current(EmbeddingBacklog* backlog) {
  std::lock_guard lock(current_mutex);
  current_backlog = backlog;
}

nlohmann::json EmbeddingBacklog::current_status() {
  std::lock_guard lock(current_mutex);
  return current_backlog ? current_backlog->status() : nlohmann::json();
}

// Any name other than the private engine's maps to the general side.
EmbeddingBacklog::Side& EmbeddingBacklog::side_named(const std::string& engine_name) {
  return engine_name == kVarnellePrivateVecDB ? private_ : general_;
}

void EmbeddingBacklog::add_first_units(const std::string& engine_name,
                                       std::vector<IndexedUnit> units) {
  {
    std::lock_guard lock(mutex_);
    Side& side = side_named(engine_name);
    // The side of the latest call is served first by pick in run().
    private_recent_ = &side == &private_;
    for (IndexedUnit& unit : units) first_units_.push_back({&side, std::move(unit)});
  }
  cv_.notify_all();
}

// Returns false, and the side is skipped this round, when there is no engine or it is not
// DocumentVectors. An engine is only created when the index already holds pages. The stored count
// is taken from the engine's listing once. With kFirst3, or once derived, nothing more is done.
// Otherwise every live id below next_doc_id whose record is not current by the note becomes
// missing.
bool EmbeddingBacklog::prepare(Side& side) {
  if (!side.engine) {
    // An engine is made for an index that holds pages, so that pages indexed while semantic search
    // was off get their vectors now.
    std::shared_ptr<VectorEngine> engine = registry_.find(side.engine_name);
    if (!engine && side.index->next_doc_id() > 0) engine = registry_.find_or_create(side.engine_name);
    side.engine = std::dynamic_pointer_cast<DocumentVectors>(engine);
    if (!side.engine) return false;
    if (auto held = side.engine->held()) side.stored = held->size();
  }
  if (side.derived || options_.pages == EmbedPages::kFirst3) return true;
  std::optional<std::vector<std::pair<int32_t, uint64_t>>> held = side.engine->held();
  std::optional<std::string> note = side.engine->note();
  if (!held || !note) return false;  // a plug-in without the listing: first units only
  const int32_t end = side.index->next_doc_id();
  uint64_t positions = 0;
  // One past the highest record position. With records at positions 0..99 this gives 100, so the
  // note becomes kPrefixedNote + "@100" and only records at position 100 or later count as
  // current.
  for (const auto& [id, position] : *held) positions = std::max(positions, position + 1);
  side.note = *note;
  side.migrating = side.note != kPrefixedNote;
  if (side.migrating && side.note.rfind(std::string(kPrefixedNote) + "@", 0) != 0) {
    // Vectors of an earlier release: every one of them is made again, and the note says from
    // which record on they are current, so that a restart goes on where this one stopped.
    std::string marked = std::string(kPrefixedNote) + "@" + std::to_string(positions);
    if (side.engine->set_note(marked)) {
      side.note = marked;
      say(std::string("[VECTOR] The vectors of ") + side.engine_name +
          " were made without the passage prefix: they are made again in the background.");
    }
  }
  // has[id] is 1 when the id holds a record that the note treats as prefixed. Ids outside 0..end-1
  // in the listing are ignored.
  std::vector<char> has(static_cast<size_t>(std::max(end, 0)), 0);
  for (const auto& [id, position] : *held) {
    if (id >= 0 && id < end && note_says_prefixed(side.note, position)) has[static_cast<size_t>(id)] = 1;
  }
  std::shared_ptr<const DeletionMarks> marks = side.index->deletion_marks();
  for (int32_t id = 0; id < end; ++id) {
    if (!has[static_cast<size_t>(id)] && !(marks && marks->contains(id))) side.missing.insert(id);
  }
  side.known_end = end;
  side.derived = true;
  return true;
}

// Adds the ids the index gave since the last look. When there are new ids, it drops the file pick
// was working on, so the next pick starts from the newest file.
void EmbeddingBacklog::take_new_ids(Side& side) {
  if (!side.derived) return;
  const int32_t end = side.index->next_doc_id();
  for (int32_t id = side.known_end; id < end; ++id) side.missing.insert(id);
  if (end > side.known_end) {
    side.known_end = end;
    side.file_first = side.file_last = -1;  // newer files come first
  }
}

// Takes up to `room` missing pages, one file at a time. It finds the highest missing id, walks
// back to that file's first page (same file_hash and path), then takes that file's missing ids in
// ascending order. For example, with missing {3,4,7,8,9}, ids 5..9 one file and room 2, it takes 7
// and 8. The span is kept, so the next call resumes at 9. Blank pages leave the backlog as
// skipped.
void EmbeddingBacklog::pick(Side& side, size_t room, std::vector<Item>& out) {
  while (room > 0 && !side.missing.empty()) {
    const int32_t top = *side.missing.rbegin();
    if (!(side.file_first <= top && top <= side.file_last)) {
      std::shared_ptr<const Document> doc = side.index->getDocument(top);
      if (!doc) {  // deleted: out of the backlog
        side.missing.erase(top);
        continue;
      }
      // The file's first page: the ids before `top` that hold the same file (deleted pages among
      // them do not end it).
      int32_t first = top;
      for (int32_t id = top - 1; id >= 0; --id) {
        std::shared_ptr<const Document> before = side.index->getDocument(id);
        if (!before) continue;
        if (before->file_hash != doc->file_hash || before->path != doc->path) break;
        first = id;
      }
      side.file_first = first;
      side.file_last = top;
      side.file_hash = doc->file_hash;
    }
    // The file's missing pages in page order.
    auto it = side.missing.lower_bound(side.file_first);
    while (room > 0 && it != side.missing.end() && *it <= side.file_last) {
      const int32_t id = *it;
      it = side.missing.erase(it);
      std::shared_ptr<const Document> doc = side.index->getDocument(id);
      if (!doc) continue;
      if (blank(doc->text)) {
        ++side.skipped;
        continue;
      }
      out.push_back({&side, {id, doc->text}});
      --room;
    }
    // The file is done when no missing id remains between file_first and file_last.
    if (side.missing.lower_bound(side.file_first) == side.missing.end() ||
        *side.missing.lower_bound(side.file_first) > side.file_last) {
      side.file_first = side.file_last = -1;
    }
  }
}

// Called without mutex_, since embed_pages can block while the server starts. An unreachable
// result or a failed store goes back to the backlog and makes the return false. Any other reply
// without a 768-value vector counts as skipped and is not retried. Returned units rejoin `missing`
// on a derived kAll side, else the front of first_units_.
bool EmbeddingBacklog::send(std::vector<Item>& batch) {
  std::vector<std::string_view> texts;
  texts.reserve(batch.size());
  for (const Item& item : batch) texts.push_back(item.unit.text);
  std::vector<EmbeddingClient::Result> results = embedding_->embed_pages(texts);
  size_t stored = 0;
  bool reached = true;
  std::vector<Item> back;  // to try again later
  for (size_t i = 0; i < batch.size(); ++i) {
    EmbeddingClient::Result& r = results[i];
    if (r.outcome == EmbeddingClient::Outcome::kUnreachable) {
      reached = false;
      back.push_back(std::move(batch[i]));
      continue;
    }
    if (r.outcome != EmbeddingClient::Outcome::kVector || r.vector.size() != kEmbeddingDimension) {
      // A reply without a usable vector: the page stays without one until the next start.
      std::lock_guard lock(mutex_);
      ++batch[i].side->skipped;
      continue;
    }
    if (batch[i].side->engine->store(batch[i].unit.doc_id, std::move(r.vector))) {
      ++stored;
      std::lock_guard lock(mutex_);
      ++batch[i].side->stored;
    } else {
      back.push_back(std::move(batch[i]));
      reached = false;
    }
  }
  std::lock_guard lock(mutex_);
  // The batch is over whatever happened to it, so the in-flight counts that waiting_locked and
  // status add are cleared here.
  in_flight_ = in_flight_general_ = 0;
  for (Item& item : back) {
    if (options_.pages == EmbedPages::kAll && item.side->derived) {
      item.side->missing.insert(item.unit.doc_id);
    } else {
      first_units_.push_front(std::move(item));
    }
  }
  // Each batch that stored something is timed for the pages-per-second rate in status().
  if (stored > 0) stored_.push_back({clock::now(), stored});
  return reached;
}

// Caller holds mutex_. The count is the pages in flight, plus queued first units not already in a
// side's missing set, plus (with kAll) every missing page.
size_t EmbeddingBacklog::waiting_locked() const {
  size_t n = in_flight_;
  for (const Item& item : first_units_) {
    // A unit of a derived side is counted once, with the side's missing pages.
    const Side& side = *item.side;
    if (!side.derived || item.unit.doc_id >= side.known_end || !side.missing.count(item.unit.doc_id)) ++n;
  }
  if (options_.pages == EmbedPages::kAll) n += general_.missing.size() + private_.missing.size();
  return n;
}

// The backlog is never drained before run() has first become ready, nor while an index has grown
// past the last id taken in.
bool EmbeddingBacklog::drained_locked() const {
  if (!ready_ || waiting_locked() > 0) return false;
  // Pages the index gave since the last look are waiting too.
  for (const Side* side : {&general_, &private_}) {
    if (side->derived && side->index->next_doc_id() > side->known_end) return false;
  }
  return true;
}

// run() notifies cv_ after each batch and when it goes idle. A false return means `limit` passed
// first.
bool EmbeddingBacklog::wait_until_drained(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [this] { return drained_locked(); });
}

// Takes mutex_, so it must not be called with it held. On a derived side, pages with a vector are
// the live ids below known_end minus missing, skipped and in-flight pages. For example, 100 ids
// with 10 deleted, 20 missing, 5 skipped and 3 in flight give 62.
nlohmann::json EmbeddingBacklog::status() const {
  std::lock_guard lock(mutex_);
  size_t with_vector = 0;
  for (const Side* side : {&general_, &private_}) {
    if (!side->derived) {
      with_vector += side->stored;  // the first units only: what the engine held, and this run's
      continue;
    }
    std::shared_ptr<const DeletionMarks> marks = side->index->deletion_marks();
    const size_t deleted = marks ? marks->count_in(0, side->known_end - 1) : 0;
    const size_t live = static_cast<size_t>(side->known_end) - std::min<size_t>(deleted, side->known_end);
    const size_t without = side->missing.size() + side->skipped +
                           (side == &general_ ? in_flight_general_ : in_flight_ - in_flight_general_);
    with_vector += live > without ? live - without : 0;
  }
  const size_t waiting = waiting_locked();
  double rate = 0;
  const auto now = clock::now();
  size_t recent = 0;
  auto since = now;
  for (const auto& [when, n] : stored_) {
    if (now - when > std::chrono::minutes(1)) continue;
    recent += n;
    since = std::min(since, when);
  }
  // For example, 120 pages stored since a batch 40 s ago give 3 per second. The span is kept
  // between 1 and 60 s.
  if (recent > 0) {
    // Over the minute, or over the time since the first batch of it when the job started later.
    double span = std::chrono::duration<double>(now - since).count();
    span = std::max(span, 1.0);
    rate = static_cast<double>(recent) / std::min(span, 60.0);
  }
  nlohmann::json out = {
      {"pages_with_vector", with_vector},
      {"pages_waiting", waiting},
      {"pages_per_second", std::round(rate * 100) / 100},
      {"seconds_left", nullptr},
      {"pages_cut", embedding_->pages_cut.load()},
      {"embed_pages", options_.pages == EmbedPages::kAll ? "all" : "first3"},
      {"embedding_server", server_state ? server_state() : std::string()},
  };
  // seconds_left stays null while pages wait but no rate is known.
  if (waiting == 0) {
    out["seconds_left"] = 0;
  } else if (rate > 0) {
    out["seconds_left"] = static_cast<int64_t>(std::ceil(static_cast<double>(waiting) / rate));
  }
  return out;
}

// Calls status(), so it is called without mutex_ held. Unless forced, it prints only while pages
// wait.
void EmbeddingBacklog::report_progress(bool force) {
  nlohmann::json s = status();
  const size_t waiting = s["pages_waiting"].get<size_t>();
  std::string line = "[VECTOR] Pages with a vector: " + std::to_string(s["pages_with_vector"].get<size_t>()) +
                     "; waiting: " + std::to_string(waiting);
  if (s["pages_per_second"].get<double>() > 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "; %.1f pages/s", s["pages_per_second"].get<double>());
    line += buf;
  }
  if (s["seconds_left"].is_number() && waiting > 0) {
    line += "; about " + duration_text(s["seconds_left"].get<double>()) + " left";
  }
  if (force || waiting > 0) say(line + ".");
}

// Called with mutex_ held. Once a migrating side has no missing page, the plain note makes every
// position count again. If set_note fails, the side stays migrating and the next call tries again.
void EmbeddingBacklog::after_store(Side& side) {
  // Every vector made without the prefix was made again: the note says so for good.
  if (!side.migrating || !side.missing.empty() || !side.derived) return;
  if (side.engine->set_note(kPrefixedNote)) {
    side.note = kPrefixedNote;
    side.migrating = false;
    say(std::string("[VECTOR] Every vector of ") + side.engine_name + " is now made with the passage prefix.");
  }
}

// Holds the page job back while a question is in flight and until search_quiet has passed since
// the last one, but never longer than search_hold_longest in all. Returns false only when
// stopping. While a question runs, it looks again every 5 ms. Otherwise it waits out the rest of
// the quiet time, clamped to 1–50 ms: with a quiet time of 200 ms and a question 180 ms ago, it
// pauses 20 ms.
bool EmbeddingBacklog::wait_for_questions() {
  std::unique_lock lock(mutex_);
  const auto began = clock::now();
  for (;;) {
    if (stopping_) return false;
    if (clock::now() - began >= options_.search_hold_longest) return true;
    std::chrono::milliseconds pause(5);
    if (embedding_->questions_in_flight.load() == 0) {
      const std::optional<clock::duration> since = embedding_->since_question();
      if (!since || *since >= options_.search_quiet) return true;
      pause = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(options_.search_quiet - *since),
                         std::chrono::milliseconds(1), std::chrono::milliseconds(50));
    }
    cv_.wait_for(lock, pause);
  }
}

// Shortly after a question the batch is cut to batch_after_search, so a following question waits
// behind fewer pages; either way at least one page.
size_t EmbeddingBacklog::batch_room() const {
  const std::optional<clock::duration> since = embedding_->since_question();
  if (since && *since < options_.search_recent) {
    return std::max<size_t>(1, std::min(options_.batch, options_.batch_after_search));
  }
  return std::max<size_t>(1, options_.batch);
}

void EmbeddingBacklog::run() {
  auto last_report = clock::now();
  bool was_waiting = false;
  for (;;) {
    if (!wait_for_questions()) return;
    const size_t room = batch_room();
    std::vector<Item> batch;
    {
      std::unique_lock lock(mutex_);
      if (stopping_) return;
      // No page is sent until the readiness step has found or started the server.
      if (!embedding_->is_embedding_server_ok) {
        cv_.wait_for(lock, options_.idle_poll);
        continue;
      }
      for (Side* side : {&general_, &private_}) {
        if (prepare(*side)) take_new_ids(*side);
      }
      if (!ready_) {
        ready_ = true;
        const size_t waiting = waiting_locked();
        lock.unlock();
        say("[VECTOR] Semantic search is on: " +
            std::string(options_.pages == EmbedPages::kAll ? "every page gets a vector"
                                                           : "the first three pages of new files get a vector") +
            " (" + std::to_string(waiting) + " waiting).");
        lock.lock();
      }
      // The first units of new files, in the order they came.
      while (batch.size() < room && !first_units_.empty()) {
        Item item = std::move(first_units_.front());
        first_units_.pop_front();
        Side& side = *item.side;
        if (!side.engine) prepare(side);
        if (!side.engine) continue;
        if (options_.pages == EmbedPages::kAll && side.derived) {
          // Already given a vector (or deleted) when no longer missing.
          if (item.unit.doc_id < side.known_end && !side.missing.erase(item.unit.doc_id)) continue;
          // An id past known_end means the index grew: the new ids are taken in first, then this
          // one is removed from them.
          if (item.unit.doc_id >= side.known_end) take_new_ids(side), side.missing.erase(item.unit.doc_id);
        }
        if (blank(item.unit.text)) continue;
        batch.push_back(std::move(item));
      }
      if (options_.pages == EmbedPages::kAll && batch.size() < room) {
        Side* order[2] = {&general_, &private_};
        // The side that received first units most recently is served first.
        if (private_recent_) std::swap(order[0], order[1]);
        for (Side* side : order) {
          if (side->derived) pick(*side, room - batch.size(), batch);
        }
      }
      // The batch's pages have already left the backlog, so a non-empty batch also counts as
      // waiting.
      const bool waiting = waiting_locked() > 0 || !batch.empty();
      // An empty batch means nothing is left. The end is announced once after a busy spell,
      // migrations are closed, and drained waiters are woken before the idle poll.
      if (batch.empty()) {
        if (was_waiting) {
          lock.unlock();
          report_progress(true);
          say("[VECTOR] Every page has a vector.");
          lock.lock();
          was_waiting = false;
        }
        for (Side* side : {&general_, &private_}) after_store(*side);
        cv_.notify_all();  // wait_until_drained
        cv_.wait_for(lock, options_.idle_poll);
        continue;
      }
      was_waiting = was_waiting || waiting;
      // Set before the lock is released, so status() and waiting_locked count the batch while it
      // is being sent.
      in_flight_ = batch.size();
      in_flight_general_ = static_cast<size_t>(
          std::count_if(batch.begin(), batch.end(), [this](const Item& i) { return i.side == &general_; }));
    }
    // A question being embedded goes first: its request must not queue behind pages.
    while (embedding_->questions_in_flight.load() > 0) {
      std::unique_lock lock(mutex_);
      if (cv_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stopping_; })) break;
    }
    const bool reached = send(batch);
    // A progress line is printed at most once every progress_every, and only between batches.
    if (clock::now() - last_report >= options_.progress_every) {
      last_report = clock::now();
      report_progress(false);
    }
    {
      std::unique_lock lock(mutex_);
      for (Side* side : {&general_, &private_}) after_store(*side);
      cv_.notify_all();
      // The server is gone: look again a little later (the watchdog starts it again).
      if (!reached) cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
    }
  }
}

}  // namespace semantic
