// Graphics adapters with dedicated video memory, detected once per process and ordered so that
// the adapter with the most memory comes first. The local LLM server start and the list of local
// models offered to the client both read only the first adapter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace localmodels {

// One detected adapter.
struct GpuInfo {
  // Ordinal among the adapters kept, in enumeration order (skipped adapters use no number); the
  // value given to the LLM server as its main GPU.
  std::int32_t index = 0;
  std::uint64_t dedicated_video_memory = 0;  // bytes
  std::uint64_t usable_memory = 0;           // bytes; always equal to dedicated_video_memory

  bool operator==(const GpuInfo&) const = default;
};

// True exactly when a has strictly more usable memory than b: the sort predicate that puts the
// largest adapter first.
bool compare(const GpuInfo& a, const GpuInfo& b);

// Where detection looks. The defaults are the machine's own sources.
struct GpuSources {
  // NVIDIA adapters: the NVML library, loaded at run time. Empty skips NVML.
  std::string nvml_library = "libnvidia-ml.so.1";
  // Other adapters (AMD): every "card<N>" below this folder whose device/mem_info_vram_total gives
  // the VRAM in bytes. Empty skips the scan.
  std::filesystem::path drm_root = "/sys/class/drm";
  // Test seam: when set, these dedicated-memory sizes (bytes, in enumeration order) stand for the
  // machine's adapters (counted as NVIDIA adapters) and neither source above is read.
  std::optional<std::vector<std::uint64_t>> TEST_adapters;
};

// Enumerates the adapters of `sources` (NVIDIA first, in NVML order, then the DRM cards in card
// number order) and returns one GpuInfo per adapter with non-zero dedicated memory, numbered in
// that order. Unsorted. No library, no adapter or an unreadable source gives no entries, silently.
std::vector<GpuInfo> getGpuInfo(const GpuSources& sources);

// The process-wide list `gpus_of_this_device`: empty until published, then the detected adapters
// sorted with `compare`, never changed again. Readers see either the empty list or the whole
// sorted one. Thread-safe.
class GpuList {
 public:
  // Sorts `gpus` with `compare` and publishes them. Only the first call has an effect.
  void publish(std::vector<GpuInfo> gpus);
  // The published list (empty before publication). The returned list stays valid while held.
  std::shared_ptr<const std::vector<GpuInfo>> gpus_of_this_device() const;
  // The first GPU after the sort, or nullopt when the list is empty.
  std::optional<GpuInfo> first() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::vector<GpuInfo>> list_;  // guarded by mutex_; null until published
};

// True when a model of `model_size` bytes fits the first GPU: the list is not empty and the size
// is strictly below 0.9 x its usable memory, compared in double precision.
bool fits_first_gpu(const std::optional<GpuInfo>& first, std::uint64_t model_size);

}  // namespace localmodels
