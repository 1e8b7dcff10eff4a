#include <gtest/gtest.h>

#include <bit>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "index/text.hpp"
#include "index/unicode_lower.hpp"

using namespace vizodozav;

using Tokens = std::vector<std::string>;

TEST(Tokenize, WordsBigramsAndSeparators) {
  struct Case {
    const char* text;
    Tokens tokens;
  };
  const Case cases[] = {
      {"Hello, World! 42", {"hello", "world", "42"}},
      {"数据库", {"数据", "据库"}},
      {"数", {"数"}},
      {"数据abc库", {"数据", "abc", "库"}},
      {"2024年", {"2024", "年"}},
      {"カタカナ", {"カタ", "タカ", "カナ"}},
      {"한국어", {"한국", "국어"}},
      {"état", {"tat"}},  // é separates
      {"ＡＢＣ", {}},     // fullwidth Latin is not a word character
      {"İ", {"i"}},       // lowercases to "i" + U+0307
      {"\xe2\x84\xaa"
       "elvin",
       {"kelvin"}},         // KELVIN SIGN lowercases to ASCII k
      {"a b", {"a", "b"}},  // single letters are tokens
      {"", {}},
      {"  ,.!", {}},
      {"ab数cd", {"ab", "数", "cd"}},
      {"数 据", {"数", "据"}},  // a separator ends a run
      {"𠀀数", {"数"}},         // ideographs outside the ranges separate
      {"\xff"
       "ab\xc3",
       {"ab"}},  // invalid UTF-8 separates
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
}

TEST(UnicodeLowercase, FullMappingAndFinalSigma) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"DATA Base", "data base"},
      {"ÀÉÎ", "àéî"},
      {"İ", "i\xcc\x87"},
      {"ΟΔΟΣ", "οδος"},  // word-final capital sigma
      {"Σ", "σ"},        // no cased letter before it
      {"ΑΣΑ", "ασα"},    // followed by a cased letter
      {"ΑΣ.", "ας."},
      {"Α\xc2\xad"
       "Σ",
       "α\xc2\xad"
       "ς"},  // soft hyphen is case-ignorable
      {"ΑΣ\xc2\xad"
       "Α",
       "ασ\xc2\xad"
       "α"},
      {"𐐀", "𐐨"},                // outside the basic plane
      {"\xff", "\xef\xbf\xbd"},  // invalid bytes become U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lowercase(c.in), c.out) << c.in;
}

namespace {
TextIndex apple_banana() {
  TextIndex idx;
  idx.add_text(1, "apple banana");
  idx.add_text(2, "apple");
  idx.rebuild_runtime();
  return idx;
}
}  // namespace

TEST(TextIndexBm25, WorkedExamples) {
  const TextIndex idx = apple_banana();
  EXPECT_EQ(idx.doc_count(), 2u);
  EXPECT_FLOAT_EQ(idx.avg_doc_len(), 1.5f);

  auto banana = idx.search_bm25("banana", 1.2f, 0.75f);
  ASSERT_EQ(banana.size(), 1u);
  EXPECT_NEAR(banana.at(1), 0.6100f, 1e-4);

  auto apple = idx.search_bm25("Apple apple", 1.2f, 0.75f);
  ASSERT_EQ(apple.size(), 2u);
  EXPECT_NEAR(apple.at(1), 0.1604f, 1e-4);
  EXPECT_NEAR(apple.at(2), 0.2111f, 1e-4);
  // A repeated query term counts once: bit-identical to the single word.
  auto once = idx.search_bm25("apple", 1.2f, 0.75f);
  EXPECT_EQ(once.at(1), apple.at(1));
  EXPECT_EQ(once.at(2), apple.at(2));

  // Scores add up over distinct terms.
  auto both = idx.search_bm25("banana apple", 1.2f, 0.75f);
  EXPECT_FLOAT_EQ(both.at(1), banana.at(1) + once.at(1));
  EXPECT_TRUE(idx.search_bm25("cherry", 1.2f, 0.75f).empty());
  EXPECT_TRUE(idx.search_bm25("!!", 1.2f, 0.75f).empty());
}

// The document count and mean length follow every add_text (they used to wait for a rebuild, so a
// fresh index found nothing): each search scores bit for bit as it would after a rebuild.
TEST(TextIndexBm25, StatisticsFollowEveryText) {
  const auto bits = [](const TextIndex::Scores& scores) {
    std::map<std::uint64_t, std::uint32_t> out;
    for (const auto& [id, s] : scores) out.emplace(id, std::bit_cast<std::uint32_t>(s));
    return out;
  };
  struct Step {
    std::uint64_t id;
    const char* text;
  };
  const Step steps[] = {{1, "apple"}, {2, "apple apple apple"}, {1, "banana split"}, {3, "?!"},
                        {3, "apple 苹果汁"}, {2, "kiwi"}};
  TextIndex live;
  for (std::size_t n = 0; n < std::size(steps); ++n) {
    live.add_text(steps[n].id, steps[n].text);
    TextIndex rebuilt;
    for (std::size_t k = 0; k <= n; ++k) rebuilt.add_text(steps[k].id, steps[k].text);
    rebuilt.rebuild_runtime();
    EXPECT_EQ(live.doc_count(), rebuilt.doc_count()) << n;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(live.avg_doc_len()), std::bit_cast<std::uint32_t>(rebuilt.avg_doc_len()))
        << n;
    for (const char* q : {"apple", "banana kiwi", "苹果", "split apple"}) {
      const auto found = live.search_bm25(q, 1.2f, 0.75f);
      EXPECT_EQ(bits(found), bits(rebuilt.search_bm25(q, 1.2f, 0.75f))) << n << " " << q;
      std::vector<std::pair<std::uint64_t, float>> sorted;
      live.search_bm25_sorted(q, 1.2f, 0.75f, sorted);
      EXPECT_EQ(sorted.size(), found.size()) << n << " " << q;
    }
  }
  EXPECT_EQ(live.doc_count(), 3u);
  EXPECT_FLOAT_EQ(live.avg_doc_len(), 2.0f);  // "banana split" 2, "kiwi" 1, "apple 苹果汁" 3 (apple 苹果 果汁)
}

TEST(TextIndexAddText, ReindexKeepsOldTermsAndEmptyTextChangesNothing) {
  TextIndex idx;
  idx.add_text(5, "a b b");
  idx.add_text(5, "");
  idx.add_text(5, "?!");
  EXPECT_EQ(idx.doc_lengths().at(5), 3u);
  idx.add_text(5, "c");
  EXPECT_EQ(idx.doc_lengths().at(5), 1u);
  EXPECT_EQ(idx.postings().at("a").at(5), 1u);
  EXPECT_EQ(idx.postings().at("b").at(5), 2u);
  EXPECT_EQ(idx.postings().at("c").at(5), 1u);
}

TEST(TextIndexKeywords, FoundAfterRebuildCaseInsensitively) {
  TextIndex idx;
  idx.add_keyword(1, "Data");
  idx.add_keyword(2, "database");
  idx.add_keyword(3, "base");
  idx.add_keyword(3, "base");                  // repeats count twice
  EXPECT_TRUE(idx.search_ac("DATA").empty());  // not compiled yet
  idx.rebuild_runtime();
  ASSERT_TRUE(idx.has_matcher());
  EXPECT_EQ(idx.keyword_list().front(), "database");  // longest first

  auto h = idx.search_ac("DATA");
  EXPECT_EQ(h, (TextIndex::Scores{{1, 1.0f}}));
  h = idx.search_ac("Database");  // one hit, for the longest keyword at the leftmost position
  EXPECT_EQ(h, (TextIndex::Scores{{2, 1.0f}}));
  h = idx.search_ac("data, data and a base");
  EXPECT_EQ(h, (TextIndex::Scores{{1, 2.0f}, {3, 2.0f}}));

  // Ids added after the rebuild are read at search time; new keywords wait for the next rebuild.
  idx.add_keyword(4, "base");
  idx.add_keyword(4, "zeta");
  h = idx.search_ac("base zeta");
  EXPECT_EQ(h, (TextIndex::Scores{{3, 2.0f}, {4, 1.0f}}));
}

TEST(TextIndexKeywords, UnicodeKeywordsAndTheEmptyKeyword) {
  TextIndex idx;
  idx.add_keyword(1, "ΟΔΟΣ");  // stored as "οδος"
  idx.add_keyword(2, "数据");
  idx.add_keyword(3, "");  // allowed, but never matches
  idx.rebuild_runtime();
  EXPECT_EQ(idx.keyword_ids().count("οδος"), 1u);
  EXPECT_EQ(idx.search_ac("ΟΔΟΣ 数据库"), (TextIndex::Scores{{1, 1.0f}, {2, 1.0f}}));
  EXPECT_TRUE(idx.search_ac("nothing here").empty());

  TextIndex only_empty;
  only_empty.add_keyword(9, "");
  only_empty.rebuild_runtime();
  EXPECT_TRUE(only_empty.search_ac("abc").empty());
}
