// Multi-pattern substring search (Aho-Corasick) with leftmost-longest, non-overlapping matches over
// bytes: at the leftmost position where any pattern matches, the longest pattern matching there is
// reported, and the search resumes after its end. One pass over the haystack, whatever the number of
// patterns.
//
// Empty patterns are left out of the automaton: an empty keyword would match at every position and
// hide nothing useful, so it never matches. Pattern ids of the other patterns are unaffected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vizodozav {

struct AcMatch {
  std::uint32_t pattern;  // index into the pattern list given to build()
  std::size_t start;      // byte offset of the first matched byte
  std::size_t end;        // byte offset after the last matched byte
};

class AhoCorasick {
 public:
  // Compiles the patterns (exact byte comparison). Pattern i gets id i. Returns nullopt only when
  // the automaton would exceed its limits (more than 2^32 - 2 states or patterns).
  static std::optional<AhoCorasick> build(std::span<const std::string> patterns);

  // Calls on_match(const AcMatch&) for every leftmost-longest, non-overlapping match, left to right.
  template <class F>
  void for_each_match(std::string_view haystack, F&& on_match) const {
    std::size_t at = 0;
    while (at < haystack.size()) {
      const auto m = find_at(haystack, at);
      if (!m) return;
      on_match(*m);
      at = m->end;  // patterns are non-empty, so this always advances
    }
  }

  // The first leftmost-longest match starting at or after `at`, if any.
  std::optional<AcMatch> find_at(std::string_view haystack, std::size_t at) const;

  std::size_t pattern_count() const { return pattern_len_.size(); }
  std::size_t state_count() const { return fail_.size(); }

 private:
  static constexpr std::uint32_t DEAD = 0;
  static constexpr std::uint32_t ROOT = 1;
  static constexpr std::uint32_t NO_MATCH = 0xFFFFFFFFu;

  std::uint32_t next_state(std::uint32_t s, std::uint8_t byte) const;
  std::uint32_t goto_edge(std::uint32_t s, std::uint8_t byte) const;  // DEAD when absent

  // Sparse transitions in CSR form: the edges of state s are [edge_start_[s], edge_start_[s + 1]),
  // sorted by byte.
  std::vector<std::uint32_t> edge_start_;
  std::vector<std::uint8_t> edge_byte_;
  std::vector<std::uint32_t> edge_next_;
  std::uint32_t root_next_[256] = {};  // dense transitions of the root (missing bytes loop to ROOT)
  std::vector<std::uint32_t> fail_;
  std::vector<std::uint32_t> match_;  // the longest pattern ending at the state, or NO_MATCH
  std::vector<std::uint32_t> pattern_len_;
};

}  // namespace vizodozav
