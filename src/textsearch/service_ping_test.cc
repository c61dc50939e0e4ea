// The service loads both text indexes at start-up and /ping counts their indexed files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "textsearch/text_indexes.h"

namespace {

using namespace testsupport;

// Three standard files of four pages each and one private file of one page are written here,
// inside a scope, so the TextIndexes object is gone before the service starts and the count can
// only come from the files.
TEST(TextIndexServiceTest, PingCountsFilesOfBothIndexesAfterARestart) {
  TempDir home;
  const auto data = home.path() / ".quilldex";
  std::filesystem::create_directories(data);
  {
    TextIndexes indexes;
    for (int f = 0; f < 3; ++f) {
      const std::string hash = "g" + std::to_string(f);
      const std::string path = "/papers/g" + std::to_string(f) + ".pdf";
      ASSERT_TRUE(indexes.varnelle_text_index.register_file(hash, path));
      for (int p = 0; p < 4; ++p) indexes.varnelle_text_index.addDocument(Document{hash, path, "g", "page"});
      indexes.varnelle_text_index.set_file_status(path, true);
    }
    ASSERT_TRUE(indexes.varnelle_private_text_index.register_file("p0", "/private/p0.pdf"));
    indexes.varnelle_private_text_index.addDocument(Document{"p0", "/private/p0.pdf", "p", "page"});
    indexes.varnelle_private_text_index.set_file_status("/private/p0.pdf", true);
    // Writes both indexes under the home's ".quilldex" folder, which is where the service started
    // on this home loads them from.
    ASSERT_TRUE(indexes.flush_index((data / "standard-text-index").string(), (data / "private-text-index").string()));
  }
  const int port = free_port();
  ServiceProcess service(home.path(), {"-p", std::to_string(port)});
  ASSERT_TRUE(service.wait_ready(port)) << service.err();
  auto ping = nlohmann::json::parse(post(port, "/ping"));
  // The expected value counts files, not pages: three standard files plus one private file give 4,
  // while 13 page documents were added.
  EXPECT_EQ(ping["total_indexed_docs"], 4);
}

}  // namespace
