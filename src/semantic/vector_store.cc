/*
 * Implements the vector engines on top of the plug-in's entry points. ZentroveEngine wraps one
 * plug-in handle and turns adds and searches into plug-in requests. DocumentVectors and
 * PaperVectors build page and chunk documents on it and turn search results back into full-text
 * ids or passages. VectorStore opens every engine folder under <vectors>/default, registers each
 * in the registry by name, and installs the factories that create missing engines with the
 * matching schema. Creating a documents engine first waits, up to readiness_wait, for
 * check_sqlite_zentrove_ready to finish; page batches go either to the sink set by route_pages or
 * straight to process_embeddings_task.
 */
#include "semantic/vector_store.h"

#include "semantic/embedding_backlog.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>

namespace fs = std::filesystem;

namespace semantic {
namespace {

// Gives the 4 raw bytes of the value. The same bytes serve as a document key and as an Int32 field
// value, so the key and "_id" of id 5 are byte-identical; held() recognises page keys by this
// 4-byte length.
std::string int32_bytes(int32_t value) {
  std::string bytes(sizeof value, '\0');
  std::memcpy(bytes.data(), &value, sizeof value);  // host order: little-endian on our targets
  return bytes;
}

// Packs the floats back to back: 768 floats give 3072 bytes. The empty check keeps memcpy away
// from the data pointer of an empty vector.
std::string float_bytes(const std::vector<float>& values) {
  std::string bytes(values.size() * sizeof(float), '\0');
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

tig_gamma::Field field(std::string name, int32_t type, std::string value) {
  tig_gamma::Field f;
  f.name = std::move(name);
  f.data_type = type;
  f.value = std::move(value);
  return f;
}

// Accepts only a whole decimal string: "42" gives 42, while "42x", "", " 42" and "3000000000" (out
// of range) give nullopt.
std::optional<int32_t> decimal_int32(const std::string& text) {
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The value of `name` in a packed item, or nullptr.
const std::string* packed_value(const tig_gamma::ResultItem& item, const std::string& name) {
  // Bounded by the shorter of the two lists, so extra names without values are never read; the
  // first matching name wins.
  for (size_t i = 0; i < item.names.size() && i < item.values.size(); ++i) {
    if (item.names[i] == name) return &item.values[i];
  }
  return nullptr;
}

// Both schemas hold "_id" and one indexed "embedding" field of kEmbeddingDimension floats. Paper
// tables add the three fields that agent_search_settings asks to be packed.
tig_gamma::TableInfo table_schema(const std::string& name, bool paper) {
  tig_gamma::TableInfo table;
  table.name = name;
  table.scalar_fields.push_back({"_id", tig_gamma::kInt32Type, false});
  if (paper) {
    table.scalar_fields.push_back({"page_content", tig_gamma::kStringType, false});
    table.scalar_fields.push_back({"page_no", tig_gamma::kInt32Type, false});
    table.scalar_fields.push_back({"source", tig_gamma::kStringType, false});
  }
  tig_gamma::VectorInfo vector;
  vector.name = "embedding";
  vector.data_type = tig_gamma::kFloatType;
  vector.indexed = true;
  vector.dimension = static_cast<int32_t>(kEmbeddingDimension);
  // Documents engines are filled with the passage prefix from the start.
  vector.model_name = paper ? "nomic" : kPrefixedNote;
  vector.storage_kind = "Mmap";
  vector.storage_settings = "{\"cache_size\":2000}";
  vector.keeps_source = false;
  table.vector_fields.push_back(vector);
  table.build_size = 10000;
  table.index_kind = "IVFPQ";
  table.index_settings = "{\"ncentroids\":256, \"nsubvector\":16}";
  return table;
}

// mkdir with mode 0700; true when this call created the folder.
bool make_private_dir(const fs::path& dir) { return ::mkdir(dir.c_str(), 0700) == 0; }

void report_create_dir_error(const fs::path& dir) {
  std::cerr << "create dir " << dir.string() << " error!" << std::endl;
}

// On reopening, only these two folder names become DocumentVectors; any other folder under
// "default" is taken as a paper engine.
bool is_documents_engine(const std::string& name) {
  return name == kVarnelleVecDB || name == kVarnellePrivateVecDB;
}

}  // namespace

// ---- ZentroveEngine ----------------------------------------------------------------------------

int ZentroveEngine::create_table(const tig_gamma::TableInfo& table) const {
  return library_->api().CreateTableV2(handle_, &table);
}

int ZentroveEngine::add_doc(const tig_gamma::Doc& doc) const {
  return library_->api().AddDocV2(handle_, &doc);
}

// Gives nullopt both when the plug-in has no listing entry points and when the call fails; callers
// cannot tell the two apart.
std::optional<std::vector<std::pair<std::string, uint64_t>>> ZentroveEngine::keys() const {
  const ZentroveEntryPoints& api = library_->api();
  if (!api.lists_keys()) return std::nullopt;
  std::vector<std::pair<std::string, uint64_t>> out;
  if (api.ListKeysV2(handle_, &out) != 0) return std::nullopt;
  return out;
}

// Gated by the same lists_keys check as the key listing.
std::optional<std::string> ZentroveEngine::note() const {
  const ZentroveEntryPoints& api = library_->api();
  if (!api.lists_keys()) return std::nullopt;
  std::string out;
  if (api.GetVectorModelV2(handle_, &out) != 0) return std::nullopt;
  return out;
}

// False without calling the plug-in when lists_keys is false.
bool ZentroveEngine::set_note(const std::string& note) const {
  const ZentroveEntryPoints& api = library_->api();
  return api.lists_keys() && api.SetVectorModelV2(handle_, note.c_str()) == 0;
}

// One exhaustive inner-product query with weight 1.0 on "embedding"; min_score and max_score come
// from the caller's settings, so the two callers get different score windows.
std::optional<std::vector<tig_gamma::SearchResult>> ZentroveEngine::search(
    const std::vector<float>& query, const VectorSearchSettings& settings) const {
  tig_gamma::VectorQuery vq;
  vq.field_name = "embedding";
  vq.vector = float_bytes(query);
  vq.min_score = settings.min_score;
  vq.max_score = settings.max_score;
  vq.weight = 1.0;
  vq.use_weight = 1;

  tig_gamma::Request request;
  request.query_count = 1;
  request.topn = settings.topn;
  request.exhaustive = 1;
  request.vector_queries.push_back(std::move(vq));
  request.search_settings = "{\"metric_type\":\"InnerProduct\"}";
  request.rank_results = true;
  request.multi_vector_rank = 0;
  request.parallel_mode = 0;
  request.l2_sqrt = true;

  tig_gamma::Response response;
  const ZentroveEntryPoints& api = library_->api();
  if (api.DoSearchV2(handle_, &request, &response) != 0) return std::nullopt;
  // Packing renders the requested fields of each item as text in names/values; this is why rank
  // and search parse "_id" and "page_no" as decimal strings.
  api.PackResultsV2(&response, settings.fields.c_str());
  return std::move(response.result_sets);
}

// The key and "_id" carry the same 4 bytes, so a vector hit's "_id" is the unit's full-text id.
tig_gamma::Doc page_doc(int32_t doc_id, const std::vector<float>& vector) {
  tig_gamma::Doc doc;
  doc.key = int32_bytes(doc_id);
  doc.AddField(field("_id", tig_gamma::kInt32Type, int32_bytes(doc_id)));
  doc.AddField(field("embedding", tig_gamma::kVectorType, float_bytes(vector)));
  return doc;
}

// ---- DocumentVectors ---------------------------------------------------------------------------

void process_embeddings_task(const ZentroveEngine& engine, const EmbeddingService& embedding,
                             const std::vector<IndexedUnit>& units) {
  // Checked once per call; a batch already under way is not stopped when the flag changes.
  if (!embedding.is_embedding_server_ok) return;
  // Slices of kPagesPerRequest texts: 2*kPagesPerRequest+1 units make three requests, the last
  // with one text, because std::min caps the final slice.
  for (size_t from = 0; from < units.size(); from += kPagesPerRequest) {
    // An exception anywhere in a slice abandons that slice's remaining units, and the loop goes on
    // with the next slice; only std::exception and its subclasses are caught.
    try {
      const size_t to = std::min(units.size(), from + kPagesPerRequest);
      std::vector<std::string_view> texts;
      // The views point into `units`, which outlives the call, so no text is copied.
      for (size_t i = from; i < to; ++i) texts.push_back(units[i].text);
      std::vector<EmbeddingClient::Result> results = embedding.embed_pages(texts);
      for (size_t i = from; i < to; ++i) {
        // Results are indexed relative to the slice, so results[i - from] pairs with units[i].
        EmbeddingClient::Result& result = results[i - from];
        if (result.outcome != EmbeddingClient::Outcome::kVector) continue;
        // Normalised like the question vector in rank, so that the inner product compares
        // directions only.
        normalizeFast(result.vector.data(), result.vector.size());
        if (engine.add_doc(page_doc(units[i].doc_id, result.vector)) != 0) {
          std::cerr << "Add doc error!" << std::endl;
        }
      }
    } catch (const std::exception&) {
      // These units go without a vector; the next ones follow.
    }
  }
}

// The router lock stays held while the sink runs, so route_pages waits for a hand-off in progress,
// and a replaced sink is not called once route_pages has returned.
void DocumentVectors::embed_and_add(const std::vector<IndexedUnit>& units) {
  if (router_) {
    std::lock_guard lock(router_->mutex);
    if (router_->sink) {
      router_->sink(name_, units);
      return;
    }
  }
  // Without a router or with an empty sink, the units are embedded on the calling thread.
  process_embeddings_task(*engine_, *embedding_, units);
}

std::optional<std::vector<std::pair<int32_t, uint64_t>>> DocumentVectors::held() const {
  std::optional<std::vector<std::pair<std::string, uint64_t>>> keys = engine_->keys();
  if (!keys) return std::nullopt;
  std::vector<std::pair<int32_t, uint64_t>> out;
  out.reserve(keys->size());
  for (const auto& [key, position] : *keys) {
    // Keys of any other length belong to no page; memcpy restores the id that int32_bytes wrote.
    if (key.size() != sizeof(int32_t)) continue;  // not a page's key
    int32_t id = 0;
    std::memcpy(&id, key.data(), sizeof id);
    out.emplace_back(id, position);
  }
  return out;
}

// Takes the vector by value, so normalising leaves the caller's copy as it was; neither the server
// state nor the dimension is checked here.
bool DocumentVectors::store(int32_t doc_id, std::vector<float> vector) const {
  normalizeFast(vector.data(), vector.size());
  if (engine_->add_doc(page_doc(doc_id, vector)) != 0) {
    std::cerr << "Add doc error!" << std::endl;
    return false;
  }
  return true;
}

VectorRanking DocumentVectors::rank(const std::string& question, int topn) {
  VectorRanking ranking;
  if (!embedding_->is_embedding_server_ok) {
    ranking.failure = "Embedding server not ready!";
    return ranking;
  }
  // Counted while it runs: the page job sends nothing new meanwhile.
  ++embedding_->questions_in_flight;
  // The counter was raised just before this call, so a page job checking it sees the question
  // before any request is sent.
  embedding_->note_question();
  EmbeddingClient::Result embedded =
      embedding_->embed_question(std::string(kQueryPrefix) + question);
  // Lowered before the outcome is checked, so a failed embedding also ends the count.
  --embedding_->questions_in_flight;
  // Set after any embedding attempt, even a failed one; when the server was not ready, it keeps
  // its default value.
  ranking.embedding_done = std::chrono::steady_clock::now();
  // A vector of any other length counts as a failure, because the table's dimension is fixed at
  // kEmbeddingDimension.
  if (embedded.outcome != EmbeddingClient::Outcome::kVector ||
      embedded.vector.size() != kEmbeddingDimension) {
    ranking.failure = "not get result from embedding server!";
    return ranking;
  }
  normalizeFast(embedded.vector.data(), embedded.vector.size());
  std::optional<std::vector<tig_gamma::SearchResult>> sets =
      engine_->search(embedded.vector, context_search_settings(topn));
  if (!sets) {
    ranking.failure = "vdb search error!";
    return ranking;
  }
  for (const tig_gamma::SearchResult& set : *sets) {
    for (const tig_gamma::ResultItem& item : set.items) {
      // Filters after the plug-in's [0, 1] window: scores 0.92, 0.71 and 0.65 keep the first two
      // ids, still in rank order.
      if (item.score < kMinVectorScore) continue;
      for (size_t i = 0; i < item.names.size() && i < item.values.size(); ++i) {
        if (item.names[i] != "_id") continue;
        // An "_id" that is not a whole decimal int32 is dropped without a failure.
        if (std::optional<int32_t> id = decimal_int32(item.values[i])) ranking.ids.push_back(*id);
      }
    }
  }
  return ranking;
}

// ---- PaperVectors ------------------------------------------------------------------------------

bool PaperVectors::add_chunk(const PaperChunk& chunk) {
  // chunk_no serves as both the key and "_id", as with page ids.
  tig_gamma::Doc doc;
  doc.key = int32_bytes(chunk.chunk_no);
  doc.AddField(field("_id", tig_gamma::kInt32Type, int32_bytes(chunk.chunk_no)));
  doc.AddField(field("page_no", tig_gamma::kInt32Type, int32_bytes(chunk.page_no)));
  doc.AddField(field("page_content", tig_gamma::kStringType, chunk.content));
  doc.AddField(field("source", tig_gamma::kStringType, chunk.source));
  // A chunk without a vector is still stored with its text and page.
  if (!chunk.embedding.empty()) {
    doc.AddField(field("embedding", tig_gamma::kVectorType, float_bytes(chunk.embedding)));
  }
  if (engine_->add_doc(doc) != 0) {
    std::cerr << "Add doc error!" << std::endl;
    return false;
  }
  return true;
}

std::optional<std::vector<PaperPassage>> PaperVectors::search(const std::vector<float>& question) {
  std::optional<std::vector<tig_gamma::SearchResult>> sets =
      engine_->search(question, agent_search_settings());
  // The agent window of -999 to 9999999 filters nothing, so up to 20 passages come back whatever
  // their score.
  if (!sets) return std::nullopt;
  std::vector<PaperPassage> passages;
  for (const tig_gamma::SearchResult& set : *sets) {
    for (const tig_gamma::ResultItem& item : set.items) {
      PaperPassage p;
      p.score = item.score;
      // A missing or malformed page_no becomes 0, indistinguishable from the first page.
      if (const std::string* v = packed_value(item, "page_no")) p.page_no = decimal_int32(*v).value_or(0);
      if (const std::string* v = packed_value(item, "page_content")) p.page_content = *v;
      if (const std::string* v = packed_value(item, "source")) p.source = *v;
      passages.push_back(std::move(p));
    }
  }
  return passages;
}

// ---- VectorStore -------------------------------------------------------------------------------

VectorStore::VectorStore(std::shared_ptr<const ZentroveLibrary> library, VectorStoreOptions options,
                         VdbEngines& registry, AgentThreadPool& general_pool,
                         std::shared_ptr<EmbeddingService> embedding)
    : library_(std::move(library)),
      options_(std::move(options)),
      registry_(registry),
      general_pool_(general_pool),
      embedding_(std::move(embedding)) {
  // Without a usable library, no factories are installed, so find_or_create and create_paper
  // return null.
  if (!has_library()) return;
  // The factories capture `this`, so the store must outlive every later creation through the
  // registry.
  registry_.set_factories(
      [this](const std::string& name) { return create_documents_engine(name); },
      [this](const std::string& key) -> std::shared_ptr<PaperEngine> {
        std::shared_ptr<ZentroveEngine> engine = init_single_vdb_engine(key);
        if (!engine) return nullptr;
        return std::make_shared<PaperVectors>(std::move(engine));
      });
}

std::shared_ptr<VectorEngine> VectorStore::create_documents_engine(const std::string& name) {
  {
    // A batch queued at start-up may come before the readiness step has run.
    std::unique_lock lock(ready_mutex_);
    // Returns once readiness_done_ is set or the wait times out; after a timeout, creation goes on
    // with whatever is_embedding_server_ok says then. The registry holds its creation lock
    // meanwhile, so other creations wait too.
    ready_cv_.wait_for(lock, options_.readiness_wait, [this] { return readiness_done_; });
  }
  // Without an embedding server an engine would stay empty: the documents are indexed by their
  // full text only, as without a vector store.
  if (!embedding_->is_embedding_server_ok) return nullptr;
  std::shared_ptr<ZentroveEngine> engine = init_varnelle_vdb_engine(name);
  if (!engine) return nullptr;
  return std::make_shared<DocumentVectors>(std::move(engine), embedding_, name, router_);
}

// Taken under the same mutex that embed_and_add holds while it hands off, so no batch is caught
// between two sinks.
void VectorStore::route_pages(PageSink sink) {
  std::lock_guard lock(router_->mutex);
  router_->sink = std::move(sink);
}

// A library problem is reported first. Otherwise the missing server program and model are listed,
// joined by " and " when both are absent. exists() is false on error too, so an unreadable path
// reads as missing.
std::string VectorStore::semantic_off_reason() const {
  if (!has_library()) {
    std::string why = library_ ? library_->load_error() : std::string();
    if (why.empty()) why = "an entry point is missing";
    return std::string("the vector store library ") + kZentroveLibraryName +
           " could not be loaded (" + why + ")";
  }
  const EmbeddingPaths& p = options_.embedding_paths;
  std::error_code ec;
  std::string why;
  if (!fs::exists(p.server, ec)) why = "no embedding server program at " + p.server.string();
  if (!fs::exists(p.model, ec)) {
    if (!why.empty()) why += " and ";
    why += "no embedding model at " + p.model.string();
  }
  if (why.empty()) why = "the embedding package is not set up";
  return why;
}

bool VectorStore::check_sqlite_zentrove_ready() {
  bool opened = false;
  if (has_library()) {
    // A launch is considered only while the server is not yet marked usable.
    if (!embedding_->is_embedding_server_ok) {
      std::error_code ec;
      if (fs::is_directory(options_.embedding_paths.embeddings_dir, ec) &&
          embedding_->is_embedding_package_downloaded) {
        // A nonzero answer means nothing answered on the port, so a launch is needed.
        const bool launch = check_embedding_server(options_.embedding_port) != 0;
        // With on_server set, the store neither starts the server nor notes a launch grace.
        if (on_server) {
          // The service's watchdog starts it and keeps it running.
          on_server(launch);
        } else if (launch) {
          embedding_->note_launch(options_.start_grace);
          general_pool_.enqueue([paths = options_.embedding_paths, port = options_.embedding_port] {
            start_embedding_server(paths, port);
          });
        }
        // Set as soon as the package is present, before a launched server answers; the grace noted
        // by note_launch covers its start-up.
        embedding_->is_embedding_server_ok = true;
      }
    }
    // Engines on disk are opened whether or not the server is usable.
    opened = init_vdb_engines();
    if (!opened) std::cerr << "init vector db failed!" << std::endl;
  }
  if (!embedding_->is_embedding_server_ok) {
    // One write, so that lines other threads print meanwhile cannot land inside it.
    std::cout << ("[VECTOR] Semantic search is off, searching the full text only: " + semantic_off_reason() +
                  ". To set it up: bash scripts/setup.sh llama-server, put the model at " +
                  options_.embedding_paths.model.string() + " and start the service again.\n")
              << std::flush;
  }
  {
    // Set on every path, failures included, so a waiting engine creation is never left blocked for
    // the full timeout.
    std::lock_guard lock(ready_mutex_);
    readiness_done_ = true;
  }
  ready_cv_.notify_all();
  return opened;
}

// Each engine keeps its own log and data folders under its directory; a null handle gives a null
// engine.
std::shared_ptr<ZentroveEngine> VectorStore::open_engine(const fs::path& engine_dir) const {
  const fs::path log_dir = engine_dir / "log";
  const fs::path data_dir = engine_dir / "data";
  void* handle = library_->api().InitV2(log_dir.c_str(), data_dir.c_str());
  if (!handle) return nullptr;
  return std::make_shared<ZentroveEngine>(library_, handle);
}

bool VectorStore::init_vdb_engines() {
  if (!has_library()) return false;
  std::error_code ec;
  const fs::path& vectors = options_.parsed_pages_vdb_dir;
  // A failure here is only reported; the next step then cannot create "default" and returns false.
  if (!fs::exists(vectors, ec) && !make_private_dir(vectors)) report_create_dir_error(vectors);
  const fs::path defaults = vectors / "default";
  if (!fs::exists(defaults, ec)) {
    // A freshly created "default" holds nothing to open, which counts as success.
    if (make_private_dir(defaults)) return true;
    report_create_dir_error(defaults);
    return false;
  }
  fs::directory_iterator it(defaults, ec);
  if (ec) return false;
  // An iteration error ends the scan but still returns true, keeping the engines opened so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().string();
    std::shared_ptr<ZentroveEngine> engine = open_engine(it->path());
    // A folder that does not open is skipped; it stays on disk, so later creation under that name
    // fails at mkdir.
    if (!engine) continue;
    if (is_documents_engine(name)) {
      registry_.add(name, std::make_shared<DocumentVectors>(std::move(engine), embedding_, name, router_));
    } else {
      registry_.add_paper(name, std::make_shared<PaperVectors>(std::move(engine)));
    }
  }
  return true;
}

std::shared_ptr<ZentroveEngine> VectorStore::create_engine(const std::string& name, bool paper) {
  if (!has_library()) return nullptr;
  const fs::path defaults = options_.parsed_pages_vdb_dir / "default";
  std::error_code ec;
  if (!fs::is_directory(defaults, ec)) return nullptr;
  // A name must stay one folder below "default".
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return nullptr;
  }
  const fs::path engine_dir = defaults / name;
  // mkdir fails when the folder exists, so an existing engine folder never gets a second table.
  if (!make_private_dir(engine_dir)) {
    report_create_dir_error(engine_dir);
    return nullptr;
  }
  std::shared_ptr<ZentroveEngine> engine = open_engine(engine_dir);
  if (!engine) return nullptr;
  tig_gamma::TableInfo table = table_schema(name, paper);
  // A table the plug-in refuses yields null.
  if (engine->create_table(table) != 0) return nullptr;
  return engine;
}

std::shared_ptr<ZentroveEngine> VectorStore::init_varnelle_vdb_engine(const std::string& name) {
  return create_engine(name, /*paper=*/false);
}

std::shared_ptr<ZentroveEngine> VectorStore::init_single_vdb_engine(const std::string& name) {
  return create_engine(name, /*paper=*/true);
}

}  // namespace semantic
