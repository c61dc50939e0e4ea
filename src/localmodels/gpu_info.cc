/*
 * Lists the GPUs whose memory can be read and judges whether a model fits. getGpuInfo gathers raw
 * memory sizes from NVML, loaded at run time, and from DRM card folders under drm_root, or takes
 * TEST_adapters when given, then drops zero sizes. GpuList holds one shared list, sorted largest
 * first and set once under its mutex; first and fits_first_gpu read it.
 */
#include "localmodels/gpu_info.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace localmodels {

namespace {

// The few NVML entry points used, declared by hand (C ABI, every call returns 0 on success).
using NvmlReturn = int;
using NvmlDevice = void*;
struct NvmlMemory {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};
using NvmlInitFn = NvmlReturn (*)();
using NvmlShutdownFn = NvmlReturn (*)();
using NvmlCountFn = NvmlReturn (*)(unsigned int*);
using NvmlHandleFn = NvmlReturn (*)(unsigned int, NvmlDevice*);
using NvmlMemoryFn = NvmlReturn (*)(NvmlDevice, NvmlMemory*);

// Dedicated memory of every NVIDIA adapter, in NVML's order; empty without the library.
std::vector<std::uint64_t> nvml_adapters(const std::string& library) {
  std::vector<std::uint64_t> sizes;
  // Each step needs the one before: no library path, no library, any missing symbol or a failed
  // init all give an empty list, and shutdown is called only after init succeeded.
  if (library.empty()) return sizes;
  platform::DynamicLibrary lib;
  if (!lib.open(library)) return sizes;
  auto init = reinterpret_cast<NvmlInitFn>(lib.symbol("nvmlInit_v2"));
  auto shutdown = reinterpret_cast<NvmlShutdownFn>(lib.symbol("nvmlShutdown"));
  auto count_fn = reinterpret_cast<NvmlCountFn>(lib.symbol("nvmlDeviceGetCount_v2"));
  auto handle_fn = reinterpret_cast<NvmlHandleFn>(lib.symbol("nvmlDeviceGetHandleByIndex_v2"));
  auto memory_fn = reinterpret_cast<NvmlMemoryFn>(lib.symbol("nvmlDeviceGetMemoryInfo"));
  if (!init || !shutdown || !count_fn || !handle_fn || !memory_fn) return sizes;
  if (init() != 0) return sizes;
  unsigned int count = 0;
  if (count_fn(&count) == 0) {
    for (unsigned int i = 0; i < count; ++i) {
      NvmlDevice device = nullptr;
      NvmlMemory memory{};
      if (handle_fn(i, &device) != 0 || memory_fn(device, &memory) != 0) {
        sizes.push_back(0);  // enumerated but unreadable: skipped like a zero-memory adapter
        continue;
      }
      sizes.push_back(memory.total);
    }
  }
  shutdown();
  return sizes;
}

// VRAM of every DRM card that reports it, in card number order.
std::vector<std::uint64_t> drm_adapters(const fs::path& root) {
  // Keyed by card number, so card2 comes before card10, unlike name order.
  std::map<unsigned long, std::uint64_t> by_card;
  if (root.empty()) return {};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() <= 4 || name.compare(0, 4, "card") != 0) continue;
    if (!std::all_of(name.begin() + 4, name.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;  // connectors such as "card0-HDMI-A-1"
    // At most eight digits after "card" keep the number below 100,000,000, which std::stoul
    // converts without overflow.
    if (name.size() > 12) continue;
    std::ifstream in(entry.path() / "device" / "mem_info_vram_total");
    std::uint64_t bytes = 0;
    if (!(in >> bytes)) continue;  // not a card that reports VRAM
    by_card[std::stoul(name.substr(4))] = bytes;
  }
  std::vector<std::uint64_t> sizes;
  for (const auto& [card, bytes] : by_card) sizes.push_back(bytes);
  return sizes;
}

}  // namespace

bool compare(const GpuInfo& a, const GpuInfo& b) { return a.usable_memory > b.usable_memory; }

std::vector<GpuInfo> getGpuInfo(const GpuSources& sources) {
  std::vector<std::uint64_t> adapters;
  if (sources.TEST_adapters) {
    adapters = *sources.TEST_adapters;
  } else {
    adapters = nvml_adapters(sources.nvml_library);
    for (std::uint64_t bytes : drm_adapters(sources.drm_root)) adapters.push_back(bytes);
  }
  std::vector<GpuInfo> gpus;
  std::int32_t kept = 0;
  // Numbers are given only to kept adapters, counted from 0: sizes {0, 8, 4} become two entries
  // numbered 0 and 1, each with both memory fields set to its size.
  for (std::uint64_t bytes : adapters) {
    if (bytes == 0) continue;
    gpus.push_back(GpuInfo{kept, bytes, bytes});
    ++kept;
  }
  return gpus;
}

void GpuList::publish(std::vector<GpuInfo> gpus) {
  std::sort(gpus.begin(), gpus.end(), compare);
  auto list = std::make_shared<const std::vector<GpuInfo>>(std::move(gpus));
  std::lock_guard lock(mutex_);
  // Only the first published list is kept; a later publish leaves the current one in place.
  if (!list_) list_ = std::move(list);
}

std::shared_ptr<const std::vector<GpuInfo>> GpuList::gpus_of_this_device() const {
  // Before any publish, every caller gets the same empty list instead of null.
  static const auto kEmpty = std::make_shared<const std::vector<GpuInfo>>();
  std::lock_guard lock(mutex_);
  return list_ ? list_ : kEmpty;
}

// Since publish sorts by compare, the front is the GPU with the most usable memory.
std::optional<GpuInfo> GpuList::first() const {
  auto list = gpus_of_this_device();
  if (list->empty()) return std::nullopt;
  return list->front();
}

bool fits_first_gpu(const std::optional<GpuInfo>& first, std::uint64_t model_size) {
  if (!first) return false;
  // The model must be smaller than 90% of that GPU's usable memory: with 10,000 bytes usable,
  // 8,999 fits and 9,000 does not.
  return static_cast<double>(model_size) < 0.9 * static_cast<double>(first->usable_memory);
}

}  // namespace localmodels
