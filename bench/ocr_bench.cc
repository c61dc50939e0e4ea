// Reading scans: real text PDFs turned into image-only PDFs here (each sampled page drawn in grey
// at 300 dpi and written back as a page holding that image only), read through quilldex-extract
// children by the extraction pool, and compared word by word with the pages' own text layers.
// Prints word recall and precision, pages per second, seconds per page (first page of a child
// beside the others), the children's CPU beside the wall time, and the load average.
//
// A second part compares the text layer MuPDF gives (as the service indexes it) with pdftotext's
// over the corpus's held-out pages, word by word, and counts the pages marked for OCR.
//
//   ocr_bench [PDF_FOLDER=/tmp/corpus-tsd] [PAGES=60 (0: the text layer part only)]
//             [PAGES_JSONL=/tmp/corpus-pages/pages.jsonl]
//   OCR_BENCH_DUMP=DIR keeps each sampled page's scan, reference text and OCR text there.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "ingest/extraction_pool.h"
#include "ingest/extractor/scan_maker.h"

namespace fs = std::filesystem;
using bench::Clock;
using ingest::DocumentKind;
using ingest::ExtractionPool;
using ingest::ExtractionResult;
using ingest::RecordType;

namespace {

// Words, normalised the same way on both sides of every comparison:
//  - ligature code points (U+FB00..U+FB06) are spelled out in letters, soft hyphens dropped;
//  - a hyphen at a line end between two letters joins the halves (as the text layer's reading
//    and the OCR text do: "pre-\ndefined" is one word);
//  - words are runs of letters and digits: ASCII letters and digits, and the letters of the
//    Latin, Greek and Cyrillic blocks; every other character (quotes, dashes, bullets, math
//    symbols) separates words;
//  - ASCII letters are lower-cased.
// Nothing else is dropped or corrected.
std::vector<std::string> word_list(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  std::vector<int> cps;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    int cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    i += static_cast<std::size_t>(len);
    switch (cp) {
      case 0xFB00: cps.insert(cps.end(), {'f', 'f'}); continue;
      case 0xFB01: cps.insert(cps.end(), {'f', 'i'}); continue;
      case 0xFB02: cps.insert(cps.end(), {'f', 'l'}); continue;
      case 0xFB03: cps.insert(cps.end(), {'f', 'f', 'i'}); continue;
      case 0xFB04: cps.insert(cps.end(), {'f', 'f', 'l'}); continue;
      case 0xFB05: case 0xFB06: cps.insert(cps.end(), {'s', 't'}); continue;
      case 0xAD: continue;
      default: cps.push_back(cp);
    }
  }
  auto letter = [](int cp) {
    if (cp < 0x80) return std::isalnum(cp) != 0;
    return (cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7) || (cp >= 0x370 && cp <= 0x52F) ||
           (cp >= 0x1E00 && cp <= 0x1EFF);
  };
  auto append = [&word](int cp) {
    if (cp < 0x80) {
      word.push_back(static_cast<char>(std::tolower(cp)));
    } else if (cp < 0x800) {
      word += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      word += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
               static_cast<char>(0x80 | (cp & 0x3F))};
    }
  };
  for (std::size_t i = 0; i <= cps.size(); ++i) {
    const int cp = i < cps.size() ? cps[i] : ' ';
    if ((cp == '-' || cp == 0x2010) && i + 1 < cps.size() && cps[i + 1] == '\n' && !word.empty() &&
        i + 2 < cps.size() && letter(cps[i + 2])) {
      ++i;
      continue;
    }
    if (letter(cp)) {
      append(cp);
    } else if (!word.empty()) {
      out.push_back(word);
      word.clear();
    }
  }
  return out;
}

std::map<std::string, int> words(const std::string& text) {
  std::map<std::string, int> out;
  for (const std::string& w : word_list(text)) ++out[w];
  return out;
}

// Why a word of the reference is missing from the OCR text of its page.
std::string miss_cause(const std::string& w, const std::vector<std::string>& got) {
  if (std::find(got.begin(), got.end(), w) != got.end()) return "read fewer times";
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    if (got[i].size() < w.size() && got[i] + got[i + 1] == w) return "split in two";
  }
  for (const std::string& g : got) {
    if (g.size() > w.size() && g.find(w) != std::string::npos) return "joined to a neighbour";
  }
  for (const std::string& g : got) {
    // One letter changed, added or dropped.
    if (g.size() + 1 < w.size() || g.size() > w.size() + 1) continue;
    std::size_t a = 0;
    while (a < g.size() && a < w.size() && g[a] == w[a]) ++a;
    std::size_t b = 0;
    while (b < g.size() - a && b < w.size() - a && g[g.size() - 1 - b] == w[w.size() - 1 - b]) ++b;
    if (a + b + 1 >= std::max(g.size(), w.size())) return "one letter misread";
  }
  return "not read";
}

// Only words of two letters or more, without digits: what a reader searches for.
std::map<std::string, int> letter_words(const std::map<std::string, int>& all) {
  std::map<std::string, int> out;
  for (const auto& [w, n] : all) {
    const auto letters = std::count_if(w.begin(), w.end(), [](char c) { return (c & 0xC0) != 0x80; });
    if (letters >= 2 && std::none_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      out[w] = n;
    }
  }
  return out;
}

// English prose: the commonest English words make up at least a tenth of the page's words.
bool english_prose(const std::map<std::string, int>& w) {
  static const char* kCommon[] = {"the", "of", "and", "to", "in", "is", "a", "that", "for", "it",
                                  "as", "with", "be", "on", "this", "are", "by", "or", "can", "an"};
  long common = 0, all = 0;
  for (const auto& [word, n] : w) all += n;
  for (const char* c : kCommon) {
    auto it = w.find(c);
    if (it != w.end()) common += it->second;
  }
  return all > 0 && common * 10 >= all;
}

struct Overlap {
  long common = 0, reference = 0, candidate = 0;
  void add(const std::map<std::string, int>& ref, const std::map<std::string, int>& cand) {
    for (const auto& [w, n] : ref) {
      reference += n;
      auto it = cand.find(w);
      if (it != cand.end()) common += std::min(n, it->second);
    }
    for (const auto& [w, n] : cand) candidate += n;
  }
  double recall() const { return reference ? double(common) / double(reference) : 0; }
  double precision() const { return candidate ? double(common) / double(candidate) : 0; }
};

double children_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double self_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ExtractionPool::Options pool_options(bool ocr) {
  ExtractionPool::Options o;
  o.program = fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" /
              "quilldex-extract";
  if (!fs::exists(o.program)) o.program = fs::canonical("/proc/self/exe").parent_path() / "quilldex-extract";
  o.processes = 2;
  o.ocr.enabled = ocr;
  o.file_time_limit = std::chrono::seconds(300);
  return o;
}

// MuPDF's text layer (as the service indexes it) against pdftotext's, word by word, over the
// pages of `jsonl`.
void compare_with_pdftotext(const std::vector<std::string>& files, const fs::path& folder,
                            const fs::path& jsonl) {
  std::map<std::pair<std::string, int>, std::string> poppler;
  {
    std::ifstream in(jsonl);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      poppler[{j["file"].get<std::string>(), j["page"].get<int>()}] = j["text"].get<std::string>();
    }
  }
  if (!poppler.empty()) {
    // pdf-to-pages numbers pages from 1 and names files relative to the folder.
    const bool one_based = poppler.count({poppler.begin()->first.first, 0}) == 0;
    Overlap agreement;
    long pages = 0, marked = 0, missing_words_pages = 0;
    std::map<std::string, long> lost;  // words pdftotext has and MuPDF does not, over the corpus
    ExtractionPool pool;
    if (!pool.start(pool_options(true))) return;
    const double t0 = self_cpu_s();
    (void)t0;
    for (const std::string& f : files) {
      ExtractionResult r = pool.extract(DocumentKind::kPdf, f);
      if (r.outcome != ExtractionResult::Outcome::kDone) continue;
      const std::string rel = fs::relative(f, folder).string();
      for (std::size_t p = 0; p < r.units.size(); ++p) {
        auto it = poppler.find({rel, static_cast<int>(p) + (one_based ? 1 : 0)});
        if (it == poppler.end()) continue;
        ++pages;
        if (r.units[p].state == RecordType::kOcrNeeded) ++marked;
        auto ref = words(it->second);
        auto got = words(r.units[p].text);
        Overlap one;
        one.add(ref, got);
        if (one.recall() < 0.9) ++missing_words_pages;
        agreement.add(ref, got);
        for (const auto& [w, n] : ref) {
          auto g = got.find(w);
          int have = g == got.end() ? 0 : g->second;
          if (have < n) lost[w] += n - have;
        }
      }
    }
    std::printf("text layer vs pdftotext over %ld pages: %.4f of pdftotext's words found, %.4f of "
                "ours in pdftotext's; %ld page(s) below 0.9; %ld page(s) marked for OCR\n",
                pages, agreement.recall(), agreement.precision(), missing_words_pages, marked);
    long ligature_words = 0;
    std::vector<std::pair<long, std::string>> top_ligature;
    for (const auto& [w, n] : lost) {
      if (w.find("fi") != std::string::npos || w.find("fl") != std::string::npos ||
          w.find("ff") != std::string::npos) {
        ligature_words += n;
        top_ligature.emplace_back(n, w);
      }
    }
    std::sort(top_ligature.rbegin(), top_ligature.rend());
    std::printf("words with fi/fl/ff that pdftotext has and ours lacks: %ld:", ligature_words);
    for (std::size_t i = 0; i < std::min<std::size_t>(15, top_ligature.size()); ++i) {
      std::printf(" %s(%ld)", top_ligature[i].second.c_str(), top_ligature[i].first);
    }
    std::printf("\n");
    std::vector<std::pair<long, std::string>> top;
    for (const auto& [w, n] : lost) top.emplace_back(n, w);
    std::sort(top.rbegin(), top.rend());
    std::printf("words most often missing from ours:");
    for (std::size_t i = 0; i < std::min<std::size_t>(25, top.size()); ++i) {
      std::printf(" %s(%ld)", top[i].second.c_str(), top[i].first);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? argv[1] : "/tmp/corpus-tsd";
  const std::size_t wanted = argc > 2 ? std::stoul(argv[2]) : 60;
  const fs::path jsonl = argc > 3 ? argv[3] : "/tmp/corpus-pages/pages.jsonl";
  std::vector<std::string> files = bench::pdf_files(folder);
  if (files.empty()) {
    std::fprintf(stderr, "no PDF files below %s\n", folder.c_str());
    return 1;
  }
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("load average at start: %.2f %.2f %.2f, %u cores\n", load[0], load[1], load[2],
              std::thread::hardware_concurrency());
  if (wanted == 0) {  // the text layer against pdftotext only
    compare_with_pdftotext(files, folder, jsonl);
    return 0;
  }

  // 1. The sample: one page of every k-th file, the second page when it holds at least 150
  //    words of text layer (else the next pages, up to the sixth).
  char dir_template[] = "/tmp/ocr-bench-XXXXXX";
  const fs::path work = ::mkdtemp(dir_template);
  struct Sample {
    std::string source;
    int page;
    std::string reference;
    std::string scan;
  };
  std::vector<Sample> samples;
  {
    ExtractionPool pool;
    if (!pool.start(pool_options(false))) return 1;
    const std::size_t step = std::max<std::size_t>(1, files.size() / wanted);
    for (std::size_t f = 0; f < files.size() && samples.size() < wanted; f += step) {
      ExtractionResult r = pool.extract(DocumentKind::kPdf, files[f]);
      if (r.outcome != ExtractionResult::Outcome::kDone) continue;
      for (int p = 1; p < std::min<int>(6, static_cast<int>(r.units.size())); ++p) {
        const auto& unit = r.units[static_cast<std::size_t>(p)];
        if (unit.state != RecordType::kUnit) continue;
        long n = 0;
        for (const auto& [w, c] : words(unit.text)) n += c;
        if (n < 150) continue;
        samples.push_back({files[f], p, unit.text, ""});
        break;
      }
    }
  }
  for (std::size_t i = 0; i < samples.size(); ++i) {
    Sample& s = samples[i];
    std::vector<ingest::testing::GreyPage> grey =
        ingest::testing::render_pages(read_file(s.source), 300, {s.page});
    s.scan = (work / ("scan-" + std::to_string(i) + ".pdf")).string();
    std::ofstream(s.scan, std::ios::binary)
        << ingest::testing::make_scanned_pdf({std::move(grey.at(0))});
  }
  std::printf("sample: %zu pages (one from each of %zu files of %zu), drawn at 300 dpi\n",
              samples.size(), samples.size(), files.size());

  // 2. OCR through two children, as the service runs them.
  const double cpu_before = children_cpu_s();
  std::vector<double> seconds(samples.size());
  std::vector<std::string> texts(samples.size());
  std::vector<bool> first_of_child(samples.size(), false);
  std::size_t failed = 0;
  std::mutex mu;
  double wall = 0;
  {
    ExtractionPool pool;
    if (!pool.start(pool_options(true))) return 1;
    std::atomic<int> started{0};
    wall = bench::run_parallel(samples.size(), 2, [&](std::size_t i) {
      const bool first = started++ < 2;
      auto t0 = Clock::now();
      ingest::OcrPageResult r =
          pool.ocr_page("bench-" + std::to_string(i), samples[i].scan, {}, 0);
      std::lock_guard lock(mu);
      seconds[i] = std::chrono::duration<double>(Clock::now() - t0).count();
      first_of_child[i] = first;
      if (r.failure) ++failed;
      texts[i] = r.text;
    });
    pool.stop();
  }
  const double ocr_cpu = children_cpu_s() - cpu_before;
  Overlap all, letters, prose;
  long prose_pages = 0;
  std::vector<double> recalls;
  std::vector<std::pair<double, std::size_t>> worst;
  std::map<std::string, long> missed, causes;  // English prose pages, words of 2+ letters
  for (std::size_t i = 0; i < samples.size(); ++i) {
    Overlap one;
    const auto ref = words(samples[i].reference);
    const auto got = words(texts[i]);
    one.add(ref, got);
    all.add(ref, got);
    letters.add(letter_words(ref), letter_words(got));
    if (english_prose(ref)) {
      const auto ref_letters = letter_words(ref);
      const auto got_letters = letter_words(got);
      prose.add(ref_letters, got_letters);
      ++prose_pages;
      const std::vector<std::string> got_list = word_list(texts[i]);
      for (const auto& [w, n] : ref_letters) {
        auto it = got_letters.find(w);
        const int missing = n - (it == got_letters.end() ? 0 : std::min(n, it->second));
        if (missing <= 0) continue;
        missed[w] += missing;
        causes[miss_cause(w, got_list)] += missing;
      }
    }
    if (const char* dump = std::getenv("OCR_BENCH_DUMP")) {
      fs::create_directories(dump);
      std::ofstream(fs::path(dump) / ("ref-" + std::to_string(i) + ".txt")) << samples[i].reference;
      std::ofstream(fs::path(dump) / ("ocr-" + std::to_string(i) + ".txt")) << texts[i];
      fs::copy_file(samples[i].scan, fs::path(dump) / ("scan-" + std::to_string(i) + ".pdf"),
                    fs::copy_options::overwrite_existing);
    }
    recalls.push_back(one.recall());
    worst.emplace_back(one.recall(), i);
  }
  std::sort(worst.begin(), worst.end());
  for (std::size_t k = 0; k < std::min<std::size_t>(5, worst.size()); ++k) {
    const Sample& s = samples[worst[k].second];
    std::printf("  low recall %.3f: %s page %d (%zu bytes of text layer, %zu of OCR)\n",
                worst[k].first, fs::relative(s.source, folder).c_str(), s.page + 1,
                s.reference.size(), texts[worst[k].second].size());
  }
  std::printf("OCR, words of 2+ letters: recall %.4f, precision %.4f; on the %ld English prose "
              "page(s): recall %.4f, precision %.4f\n",
              letters.recall(), letters.precision(), prose_pages, prose.recall(),
              prose.precision());
  {
    std::vector<std::pair<long, std::string>> top;
    for (const auto& [w, n] : missed) top.emplace_back(n, w);
    std::sort(top.rbegin(), top.rend());
    std::printf("OCR, English prose: words most often missed:");
    for (std::size_t k = 0; k < std::min<std::size_t>(30, top.size()); ++k) {
      std::printf(" %s(%ld)", top[k].second.c_str(), top[k].first);
    }
    std::printf("\nOCR, English prose: missed words by cause:");
    for (const auto& [cause, n] : causes) std::printf(" %s %ld;", cause.c_str(), n);
    std::printf("\n");
  }
  std::vector<double> first, warm;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    (first_of_child[i] ? first : warm).push_back(seconds[i]);
  }
  std::printf("OCR: word recall %.4f, precision %.4f (%ld reference words), median page recall "
              "%.4f, worst %.4f, %zu page(s) failed\n",
              all.recall(), all.precision(), all.reference, bench::median(recalls),
              recalls.empty() ? 0.0 : *std::min_element(recalls.begin(), recalls.end()), failed);
  std::printf("OCR: %.3f pages/s on 2 children; wall %.1f s, children CPU %.1f s (%.2f s CPU a "
              "page); page latency median %.2f s warm, %.2f s first page of a child\n",
              double(samples.size()) / wall, wall, ocr_cpu, ocr_cpu / double(samples.size()),
              bench::median(warm), bench::median(first));

  compare_with_pdftotext(files, folder, jsonl);
  ::getloadavg(load, 3);
  std::printf("load average at end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  fs::remove_all(work);
  return 0;
}
