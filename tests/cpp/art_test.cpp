/*
 * Tests IdArtMap, an ordered map from byte-string keys to id lists, through its public calls and
 * its debug hooks. The hooks expose its tree shape: `debug_children_capacity` reports the
 * child-set size of the node that ends at a key, or 0 where no node ends. `debug_node48_slot`
 * gives a child's slot in a 48-way node. `debug_check_invariants` returns an empty string when the
 * structure is consistent. The fixed cases cover splitting and merging of node prefixes, growth
 * and shrinkage of child sets, and ordered, prefix and range scans. A randomized run compares
 * every operation and scan against std::map.
 */
#include "index/art.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace vizodozav;

namespace {

// Builds an IdList from a braced list, so expectations compare whole lists of ids.
IdList ids(std::initializer_list<std::uint64_t> v) {
  return IdList(v);
}

// The first id of every collected value: tests file one distinct id per key.
std::vector<std::uint64_t> firsts(const std::vector<const IdList*>& vals) {
  std::vector<std::uint64_t> out;
  for (const IdList* v : vals) out.push_back(v->front());
  return out;
}

// `entries` takes a limit; passing `size()` returns every entry, in ascending key order.
std::vector<std::string> keys_of(const IdArtMap& m) {
  std::vector<std::string> out;
  for (auto& [k, v] : m.entries(m.size())) out.emplace_back(k);
  return out;
}

}  // namespace

TEST(ArtMap, PrefixSplitAndMergeOnRemoval) {
  IdArtMap m;
  // `insert` returns the replaced value, which is empty for a new key.
  EXPECT_FALSE(m.insert("ab", ids({1})));
  EXPECT_FALSE(m.insert("abc", ids({2})));
  // Root spells "ab" and holds its terminal; "abc" hangs under byte c with an empty prefix.
  EXPECT_EQ(m.debug_children_capacity("ab"), 4);
  EXPECT_EQ(m.debug_children_capacity("a"), 0);  // no node boundary inside the root prefix
  EXPECT_EQ(m.debug_check_invariants(), "");
  // `remove` returns the removed value, or an empty result when the key is absent.
  ASSERT_TRUE(m.remove("ab"));
  // The root absorbed its only child: one node spelling "abc".
  EXPECT_EQ(m.debug_children_capacity("abc"), 4);
  // After the merge, "ab" lies inside the root's prefix, so no node ends there.
  EXPECT_EQ(m.debug_children_capacity("ab"), 0);
  EXPECT_EQ(m.debug_check_invariants(), "");
  ASSERT_NE(m.get("abc"), nullptr);
  EXPECT_EQ(*m.get("abc"), ids({2}));
  EXPECT_EQ(m.get("ab"), nullptr);
}

TEST(ArtMap, InsertExistingReturnsOldValueAndKeepsLength) {
  IdArtMap m;
  m.insert("k", ids({1}));
  auto old = m.insert("k", ids({2, 3}));
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, ids({1}));
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(*m.get("k"), ids({2, 3}));
  // `get_mut` edits the stored list in place, and the change shows through `get`.
  m.get_mut("k")->push_back(4);
  EXPECT_EQ(*m.get("k"), ids({2, 3, 4}));
}

TEST(ArtMap, EmptyKeyEndsAtRootAfterSplit) {
  IdArtMap m;
  m.insert("abc", ids({1}));
  // The empty key ends before the root's prefix "abc", so the root must be split to give the empty
  // key a node of its own.
  m.insert("", ids({2}));
  EXPECT_EQ(m.debug_check_invariants(), "");
  EXPECT_EQ(*m.get(""), ids({2}));
  // The empty key sorts before every other key.
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"", "abc"}));
  EXPECT_EQ(*m.remove(""), ids({2}));
  EXPECT_EQ(m.get(""), nullptr);
  EXPECT_EQ(m.debug_check_invariants(), "");
}

TEST(ArtMap, ChildSetGrowsAndShrinksThroughEveryKind) {
  IdArtMap m;
  m.insert("x", ids({1000}));  // keeps the node "x" alive as a terminal
  auto key = [](int b) { return std::string("x") + static_cast<char>(b); };
  struct Step {
    int children;
    int capacity;
  };
  // The child-set capacity jumps to the next kind at 5, 17 and 49 children: 4, then 16, then 48,
  // then 256. Keys are "x" followed by every byte 0..255, including the NUL byte.
  const Step grow[] = {{4, 4}, {5, 16}, {16, 16}, {17, 48}, {48, 48}, {49, 256}, {256, 256}};
  int n = 0;
  for (const Step& s : grow) {
    while (n < s.children) {
      m.insert(key(n), ids({static_cast<std::uint64_t>(n)}));
      ++n;
    }
    EXPECT_EQ(m.debug_children_capacity("x"), s.capacity) << s.children << " children";
    EXPECT_EQ(m.debug_check_invariants(), "");
  }
  // Shrinking has no slack. A set drops to the smaller kind as soon as its count reaches that
  // kind's capacity: 256 becomes 48 at 48 children, 48 becomes 16 at 16, and 16 becomes 4 at 4. At
  // 1 child the node stays a 4-way node, because the terminal "x" keeps it from merging.
  const Step shrink[] = {{49, 256}, {48, 48}, {17, 48}, {16, 16}, {5, 16}, {4, 4}, {1, 4}};
  for (const Step& s : shrink) {
    while (n > s.children) {
      --n;
      ASSERT_TRUE(m.remove(key(n)));
    }
    EXPECT_EQ(m.debug_children_capacity("x"), s.capacity) << s.children << " children";
    EXPECT_EQ(m.debug_check_invariants(), "");
  }
}

TEST(ArtMap, Node48ReusesLowestFreeSlot) {
  IdArtMap m;
  m.insert("x", ids({1}));
  // Twenty children exceed 16, so "x" becomes a 48-way node; the children are inserted A..T in
  // order.
  for (int b = 0; b < 20; ++b) m.insert(std::string("x") + static_cast<char>('A' + b), ids({2}));
  ASSERT_EQ(m.debug_children_capacity("x"), 48);
  const int slot_c = m.debug_node48_slot("x", 'C');
  ASSERT_GE(slot_c, 0);
  const int slot_b = m.debug_node48_slot("x", 'B');
  // 'B' was inserted before 'C', so it holds a lower slot.
  ASSERT_LT(slot_b, slot_c);
  m.remove("xB");
  m.remove("xC");
  // With the slots of B and C both free, the new child takes B's slot because it is the lowest,
  // and the next insert takes C's slot.
  m.insert("xz", ids({3}));
  EXPECT_EQ(m.debug_node48_slot("x", 'z'), slot_b);
  m.insert("xy", ids({4}));
  EXPECT_EQ(m.debug_node48_slot("x", 'y'), slot_c);
  EXPECT_EQ(m.debug_check_invariants(), "");
}

TEST(ArtMap, OrderedScans) {
  IdArtMap m;
  m.insert("b", ids({3}));
  m.insert("a", ids({1}));
  m.insert("ab", ids({2}));
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"a", "ab", "b"}));
  std::vector<const IdList*> out;
  // Appends value pointers to `out`; descending order visits "b", "ab", "a", giving ids 3, 2, 1.
  m.collect_all_values(ScanDirection::Descending, ART_NO_LIMIT, out);
  EXPECT_EQ(firsts(out), (std::vector<std::uint64_t>{3, 2, 1}));
  EXPECT_EQ(m.first_key(), "a");
  EXPECT_EQ(m.last_key(), "b");
}

TEST(ArtMap, RangeScanCases) {
  IdArtMap m;
  m.insert("a", ids({1}));
  m.insert("ab", ids({2}));
  m.insert("abc", ids({3}));
  m.insert("b", ids({4}));
  struct Case {
    RangeOrdering wanted;
    bool inclusive;
    ScanDirection dir;
    std::size_t limit;
    std::vector<std::uint64_t> expect;
  };
  const auto asc = ScanDirection::Ascending, desc = ScanDirection::Descending;
  // Probe "ab" over the keys a(1), ab(2), abc(3), b(4). Exclusive Greater gives abc and b, that is
  // 3 and 4. Equal ignores the inclusive flag and gives 2. Descending with limit 1 keeps only the
  // first hit in that direction, for example 4 for Greater. A limit of 0 yields nothing.
  const Case cases[] = {
      {RangeOrdering::Greater, false, asc, ART_NO_LIMIT, {3, 4}},
      {RangeOrdering::Greater, true, asc, ART_NO_LIMIT, {2, 3, 4}},
      {RangeOrdering::Less, true, asc, ART_NO_LIMIT, {1, 2}},
      {RangeOrdering::Less, false, asc, ART_NO_LIMIT, {1}},
      {RangeOrdering::Equal, false, asc, ART_NO_LIMIT, {2}},
      {RangeOrdering::Greater, true, desc, 1, {4}},
      {RangeOrdering::Less, true, desc, 1, {2}},
      {RangeOrdering::Greater, true, desc, ART_NO_LIMIT, {4, 3, 2}},
      {RangeOrdering::Greater, true, asc, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<const IdList*> out;
    m.collect_range_values("ab", c.wanted, c.inclusive, c.dir, c.limit, out);
    EXPECT_EQ(firsts(out), c.expect) << static_cast<int>(c.wanted) << " incl=" << c.inclusive;
  }
}

TEST(ArtMap, RemovingLastKeyLeavesEmptyMap) {
  IdArtMap m;
  m.insert("only", ids({1}));
  EXPECT_FALSE(m.remove("other"));
  // "on" is a prefix of a stored key but not a key itself, so nothing is removed.
  EXPECT_FALSE(m.remove("on"));
  ASSERT_TRUE(m.remove("only"));
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.debug_check_invariants(), "");
  EXPECT_TRUE(m.entries(0).empty());
  EXPECT_TRUE(m.prefix_values("").empty());
  std::vector<const IdList*> out;
  m.collect_all_values(ScanDirection::Ascending, ART_NO_LIMIT, out);
  // Both scans append to the same `out`, which must stay empty.
  m.collect_range_values("a", RangeOrdering::Greater, true, ScanDirection::Ascending, ART_NO_LIMIT, out);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(m.first_key());
  EXPECT_FALSE(m.last_key());
  EXPECT_FALSE(m.remove("only"));
}

// Random operations checked against std::map, whose string order is the same unsigned byte order.
TEST(ArtMap, MatchesStdMapOracleOnRandomKeys) {
  std::mt19937_64 rng(12345);
  auto rand_key = [&]() {
    std::string k;
    // Key lengths run from 0 to 5, so the empty key takes part too.
    const int len = static_cast<int>(rng() % 6);
    for (int i = 0; i < len; ++i) {
      // Mostly a small alphabet (deep shared prefixes), sometimes any byte (wide nodes).
      if (rng() % 4 == 0) {
        k.push_back(static_cast<char>(rng() % 256));
      } else {
        // Picks one of the five listed bytes, including the lowest (0) and highest (0xff) byte
        // values.
        k.push_back(static_cast<char>("\0abc\xff"[rng() % 5]));
      }
    }
    return k;
  };
  IdArtMap m;
  std::map<std::string, std::uint64_t> oracle;
  std::uint64_t next = 1;
  for (int round = 0; round < 40; ++round) {
    // Rounds alternate. Growing rounds use 60% inserts, 20% removes and 20% gets; shrinking rounds
    // use 30% inserts, 50% removes and 20% gets.
    const bool growing = round % 2 == 0;
    for (int op = 0; op < 600; ++op) {
      const std::string k = rand_key();
      const unsigned r = static_cast<unsigned>(rng() % 10);
      if (r < (growing ? 6u : 3u)) {
        // Ids are unique and increasing, so `front()` shows which insert stored the current value.
        const std::uint64_t id = next++;
        auto old = m.insert(k, IdList{id});
        auto it = oracle.find(k);
        ASSERT_EQ(static_cast<bool>(old), it != oracle.end());
        if (old) {
          ASSERT_EQ(old->front(), it->second);
        }
        oracle[k] = id;
      } else if (r < 8) {
        auto got = m.remove(k);
        auto it = oracle.find(k);
        ASSERT_EQ(static_cast<bool>(got), it != oracle.end());
        if (got) {
          ASSERT_EQ(got->front(), it->second);
          oracle.erase(it);
        }
      } else {
        const IdList* v = m.get(k);
        auto it = oracle.find(k);
        ASSERT_EQ(v != nullptr, it != oracle.end());
        if (v) {
          ASSERT_EQ(v->front(), it->second);
        }
      }
    }
    ASSERT_EQ(m.size(), oracle.size());
    ASSERT_EQ(m.debug_check_invariants(), "");

    // std::map iterates in key order, so `want` is the expected ascending listing.
    std::vector<std::pair<std::string, std::uint64_t>> want(oracle.begin(), oracle.end());
    auto got_entries = m.entries(m.size());
    ASSERT_EQ(got_entries.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got_entries[i].first, want[i].first);
      ASSERT_EQ(got_entries[i].second->front(), want[i].second);
    }
    if (oracle.empty()) {
      EXPECT_FALSE(m.first_key());
    } else {
      EXPECT_EQ(*m.first_key(), oracle.begin()->first);
      EXPECT_EQ(*m.last_key(), oracle.rbegin()->first);
    }

    for (int q = 0; q < 20; ++q) {
      const std::string probe = rand_key();
      // Prefix scan.
      std::vector<std::uint64_t> pw;
      for (auto& [k, id] : want) {
        if (k.starts_with(probe)) pw.push_back(id);
      }
      ASSERT_EQ(firsts(m.prefix_values(probe)), pw) << "prefix";
      // `prefix_entries` is checked only for its count and that every key has the probe as a
      // prefix, not for its order.
      auto pe = m.prefix_entries(probe);
      ASSERT_EQ(pe.size(), pw.size());
      for (auto& [k, v] : pe) ASSERT_TRUE(k.starts_with(probe));
      // Range scans in every shape.
      for (RangeOrdering ord : {RangeOrdering::Less, RangeOrdering::Equal, RangeOrdering::Greater}) {
        for (bool incl : {false, true}) {
          for (ScanDirection dir : {ScanDirection::Ascending, ScanDirection::Descending}) {
            // Every third probe runs without a limit; the others get a limit from 0 to 4, zero
            // included.
            const std::size_t limit = (q % 3 == 0) ? ART_NO_LIMIT : static_cast<std::size_t>(rng() % 5);
            std::vector<std::uint64_t> rw;
            auto consider = [&](const std::pair<std::string, std::uint64_t>& e) {
              // The expected hits are found by walking the sorted entries in the scan direction,
              // filtering with `art_range_test`, and stopping at the limit.
              if (rw.size() < limit && art_range_test(e.first, probe, ord, incl)) rw.push_back(e.second);
            };
            if (dir == ScanDirection::Ascending) {
              std::for_each(want.begin(), want.end(), consider);
            } else {
              std::for_each(want.rbegin(), want.rend(), consider);
            }
            std::vector<const IdList*> out;
            m.collect_range_values(probe, ord, incl, dir, limit, out);
            ASSERT_EQ(firsts(out), rw) << "range ord=" << static_cast<int>(ord) << " incl=" << incl;
          }
        }
      }
      // Whole-map scans with a limit.
      const std::size_t limit = rng() % 7;
      for (ScanDirection dir : {ScanDirection::Ascending, ScanDirection::Descending}) {
        std::vector<std::uint64_t> aw;
        if (dir == ScanDirection::Ascending) {
          for (auto it = want.begin(); it != want.end() && aw.size() < limit; ++it) aw.push_back(it->second);
        } else {
          for (auto it = want.rbegin(); it != want.rend() && aw.size() < limit; ++it)
            aw.push_back(it->second);
        }
        std::vector<const IdList*> out;
        m.collect_all_values(dir, limit, out);
        ASSERT_EQ(firsts(out), aw);
      }
    }
  }
  // Drain everything: the map ends empty with no root.
  for (auto& [k, id] : std::map<std::string, std::uint64_t>(oracle)) ASSERT_TRUE(m.remove(k));
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.debug_check_invariants(), "");
}
