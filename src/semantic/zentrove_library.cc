/*
 * Finds and opens the vector store plug-in from an ordered list of places, then resolves its entry
 * points by name. default_candidates builds the usual list; load walks it, and for a private-only
 * place first checks ownership, file kind and group or other write bits of the file and its
 * folder, skipping with one line on `out` whatever fails. The first place that exists and opens
 * wins and stays loaded; the last open error is kept otherwise. Nine symbols are then resolved,
 * and a missing one among CreateTableV2, AddDocV2, DoSearchV2, LoadFromLocalV2 and PackResultsV2
 * is written to `out`.
 */
#include "semantic/zentrove_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fs = std::filesystem;

namespace semantic {

namespace {

// Keeps the permission, setuid, setgid and sticky bits only, so a regular file of mode 0100755
// prints as "0755".
std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why a file or folder with status `st` may have been changed by someone else; empty when only
// this user (and the administrator) can.
std::string exposure(const struct stat& st, const char* what) {
  // Ownership is checked first, so a file of another user that is also group-writable is reported
  // only for its owner.
  if (st.st_uid != ::geteuid()) {
    return std::string(what) + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::string(what) + " is writable by group or others (mode " + octal_mode(st.st_mode) + ")";
  }
  return "";
}

// Checks a private-only candidate that exists: empty when it may be loaded, else why not.
// `*missing` is set when there is no file there (nothing to say then).
std::string private_library_problem(const fs::path& path, bool* missing) {
  *missing = false;
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // The folder is opened once and the file's status read relative to it without following links,
  // so S_ISLNK sees the entry itself and not its target.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    *missing = errno == ENOENT;
    return "cannot open its folder: " + std::string(std::strerror(errno));
  }
  struct stat st {};
  std::string problem;
  if (::fstatat(dir, path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *missing = errno == ENOENT;
    problem = std::string("cannot read its status: ") + std::strerror(errno);
  } else if (S_ISLNK(st.st_mode)) {
    problem = "it is a symbolic link";
  } else if (!S_ISREG(st.st_mode)) {
    problem = "it is not a regular file";
  } else {
    problem = exposure(st, "it");
    struct stat dir_st {};
    if (problem.empty() && ::fstat(dir, &dir_st) == 0) problem = exposure(dir_st, "its folder");
  }
  ::close(dir);
  return problem;
}

}  // namespace

std::string folder_exposure(const fs::path& folder) {
  struct stat st {};
  // A folder whose status cannot be read, missing included, gives an empty answer.
  if (::stat(folder.c_str(), &st) != 0) return "";
  return exposure(st, "the folder");
}

std::vector<ZentroveCandidate> ZentroveLibrary::default_candidates(const fs::path& data_dir,
                                                                   const std::string& data_dir_exposure) {
  ZentroveCandidate in_data_dir{data_dir / kZentroveLibraryName, true, ""};
  // The reason is kept even though the folder's mode may have been fixed since, so a library
  // placed there earlier is still refused.
  if (!data_dir_exposure.empty()) in_data_dir.distrust = data_dir_exposure + " when the service started";
  return {in_data_dir, {platform::executable_directory() / kZentroveLibraryName, false, ""}};
}

std::unique_ptr<ZentroveLibrary> ZentroveLibrary::load(const std::vector<fs::path>& candidates,
                                                       std::ostream& out) {
  std::vector<ZentroveCandidate> plain;
  // Plain paths become candidates with no private-only check and no distrust.
  for (const fs::path& path : candidates) plain.push_back({path, false, ""});
  return load(plain, out);
}

std::unique_ptr<ZentroveLibrary> ZentroveLibrary::load(const std::vector<ZentroveCandidate>& candidates,
                                                       std::ostream& out) {
  std::unique_ptr<ZentroveLibrary> lib(new ZentroveLibrary());
  for (const ZentroveCandidate& c : candidates) {
    const fs::path& candidate = c.path;
    if (c.private_only) {
      bool missing = false;
      std::string problem = private_library_problem(candidate, &missing);
      if (missing) continue;
      // The distrust note is consulted only once the file itself passes the checks.
      if (problem.empty()) problem = c.distrust;
      if (!problem.empty()) {
        // Its constructors would run with this user's rights: never load what others could have put there.
        out << "[SYSTEM] Not loading " << candidate.string() << ": " << problem
            << "; a library there is loaded only when you own it and no one else can write to it "
               "or its folder"
            << std::endl;
        continue;
      }
    }
    std::error_code ec;
    // Errors while testing existence skip the candidate as if it were missing.
    if (!fs::exists(candidate, ec)) continue;
    if (lib->library_.open(candidate)) {
      // Engine handles live as long as the process: the plug-in is never unloaded.
      lib->library_.keep_loaded();
      lib->path_ = candidate;
      // Drops the open error of an earlier candidate that failed.
      lib->load_error_.clear();
      break;
    }
    lib->load_error_ = lib->library_.error();
  }
  // No candidate existed at all, so no open error was recorded.
  if (!lib->library_.is_open() && lib->load_error_.empty()) {
    lib->load_error_ = std::string(kZentroveLibraryName) + " not found";
  }

  auto resolve = [&](auto& slot, const char* name, bool report) {
    void* address = lib->library_.is_open() ? lib->library_.symbol(name) : nullptr;
    // The slot's own pointer type is taken from decltype; without a library every slot becomes
    // null.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
    if (!slot && report) out << "Get " << name << " failed!" << std::endl;
  };
  ZentroveEntryPoints& api = lib->api_;
  // InitV2 and the three later entry points are resolved silently, since usable() and lists_keys()
  // report their absence.
  resolve(api.InitV2, "InitV2", false);
  resolve(api.CreateTableV2, "CreateTableV2", true);
  resolve(api.AddDocV2, "AddDocV2", true);
  resolve(api.DoSearchV2, "DoSearchV2", true);
  resolve(api.LoadFromLocalV2, "LoadFromLocalV2", true);
  resolve(api.PackResultsV2, "PackResultsV2", true);
  resolve(api.ListKeysV2, "ListKeysV2", false);
  resolve(api.GetVectorModelV2, "GetVectorModelV2", false);
  resolve(api.SetVectorModelV2, "SetVectorModelV2", false);
  return lib;
}

}  // namespace semantic
