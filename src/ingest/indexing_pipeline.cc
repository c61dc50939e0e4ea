#include "ingest/indexing_pipeline.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>

#include "base/request_gate.h"
#include "ingest/extraction_ahead.h"
#include "ingest/extractors.h"
#include "ingest/file_changes.h"
#include "ingest/ocr_deferral.h"
#include "ingest/source_routes.h"
#include "semantic/embedding_backlog.h"

namespace fs = std::filesystem;

namespace ingest {
namespace {

constexpr auto kPause = std::chrono::milliseconds(500);

// The file's name cut before the first occurrence of its extension (the whole name when the
// extension does not occur as written, for example in upper case).
std::string file_key(const std::string& name, const std::string& extension) {
  size_t at = name.find(extension);
  return at == std::string::npos ? name : name.substr(0, at);
}

std::optional<DocumentKind> kind_of(const std::string& type) {
  if (type == "pdf") return DocumentKind::kPdf;
  if (type == "docx") return DocumentKind::kDocx;
  if (type == "pptx") return DocumentKind::kPptx;
  return std::nullopt;
}

}  // namespace

DocsProcessingTask::DocsProcessingTask(IndexingContext context) : ctx_(std::move(context)) {}

DocsProcessingTask::~DocsProcessingTask() { stop(); }

void DocsProcessingTask::start() {
  running_ = true;
  worker_ = std::thread([this] { run(); });
}

void DocsProcessingTask::stop() {
  {
    std::lock_guard lock(pause_mutex_);
    running_ = false;
  }
  pause_cv_.notify_all();
  ctx_.queue.wake();
  // The extractions running ahead answer at once (kUnavailable) instead of finishing their files.
  if (worker_.joinable()) ctx_.extraction_pool.stop();
  if (worker_.joinable()) worker_.join();
}

void DocsProcessingTask::run() {
  while (running_) {
    if (VarnelleData* batch = ctx_.queue.front()) {
      try {
        process_batch(*batch);
      } catch (const std::exception& e) {
        std::cerr << "Indexing batch failed: " << e.what() << std::endl;
        if (ctx_.progress) ctx_.progress->end_batch(ctx_.queue.size() <= 1);
      }
      ctx_.queue.pop_front();
    }
    // A batch queued meanwhile is taken at once: the children would otherwise sit idle.
    ctx_.queue.wait_for_batch(kPause, [this] { return !running_; });
  }
  std::cout << "Worker thread exiting cleanly." << std::endl;
}

void DocsProcessingTask::process_batch(VarnelleData& batch) {
  batch.status = "Parsing";
  const std::string engine_name = batch.is_private ? kVarnellePrivateVecDB : kVarnelleVecDB;
  std::shared_ptr<VectorEngine> engine = ctx_.vdb_engines.find_or_create(engine_name);
  if (!engine) {
    std::cout << "[INDEX] No vector engine \"" << engine_name
              << "\": indexing the full text only, without page embeddings." << std::endl;
  }

  ExtractionTargets targets{ctx_.extraction_pool, ctx_.indexes.varnelle_text_index,
                            ctx_.indexes.varnelle_private_text_index, ctx_.hashes};
  InvertedIndex& index = targets.index_for(batch.is_private);
  if (!index.writable()) {
    std::cerr << "[INDEX] The " << (batch.is_private ? "private" : "general")
              << " text index did not load completely and is left untouched: " << batch.files.size()
              << " file(s) not indexed." << std::endl;
    return;
  }
  const ChangeContext changes{index, batch.is_private, ctx_.hashes, ctx_.progress, ctx_.queue};
  apply_removals(changes, batch.removed);
  if (ctx_.progress && !batch.files.empty()) ctx_.progress->begin_batch(batch.files.size());

  // Extraction runs ahead of indexing (largest files of the window first, the awaited file before
  // them), so that every child has its next file the moment it finishes one. Two threads more
  // than children: one may still be hashing its next file when a child comes free.
  ctx_.extraction_pool.text_work_coming();
  ExtractionAhead ahead(
      batch.files.size(),
      [&batch](size_t i) {
        std::error_code ec;
        const auto size = fs::file_size(batch.files[i].path, ec);
        return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(size);
      },
      [&targets, &batch](size_t i) {
        const FileDetail& file = batch.files[i];
        std::optional<DocumentKind> kind = kind_of(file.type);
        if (!kind) return PrefetchedFile{};
        return prefetch_file(targets, *kind, batch.is_private, file.path);
      },
      ExtractionAhead::Options{
          static_cast<size_t>(std::max(1, ctx_.extraction_pool.process_count())) + 2,
          // 16 files a child: measured with the whole batch as the window, one child stood idle
          // more often in the middle of a run (all slots busy 80% of the run against 85-90%).
          16 * static_cast<size_t>(std::max(1, ctx_.extraction_pool.process_count())),
          256ull << 20, [this] { ctx_.extraction_pool.text_work_drained(); }});

  size_t done = 0;
  size_t since_flush = 0;
  auto last_flush = std::chrono::steady_clock::now();
  // Adds one extracted file to the index (retiring the documents of its previous version first)
  // and hands its first units to the embedding job.
  auto index_file = [&](const FileDetail& file, PrefetchedFile& prefetched) {
    if (ctx_.progress) ctx_.progress->begin_file(file.path);
    retire_changed_file(changes, file.path, prefetched);
    const std::string hash = prefetched.hash;
    int parsed = 0;
    std::vector<std::string> first_units;
    // The extractors add a file's units one after another on this thread, the first units first:
    // their ids follow the id the index gives next.
    const int32_t first_id = index.next_doc_id();
    if (file.type == "pdf") {
      parsed = parse_pdf_file(targets, file_key(file.name, ".pdf"), batch.is_private, file.path,
                              first_units, &prefetched);
    } else if (file.type == "docx") {
      parsed = parse_docx_file(targets, file_key(file.name, ".docx"), batch.is_private, file.path,
                               first_units, &prefetched);
    } else if (file.type == "pptx") {
      parsed = parse_pptx_file(targets, file_key(file.name, ".pptx"), batch.is_private, file.path,
                               first_units, &prefetched);
    }
    note_copy(changes, file.path, hash);
    if (ctx_.progress) {
      ctx_.progress->end_file(parsed != 0, static_cast<size_t>(index.next_doc_id() - first_id));
    }
    if (engine) {
      std::vector<IndexedUnit> units;
      for (size_t i = 0; i < first_units.size(); ++i) {
        units.push_back({first_id + static_cast<int32_t>(i), std::move(first_units[i])});
      }
      ctx_.embedding_pool.enqueue([engine, units = std::move(units)] { engine->embed_and_add(units); });
    }
  };
  // Files with pages to be read from their images are completed aside, so that they do not hold
  // up the files after them; each is added as soon as its pages are read.
  DeferredOcrFiles deferred(ctx_.extraction_pool);
  auto add_deferred = [&](bool wait) {
    for (auto& [file_index, file] : deferred.take_finished(wait)) {
      if (!running_) break;
      index_file(batch.files[file_index], file);
      ++since_flush;
    }
  };
  for (; done < batch.files.size() && running_; ++done) {
    if (since_flush > 0 && (since_flush >= ctx_.flush_every_files ||
                            std::chrono::steady_clock::now() - last_flush >= ctx_.flush_every_time)) {
      ctx_.indexes.flush_index(ctx_.general_text_index_dir, ctx_.private_text_index_dir);
      since_flush = 0;
      last_flush = std::chrono::steady_clock::now();
    }
    ++since_flush;
    PrefetchedFile prefetched = ahead.take(done);
    // Cancelled by the stop: the file is left for the next run, as if it had not been reached.
    if (!running_ && prefetched.result &&
        prefetched.result->outcome == ExtractionResult::Outcome::kUnavailable) {
      break;
    }
    add_deferred(false);
    if (deferred.defer(done, batch.files[done].path, prefetched)) continue;
    index_file(batch.files[done], prefetched);
  }
  // Start no further file; let extractions already under way finish before the batch goes away.
  ahead.stop();
  ctx_.extraction_pool.text_work_drained();
  add_deferred(true);
  if (done < batch.files.size()) {
    std::cout << "[INDEX] Stopping: " << batch.files.size() - done
              << " file(s) of the batch were not indexed." << std::endl;
  }
  ctx_.indexes.flush_index(ctx_.general_text_index_dir, ctx_.private_text_index_dir);
  if (ctx_.hashes) {
    ctx_.hashes->general.save();
    ctx_.hashes->private_files.save();
  }
  if (ctx_.progress) ctx_.progress->end_batch(ctx_.queue.size() <= 1);
}

size_t queue_general_sources(const std::vector<std::string>& paths, store::SourceLists& sources,
                             VarnelleQueue& queue) {
  VarnelleQueue::Intake intake = queue.open_intake();
  if (!intake) return 0;  // the service is stopping
  auto batch = std::make_unique<VarnelleData>();
  for (const auto& path : paths) {
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      sources.append(false, {path, true});
      scanDirectory(path, *batch);
    } else if (fs::is_regular_file(st)) {
      sources.append(false, {path, false});
      add_file_to_batch(path, *batch, "waiting");
    }
  }
  size_t count = batch->files.size();
  if (count > 0) queue.push_back(std::move(batch));
  return count;
}

void handle_add(store::SourceLists& sources, VarnelleQueue& queue, const http::Request& req,
                http::Response& res) {
  http::json reply;
  try {
    http::json body = http::json::parse(req.body);
    if (!http::has_member(body, "source")) {
      reply = {{"code", 401}, {"status", "source field is required!"}};
    } else {
      std::vector<std::string> paths;
      if (body.at("source").is_array()) {
        for (const auto& element : body.at("source")) paths.push_back(element.get<std::string>());
      }
      // Every path must be absolute (a relative one would be taken from the service's working
      // folder) and free of NUL bytes (the file system would see only the part before it);
      // otherwise nothing of the request is remembered or queued.
      auto bad = std::find_if(paths.begin(), paths.end(), [](const std::string& path) {
        return path.find('\0') != std::string::npos || !fs::path(path).is_absolute();
      });
      if (bad != paths.end()) {
        reply = {{"code", 402},
                 {"status", "Invalid path (an absolute path without NUL bytes is required): " +
                                http::log_excerpt(*bad)}};
      } else {
        queue_general_sources(paths, sources, queue);
        reply = {{"code", 200}, {"status", "Add document successfully!"}};
      }
    }
  } catch (const std::exception& e) {
    reply = {{"code", 402}, {"status", e.what()}};
  }
  http::send_json(res, reply);
}

http::json status_reply(const TextIndexes& indexes, bool server_started, const std::string& version) {
  http::json reply = {{"code", 200},
                      {"status", server_started ? "ok" : "invalid"},
                      {"total_indexed_docs", indexes.get_total_docs()},
                      {"ocr_pages_waiting", ocr_pages_waiting()},
                      {"ocr_pages_failed", ocr_pages_failed()},
                      {"version", version}};
  if (http::json vectors = semantic::EmbeddingBacklog::current_status(); !vectors.is_null()) {
    reply["vectors"] = vectors;
  }
  return reply;
}

void handle_status(const TextIndexes& indexes, bool server_started, const std::string& version,
                   const http::Request&, http::Response& res) {
  http::send_json(res, status_reply(indexes, server_started, version));
}

void handle_list(const TextIndexes& indexes, const http::Request&, http::Response& res) {
  std::vector<std::string> files;
  indexes.get_indexed_files(files);
  // File names are bytes: one that is not UTF-8 is listed with U+FFFD for each ill-formed
  // sequence, as JSON can only carry text.
  for (std::string& path : files) path = valid_utf8(path);
  http::send_json(res, files.empty() ? http::json(nullptr) : http::json(files));
}

void handle_close(const std::function<void()>& stop_server, const http::Request&,
                  http::Response& res) {
  http::send_json(res, {{"code", 200}, {"status", "Server stopping..."}});
  stop_server();
}

}  // namespace ingest
