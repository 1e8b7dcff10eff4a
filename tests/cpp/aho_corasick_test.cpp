/*
 * Tests the AhoCorasick matcher on fixed cases and against a brute-force oracle. `run` collects
 * every match that `for_each_match` reports, in the order reported, as `Found` records. `oracle`
 * computes the expected leftmost-longest, non-overlapping matches directly. The random test builds
 * many small pattern sets over narrow alphabets and compares the two lists.
 */
#include "index/aho_corasick.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace vizodozav;

namespace {

// A match as a pattern id and half-open byte range; the defaulted equality lets whole vectors be
// compared in assertions.
struct Found {
  std::uint32_t pattern;
  std::size_t start;
  std::size_t end;
  bool operator==(const Found&) const = default;
};

std::vector<Found> run(const AhoCorasick& ac, std::string_view hay) {
  std::vector<Found> out;
  ac.for_each_match(hay, [&](const AcMatch& m) { out.push_back({m.pattern, m.start, m.end}); });
  return out;
}

// Leftmost-longest, non-overlapping, by definition: at the leftmost position where a non-empty
// pattern matches take the longest one there (the lowest id among equal patterns), then resume after
// it.
std::vector<Found> oracle(const std::vector<std::string>& patterns, std::string_view hay) {
  std::vector<Found> out;
  std::size_t at = 0;
  while (at < hay.size()) {
    bool found = false;
    for (std::size_t s = at; s < hay.size() && !found; ++s) {
      int best = -1;
      for (std::size_t i = 0; i < patterns.size(); ++i) {
        const auto& p = patterns[i];
        // Taking the suffix first and then the prefix clamps at the end of `hay`, so a pattern
        // running past the end compares unequal instead of throwing.
        if (p.empty() || hay.substr(s).substr(0, p.size()) != p) continue;
        // Only a strictly longer pattern replaces the best, so duplicates keep the lowest id: with
        // {"ab", "ab"}, id 0 wins.
        if (best < 0 || p.size() > patterns[static_cast<std::size_t>(best)].size())
          best = static_cast<int>(i);
      }
      if (best >= 0) {
        const auto len = patterns[static_cast<std::size_t>(best)].size();
        out.push_back({static_cast<std::uint32_t>(best), s, s + len});
        // Resuming at the match's end keeps the results from overlapping.
        at = s + len;
        found = true;
      }
    }
    // No pattern starts anywhere from `at` onwards, so the scan ends.
    if (!found) break;
  }
  return out;
}

}  // namespace

TEST(AhoCorasick, LongestKeywordWinsAtTheLeftmostPosition) {
  const std::vector<std::string> patterns = {"database", "data", "base"};
  auto ac = AhoCorasick::build(patterns);
  ASSERT_TRUE(ac);
  // Longest at position 0: "database" (0..8) beats "data" and "base".
  EXPECT_EQ(run(*ac, "database"), (std::vector<Found>{{0, 0, 8}}));
  // The leftmost match wins even when a longer one starts later; matches never overlap.
  EXPECT_EQ(run(*ac, "xdatabasebase"), (std::vector<Found>{{0, 1, 9}, {2, 9, 13}}));
  // Substrings without word boundaries.
  const std::vector<std::string> cat = {"cat"};
  // "con" is skipped, and "cat" is found at bytes 3..6 inside a longer word.
  EXPECT_EQ(run(*AhoCorasick::build(cat), "concatenate"), (std::vector<Found>{{0, 3, 6}}));
}

TEST(AhoCorasick, EmptyPatternNeverMatchesAndKeepsOtherIds) {
  const std::vector<std::string> patterns = {"ab", ""};
  auto ac = AhoCorasick::build(patterns);
  ASSERT_TRUE(ac);
  // The empty pattern is skipped, but "ab" keeps id 0.
  EXPECT_EQ(run(*ac, "xxabx"), (std::vector<Found>{{0, 2, 4}}));
  const std::vector<std::string> only_empty = {""};
  auto none = AhoCorasick::build(only_empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(run(*none, "anything").empty());
  // A default-constructed matcher reports nothing.
  EXPECT_TRUE(run(AhoCorasick{}, "anything").empty());
}

TEST(AhoCorasick, MatchesBruteForceOracleOnRandomInputs) {
  // A fixed seed makes a failing iteration reproducible.
  std::mt19937 rng(12345);
  // Small alphabets force many shared prefixes and suffixes; the last one exercises every byte.
  const std::vector<std::string> alphabets = {"ab", "abc", "abcd", std::string("\x00\xff\x80z", 4)};
  for (int iter = 0; iter < 4000; ++iter) {
    const std::string& alpha = alphabets[static_cast<std::size_t>(iter) % alphabets.size()];
    auto pick = [&] { return alpha[std::uniform_int_distribution<std::size_t>(0, alpha.size() - 1)(rng)]; };
    std::vector<std::string> patterns(std::uniform_int_distribution<int>(1, 10)(rng));
    for (auto& p : patterns) {
      // Lengths start at 0, so empty and duplicate patterns occur.
      const int len = std::uniform_int_distribution<int>(0, 6)(rng);
      for (int i = 0; i < len; ++i) p.push_back(pick());
    }
    std::string hay;
    const int hay_len = std::uniform_int_distribution<int>(0, 60)(rng);
    for (int i = 0; i < hay_len; ++i) hay.push_back(pick());
    auto ac = AhoCorasick::build(patterns);
    ASSERT_TRUE(ac);
    const auto expected = oracle(patterns, hay);
    const auto actual = run(*ac, hay);
    ASSERT_EQ(actual, expected) << "iteration " << iter;
  }
}

TEST(AhoCorasick, ManyPatternsWithWideFanOut) {
  // More than eight edges per state takes the binary-search path.
  std::vector<std::string> patterns;
  // Builds "k" followed by 200 different bytes (30 through 229), so the state after "k" has 200
  // edges.
  for (int c = 0; c < 200; ++c) patterns.push_back(std::string("k") + static_cast<char>(c + 30));
  patterns.push_back("k");
  auto ac = AhoCorasick::build(patterns);
  ASSERT_TRUE(ac);
  std::string hay;
  // Every two-byte pair in `hay` is a pattern, so the one-byte "k" should never win.
  for (int c = 0; c < 200; c += 7) hay += std::string("k") + static_cast<char>(c + 30);
  EXPECT_EQ(run(*ac, hay), oracle(patterns, hay));
}
