// GPU detection and ordering, the model catalogue on disk, download progress, the candidates
// offered to the client, and the server's command line.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/agent_thread_pool.h"
#include "localmodels/gpu_info.h"
#include "localmodels/local_models.h"
#include "localmodels/model_catalogue.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace localmodels;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

constexpr std::uint64_t GiB = 1024ULL * 1024 * 1024;

// GPUs are detected from synthetic adapter memory sizes, then passed through a GpuList. The order
// checked is therefore the one the list hands out.
std::vector<GpuInfo> detect_sorted(std::vector<std::uint64_t> adapters) {
  GpuSources sources;
  sources.TEST_adapters = std::move(adapters);
  GpuList list;
  list.publish(getGpuInfo(sources));
  return *list.gpus_of_this_device();
}

// Adapters with zero memory are dropped. The rest are numbered 0, 1, 2 in input order and then
// sorted by memory, largest first. For example, {2, 0, 16, 4} GiB keeps 2, 16 and 4 as numbers 0,
// 1 and 2, and sorting gives the order 1, 2, 0.
TEST(GpuDetection, KeepsAdaptersWithMemoryNumbersThemInOrderAndSortsLargestFirst) {
  struct Case {
    std::vector<std::uint64_t> adapters;
    std::vector<GpuInfo> expected;
  } cases[] = {
      {{}, {}},
      {{0, 0}, {}},
      {{8 * GiB, 12 * GiB}, {{1, 12 * GiB, 12 * GiB}, {0, 8 * GiB, 8 * GiB}}},
      {{0, 6 * GiB}, {{0, 6 * GiB, 6 * GiB}}},
      {{2 * GiB, 0, 16 * GiB, 4 * GiB},
       {{1, 16 * GiB, 16 * GiB}, {2, 4 * GiB, 4 * GiB}, {0, 2 * GiB, 2 * GiB}}},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_sorted(c.adapters), c.expected);
}

// Card folders are read in numeric card order: card0 becomes number 0 and card10 number 1. A
// connector folder is ignored even though it holds a VRAM file. Cards with no VRAM file, or with a
// total of 0, are dropped. The NVML library name points at a file that does not exist, so
// detection falls back to DRM.
TEST(GpuDetection, ReadsDrmCardsInCardOrderAndIgnoresConnectorsAndCardsWithoutVram) {
  TempDir drm;
  write_file(drm.path() / "card10/device/mem_info_vram_total", "4294967296\n");
  write_file(drm.path() / "card0/device/mem_info_vram_total", "8589934592\n");
  write_file(drm.path() / "card0-HDMI-A-1/device/mem_info_vram_total", "1\n");
  write_file(drm.path() / "card2/device/vendor", "0x8086\n");  // no VRAM file: integrated
  write_file(drm.path() / "card3/device/mem_info_vram_total", "0\n");
  GpuSources sources;
  sources.nvml_library = "libnvidia-ml-missing-for-test.so.1";  // no NVML: the normal case here
  sources.drm_root = drm.path();
  std::vector<GpuInfo> gpus = getGpuInfo(sources);
  EXPECT_EQ(gpus, (std::vector<GpuInfo>{{0, 8 * GiB, 8 * GiB}, {1, 4 * GiB, 4 * GiB}}));

  sources.drm_root = drm.path() / "absent";
  EXPECT_TRUE(getGpuInfo(sources).empty());
}

// Only the first publish counts. A model fits when its size is below 90 percent of the first GPU's
// usable memory, and with no GPU nothing fits.
TEST(GpuDetection, ListIsPublishedOnceAndModelsFitBelowNinetyPercent) {
  GpuList list;
  EXPECT_FALSE(list.first());
  list.publish({{0, 8 * GiB, 8 * GiB}});
  list.publish({{0, 16 * GiB, 16 * GiB}});  // ignored: detection runs once per process
  ASSERT_TRUE(list.first());
  EXPECT_EQ(list.first()->usable_memory, 8 * GiB);
  // 0.9 x 8 GiB = 7730941132.8
  EXPECT_TRUE(fits_first_gpu(list.first(), 7702565024ULL));
  EXPECT_FALSE(fits_first_gpu(list.first(), 8074473920ULL));
  EXPECT_FALSE(fits_first_gpu(std::nullopt, 1));
}

// ---- Catalogue ---------------------------------------------------------------------------------

std::vector<std::string> names_of(const ModelCatalogue& c, CatalogueMap map) {
  std::vector<std::string> names;
  for (const auto& [name, e] : c.entries(map)) names.push_back(name);
  return names;
}

// Each map lists its names in alphabetical key order: 10 large, 9 middle and 4 small models, 23 in
// all.
TEST(ModelCatalogue, HoldsTheTwentyThreeModelsInThreeMapsInKeyOrder) {
  TempDir home;
  ModelCatalogue c(home.path());
  EXPECT_EQ(names_of(c, CatalogueMap::kLarge),
            (std::vector<std::string>{"deepseek-0528-distill-qwen3", "deepseek-distill-llama",
                                      "gemma-3-12b", "gemma-3n-e4b", "gpt-oss-20b", "llama-3.1-8b",
                                      "mistral-7b", "phi-4", "qwen-3-8b", "qwen-3.5-9b"}));
  EXPECT_EQ(names_of(c, CatalogueMap::kMiddle),
            (std::vector<std::string>{"deepseek-0528-distill-qwen3-small",
                                      "deepseek-distill-llama-small", "gemma-3-4b",
                                      "gemma-3n-e4b-small", "llama-3.1-8b-small",
                                      "mistral-7b-small", "phi-4-mini-reasoning", "qwen-3-4b",
                                      "qwen-3.5-4b"}));
  EXPECT_EQ(names_of(c, CatalogueMap::kSmall),
            (std::vector<std::string>{"deepseek-distill-qwen-1.5b", "gemma-3-1b", "qwen-3-1.7b",
                                      "qwen-3.5-2b"}));
  auto phi = c.find_local_model("phi-4");
  ASSERT_TRUE(phi);
  EXPECT_EQ(phi->repo_id, "microsoft/phi-4-gguf");
  EXPECT_EQ(phi->file_name, "phi-4-Q5_K_S.gguf");
  // Before any refresh from disk, an entry's size is 0.
  EXPECT_EQ(phi->size, 0u);
  EXPECT_EQ(c.model_path(*phi), home.path() / "local-models/microsoft/phi-4-gguf/phi-4-Q5_K_S.gguf");
  EXPECT_EQ(c.marker_path(*phi).string(),
            (home.path() / "local-models/microsoft/phi-4-gguf/phi-4-Q5_K_S.gguf").string() +
                ".download.success");
  EXPECT_EQ(c.partial_dir(*phi),
            home.path() / "local-models/microsoft/phi-4-gguf/.cache/huggingface/download");
  // Lookup needs an exact match: a prefix, an added "-small", a trailing space and the empty name
  // all fail.
  for (const char* unknown : {"phi", "phi-4-small", "qwen-3.5-9b ", ""}) {
    EXPECT_FALSE(c.find_local_model(unknown)) << unknown;
  }
}

TEST(ModelCatalogue, RefreshFromDiskNeedsTheModelFileAndItsMarker) {
  TempDir home;
  ModelCatalogue c(home.path());
  // After a refresh, every size is the catalogue's expected size and no entry is downloaded or
  // downloading.
  c.checkAllLocalModels();
  for (const std::string& name : c.all_names()) {
    auto e = c.find_local_model(name);
    EXPECT_EQ(e->size, expected_model_size(name)) << name;
    EXPECT_GT(e->size, 0u);
    EXPECT_FALSE(e->downloaded || e->downloading) << name;
  }
  auto e = *c.find_local_model("gemma-3-1b");
  write_file(c.model_path(e), "model bytes");
  // The model file alone is not enough; the marker must also exist.
  c.confirmLocalModelsDownloaded("gemma-3-1b");
  EXPECT_FALSE(c.find_local_model("gemma-3-1b")->downloaded);  // no marker yet

  // Marks the download as under way, so the next refresh must also clear the downloading flag once
  // the model is complete.
  ASSERT_TRUE(c.begin_download("gemma-3-1b"));
  write_file(c.marker_path(e), "");
  c.confirmLocalModelsDownloaded("gemma-3-1b");
  e = *c.find_local_model("gemma-3-1b");
  EXPECT_TRUE(e.downloaded);
  EXPECT_FALSE(e.downloading);
  EXPECT_EQ(e.size, 11u);  // the real size, not the expected one

  // Once downloaded, an entry stays so while the process runs.
  fs::remove(c.model_path(e));
  c.confirmLocalModelsDownloaded("gemma-3-1b");
  EXPECT_TRUE(c.find_local_model("gemma-3-1b")->downloaded);
}

// Eight threads race to begin the same download and exactly one wins. An unknown name is refused,
// and abandoning the download lets a new one begin.
TEST(ModelCatalogue, OneDownloadPerModelWhenManyThreadsAsk) {
  TempDir home;
  ModelCatalogue c(home.path());
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (c.begin_download("qwen-3-4b")) ++started;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(started, 1);
  EXPECT_FALSE(c.begin_download("not-a-model"));
  c.abandon_download("qwen-3-4b");
  EXPECT_TRUE(c.begin_download("qwen-3-4b"));
}

// Percent is the partial file's length / expected size × 100. At 100.0 and 100.9 the download
// counts as completed; at about 99.0 and at 101.0 it counts as still downloading. No partial file
// counts as missing.
TEST(ModelCatalogue, ProgressMeasuresTheFirstPartialFileAgainstTheSize) {
  using Outcome = DownloadProgress::Outcome;
  const std::string name = "deepseek-0528-distill-qwen3-small";  // 4802011936 bytes expected
  struct Case {
    std::uint64_t partial;  // 0: no partial file
    Outcome outcome;
  } cases[] = {
      {0, Outcome::kMissing},
      {4802011936ULL, Outcome::kCompleted},                // exactly 100.0
      {4754000000ULL, Outcome::kDownloading},              // about 99.0
      {4802011936ULL + 43218107ULL, Outcome::kCompleted},  // 100.9
      {4802011936ULL + 48020120ULL, Outcome::kDownloading},  // 101.0
  };
  for (const auto& c : cases) {
    // Each case gets a fresh home so one case's partial file cannot affect the next.
    TempDir home;
    ModelCatalogue catalogue(home.path());
    catalogue.checkAllLocalModels();
    auto e = *catalogue.find_local_model(name);
    if (c.partial > 0) {
      fs::path partial = catalogue.partial_dir(e) / (e.file_name + ".incomplete");
      write_file(partial, "");
      // resize_file creates a gigabyte-sized sparse file without writing the data.
      fs::resize_file(partial, c.partial);  // sparse
    }
    DownloadProgress p = catalogue.local_model_download_progress(name);
    EXPECT_EQ(p.outcome, c.outcome) << c.partial;
    if (c.outcome != Outcome::kMissing) {
      EXPECT_DOUBLE_EQ(p.percent, static_cast<double>(c.partial) / 4802011936.0 * 100.0);
    }
  }
}

TEST(ModelCatalogue, ProgressOfCompleteModelsAndOfSeveralPartialFiles) {
  using Outcome = DownloadProgress::Outcome;
  TempDir home;
  ModelCatalogue c(home.path());
  c.checkAllLocalModels();
  auto e = *c.find_local_model("qwen-3-1.7b");
  // Complete on disk, never refreshed: found by the progress query itself.
  write_file(c.model_path(e), "m");
  write_file(c.marker_path(e), "");
  EXPECT_EQ(c.local_model_download_progress("qwen-3-1.7b").outcome, Outcome::kDownloaded);

  // Two matching partial files: the first in listing order counts; other names do not match.
  auto g = *c.find_local_model("gemma-3-1b");
  write_file(c.partial_dir(g) / (g.file_name + ".a.incomplete"), std::string(1000, 'x'));
  write_file(c.partial_dir(g) / (g.file_name + ".b.incomplete"), std::string(3000, 'x'));
  write_file(c.partial_dir(g) / "other.gguf.incomplete", std::string(5000, 'x'));
  fs::create_directories(c.partial_dir(g) / (g.file_name + ".dir.incomplete"));
  // Only regular files named after the model file and ending in ".incomplete" are counted. The
  // directory and the other model's file are left out.
  auto partials = c.partial_files(g);
  ASSERT_EQ(partials.size(), 2u);
  DownloadProgress p = c.local_model_download_progress("gemma-3-1b");
  EXPECT_EQ(p.outcome, Outcome::kDownloading);
  // The percentage comes from partials[0] alone, not from the sum of both files or from the larger
  // one.
  EXPECT_DOUBLE_EQ(p.percent, static_cast<double>(fs::file_size(partials[0])) / 1069306400.0 * 100);
}

// ---- Candidates and the server command line ------------------------------------------------------

LocalModelsOptions options_for(const fs::path& data_dir) {
  // Only the data directory is set and no fetcher is given, so these tests never run set-up or a
  // download.
  LocalModelsOptions o;
  o.data_dir = data_dir;
  return o;
}

// Home and pool are declared before local, so they are built first and destroyed last, as
// LocalModels needs the pool to outlive it. The catalogue is refreshed so that sizes are known
// before the synthetic GPUs are published.
struct Fixture {
  TempDir home;
  AgentThreadPool pool{1};
  LocalModels local;
  explicit Fixture(std::vector<std::uint64_t> adapters)
      : local(options_for(home.path()), pool) {
    local.catalogue().checkAllLocalModels();
    GpuSources s;
    s.TEST_adapters = std::move(adapters);
    local.TEST_publish_gpus(getGpuInfo(s));
  }
};

// With no GPU, or with 1 GiB, the six defaults are offered. With 8 GiB, the offer is the models
// under 90 percent in large, middle, small map order. A 16 GiB first GPU fits all 23.
TEST(LocalModels, CandidatesFollowTheFirstGpu) {
  const std::vector<std::string> defaults{"qwen-3.5-4b", "gemma-3-4b",  "qwen-3.5-2b",
                                          "gemma-3-1b",  "qwen-3-1.7b", "deepseek-distill-qwen-1.5b"};
  EXPECT_EQ(Fixture({}).local.local_model_candidates(), defaults);
  EXPECT_EQ(Fixture({GiB}).local.local_model_candidates(), defaults);  // nothing fits 1 GiB
  EXPECT_EQ(Fixture({8 * GiB}).local.local_model_candidates(),
            (std::vector<std::string>{
                "gemma-3n-e4b", "mistral-7b", "deepseek-0528-distill-qwen3-small",
                "deepseek-distill-llama-small", "gemma-3-4b", "gemma-3n-e4b-small",
                "llama-3.1-8b-small", "mistral-7b-small", "phi-4-mini-reasoning", "qwen-3-4b",
                "qwen-3.5-4b", "deepseek-distill-qwen-1.5b", "gemma-3-1b", "qwen-3-1.7b",
                "qwen-3.5-2b"}));
  EXPECT_EQ(Fixture({16 * GiB, 2 * GiB}).local.local_model_candidates().size(), 23u);
}

// "-ngl 99 -mg <n>" is appended only when the model fits the first GPU, and <n> is that GPU's
// number. With {8, 16} GiB the first GPU is the 16 GiB one, number 1. For gpt-oss-20b on 12 GiB,
// 0.9 × 12 GiB is below the model's size, so no GPU options are added.
TEST(LocalModels, ServerCommandLineCarriesPerModelOptionsAndTheGpuRule) {
  struct Case {
    std::string model;
    std::vector<std::uint64_t> adapters;
    std::vector<std::string> options;  // after "-m <path>"
  } cases[] = {
      {"mistral-7b", {}, {"-c", "4096", "-n", "8192"}},
      {"mistral-7b", {8 * GiB}, {"-c", "4096", "-n", "8192", "-ngl", "99", "-mg", "0"}},
      {"gpt-oss-20b", {12 * GiB}, {"-c", "50000", "-n", "20000"}},  // 11596411699.2 < size
      {"gpt-oss-20b", {8 * GiB, 16 * GiB},
       {"-c", "50000", "-n", "20000", "-ngl", "99", "-mg", "1"}},
      {"deepseek-distill-qwen-1.5b", {GiB}, {"-c", "0", "-n", "8192", "--temp", "0.6", "--top-p", "0.95"}},
      {"deepseek-distill-qwen-1.5b", {8 * GiB},
       {"-c", "0", "-n", "8192", "--temp", "0.6", "--top-p", "0.95", "-ngl", "99", "-mg", "0"}},
      {"deepseek-distill-llama", {}, {"-c", "4096", "-n", "8192", "--temp", "0.6", "--top-p", "0.95"}},
      {"llama-3.1-8b-small", {}, {"-c", "4096"}},
      {"gemma-3n-e4b-small", {},
       {"-c", "0", "-n", "8192", "--temp", "1.0", "--top-p", "0.95", "--top-k", "64", "--min-p", "0.0"}},
      {"qwen-3.5-9b", {16 * GiB}, {"-c", "0", "-ngl", "99", "-mg", "0"}},
      {"gemma-3-1b", {}, {"-c", "0"}},
  };
  for (const auto& c : cases) {
    Fixture f(c.adapters);
    auto argv = f.local.llm_server_command(c.model);
    ASSERT_TRUE(argv) << c.model;
    auto e = *f.local.catalogue().find_local_model(c.model);
    std::vector<std::string> expected{f.local.server_executable().string(), "-m",
                                      f.local.catalogue().model_path(e).string()};
    expected.insert(expected.end(), c.options.begin(), c.options.end());
    EXPECT_EQ(*argv, expected) << c.model;
  }
  // A name that is not in the catalogue gives no command line.
  EXPECT_FALSE(Fixture({}).local.llm_server_command("no-such-model"));
  Fixture f({});
  EXPECT_EQ(f.local.server_executable(),
            f.home.path() / "local-models/bin/llm-server-deploy-package/varnelle-local-llm");
}

}  // namespace
