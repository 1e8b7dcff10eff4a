#include "index/aho_corasick.hpp"

#include <algorithm>
#include <deque>
#include <utility>

namespace vizodozav {

namespace {
constexpr std::uint64_t MAX_IDS = 0xFFFFFFF0ull;
}

// Leftmost construction: the failure link of every state whose own path is a pattern, and of every
// state below it, leads to DEAD. Once a match has been seen, following a failure link could only
// find matches that start later, which leftmost semantics never prefers; reaching DEAD therefore
// means "report the best match seen so far". Other states inherit the longest match of their failure
// state (the longest pattern that is a suffix of their path), which starts leftmost among them.
std::optional<AhoCorasick> AhoCorasick::build(std::span<const std::string> patterns) {
  if (patterns.size() > MAX_IDS) return std::nullopt;
  AhoCorasick ac;
  // Trie under construction: per state its edges sorted by byte.
  std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>> edges(2);
  ac.match_.assign(2, NO_MATCH);
  ac.pattern_len_.reserve(patterns.size());
  for (std::size_t pid = 0; pid < patterns.size(); ++pid) {
    const std::string& p = patterns[pid];
    ac.pattern_len_.push_back(static_cast<std::uint32_t>(std::min<std::size_t>(p.size(), 0xFFFFFFFFu)));
    if (p.empty()) continue;  // never matches; see the header
    if (p.size() > 0xFFFFFFFFu) return std::nullopt;
    std::uint32_t s = ROOT;
    for (const char ch : p) {
      const auto byte = static_cast<std::uint8_t>(ch);
      auto& es = edges[s];
      auto it = std::lower_bound(
          es.begin(), es.end(), byte,
          [](const std::pair<std::uint8_t, std::uint32_t>& e, std::uint8_t b) { return e.first < b; });
      if (it != es.end() && it->first == byte) {
        s = it->second;
        continue;
      }
      if (edges.size() >= MAX_IDS) return std::nullopt;
      const auto next = static_cast<std::uint32_t>(edges.size());
      es.insert(it, {byte, next});
      edges.emplace_back();
      ac.match_.push_back(NO_MATCH);
      s = next;
    }
    if (ac.match_[s] == NO_MATCH) ac.match_[s] = static_cast<std::uint32_t>(pid);
  }

  const std::size_t n = edges.size();
  // Freeze the trie into CSR arrays.
  ac.edge_start_.assign(n + 1, 0);
  std::size_t total = 0;
  for (std::size_t s = 0; s < n; ++s) {
    ac.edge_start_[s] = static_cast<std::uint32_t>(total);
    total += edges[s].size();
  }
  ac.edge_start_[n] = static_cast<std::uint32_t>(total);
  ac.edge_byte_.reserve(total);
  ac.edge_next_.reserve(total);
  for (std::size_t s = 0; s < n; ++s) {
    for (const auto& [b, t] : edges[s]) {
      ac.edge_byte_.push_back(b);
      ac.edge_next_.push_back(t);
    }
  }
  std::fill(std::begin(ac.root_next_), std::end(ac.root_next_), ROOT);
  for (const auto& [b, t] : edges[ROOT]) ac.root_next_[b] = t;

  // Failure links, breadth first.
  ac.fail_.assign(n, DEAD);
  ac.fail_[ROOT] = ROOT;
  std::deque<std::uint32_t> queue;
  for (const auto& [b, t] : edges[ROOT]) {
    ac.fail_[t] = ac.match_[t] != NO_MATCH ? DEAD : ROOT;
    queue.push_back(t);
  }
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    for (const auto& [b, t] : edges[s]) {
      queue.push_back(t);
      if (ac.match_[t] != NO_MATCH) {
        ac.fail_[t] = DEAD;
        continue;
      }
      std::uint32_t f = ac.fail_[s];
      std::uint32_t target;
      for (;;) {
        if (f == DEAD) {
          target = DEAD;
          break;
        }
        if (f == ROOT) {
          target = ac.root_next_[b];
          break;
        }
        const std::uint32_t g = ac.goto_edge(f, b);
        if (g != DEAD) {
          target = g;
          break;
        }
        f = ac.fail_[f];
      }
      ac.fail_[t] = target;
      ac.match_[t] = ac.match_[target];
    }
  }
  return ac;
}

std::uint32_t AhoCorasick::goto_edge(std::uint32_t s, std::uint8_t byte) const {
  const std::uint32_t lo = edge_start_[s];
  const std::uint32_t hi = edge_start_[s + 1];
  if (hi - lo <= 8) {
    for (std::uint32_t i = lo; i < hi; ++i) {
      if (edge_byte_[i] == byte) return edge_next_[i];
    }
    return DEAD;
  }
  const auto* first = edge_byte_.data() + lo;
  const auto* last = edge_byte_.data() + hi;
  const auto* it = std::lower_bound(first, last, byte);
  if (it != last && *it == byte) return edge_next_[lo + static_cast<std::uint32_t>(it - first)];
  return DEAD;
}

std::uint32_t AhoCorasick::next_state(std::uint32_t s, std::uint8_t byte) const {
  for (;;) {
    if (s == DEAD) return DEAD;
    if (s == ROOT) return root_next_[byte];
    const std::uint32_t t = goto_edge(s, byte);
    if (t != DEAD) return t;
    s = fail_[s];
  }
}

std::optional<AcMatch> AhoCorasick::find_at(std::string_view haystack, std::size_t at) const {
  std::optional<AcMatch> last;
  if (fail_.size() <= ROOT) return last;
  std::uint32_t s = ROOT;
  for (std::size_t i = at; i < haystack.size(); ++i) {
    s = next_state(s, static_cast<std::uint8_t>(haystack[i]));
    if (s == DEAD) return last;
    const std::uint32_t m = match_[s];
    if (m != NO_MATCH) last = AcMatch{m, i + 1 - pattern_len_[m], i + 1};
  }
  return last;
}

}  // namespace vizodozav
