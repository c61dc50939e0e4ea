/*
 * Wraps hnswlib's HierarchicalNSW over an inner-product space behind a private Impl, so no other
 * file sees hnswlib types. Create and Load each build an Impl, attach a graph to its space and set
 * the search breadth before handing out a GraphIndex. Search turns hnswlib's distances back into
 * scores and orders them best first. Load and Save turn hnswlib's exceptions into `*error`
 * strings; Add and Reserve let them propagate.
 */
#include "semantic/zentrove/graph_index.h"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <exception>

namespace zentrove {

// `space` is declared before `graph`, so it is built first and destroyed last; this matters
// because the graph keeps a pointer to it.
struct GraphIndex::Impl {
  explicit Impl(int dim) : space(static_cast<size_t>(dim)) {}
  hnswlib::InnerProductSpace space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> graph;
};

GraphIndex::GraphIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GraphIndex::~GraphIndex() = default;

std::unique_ptr<GraphIndex> GraphIndex::Create(int dim, size_t capacity) {
  auto impl = std::make_unique<Impl>(dim);
  // A capacity of 0 is raised to 1, so an empty engine still gets a graph with room for one
  // vector.
  impl->graph = std::make_unique<hnswlib::HierarchicalNSW<float>>(&impl->space, std::max<size_t>(capacity, 1),
                                                                 kGraphM, kGraphEfConstruction);
  // The search breadth is not kept in the saved file, so Load sets it again as well.
  impl->graph->setEf(kGraphEfSearch);
  return std::unique_ptr<GraphIndex>(new GraphIndex(std::move(impl)));
}

std::unique_ptr<GraphIndex> GraphIndex::Load(const std::string& path, int dim, size_t capacity, std::string* error) {
  auto impl = std::make_unique<Impl>(dim);
  try {
    impl->graph = std::make_unique<hnswlib::HierarchicalNSW<float>>(&impl->space, path, false, capacity);
  } catch (const std::exception& e) {
    *error = path + ": " + e.what();
    return nullptr;
  }
  auto& g = *impl->graph;
  // hnswlib places each label just after the level-0 links and the vector, so this offset changes
  // with the vector's byte size. With 768 floats that is 3072 bytes, and a file written for 384
  // floats fails the check. A graph built with another M is also rejected.
  if (g.label_offset_ != g.size_links_level0_ + impl->space.get_data_size() || g.M_ != kGraphM) {
    *error = path + ": graph of another dimension";
    return nullptr;
  }
  impl->graph->setEf(kGraphEfSearch);
  return std::unique_ptr<GraphIndex>(new GraphIndex(std::move(impl)));
}

size_t GraphIndex::size() const { return impl_->graph->cur_element_count; }
size_t GraphIndex::capacity() const { return impl_->graph->max_elements_; }

void GraphIndex::Reserve(size_t capacity) {
  // Only grows the graph; a smaller or equal capacity leaves it as it is.
  if (capacity > impl_->graph->max_elements_) impl_->graph->resizeIndex(capacity);
}

void GraphIndex::Add(const float* vector, uint64_t label) { impl_->graph->addPoint(vector, label); }

void GraphIndex::MarkDeleted(uint64_t label) {
  try {
    impl_->graph->markDelete(label);
  } catch (const std::exception&) {
    // Not in the graph (or already left out): nothing to do.
  }
}

std::vector<std::pair<float, uint64_t>> GraphIndex::Search(const float* query, size_t k) const {
  std::vector<std::pair<float, uint64_t>> out;
  // Returns early so hnswlib is never asked for 0 results or asked to search an empty graph.
  if (k == 0 || impl_->graph->cur_element_count == 0) return out;
  auto queue = impl_->graph->searchKnn(query, k);
  out.reserve(queue.size());
  while (!queue.empty()) {
    // The graph ranks by distance 1 - inner product; the queue pops the farthest first.
    out.emplace_back(1.0f - queue.top().first, static_cast<uint64_t>(queue.top().second));
    queue.pop();
  }
  // The queue gave worst first, so reversing puts the best hit at the front.
  std::reverse(out.begin(), out.end());
  return out;
}

bool GraphIndex::Save(const std::string& path, std::string* error) const {
  try {
    impl_->graph->saveIndex(path);
  } catch (const std::exception& e) {
    *error = path + ": " + e.what();
    return false;
  }
  return true;
}

}  // namespace zentrove
