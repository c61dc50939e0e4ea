// The data directory tree below the user's home, fixed once at start-up.
#pragma once

#include <filesystem>

struct DataPaths {
  std::filesystem::path home;                    // the user's home directory
  std::filesystem::path local_llm_root_dir;      // home/.quilldex: the data directory
  std::filesystem::path zotero_data_dir;         // home/Zotero (read only)
  std::filesystem::path parsed_pages_vdb_dir;    // data directory/vectors
  std::filesystem::path general_text_index_dir;  // data directory/standard-text-index
  std::filesystem::path private_text_index_dir;  // data directory/private-text-index

  static DataPaths under_home(const std::filesystem::path& home) {
    DataPaths p;
    p.home = home;
    p.local_llm_root_dir = home / ".quilldex";
    p.zotero_data_dir = home / "Zotero";
    p.parsed_pages_vdb_dir = p.local_llm_root_dir / "vectors";
    p.general_text_index_dir = p.local_llm_root_dir / "standard-text-index";
    p.private_text_index_dir = p.local_llm_root_dir / "private-text-index";
    return p;
  }
};
