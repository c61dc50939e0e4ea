/*
 * Tests for Searcher. They check the rendering of parsed query trees, the minimum-should-match
 * thresholds, and BM25 with the proximity bonus on a small fixed index. They also check operators,
 * field prefixes, K limits, console lines, the fallback retry and tie order. Two larger randomized
 * tests compare the search against a plain re-implementation of the scoring over several segments.
 * They also check that the skipping walk equals the exhaustive walk, both in memory and after the
 * index is written and loaded back.
 */
#include "textsearch/searcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <queue>
#include <random>
#include <sstream>

namespace {

// The file name goes into both the path and the filename field, so a query can match a document by
// its name alone ("filename:report" below).
Document doc(const std::string& filename, const std::string& text) {
  return Document{"h", "/p/" + filename + ".pdf", filename, text};
}

// Renders a missing tree as "null" so that queries without a searchable word can sit in the same
// string table.
std::string tree(const std::string& query, const std::string& msm = "50%") {
  auto root = Searcher::parseQuery(query, msm);
  return root ? root->toString() : "null";
}

TEST(SearcherTest, ParseTable) {
  // With "50%", three members need one match and four need two. A group of one renders as the bare
  // term. Lower-case "and" is a stop word, not an operator. Dangling operators and NOT over a stop
  // word are dropped. Tabs and newlines separate words, and terms come out lower-cased and
  // stemmed.
  const std::pair<std::string, std::string> cases[] = {
      {"climate change", "MM1(climate,change)"},
      {"climate AND change", "MM1(climate,change)"},
      {"climate OR change", "OR(climate,change)"},
      {"solar wind power", "MM1(solar,wind,power)"},
      {"solar wind power grid", "MM2(solar,wind,power,grid)"},
      {"alpha beta OR gamma delta", "OR(MM1(alpha,beta),MM1(gamma,delta))"},
      {"x1 OR x2 OR x3", "OR(OR(x1,x2),x3)"},
      {"climate NOT policy", "MM1(climate,NOT(policy))"},
      {"NOT policy", "NOT(policy)"},
      {"filename:report", "filename:report"},
      {"author:smith", "author:smith"},
      {"the and of", "null"},
      {"   ", "null"},
      {"covid-19", "MM2(covid,19)"},
      {"climate AND", "climate"},
      {"climate OR OR change", "OR(climate,change)"},
      {"OR climate", "climate"},
      {"NOT", "null"},
      {"climate NOT", "climate"},
      {"climate NOT the change", "MM1(climate,change)"},
      {"Studies\tof\nCATS", "MM1(study,cat)"},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(tree(query), expected) << query;
}

TEST(SearcherTest, ThresholdTable) {
  // The cases show the rules. A plain number is capped at n ("99" on 3 gives 3). A negative number
  // is n minus it ("-1" on 5 gives 4), with at least 1 ("-9" gives 1). An empty string and 0 give
  // 1. A percentage is not capped ("150%" of 2 gives 3) and saturates at INT32_MAX.
  const struct {
    int32_t n;
    std::string s;
    int32_t t;
  } cases[] = {{5, "3", 3},    {5, "-1", 4},   {5, "0", 1},      {2, "150%", 3}, {2, "50%", 1},
               {4, "50%", 2},  {3, "50%", 1},  {0, "50%", 1},    {3, "", 1},     {3, "1", 1},
               {5, "-9", 1},   {3, "99", 3},   {3, "1e300%", INT32_MAX}};
  for (const auto& c : cases) EXPECT_EQ(Searcher::calculateThreshold(c.n, c.s), c.t) << c.n << " " << c.s;
  EXPECT_THROW(Searcher::calculateThreshold(2, "abc%"), std::invalid_argument);
  EXPECT_THROW(Searcher::calculateThreshold(2, "many"), std::invalid_argument);
  EXPECT_THROW(Searcher::calculateThreshold(2, "1e999%"), std::out_of_range);
  // parseQuery works out the threshold while parsing, so a bad min_should_match throws from it as
  // well.
  EXPECT_THROW(Searcher::parseQuery("a b c", "x"), std::invalid_argument);
}

class SearchFixture : public ::testing::Test {
 protected:
  // Documents get ids 0 to 5 in the order added, as the trailing comments note.
  void SetUp() override {
    index.addDocument(doc("d0", "climate change is real"));  // 0
    index.addDocument(doc("d1", "climate models"));          // 1
    index.addDocument(doc("d2", "change management policy"));  // 2
    index.addDocument(doc("report", "budget"));              // 3
    index.addDocument(doc("d4", "annual report"));           // 4
    index.addDocument(doc("d5", "climate policy"));          // 5
    searcher.field_weights = {{"filename", 2.0}, {"text", 1.0}};
  }
  // search takes K by reference, so it gets the local copy k rather than a temporary.
  std::vector<int32_t> run(const std::string& q, int32_t k = 10, const std::string& msm = "50%") {
    return searcher.search(q, k, msm);
  }
  InvertedIndex index;
  Searcher searcher{index};
};

// "climate" is in documents 0, 1 and 5, and "change" in 0 and 2, so four documents match under
// MM1.
TEST_F(SearchFixture, Bm25WithProximityBonus) {
  auto results = searcher.searchScored("climate change", 10, "50%");
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].doc_id, 0);
  // Document 0: both terms once, adjacent (bonus 0.5 x 1/1). Terms appear in 3 docs (climate)
  // and 2 docs (change) of 6; lengths (file name included) 4, 3, 4, 2, 3, 3.
  const double N = 6, avg = 19.0 / 6.0, k1 = 1.5, b = 0.75, dl = 4;
  // Worked numbers: with n = 3, idf = log(3.5/3.5 + 1) = log 2 ≈ 0.693. With n = 2, idf = log 2.8
  // ≈ 1.030. For dl = 4 the denominator is 1 + 1.5·(0.25 + 0.75·24/19) ≈ 2.796. The two parts are
  // then about 0.620 and 0.921, and the text weight is 1.
  auto part = [&](double n) {
    double idf = std::log((N - n + 0.5) / (n + 0.5) + 1);
    return (k1 + 1) * 1 * idf / (1 + k1 * (1 - b + b * dl / avg));
  };
  EXPECT_NEAR(results[0].score, part(3) + part(2) + 0.5, 1e-12);
}

TEST_F(SearchFixture, OperatorsFieldsAndLimits) {
  // "climate" is in {0,1,5} and "budget" in {3}.
  EXPECT_EQ(run("climate OR budget").size(), 4u);
  // NOT: every document without "policy", and "climate" documents; "policy" never scores.
  auto not_results = searcher.searchScored("NOT policy", 10, "50%");
  ASSERT_EQ(not_results.size(), 4u);
  for (const auto& r : not_results) EXPECT_EQ(r.score, 0.0);
  // MM1(climate, NOT(policy)) is the union {0,1,5} ∪ {0,1,3,4}. The ids are sorted because results
  // come back in score order.
  auto ids = run("climate NOT policy");
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 3, 4, 5}));
  // The filename field weighs double: document 3 (file "report") ranks above document 4.
  EXPECT_EQ(run("report"), (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(run("filename:report"), std::vector<int32_t>{3});
  EXPECT_TRUE(run("author:smith").empty());
  // K = 0 returns nothing, a negative K returns every match, and K = 2 cuts the three matches to
  // two.
  EXPECT_TRUE(run("climate", 0).empty());
  EXPECT_EQ(run("climate", -1).size(), 3u);
  EXPECT_EQ(run("climate", 2).size(), 2u);
}

TEST_F(SearchFixture, ConsoleLinesAndFallback) {
  testing::internal::CaptureStdout();
  // Four members need two matches under "50%": no document has two, the retry with "1" finds them.
  auto ids = run("budget models annual management");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_NE(out.find("start evaluating...\n[Search] No results with AND, falling back to OR...\n"
                     "after evaluating... retrieval docids size 4\n"),
            std::string::npos)
      << out;

  testing::internal::CaptureStdout();
  EXPECT_TRUE(run("the and of").empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "query tree is null!\n");

  // With an empty index, search prints only the document-count line and returns empty.
  InvertedIndex empty;
  Searcher s(empty);
  int32_t k = 5;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(s.search("climate", k, "50%").empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "indexed docs total is 0\n");
}

// Five identical documents score the same, so the result shows that ties are broken toward the
// lower id.
TEST(SearcherTest, EqualScoresKeepTheLowerIds) {
  InvertedIndex index;
  for (int i = 0; i < 5; ++i) index.addDocument(doc("f", "equal words"));
  Searcher s(index);
  int32_t k = 2;
  EXPECT_EQ(s.search("equal", k, "1"), (std::vector<int32_t>{0, 1}));
}

// The scoring written plainly: postings merged through getMergedPostings, document lengths asked
// of every segment, all position pairs compared. The optimised search must give the same ranking and scores.
std::vector<SearchResult> reference_search(const InvertedIndex& index, Searcher& s, const std::string& query,
                                           int32_t K, const std::string& msm) {
  // The view is taken separately from the searcher's own, so document lengths and totals come
  // straight from the segments.
  IndexView view = index.getView();
  if (view.total_docs == 0) return {};
  auto root = Searcher::parseQuery(query, msm);
  if (!root) return {};
  std::vector<int32_t> ids;
  {
    // Evaluate through a real search's machinery: the ids of searchScored with K = -1.
    for (const auto& r : s.searchScored(query, -1, msm)) ids.push_back(r.doc_id);
    std::sort(ids.begin(), ids.end());
  }
  if (ids.empty()) return {};
  std::map<std::string, std::string> terms;
  root->collectTerms(terms);
  std::map<std::string, std::shared_ptr<PostingsList>> merged;
  // The map is keyed by term alone, matching collectTerms, where a later field for the same term
  // replaces an earlier one.
  for (const auto& [term, field] : terms) merged[term] = s.getMergedPostings(term, field);
  std::priority_queue<SearchResult> heap;
  for (int32_t id : ids) {
    double score = 0;
    std::map<std::string, std::vector<int32_t>> P;
    for (const auto& [term, field] : terms) {
      const auto& pl = merged[term];
      // Binary search in the ascending doc_ids; a miss means the term is absent from this
      // document.
      auto it = std::lower_bound(pl->doc_ids.begin(), pl->doc_ids.end(), id);
      if (it == pl->doc_ids.end() || *it != id) continue;
      const auto& pos = pl->positions[static_cast<size_t>(it - pl->doc_ids.begin())];
      // The positions are recorded before the length check, so a term still counts towards the
      // proximity bonus when no length is found.
      P.emplace(term, pos);
      uint64_t dl = 0;
      // The first segment that reports a non-zero length is taken as the one holding the document.
      for (const auto& seg : view.segments) {
        if ((dl = seg->getDocLength(id)) != 0) break;
      }
      if (dl == 0) continue;
      double N = view.total_docs, n = static_cast<double>(pl->doc_ids.size()), tf = static_cast<double>(pos.size());
      auto w = s.field_weights.find(field);
      double idf = std::log((N - n + 0.5) / (n + 0.5) + 1);
      // Standard BM25 with tf as the position count, multiplied by the field weight. A field
      // missing from field_weights counts 1.
      score += (s.k1 + 1) * tf * idf / (tf + s.k1 * (1 - s.b + s.b * static_cast<double>(dl) / view.avg_doc_length)) *
               (w == s.field_weights.end() ? 1.0 : w->second);
    }
    // Each pair of distinct terms, and each pair of their positions, at distance 1 to 4 adds 1/d.
    // The sum is halved. For example, one adjacent pair gives 0.5·1/1 = 0.5, as in
    // Bm25WithProximityBonus.
    if (P.size() >= 2) {
      double sum = 0;
      for (auto a = P.begin(); a != P.end(); ++a) {
        for (auto c = std::next(a); c != P.end(); ++c) {
          for (int32_t x : a->second) {
            for (int32_t y : c->second) {
              int d = std::abs(x - y);
              if (d >= 1 && d <= 4) sum += 1.0 / d;
            }
          }
        }
      }
      score += 0.5 * sum;
    }
    // SearchResult's reversed operator< puts the lowest score on top. A later id replaces it only
    // on a strictly higher score, so ties keep the lower, earlier ids.
    if (K < 0 || static_cast<int32_t>(heap.size()) < K) {
      heap.push({id, score});
    } else if (K > 0 && score > heap.top().score) {
      heap.pop();
      heap.push({id, score});
    }
  }
  std::vector<SearchResult> out;
  while (!heap.empty()) {
    out.push_back(heap.top());
    heap.pop();
  }
  // The final order is score descending, then id ascending, which is the order searchScored is
  // expected to return.
  std::sort(out.begin(), out.end(), [](auto& x, auto& y) { return x.score != y.score ? x.score > y.score : x.doc_id < y.doc_id; });
  return out;
}

TEST(SearcherTest, MatchesTheReferenceScoringAcrossSegments) {
  InvertedIndex index;
  std::mt19937 rng(11);
  const std::vector<std::string> vocab = {"alpha", "beta", "gamma", "delta", "omega", "sigma", "tau", "rho",
                                          "kappa", "zeta", "eta", "theta"};
  for (int i = 0; i < 4500; ++i) {
    std::string text;
    int len = static_cast<int>(rng() % 12);
    for (int w = 0; w < len; ++w) text += vocab[rng() % vocab.size()] + " ";
    index.addDocument(doc(vocab[rng() % vocab.size()], text));
  }
  // The document count is chosen so that the index holds exactly two sealed segments. Postings and
  // lengths must therefore be merged across segments.
  ASSERT_EQ(index.sealed_segment_count(), 2u);
  Searcher s(index);
  s.field_weights = {{"filename", 2.0}, {"text", 1.0}};
  // The queries cover a field prefix, NOT, a four-member MM2 group, the same term repeated with
  // and without a field, and a query that only negates.
  const std::string queries[] = {"alpha beta", "alpha OR omega tau", "filename:gamma delta", "sigma NOT tau",
                                 "kappa zeta eta theta", "rho AND rho text:rho", "NOT alpha"};
  for (const auto& q : queries) {
    for (int32_t k : {5, 50}) {
      auto got = s.searchScored(q, k, "50%");
      auto want = reference_search(index, s, q, k, "50%");
      ASSERT_EQ(got.size(), want.size()) << q;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i].score, want[i].score, 1e-9) << q << " #" << i;
        EXPECT_EQ(got[i].doc_id, want[i].doc_id) << q << " #" << i;
      }
    }
  }
}


// Generated queries over a generated index: the walk that skips documents must give exactly what
// scoring every match gives (ids, order and scores), whether the segments are in memory or were
// written and loaded back.
class PrunedSearchTest : public ::testing::TestWithParam<bool> {};

TEST_P(PrunedSearchTest, EqualsTheExhaustiveSearchOnGeneratedQueries) {
  std::mt19937 rng(2024);
  std::vector<std::string> vocab;
  for (const char* w : {"alpha", "beta", "gamma", "delta", "omega", "sigma", "tau", "rho", "kappa", "zeta", "eta",
                        "theta", "lambda", "pi", "chi", "psi", "iota", "nu", "xi", "mu"}) {
    vocab.push_back(w);
  }
  // Skewed word frequencies, so that common words have long postings and rare ones short.
  std::vector<double> weights;
  for (size_t i = 0; i < vocab.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
  std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
  std::vector<Document> docs;
  for (int i = 0; i < 5200; ++i) {
    // One document in 97 repeats the previous one, so equal scores must be ordered the same by
    // both walks.
    if (i % 97 == 5 && !docs.empty()) {
      docs.push_back(docs.back());  // equal scores
      continue;
    }
    std::string text;
    // Two pages longer than the short lengths the bounds read (65535 tokens).
    const int len = i == 1500 || i == 2600 ? 66000 + i : static_cast<int>(rng() % 40);
    // Every seventh separator is a newline, so newline-separated words are tokenized as well.
    for (int w = 0; w < len; ++w) text += vocab[pick(rng)] + (w % 7 == 6 ? "\n" : " ");
    docs.push_back(doc(vocab[rng() % vocab.size()], text));
  }
  InvertedIndex index;
  const std::string dir = testing::TempDir() + "/pruned_search_" + std::to_string(GetParam());
  std::filesystem::remove_all(dir);
  // The parameter chooses between segments built in memory and segments written to a per-parameter
  // directory and loaded back.
  if (GetParam()) {
    InvertedIndex writer;
    for (const auto& d : docs) writer.addDocument(d);
    ASSERT_TRUE(writer.write_index(dir));
    index.load_index(dir);
  } else {
    for (const auto& d : docs) index.addDocument(d);
  }
  // The count includes the duplicated documents, since each is added as its own document.
  ASSERT_EQ(index.getView().total_docs, 5200);

  // The empty prefix is listed three times to favour unprefixed words. "author:" yields keys that
  // no generated document holds.
  const std::string prefixes[] = {"", "", "", "filename:", "text:", "author:"};
  // Both "50%" and "150%" can leave groups unsatisfiable, which exercises the retry with threshold
  // 1 in both searchers.
  const std::string msms[] = {"50%", "50%", "1", "2", "-1", "150%"};
  const int32_t ks[] = {1, 3, 10, 40};
  Searcher fast(index);
  Searcher slow(index);
  fast.field_weights = slow.field_weights = {{"filename", 2.0}, {"text", 1.0}};
  slow.exhaustive = true;
  size_t scored_fast = 0;
  size_t scored_slow = 0;
  const int kQueries = 1500;
  // The engine's console lines are captured; the first difference is reported after.
  std::string difference;
  testing::internal::CaptureStdout();
  for (int q = 0; q < kQueries && difference.empty(); ++q) {
    std::string query;
    const int words = 1 + static_cast<int>(rng() % 5);
    for (int w = 0; w < words; ++w) {
      // Each word after the first is preceded by OR or AND one time in ten each, and any word is
      // negated one time in ten.
      const unsigned op = rng() % 10;
      if (w > 0 && op == 0) query += "OR ";
      if (w > 0 && op == 1) query += "AND ";
      if (op == 2) query += "NOT ";
      query += prefixes[rng() % 6] + vocab[pick(rng)] + " ";
    }
    const std::string msm = msms[rng() % 6];
    const int32_t k = ks[rng() % 4];
    const auto want = slow.searchScored(query, k, msm);
    const auto got = fast.searchScored(query, k, msm);
    scored_fast += fast.scored();
    scored_slow += slow.scored();
    const std::string where = query + " / " + msm + " / " + std::to_string(k);
    if (got.size() != want.size()) difference = where + ": " + std::to_string(got.size()) + " results, want " +
                                                 std::to_string(want.size());
    for (size_t i = 0; i < got.size() && difference.empty(); ++i) {
      // Scores must be bit-for-bit equal, not merely close, because both walks are required to
      // compute the same expression.
      if (got[i].doc_id != want[i].doc_id || got[i].score != want[i].score) {
        std::ostringstream o;
        o.precision(17);
        o << where << " #" << i << ": id " << got[i].doc_id << " score " << got[i].score << ", want id "
          << want[i].doc_id << " score " << want[i].score;
        difference = o.str();
      }
    }
  }
  // The captured console lines are thrown away; only the recorded difference is asserted.
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(difference, "");
  // The skipping walk scores fewer documents.
  EXPECT_LT(scored_fast, scored_slow);
  std::cerr << "scored " << scored_fast << " of " << scored_slow << std::endl;
}

INSTANTIATE_TEST_SUITE_P(InMemoryAndLoaded, PrunedSearchTest, ::testing::Bool());

}  // namespace
