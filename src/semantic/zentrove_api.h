// The interface of the vector store plug-in "libzentrove.so": the records it exchanges with the
// service (namespace tig_gamma) and its C entry points (six, and three later ones a library of an
// earlier build may lack), resolved by name after dlopen.
//
// Both sides are built by this project with the same compiler and standard library, so the records
// are plain C++ objects passed by pointer. The caller owns every record; the plug-in only reads
// the ones it is given and fills the Response it is handed. No exception crosses the boundary:
// every entry point reports failure by its return value (and one line on standard error).
//
// Thread-safety: after InitV2 (and CreateTableV2 for a new engine), AddDocV2 and DoSearchV2 may be
// called on one engine from any number of threads at once. An engine handle stays valid for the
// life of the process; there is no close.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tig_gamma {

// Data-type codes of fields (persisted in the table schema; values never change).
enum DataTypeCode : int32_t {
  kInt32Type = 0,   // 4 bytes, host byte order
  kFloatType = 2,   // 4 bytes, IEEE float, host byte order
  kStringType = 4,  // any bytes
  kVectorType = 5,  // dimension * 4 bytes of floats
};

struct Field {
  std::string name;
  std::string value;  // raw bytes, see DataTypeCode
  std::string source;
  int32_t data_type = kInt32Type;
  std::vector<std::string> extra_values;
};

struct Doc {
  std::string key;  // raw bytes identifying the document; adding a key again replaces it
  std::vector<Field> scalar_fields;
  std::vector<Field> vector_fields;

  // Puts a vector field (data_type kVectorType) into vector_fields, any other into scalar_fields.
  void AddField(Field field) {
    if (field.data_type == kVectorType) {
      vector_fields.push_back(std::move(field));
    } else {
      scalar_fields.push_back(std::move(field));
    }
  }
};

struct FieldInfo {
  std::string name;
  int32_t data_type = kInt32Type;
  bool indexed = false;
};

struct VectorInfo {
  std::string name;
  int32_t data_type = kFloatType;  // element type of the vector
  bool indexed = true;
  int32_t dimension = 0;
  std::string model_name;
  std::string storage_kind;
  std::string storage_settings;
  bool keeps_source = false;
};

struct TableInfo {
  std::string name;
  std::vector<FieldInfo> scalar_fields;
  std::vector<VectorInfo> vector_fields;
  int32_t build_size = 0;
  std::string index_kind;
  // JSON object. Besides settings the store ignores, "graph_threshold" (integer) sets how many
  // vectors an engine holds before it searches through a graph instead of an exact scan.
  std::string index_settings;
  std::vector<std::string> index_kinds;
  std::vector<std::string> index_settings_list;
};

struct VectorQuery {
  std::string field_name;
  std::string vector;  // query_count * dimension floats as raw bytes
  double min_score = 0.0;
  double max_score = 0.0;
  double weight = 1.0;
  int32_t use_weight = 0;
  std::string index_kind;
};

struct RangeFilter {
  std::string field;
  std::string lower_value;
  std::string upper_value;
  bool include_lower = true;
  bool include_upper = true;
};

struct TermFilter {
  std::string field;
  std::string value;
  bool is_union = true;
};

struct Request {
  int32_t query_count = 1;
  int32_t topn = 10;
  int32_t exhaustive = 0;
  std::vector<VectorQuery> vector_queries;
  std::vector<std::string> return_fields;
  std::vector<std::string> other_fields;
  std::vector<RangeFilter> range_filters;
  std::vector<TermFilter> term_filters;
  std::string search_settings;  // JSON object; "metric_type" must be "InnerProduct" when given
  std::string log_level;
  // Fixed settings, kept at these values by every caller.
  bool rank_results = true;
  int32_t multi_vector_rank = 0;
  int32_t parallel_mode = 0;
  bool l2_sqrt = true;
};

struct ResultItem {
  double score = 0.0;
  std::vector<std::string> names;
  std::vector<std::string> values;  // parallel to names, as text
  std::string extra;
};

struct SearchResult {
  int32_t total = 0;
  int32_t result_code = 0;
  std::string message;
  std::vector<ResultItem> items;  // best first
};

struct Response {
  std::vector<SearchResult> result_sets;  // one per query
  std::string message;
  // Store-owned: the stored scalar fields of every item, parallel to result_sets and their items
  // (name, value as text), from which PackResultsV2 picks. Callers leave it empty.
  std::vector<std::vector<std::vector<std::pair<std::string, std::string>>>> stored_fields;
};

}  // namespace tig_gamma

extern "C" {

// Opens (or creates) the engine kept in `data_dir`; `log_dir` is created too. An engine directory
// from an earlier run is reopened with its table and documents. Opening the same directory again
// in one process gives the same handle. Null on failure (unreadable or foreign files, directory in
// use by another process).
void* InitV2(const char* log_dir, const char* data_dir);

// Creates the engine's table. 0 on success; non-zero when the engine already has a table, the
// schema is invalid (no vector field, dimension not positive, duplicate names) or it cannot be
// stored.
int CreateTableV2(void* engine, const tig_gamma::TableInfo* table);

// Stores one document durably (it survives the process being killed) and makes it searchable.
// 0 on success; non-zero when the engine has no table, a field is unknown or of the wrong size, or
// the write fails.
int AddDocV2(void* engine, const tig_gamma::Doc* doc);

// Inner-product search: for each query the `topn` documents of highest score with min_score <=
// score <= max_score, best first, scores exact. Fills `response` (result_sets and the store-owned
// members). 0 on success; non-zero on a malformed request (unknown field, vector size, metric).
int DoSearchV2(void* engine, const tig_gamma::Request* request, tig_gamma::Response* response);

// InitV2 already loads the table and documents, and they are searchable at once; a large engine
// loads or builds its search graph in the background meanwhile. This waits until that graph covers
// every document stored before the call (and its due save is written). Returns 0 (-1 for a null
// engine). The service does not need to call it.
int LoadFromLocalV2(void* engine);

// Sets every item's names to the ':'-separated `fields` and its values to those fields as text
// (integers as decimal digits, floats in shortest form; a field the document lacks gives "").
void PackResultsV2(tig_gamma::Response* response, const char* fields);

// Every key the engine holds, each with the position of its latest document among those of this
// run (the ones read at open in log order, then the ones added), oldest first. 0 on success.
int ListKeysV2(void* engine, std::vector<std::pair<std::string, uint64_t>>* keys);

// The model name of the table's vector field (a note of how its vectors were made). 0 on
// success; non-zero without a table.
int GetVectorModelV2(void* engine, std::string* model_name);

// Replaces that note in the table (durably: the table file is rewritten whole and renamed into
// place). 0 on success; non-zero without a table or when it could not be written.
int SetVectorModelV2(void* engine, const char* model_name);

}  // extern "C"

// Function pointer types for the entry points, for dlsym.
using ZentroveInitFn = void* (*)(const char*, const char*);
using ZentroveCreateTableFn = int (*)(void*, const tig_gamma::TableInfo*);
using ZentroveAddDocFn = int (*)(void*, const tig_gamma::Doc*);
using ZentroveDoSearchFn = int (*)(void*, const tig_gamma::Request*, tig_gamma::Response*);
using ZentroveLoadFromLocalFn = int (*)(void*);
using ZentrovePackResultsFn = void (*)(tig_gamma::Response*, const char*);
using ZentroveListKeysFn = int (*)(void*, std::vector<std::pair<std::string, uint64_t>>*);
using ZentroveGetVectorModelFn = int (*)(void*, std::string*);
using ZentroveSetVectorModelFn = int (*)(void*, const char*);

inline constexpr const char* kZentroveLibraryName = "libzentrove.so";
