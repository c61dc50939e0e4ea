// Test helpers: the built plug-in loaded with dlopen (as the service loads it), its records and
// synthetic vectors.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "semantic/zentrove_api.h"

namespace zentrove_test {

// One function pointer per entry point, each looked up by its exported name; any symbol not found
// stays null.
struct Plugin {
  ZentroveInitFn init = nullptr;
  ZentroveCreateTableFn create_table = nullptr;
  ZentroveAddDocFn add_doc = nullptr;
  ZentroveDoSearchFn do_search = nullptr;
  ZentroveLoadFromLocalFn load_from_local = nullptr;
  ZentrovePackResultsFn pack_results = nullptr;
  ZentroveListKeysFn list_keys = nullptr;
  ZentroveGetVectorModelFn get_vector_model = nullptr;
  ZentroveSetVectorModelFn set_vector_model = nullptr;
};

// The plug-in with every entry point resolved; fails the test when one is missing.
inline const Plugin& plugin() {
  // The function-local static runs the loader once per test binary. The library is never closed,
  // so the pointers stay valid for the whole process.
  static Plugin p = [] {
    Plugin out;
    // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here and not in
    // the middle of a test. RTLD_LOCAL keeps the plug-in's symbols out of the global namespace.
    void* lib = dlopen(ZENTROVE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      // After a failed dlopen every pointer stays null, and the check below reports this each time
      // plugin() is called.
      ADD_FAILURE() << "dlopen: " << dlerror();
      return out;
    }
    out.init = reinterpret_cast<ZentroveInitFn>(dlsym(lib, "InitV2"));
    out.create_table = reinterpret_cast<ZentroveCreateTableFn>(dlsym(lib, "CreateTableV2"));
    out.add_doc = reinterpret_cast<ZentroveAddDocFn>(dlsym(lib, "AddDocV2"));
    out.do_search = reinterpret_cast<ZentroveDoSearchFn>(dlsym(lib, "DoSearchV2"));
    out.load_from_local = reinterpret_cast<ZentroveLoadFromLocalFn>(dlsym(lib, "LoadFromLocalV2"));
    out.pack_results = reinterpret_cast<ZentrovePackResultsFn>(dlsym(lib, "PackResultsV2"));
    out.list_keys = reinterpret_cast<ZentroveListKeysFn>(dlsym(lib, "ListKeysV2"));
    out.get_vector_model = reinterpret_cast<ZentroveGetVectorModelFn>(dlsym(lib, "GetVectorModelV2"));
    out.set_vector_model = reinterpret_cast<ZentroveSetVectorModelFn>(dlsym(lib, "SetVectorModelV2"));
    return out;
  }();
  // Checked on every call, not only the first, so each test that reaches a missing entry point
  // records its own failure.
  EXPECT_TRUE(p.init && p.create_table && p.add_doc && p.do_search && p.load_from_local && p.pack_results &&
                p.list_keys && p.get_vector_model && p.set_vector_model);
  return p;
}

// The value's four bytes in host byte order, as the scalar and key fields carry them.
inline std::string Int32Bytes(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// Raw bytes of the floats, four per element, with no length prefix.
inline std::string FloatBytes(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// The documents engines' schema; `graph_threshold` < 0 keeps the settings the service gives.
inline tig_gamma::TableInfo DocumentsTable(const std::string& name, int dim, long graph_threshold = -1) {
  tig_gamma::TableInfo t;
  t.name = name;
  t.scalar_fields.push_back({"_id", tig_gamma::kInt32Type, false});
  tig_gamma::VectorInfo v;
  v.name = "embedding";
  v.data_type = tig_gamma::kFloatType;
  v.indexed = true;
  v.dimension = dim;
  v.model_name = "nomic";
  v.storage_kind = "Mmap";
  v.storage_settings = "{\"cache_size\":2000}";
  t.vector_fields.push_back(v);
  t.build_size = 10000;
  t.index_kind = "IVFPQ";
  // When a threshold is given it is added as one more JSON key. For example, 0 gives
  // {"ncentroids":256, "nsubvector":16, "graph_threshold":0}.
  t.index_settings = graph_threshold < 0
                         ? std::string("{\"ncentroids\":256, \"nsubvector\":16}")
                         : "{\"ncentroids\":256, \"nsubvector\":16, \"graph_threshold\":" +
                               std::to_string(graph_threshold) + "}";
  return t;
}

// A paper engine's schema.
inline tig_gamma::TableInfo PaperTable(const std::string& name, int dim, long graph_threshold = -1) {
  // Starts from the documents table, so the vector field and index settings match it; only the
  // scalar fields differ.
  tig_gamma::TableInfo t = DocumentsTable(name, dim, graph_threshold);
  t.scalar_fields = {{"_id", tig_gamma::kInt32Type, false},
                     {"page_content", tig_gamma::kStringType, false},
                     {"page_no", tig_gamma::kInt32Type, false},
                     {"source", tig_gamma::kStringType, false}};
  return t;
}

// Fills only _id and the vector. The key is the id's four bytes, so adding the same id a second
// time stores under the same key.
inline tig_gamma::Doc PageDoc(int32_t id, const std::vector<float>& vector) {
  tig_gamma::Doc d;
  d.key = Int32Bytes(id);
  d.AddField({"_id", Int32Bytes(id), "", tig_gamma::kInt32Type, {}});
  d.AddField({"embedding", FloatBytes(vector), "", tig_gamma::kVectorType, {}});
  return d;
}

// A single query with weight 1 and exhaustive search. The search settings name the inner-product
// metric, which the engine expects its caller to have checked.
inline tig_gamma::Request SearchRequest(const std::vector<float>& query, int topn, double min_score,
                                        double max_score) {
  tig_gamma::VectorQuery q;
  q.field_name = "embedding";
  q.vector = FloatBytes(query);
  q.min_score = min_score;
  q.max_score = max_score;
  q.weight = 1.0;
  q.use_weight = 1;
  tig_gamma::Request r;
  r.query_count = 1;
  r.topn = topn;
  r.exhaustive = 1;
  r.vector_queries.push_back(q);
  r.search_settings = "{\"metric_type\":\"InnerProduct\"}";
  return r;
}

// Searches and packs `fields`; fails the test when the search fails.
inline std::vector<tig_gamma::ResultItem> Search(void* engine, const std::vector<float>& query, int topn,
                                                 double min_score = -1e9, double max_score = 1e9,
                                                 const char* fields = "_id") {
  // With the default bounds of -1e9 and 1e9, a score of any likely size passes.
  tig_gamma::Request request = SearchRequest(query, topn, min_score, max_score);
  tig_gamma::Response response;
  EXPECT_EQ(plugin().do_search(engine, &request, &response), 0) << response.message;
  plugin().pack_results(&response, fields);
  // Fails the test and returns an empty list when the response does not hold exactly one result
  // set.
  if (response.result_sets.size() != 1) {
    ADD_FAILURE() << "expected one result set";
    return {};
  }
  return response.result_sets[0].items;
}

inline std::vector<int> Ids(const std::vector<tig_gamma::ResultItem>& items) {
  std::vector<int> ids;
  // Reads the first packed field of each item as a decimal integer; with the default fields this
  // is _id. at() throws when an item has no values.
  for (const auto& item : items) ids.push_back(std::stoi(item.values.at(0)));
  return ids;
}

// `n` unit vectors of `dim` floats around `clusters` random centres.
inline std::vector<std::vector<float>> ClusteredVectors(size_t n, int dim, int clusters, unsigned seed) {
  // Seeded, so the same arguments always give the same vectors.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(static_cast<size_t>(clusters), std::vector<float>(static_cast<size_t>(dim)));
  for (auto& c : centres) {
    for (auto& x : c) x = normal(rng);
  }
  std::vector<std::vector<float>> out(n, std::vector<float>(static_cast<size_t>(dim)));
  for (size_t i = 0; i < n; ++i) {
    // Items take the centres in turn; with 4 clusters, vector 6 belongs to centre 2.
    const auto& c = centres[i % centres.size()];
    double norm = 0;
    for (size_t d = 0; d < out[i].size(); ++d) {
      // Each coordinate is its centre's value plus normal noise with standard deviation 0.6.
      out[i][d] = c[d] + 0.6f * normal(rng);
      norm += double(out[i][d]) * out[i][d];
    }
    // Scaled to unit length, so an inner product between two of these vectors equals their cosine.
    for (auto& x : out[i]) x = static_cast<float>(x / std::sqrt(norm));
  }
  return out;
}

inline double Dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += double(a[i]) * b[i];
  return s;
}

// Ids of the `k` best vectors by inner product (ties by lower id), computed here without the plug-in.
inline std::vector<int> BruteForce(const std::vector<std::vector<float>>& data, const std::vector<float>& query,
                                   size_t k) {
  std::vector<std::pair<double, int>> scored;
  // The score is negated so that an ascending sort puts the best first. Equal scores then order by
  // the second member, the lower id.
  for (size_t i = 0; i < data.size(); ++i) scored.emplace_back(-Dot(data[i], query), static_cast<int>(i));
  std::sort(scored.begin(), scored.end());
  std::vector<int> ids;
  // Asking for more than the data holds returns every id.
  for (size_t i = 0; i < std::min(k, scored.size()); ++i) ids.push_back(scored[i].second);
  return ids;
}

}  // namespace zentrove_test
