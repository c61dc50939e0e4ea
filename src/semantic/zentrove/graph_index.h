// A navigable small-world graph over float vectors for approximate inner-product search (the
// hnswlib implementation; this is the only file that includes its header). Labels are the engine's
// slot numbers.
//
// Thread-safety: Search may run from several threads at once; every other member needs exclusive
// use (the engine holds its graph lock in write mode around them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zentrove {

inline constexpr size_t kGraphM = 16;
inline constexpr size_t kGraphEfConstruction = 200;
inline constexpr size_t kGraphEfSearch = 128;

class GraphIndex {
 public:
  // An empty graph for vectors of `dim` floats with room for `capacity` of them.
  static std::unique_ptr<GraphIndex> Create(int dim, size_t capacity);
  // Loads a graph written by Save, with room for at least `capacity` vectors. Null with `*error`
  // set when the file cannot be read or does not hold a graph of that dimension.
  static std::unique_ptr<GraphIndex> Load(const std::string& path, int dim, size_t capacity, std::string* error);
  ~GraphIndex();

  size_t size() const;
  size_t capacity() const;
  // Grows the room to `capacity` vectors. Throws std::bad_alloc when memory runs out.
  void Reserve(size_t capacity);
  // Adds a vector under `label`. REQUIRES: size() < capacity().
  void Add(const float* vector, uint64_t label);
  // Leaves `label` out of later searches (no effect when it is not in the graph).
  void MarkDeleted(uint64_t label);
  // The about `k` nearest labels by inner product, best first (the scores are the graph's own).
  std::vector<std::pair<float, uint64_t>> Search(const float* query, size_t k) const;
  // Writes the graph to `path` (a plain write; the caller makes it atomic). False with `*error`.
  bool Save(const std::string& path, std::string* error) const;

 private:
  struct Impl;
  explicit GraphIndex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentrove
