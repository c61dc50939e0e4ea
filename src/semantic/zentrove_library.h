// The vector store plug-in "libzentrove.so" loaded at run time, and its six entry points.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "semantic/zentrove_api.h"

namespace semantic {

// The resolved entry points. A member is null when the library did not load or lacks that symbol.
// Tests may fill one by hand with functions of their own.
struct ZentroveEntryPoints {
  ZentroveInitFn InitV2 = nullptr;
  ZentroveCreateTableFn CreateTableV2 = nullptr;
  ZentroveAddDocFn AddDocV2 = nullptr;
  ZentroveDoSearchFn DoSearchV2 = nullptr;
  ZentroveLoadFromLocalFn LoadFromLocalV2 = nullptr;
  ZentrovePackResultsFn PackResultsV2 = nullptr;
  // Later entry points, used when present: without them the store cannot tell which pages lack
  // a vector, and only the pages handed to it at indexing time are embedded.
  ZentroveListKeysFn ListKeysV2 = nullptr;
  ZentroveGetVectorModelFn GetVectorModelV2 = nullptr;
  ZentroveSetVectorModelFn SetVectorModelV2 = nullptr;

  bool lists_keys() const { return ListKeysV2 && GetVectorModelV2 && SetVectorModelV2; }

  // The four the service calls are all present.
  bool usable() const { return InitV2 && CreateTableV2 && AddDocV2 && DoSearchV2 && PackResultsV2; }
};

// A place to load the library from.
struct ZentroveCandidate {
  std::filesystem::path path;
  // Loaded only when the file and its folder belong to this user, neither is writable by group or
  // others, and the file is a regular file (not a link). Otherwise it is passed over with one line.
  bool private_only = false;
  // Why the place is not trusted whatever it looks like now (for instance its folder was open to
  // others until this start); when not empty a library there is passed over with this reason.
  std::string distrust;
};

// Why files in `folder` may have been placed or changed by someone else: it belongs to another
// user, or group or others may write to it. Empty when it is private to this user or missing.
std::string folder_exposure(const std::filesystem::path& folder);

// The loaded library. Holds the library open for the life of the object; the entry points are
// valid as long as it lives. Thread-safe after loading (the plug-in's own contract).
class ZentroveLibrary {
 public:
  // Loads the first of `candidates` that exists and loads (in order), and resolves "InitV2",
  // "CreateTableV2", "AddDocV2", "DoSearchV2", "LoadFromLocalV2" and "PackResultsV2" in that order.
  // For each of the last five that cannot be resolved (also when no library loaded) writes
  // "Get <name> failed!" to `out`. Never fails: the result's entry points may be null, and
  // load_error() says why the library itself did not load.
  // A private-only candidate that is passed over gets one line on `out` saying why.
  static std::unique_ptr<ZentroveLibrary> load(const std::vector<ZentroveCandidate>& candidates,
                                               std::ostream& out);
  // The same for places trusted as they are.
  static std::unique_ptr<ZentroveLibrary> load(const std::vector<std::filesystem::path>& candidates,
                                               std::ostream& out);

  // The default places: the data directory first, private to this user only, then beside the
  // executable. `data_dir_exposure` is folder_exposure() of the data directory taken before its
  // mode was fixed at this start.
  static std::vector<ZentroveCandidate> default_candidates(const std::filesystem::path& data_dir,
                                                           const std::string& data_dir_exposure);

  // A library object over entry points given by the caller (tests).
  explicit ZentroveLibrary(ZentroveEntryPoints entry_points) : api_(entry_points) {}

  const ZentroveEntryPoints& api() const { return api_; }
  // Where the library was loaded from; empty when none loaded.
  const std::filesystem::path& path() const { return path_; }
  // Empty when a library loaded; otherwise why none did.
  const std::string& load_error() const { return load_error_; }

 private:
  ZentroveLibrary() = default;

  platform::DynamicLibrary library_;
  ZentroveEntryPoints api_;
  std::filesystem::path path_;
  std::string load_error_;
};

}  // namespace semantic
