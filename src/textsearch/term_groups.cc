// Term groups: the file of a run of sealed segments (build, open, lookup) and the background
// thread that keeps one for every full run. Layout in segment_format.md.
#include "textsearch/term_groups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <queue>

#include "textsearch/dictionary_format.h"
#include "textsearch/file_records.h"
#include "textsearch/index_files.h"

using coding::load_u32;
using coding::load_u64;

namespace {

constexpr char kMagic[] = "QDXTGRP1";
constexpr size_t kHeader = 64;
// Each segment's identity in the tail takes 24 bytes: inverted size (u64), dictionary size (u64),
// dictionary CRC (u32) and four zero bytes, as build writes them and open reads them.
constexpr size_t kIdentity = 24;

void put_u32(std::string& out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

void put_u64(std::string& out, uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Reads exactly n bytes at `offset`; false on an error or a short file.
bool read_at(int fd, uint64_t offset, size_t n, std::string& out) {
  // pread may return fewer bytes than asked, so the loop keeps reading. EINTR is retried, and a
  // return of 0 (end of file) fails, so a file shorter than offset + n gives false.
  out.resize(n);
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Groups are named by the position of their first segment: first 32 under "/idx" gives
// "/idx/term_groups/g32".
std::string group_path(const std::string& dir, size_t first) {
  return dir + "/" + TermGroups::kFolderName + "/g" + std::to_string(first);
}

}  // namespace

TermGroup::~TermGroup() {
  if (fd_ >= 0) ::close(fd_);
}

std::string TermGroup::build(const std::vector<std::shared_ptr<const MappedSegment>>& segments) {
  // An empty string is the failure answer; update and work both test content.empty().
  if (segments.empty() || segments.size() > UINT32_MAX) return {};
  // Each segment's keys are ascending: a merge gives every key once, with its segments in order.
  struct Head {
    std::string_view key;
    uint32_t segment;
    // Used with std::greater, this makes the queue pop the smallest key first, and on equal keys
    // the lower segment: "a" held by segments 3 and 1 yields the entries of 1, then 3.
    bool operator>(const Head& o) const { return key != o.key ? key > o.key : segment > o.segment; }
  };
  std::priority_queue<Head, std::vector<Head>, std::greater<>> heads;
  // next[j] is the index of segment j's next term; last[j] is its previous key, so advance can
  // insist on strictly ascending keys.
  std::vector<size_t> next(segments.size(), 0);
  std::vector<std::string_view> last(segments.size());
  // Returns true at the end of a segment without pushing anything, and false when a name cannot be
  // read or is not above the previous one, which makes build return empty.
  auto advance = [&](uint32_t j) {
    const MappedSegment& seg = *segments[j];
    const size_t i = next[j];
    if (i >= seg.termCount()) return true;
    const auto key = seg.termName(i);
    if (!key) return false;
    if (i > 0 && !(last[j] < *key)) return false;  // not ascending: not a clean sidecar
    last[j] = *key;
    heads.push({*key, j});
    return true;
  };
  for (const auto& seg : segments) {
    if (seg) seg->prefetch_for_scan();
  }
  for (uint32_t j = 0; j < segments.size(); ++j) {
    if (!segments[j] || !advance(j)) return {};
  }

  // blocks holds the key blocks, runs the concatenated runs, and index one tail entry per block:
  // u64 offset, u32 length including its CRC, u32 first key size, then the first key.
  std::string blocks, runs, index;
  std::string block;
  std::string block_first;
  uint32_t block_count = 0;
  uint32_t key_count = 0;
  auto close_block = [&] {
    if (block.empty()) return;
    // Blocks sit right after the header, so a block's file offset is kHeader plus the bytes of the
    // blocks before it.
    put_u64(index, kHeader + blocks.size());
    put_u32(index, static_cast<uint32_t>(block.size() + 4));
    put_u32(index, static_cast<uint32_t>(block_first.size()));
    index += block_first;
    put_u32(block, file_records::crc32c(block.data(), block.size()));
    blocks += block;
    block.clear();
    ++block_count;
  };
  std::string run;
  while (!heads.empty()) {
    // The view points into the segment's mapped bytes, not into the heap entry, so it stays valid
    // after pop.
    const std::string_view key = heads.top().key;
    run.clear();
    while (!heads.empty() && heads.top().key == key) {
      const uint32_t j = heads.top().segment;
      heads.pop();
      const uint8_t* e = segments[j]->termEntry(next[j]);
      put_u32(run, j);
      // A run entry is 36 bytes: the segment's index within the group, then the sidecar entry
      // without its first four bytes.
      run.append(reinterpret_cast<const char*>(e) + 4, kRunEntry - 4);
      ++next[j];
      if (!advance(j)) return {};
    }
    // A block entry is the u32 key length, the key, then 16 bytes: u32 run entry count, u32 run
    // CRC, u64 run offset. A non-empty block of 4000 bytes receiving a 100-byte key (4120 > 4096)
    // is closed first; an empty block takes any key, so one long key can exceed the target.
    const size_t entry_size = 4 + key.size() + 16;
    if (!block.empty() && block.size() + entry_size > kBlockTarget) close_block();
    if (block.empty()) block_first.assign(key);
    put_u32(block, static_cast<uint32_t>(key.size()));
    block.append(key);
    put_u32(block, static_cast<uint32_t>(run.size() / kRunEntry));
    put_u32(block, file_records::crc32c(run.data(), run.size()));
    // The offset counts from the start of the runs area; lookup adds runs_at_.
    put_u64(block, runs.size());
    runs += run;
    ++key_count;
  }
  close_block();

  // The tail holds the identities in group order, then the block index.
  std::string tail;
  for (const auto& seg : segments) {
    put_u64(tail, seg->invertedSize());
    put_u64(tail, seg->dictionarySize());
    put_u32(tail, seg->dictionaryCrc());
    put_u32(tail, 0);
  }
  tail += index;
  const uint64_t runs_at = kHeader + blocks.size();
  const uint64_t tail_at = runs_at + runs.size();
  // Header: magic at 0, segment count at 8, key count at 12, block count at 16, zero at 20,
  // runs_at at 24, tail_at at 32, tail size at 40, file size at 48, tail CRC at 56, and at 60 the
  // CRC of those first 60 bytes, 64 in all.
  std::string out(kMagic, 8);
  put_u32(out, static_cast<uint32_t>(segments.size()));
  put_u32(out, key_count);
  put_u32(out, block_count);
  put_u32(out, 0);
  put_u64(out, runs_at);
  put_u64(out, tail_at);
  put_u64(out, tail.size());
  put_u64(out, tail_at + tail.size());
  put_u32(out, file_records::crc32c(tail.data(), tail.size()));
  put_u32(out, file_records::crc32c(out.data(), out.size()));
  out.reserve(tail_at + tail.size());
  out += blocks;
  out += runs;
  out += tail;
  return out;
}

std::shared_ptr<TermGroup> TermGroup::open(const std::string& path) {
  auto g = std::shared_ptr<TermGroup>(new TermGroup());
  g->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Every null return drops g, whose destructor closes the descriptor opened here.
  if (g->fd_ < 0) return nullptr;
  struct stat st {};
  if (::fstat(g->fd_, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  g->file_size_ = static_cast<uint64_t>(st.st_size);
  std::string head, tail;
  if (g->file_size_ < kHeader || !read_at(g->fd_, 0, kHeader, head)) return nullptr;
  const uint8_t* h = bytes(head);
  if (std::memcmp(h, kMagic, 8) != 0 || file_records::crc32c(h, 60) != load_u32(h + 60)) return nullptr;
  const uint32_t segment_count = load_u32(h + 8);
  const uint32_t block_count = load_u32(h + 16);
  g->runs_at_ = load_u64(h + 24);
  g->tail_at_ = load_u64(h + 32);
  const uint64_t tail_size = load_u64(h + 40);
  // The header must agree with the file: recorded size equals the real one, runs lie between
  // header and tail, the tail ends the file, is long enough for every identity and matches its
  // CRC.
  if (load_u64(h + 48) != g->file_size_ || g->runs_at_ < kHeader || g->runs_at_ > g->tail_at_ ||
      g->tail_at_ > g->file_size_ || g->file_size_ - g->tail_at_ != tail_size ||
      tail_size < uint64_t{kIdentity} * segment_count || !read_at(g->fd_, g->tail_at_, tail_size, tail) ||
      file_records::crc32c(tail.data(), tail.size()) != load_u32(h + 56)) {
    return nullptr;
  }
  const uint8_t* t = bytes(tail);
  for (uint32_t j = 0; j < segment_count; ++j) {
    const uint8_t* p = t + kIdentity * j;
    g->identities_.push_back({load_u64(p), load_u64(p + 8), load_u32(p + 16)});
  }
  size_t at = kIdentity * size_t{segment_count};
  std::string_view previous;
  for (uint32_t b = 0; b < block_count; ++b) {
    // Checks use subtraction against what is left, so at never passes tail.size() and no sum can
    // overflow.
    if (tail.size() - at < 16) return nullptr;
    BlockRef ref{load_u64(t + at), load_u32(t + at + 8), 0, load_u32(t + at + 12)};
    at += 16;
    // A block must lie inside the blocks area [kHeader, runs_at_) and hold at least its four CRC
    // bytes, which lookup relies on.
    if (tail.size() - at < ref.key_size || ref.length < 4 || ref.offset < kHeader || ref.offset > g->runs_at_ ||
        g->runs_at_ - ref.offset < ref.length) {
      return nullptr;
    }
    ref.key_at = static_cast<uint32_t>(g->first_keys_.size());
    g->first_keys_.append(tail, at, ref.key_size);
    const std::string_view key(tail.data() + at, ref.key_size);
    // First keys must be strictly ascending, because lookup finds the block by binary search over
    // them.
    if (b > 0 && !(previous < key)) return nullptr;
    previous = key;
    at += ref.key_size;
    g->blocks_.push_back(ref);
  }
  // Bytes left after the last block entry mean the tail is not what build wrote.
  if (at != tail.size()) return nullptr;
  return g;
}

// Identities are compared position by position, so the same segments in another order do not
// match.
bool TermGroup::describes(const std::vector<std::shared_ptr<const MappedSegment>>& segments) const {
  if (segments.size() != identities_.size()) return false;
  for (size_t j = 0; j < segments.size(); ++j) {
    const SidecarIdentity& id = identities_[j];
    if (!segments[j] || segments[j]->invertedSize() != id.inverted_size ||
        segments[j]->dictionarySize() != id.dictionary_size || segments[j]->dictionaryCrc() != id.dictionary_crc) {
      return false;
    }
  }
  return true;
}

bool TermGroup::fail() const {
  // exchange lets only the first failure raise the alarm. The alarm mutex is held while calling
  // the owner, so stop, which clears owner under the same mutex, cannot return while the call
  // runs.
  if (!damaged_.exchange(true) && alarm_) {
    std::lock_guard lock(alarm_->mutex);
    if (alarm_->owner) alarm_->owner->damage_found();
  }
  return false;
}

bool TermGroup::lookup(std::string_view key, std::string& run) const {
  run.clear();
  // The last block whose first key is at most the key.
  auto first_key = [&](const BlockRef& r) { return std::string_view(first_keys_).substr(r.key_at, r.key_size); };
  // upper_bound finds the first block whose first key is above the key; only the block before it
  // can hold the key. With first keys "b" and "m", "k" falls in block "b", and "a" finds no block
  // and returns true with an empty run.
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), key,
                             [&](std::string_view k, const BlockRef& r) { return k < first_key(r); });
  if (it == blocks_.begin()) return true;
  const BlockRef& ref = *(it - 1);
  std::string block;
  if (!read_at(fd_, ref.offset, ref.length, block)) return fail();
  // open guarantees length >= 4, so body cannot underflow.
  const size_t body = block.size() - 4;
  if (file_records::crc32c(block.data(), body) != load_u32(bytes(block) + body)) return fail();
  const uint8_t* p = bytes(block);
  size_t at = 0;
  while (at < body) {
    if (body - at < 4) return fail();
    const uint32_t n = load_u32(p + at);
    // The entry needs n key bytes plus its 16 bytes of count, CRC and offset; written as
    // subtractions to avoid overflow.
    if (body - at - 4 < n || body - at - 4 - n < 16) return fail();
    const std::string_view name(block.data() + at + 4, n);
    at += 4 + n;
    // Keys are ascending within a block, so a greater name means the key is absent: true with an
    // empty run.
    if (name > key) return true;
    if (name < key) {
      at += 16;
      continue;
    }
    const uint32_t count = load_u32(p + at);
    const uint32_t crc = load_u32(p + at + 4);
    const uint64_t offset = load_u64(p + at + 8);
    const uint64_t size = uint64_t{count} * kRunEntry;
    // The run must fit inside the runs area [runs_at_, tail_at_).
    if (offset > tail_at_ - runs_at_ || tail_at_ - runs_at_ - offset < size) return fail();
    if (!read_at(fd_, runs_at_ + offset, size, run) || file_records::crc32c(run.data(), run.size()) != crc) {
      run.clear();
      return fail();
    }
    return true;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

TermGroups::~TermGroups() { stop(); }

void TermGroups::damage_found() {
  std::lock_guard lock(mutex_);
  // A new generation makes the builder start a fresh pass, where the damaged group no longer
  // counts as present.
  if (stopping_ || read_only_) return;
  ++generation_;
  wake();
}

void TermGroups::wake() {
  // The builder thread is started on first need; busy_ makes wait_idle block until a pass
  // completes.
  if (!thread_.joinable()) thread_ = std::thread([this] { work(); });
  busy_ = true;
  cv_.notify_all();
}

void TermGroups::stop() {
  {
    // Clearing owner first stops lookups on other threads from calling into this object while it
    // is stopped.
    std::lock_guard alarm(alarm_->mutex);
    alarm_->owner = nullptr;
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TermGroups::update(const std::string& dir, const std::vector<std::shared_ptr<ISegmentReader>>& sealed,
                        bool read_only) {
  if (dir.empty()) return;
  std::vector<std::shared_ptr<const MappedSegment>> mapped;
  mapped.reserve(sealed.size());
  // A segment that is not a MappedSegment becomes null, and a null excludes its whole group.
  for (const auto& s : sealed) mapped.push_back(std::dynamic_pointer_cast<const MappedSegment>(s));
  // Only full groups exist: 40 sealed segments give groups at 0 and 16, and the last 8 are
  // searched one by one.
  const size_t groups = mapped.size() / TermGroup::kGroupSize;
  {
    std::lock_guard alarm(alarm_->mutex);
    // The alarm mutex is released before mutex_ is taken: fail holds the alarm mutex while
    // damage_found takes mutex_, so holding both the other way round could deadlock.
    alarm_->owner = this;
  }
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  // Groups already in use stay when they still hold the same segments; the files of the others
  // are opened here (two small reads each), so a fresh start uses them from its first query.
  auto kept = std::make_shared<std::vector<std::shared_ptr<const TermGroup>>>();
  bool missing = false;
  for (size_t g = 0; g < groups; ++g) {
    const auto begin = mapped.begin() + static_cast<std::ptrdiff_t>(g * TermGroup::kGroupSize);
    std::vector<std::shared_ptr<const MappedSegment>> segs(begin, begin + TermGroup::kGroupSize);
    if (std::any_of(segs.begin(), segs.end(), [](const auto& s) { return !s; })) continue;
    std::shared_ptr<const TermGroup> found;
    for (const auto& have : *current_) {
      // Pointer equality: the group must hold the very segment objects now sealed.
      if (have->segments() == segs && !have->damaged()) found = have;
    }
    if (!found) {
      if (auto opened = TermGroup::open(group_path(dir, g * TermGroup::kGroupSize)); opened && opened->describes(segs)) {
        opened->bind(g * TermGroup::kGroupSize, std::move(segs));
        opened->set_alarm(alarm_);
        found = std::move(opened);
      }
    }
    if (found) {
      kept->push_back(std::move(found));
    } else {
      missing = true;
    }
  }
  // Groups not kept (stale or damaged) are dropped; a query still holding the previous vector
  // keeps them alive.
  current_ = std::move(kept);
  dir_ = dir;
  wanted_ = std::move(mapped);
  read_only_ = read_only;
  ++generation_;
  // Read-only indexes never build: unopened groups simply stay absent.
  if (!missing || read_only) return;
  wake();
}

std::shared_ptr<const std::vector<std::shared_ptr<const TermGroup>>> TermGroups::current() const {
  std::lock_guard lock(mutex_);
  // The vector is replaced, never changed in place, so callers use the snapshot without the lock.
  return current_;
}

void TermGroups::wait_idle() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return !busy_ || stopping_; });
}

void TermGroups::work() {
  uint64_t done_for = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    // done_for is the generation this thread last took up; any update or damage report changes
    // generation_ and starts another pass.
    cv_.wait(lock, [&] { return stopping_ || generation_ != done_for; });
    if (stopping_) break;
    done_for = generation_;
    const std::string dir = dir_;
    // Copies, so the lock can be released while building.
    const auto wanted = wanted_;
    const bool read_only = read_only_;
    const size_t groups = wanted.size() / TermGroup::kGroupSize;
    // A new generation abandons this pass; the outer loop then restarts on the new list.
    for (size_t g = 0; g < groups && !stopping_ && generation_ == done_for; ++g) {
      const auto begin = wanted.begin() + static_cast<std::ptrdiff_t>(g * TermGroup::kGroupSize);
      std::vector<std::shared_ptr<const MappedSegment>> segs(begin, begin + TermGroup::kGroupSize);
      if (read_only || std::any_of(segs.begin(), segs.end(), [](const auto& s) { return !s; })) continue;
      bool have = false;
      for (const auto& c : *current_) have = have || (c->segments() == segs && !c->damaged());
      if (have) continue;
      // Building runs without the lock so queries and updates are not held up.
      lock.unlock();
      // Built from the mapped files, whose pages it touches once: they are let go afterwards.
      const std::string path = group_path(dir, g * TermGroup::kGroupSize);
      std::shared_ptr<TermGroup> made;
      const std::string content = TermGroup::build(segs);
      for (const auto& s : segs) s->release_resident();
      // The group is reopened from the written file and checked against the segments, so what is
      // published is what lies on disk.
      if (!content.empty() && ensure_directory(dir + "/" + kFolderName) && write_file_atomically(path, content)) {
        made = TermGroup::open(path);
        if (made && !made->describes(segs)) made.reset();
      }
      if (!made && !content.empty()) {
        std::cerr << "Text index " << dir << ": the term group " << path
                  << " could not be written; its segments are searched one by one" << std::endl;
      }
      lock.lock();
      // When the generation moved during the build, the group is not published; its file stays,
      // and a later update can open it.
      if (made && generation_ == done_for) {
        made->bind(g * TermGroup::kGroupSize, std::move(segs));
        made->set_alarm(alarm_);
        auto next = std::make_shared<std::vector<std::shared_ptr<const TermGroup>>>();
        for (const auto& c : *current_) {
          // A group at the same first position is replaced; the list stays sorted by first.
          if (c->first() != made->first()) next->push_back(c);
        }
        next->push_back(std::move(made));
        std::sort(next->begin(), next->end(), [](const auto& a, const auto& b) { return a->first() < b->first(); });
        current_ = std::move(next);
      }
    }
    // busy_ is cleared only when no newer generation arrived; otherwise the wait returns at once
    // and another pass begins.
    if (generation_ == done_for) {
      busy_ = false;
      cv_.notify_all();
    }
  }
  // On stop, waiters in wait_idle are released.
  busy_ = false;
  cv_.notify_all();
}
