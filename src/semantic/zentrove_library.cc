#include "semantic/zentrove_library.h"

namespace fs = std::filesystem;

namespace semantic {

std::vector<fs::path> ZentroveLibrary::default_candidates(const fs::path& data_dir) {
  return {data_dir / kZentroveLibraryName, platform::executable_directory() / kZentroveLibraryName};
}

std::unique_ptr<ZentroveLibrary> ZentroveLibrary::load(const std::vector<fs::path>& candidates,
                                                       std::ostream& out) {
  std::unique_ptr<ZentroveLibrary> lib(new ZentroveLibrary());
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    if (lib->library_.open(candidate)) {
      // Engine handles live as long as the process: the plug-in is never unloaded.
      lib->library_.keep_loaded();
      lib->path_ = candidate;
      lib->load_error_.clear();
      break;
    }
    lib->load_error_ = lib->library_.error();
  }
  if (!lib->library_.is_open() && lib->load_error_.empty()) {
    lib->load_error_ = std::string(kZentroveLibraryName) + " not found";
  }

  auto resolve = [&](auto& slot, const char* name, bool report) {
    void* address = lib->library_.is_open() ? lib->library_.symbol(name) : nullptr;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
    if (!slot && report) out << "Get " << name << " failed!" << std::endl;
  };
  ZentroveEntryPoints& api = lib->api_;
  resolve(api.InitV2, "InitV2", false);
  resolve(api.CreateTableV2, "CreateTableV2", true);
  resolve(api.AddDocV2, "AddDocV2", true);
  resolve(api.DoSearchV2, "DoSearchV2", true);
  resolve(api.LoadFromLocalV2, "LoadFromLocalV2", true);
  resolve(api.PackResultsV2, "PackResultsV2", true);
  return lib;
}

}  // namespace semantic
