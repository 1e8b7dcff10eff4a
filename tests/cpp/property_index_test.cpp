#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "index/property.hpp"

using namespace vizodozav;

namespace {

Json J(const char* text) {
  Json v = Json::parse(text);
  json_normalize(v);
  return v;
}

// A tiny stand-in for the store: payloads by id, with the registry kept in step on every change.
struct Store {
  std::map<std::uint64_t, Json> payloads;
  PropertyIndexRegistry reg;

  PayloadSource source() const {
    return [this](const PayloadVisitor& visit) {
      for (const auto& [id, p] : payloads) visit(id, p);
    };
  }
  void put(std::uint64_t id, Json p) {
    auto it = payloads.find(id);
    reg.update(id, it == payloads.end() ? nullptr : &it->second, &p);
    payloads[id] = std::move(p);
  }
  void del(std::uint64_t id) {
    auto it = payloads.find(id);
    if (it == payloads.end()) return;
    reg.update(id, &it->second, nullptr);
    payloads.erase(it);
  }
  void index_all(std::string_view f) {
    ASSERT_TRUE(reg.register_hash(f, source()));
    ASSERT_TRUE(reg.register_ordered(f, source()));
    ASSERT_TRUE(reg.register_bitmap(f, source()));
  }
};

using Eqs = std::vector<std::pair<std::string, Json>>;
using Fields = std::vector<std::string>;

std::optional<IdList> some(IdList v) {
  return v;
}

const PropertyIndexStats* stat_of(const std::vector<PropertyIndexStats>& s, std::string_view field,
                                  PropertyIndexKind kind) {
  for (const auto& r : s) {
    if (r.field == field && r.kind == kind) return &r;
  }
  return nullptr;
}

}  // namespace

TEST(PropertyIndexRegistry, WhichValuesAreIndexed) {
  Store s;
  s.put(1, J(R"({"t": ["x", "y"], "a": {"b": 1}, "x": null, "n": 1})"));
  s.put(2, J(R"({"x": true, "n": 1.0, "a.b": 7})"));
  s.put(3, J(R"([1, 2])"));
  s.put(4, J(R"({})"));
  for (const char* f : {"t", "a", "a.b", "x", "n"}) s.index_all(f);
  const auto st = s.reg.stats();
  auto entries = [&](const char* f, PropertyIndexKind k) { return stat_of(st, f, k)->entry_count; };
  // Arrays and objects are never indexed; "a.b" is a member name, not a path.
  for (auto k : {PropertyIndexKind::Hash, PropertyIndexKind::Ordered, PropertyIndexKind::Bitmap}) {
    EXPECT_EQ(entries("t", k), 0u);
    EXPECT_EQ(entries("a", k), 0u);
    EXPECT_EQ(entries("a.b", k), 1u);
  }
  EXPECT_EQ(s.reg.lookup("a.b", J("7")), some({2}));
  // Null lands under typed key 00 in hash and bitmap indexes, never in an ordered index.
  EXPECT_EQ(stat_of(st, "x", PropertyIndexKind::Hash)->null_count, 1u);
  EXPECT_EQ(stat_of(st, "x", PropertyIndexKind::Bitmap)->null_count, 1u);
  EXPECT_EQ(entries("x", PropertyIndexKind::Ordered), 0u);
  EXPECT_EQ(s.reg.lookup("x", J("null")), some({1}));
  // 1 and 1.0: two hash keys, one ordered key.
  EXPECT_EQ(stat_of(st, "n", PropertyIndexKind::Hash)->distinct_count, 2u);
  EXPECT_EQ(stat_of(st, "n", PropertyIndexKind::Ordered)->distinct_count, 1u);
  EXPECT_EQ(s.reg.lookup("n", J("1.0")), some({2}));
  EXPECT_EQ(s.reg.lookup("n", J("1")), some({1}));
  EXPECT_EQ(s.reg.range_lookup("n", RangeOrdering::Equal, false, J("1.0"), false, std::nullopt),
            some({1, 2}));
}

TEST(PropertyIndexRegistry, CompositeMembership) {
  Store s;
  s.put(1, J(R"({"a": 1, "b": null})"));
  s.put(2, J(R"({"a": 1})"));
  s.put(3, J(R"({"a": 1, "b": [1]})"));
  s.put(4, J(R"({"a": 1, "b": false})"));
  const Fields ab{"a", "b"};
  ASSERT_TRUE(s.reg.register_composite(ab, s.source()));
  const auto st = s.reg.stats();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].field, "a,b");
  EXPECT_EQ(st[0].fields, ab);
  EXPECT_EQ(st[0].entry_count, 2u);
  EXPECT_EQ(st[0].null_count, 0u);
  EXPECT_EQ(s.reg.composite_lookup(Eqs{{"a", J("1")}, {"b", J("null")}})->ids, IdList{1});
}

// Incremental upkeep under random inserts, updates and deletes must give exactly the indexes that a
// fresh build over the final payloads gives.
TEST(PropertyIndexRegistry, UpkeepMatchesFreshBuild) {
  std::mt19937_64 rng(7);
  const char* values[] = {"1", "1.0", "2", "-3", "\"x\"", "\"y\"", "null", "true", "[1]", "{\"k\":1}", "2.5"};
  auto rand_payload = [&]() {
    Json p = Json::object();
    for (const char* f : {"c", "d"}) {
      if (rng() % 4 != 0) p[f] = J(values[rng() % std::size(values)]);
    }
    return p;
  };
  const Fields cd{"c", "d"};
  Store live;
  live.index_all("c");
  ASSERT_TRUE(live.reg.register_composite(cd, live.source()));
  for (int op = 0; op < 3000; ++op) {
    const std::uint64_t id = 1 + rng() % 60;
    if (rng() % 4 == 0) {
      live.del(id);
    } else {
      live.put(id, rng() % 10 == 0 ? J("\"not an object\"") : rand_payload());
    }
  }
  Store fresh;
  fresh.payloads = live.payloads;
  fresh.index_all("c");
  ASSERT_TRUE(fresh.reg.register_composite(cd, fresh.source()));

  EXPECT_EQ(live.reg.hash_indexes.at("c").postings, fresh.reg.hash_indexes.at("c").postings);
  auto tree_dump = [](const IdArtMap& t) {
    std::vector<std::pair<std::string, IdList>> out;
    for (auto& [k, v] : t.entries(t.size())) out.emplace_back(std::string(k), *v);
    return out;
  };
  EXPECT_EQ(tree_dump(live.reg.ordered_indexes.at("c").tree),
            tree_dump(fresh.reg.ordered_indexes.at("c").tree));
  const CompositeDefinition def{cd};
  EXPECT_EQ(tree_dump(live.reg.composite_indexes.at(def).tree),
            tree_dump(fresh.reg.composite_indexes.at(def).tree));
  const auto& lb = live.reg.bitmap_indexes.at("c").bitmaps;
  const auto& fb = fresh.reg.bitmap_indexes.at("c").bitmaps;
  ASSERT_EQ(lb.size(), fb.size());
  for (const auto& [k, bm] : fb) EXPECT_EQ(lb.at(k).ids(), bm.ids());
  EXPECT_EQ(live.reg.stats().size(), 4u);
  const auto fresh_stats = fresh.reg.stats();
  for (const auto& r : live.reg.stats()) {
    const auto* f = stat_of(fresh_stats, r.field, r.kind);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(r.entry_count, f->entry_count);
    EXPECT_EQ(r.distinct_count, f->distinct_count);
    EXPECT_EQ(r.null_count, f->null_count);
  }
}

TEST(PropertyIndexRegistry, FreshBuildGroupsKeysSharingLongPrefixes) {
  // Keys that agree on long prefixes, differ only after byte 8 of the part they do not share, hold NUL
  // bytes or are prefixes of one another: a build must group equal keys and keep every node's entry.
  std::mt19937_64 rng(11);
  const std::string stems[] = {"", "a", std::string("a\0", 2), std::string("a\0\0", 3), "ab",
                               "shared-prefix-0123456789", "shared-prefix-0123456789x",
                               "shared-prefix-0123456789\x01", "shared-prefix-0123456780"};
  Store built;
  for (std::uint64_t id = 1; id <= 400; ++id) {
    Json p = Json::object();
    p["s"] = stems[rng() % std::size(stems)] + (rng() % 3 == 0 ? std::string(rng() % 3, '\0') : "");
    p["t"] = rng() % 2 ? Json(stems[rng() % std::size(stems)]) : Json(static_cast<double>(rng() % 5) / 2);
    built.payloads[id] = std::move(p);
  }
  ASSERT_TRUE(built.reg.register_ordered("s", built.source()));
  const Fields st{"s", "t"};
  ASSERT_TRUE(built.reg.register_composite(st, built.source()));
  Store kept;  // the same payloads through upkeep, one node at a time
  ASSERT_TRUE(kept.reg.register_ordered("s", kept.source()));
  ASSERT_TRUE(kept.reg.register_composite(st, kept.source()));
  for (const auto& [id, p] : built.payloads) kept.put(id, p);
  auto tree_dump = [](const IdArtMap& t) {
    std::vector<std::pair<std::string, IdList>> out;
    for (auto& [k, v] : t.entries(t.size())) out.emplace_back(std::string(k), *v);
    return out;
  };
  EXPECT_EQ(tree_dump(built.reg.ordered_indexes.at("s").tree), tree_dump(kept.reg.ordered_indexes.at("s").tree));
  const CompositeDefinition def{st};
  EXPECT_EQ(tree_dump(built.reg.composite_indexes.at(def).tree),
            tree_dump(kept.reg.composite_indexes.at(def).tree));
  std::uint64_t entries = 0;
  for (const auto& [k, ids] : tree_dump(built.reg.composite_indexes.at(def).tree)) entries += ids.size();
  EXPECT_EQ(entries, 400u);
}

TEST(PropertyIndexRegistry, UpkeepEdgeCases) {
  Store s;
  s.index_all("c");
  s.reg.insert(5, J(R"({"c": "old"})"));
  s.reg.insert(5, J(R"({"c": "old"})"));  // filed once
  EXPECT_EQ(s.reg.lookup("c", J("\"old\"")), some({5}));
  s.reg.remove(9, J(R"({"c": "old"})"));  // not filed: nothing changes
  EXPECT_EQ(s.reg.lookup("c", J("\"old\"")), some({5}));
  // An update moves the id from the old key to the new one in every index on c.
  const Json before = J(R"({"c": "old"})"), after = J(R"({"c": "new"})");
  s.reg.update(5, &before, &after);
  EXPECT_EQ(s.reg.lookup("c", J("\"old\"")), some({}));
  EXPECT_EQ(s.reg.lookup("c", J("\"new\"")), some({5}));
  EXPECT_EQ(s.reg.bitmap_lookup("c", J("\"new\"")), some({5}));
  EXPECT_EQ(s.reg.range_lookup("c", RangeOrdering::Equal, true, J("\"new\""), false, {}), some({5}));
  for (const auto& r : s.reg.stats()) EXPECT_EQ(r.distinct_count, 1u) << property_index_kind_name(r.kind);
  // Removing the last id of a key removes the key.
  s.reg.remove(5, J(R"({"c": "new"})"));
  for (const auto& r : s.reg.stats()) EXPECT_EQ(r.distinct_count, 0u);
  EXPECT_EQ(s.reg.estimated_memory_bytes(), 3 * std::string("c").capacity());
}

TEST(PropertyIndexRegistry, RegistrationRules) {
  Store s;
  s.put(1, J(R"({"a": 1, "b": 2})"));
  ASSERT_TRUE(s.reg.register_hash("a", s.source()));
  s.put(2, J(R"({"a": 1})"));
  // Registering again keeps the existing (upkept) index unchanged.
  ASSERT_TRUE(s.reg.register_hash("a", [](const PayloadVisitor& v) { v(99, J(R"({"a": 1})")); }));
  EXPECT_EQ(s.reg.lookup("a", J("1")), some({1, 2}));
  // Fewer than two composite fields build nothing.
  const Fields one{"a"};
  ASSERT_TRUE(s.reg.register_composite(one, s.source()));
  EXPECT_TRUE(s.reg.composite_indexes.empty());
  // drop_composite_index matches the ordered list exactly.
  const Fields ab{"a", "b"}, ba{"b", "a"};
  ASSERT_TRUE(s.reg.register_composite(ab, s.source()));
  s.reg.drop_composite_index(ba);
  EXPECT_EQ(s.reg.composite_indexes.size(), 1u);
  s.reg.drop_composite_index(ab);
  EXPECT_TRUE(s.reg.composite_indexes.empty());
  s.reg.drop_index("nope");
  s.reg.drop_index("a");
  EXPECT_EQ(s.reg.lookup("a", J("1")), std::nullopt);
}

// A field text the sidecar loader would refuse is refused at registration, so a save can never
// write a sidecar that fails the next open.
TEST(PropertyIndexRegistry, RefusesFieldTextsTheLoaderCannotRead) {
  Store s;
  s.put(1, J(R"({"a": 1})"));
  const std::string at_limit(PROPERTY_FIELD_TEXT_MAX, 'f');
  const std::string too_long(PROPERTY_FIELD_TEXT_MAX + 1, 'f');
  ASSERT_TRUE(s.reg.register_hash(at_limit, s.source()));
  using Reg = Result<void> (PropertyIndexRegistry::*)(std::string_view, const PayloadSource&);
  for (Reg r : {&PropertyIndexRegistry::register_hash, &PropertyIndexRegistry::register_ordered,
                &PropertyIndexRegistry::register_bitmap}) {
    auto res = (s.reg.*r)(too_long, s.source());
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(res.error().text(), "属性索引字段名过长 (Property index field is too long)");
  }
  // Composite: the stored text is the names joined by NUL bytes.
  const std::string half(PROPERTY_FIELD_TEXT_MAX / 2, 'h');
  const Fields fits{half, std::string(PROPERTY_FIELD_TEXT_MAX / 2 - 1, 'g')};
  const Fields over{half, std::string(PROPERTY_FIELD_TEXT_MAX / 2, 'g')};
  EXPECT_TRUE(s.reg.register_composite(fits, s.source()));
  auto res = s.reg.register_composite(over, s.source());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "属性索引字段名过长 (Property index field is too long)");
  // A NUL inside a composite name would split into other fields when reloaded.
  const Fields nul{std::string("a\0b", 3), "c"};
  res = s.reg.register_composite(nul, s.source());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::InvalidInput);
  // A field named twice (next to each other or apart) would repeat its value in every key.
  for (const Fields& repeated : {Fields{"a", "a"}, Fields{"a", "b", "a"}, Fields{"b", "a", "c", "a"}}) {
    res = s.reg.register_composite(repeated, s.source());
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(res.error().text(), COMPOSITE_FIELD_REPEATED);
  }
  EXPECT_EQ(s.reg.hash_indexes.size(), 1u);
  EXPECT_TRUE(s.reg.ordered_indexes.empty());
  EXPECT_TRUE(s.reg.bitmap_indexes.empty());
  EXPECT_EQ(s.reg.composite_indexes.size(), 1u);
}

TEST(PropertyIndexRegistry, IndexDefinitionsAndStatsOrder) {
  Store s;
  s.put(1, J(R"({"a": 1, "b": 1, "c": null})"));
  ASSERT_TRUE(s.reg.register_hash("b", s.source()));
  ASSERT_TRUE(s.reg.register_hash("a", s.source()));
  ASSERT_TRUE(s.reg.register_ordered("a", s.source()));
  const Fields ac{"a", "c"};
  ASSERT_TRUE(s.reg.register_composite(ac, s.source()));
  const std::vector<std::pair<PropertyIndexKind, Fields>> want{
      {PropertyIndexKind::Hash, {"a"}},
      {PropertyIndexKind::Ordered, {"a"}},
      {PropertyIndexKind::Composite, {"a", "c"}},
      {PropertyIndexKind::Hash, {"b"}},
  };
  EXPECT_EQ(s.reg.index_definitions(), want);
  EXPECT_EQ(s.reg.composite_definitions(), std::vector<Fields>{ac});

  const auto st = s.reg.stats();
  std::vector<std::string> order;
  for (const auto& r : st) order.push_back(r.field + "/" + property_index_kind_name(r.kind));
  EXPECT_EQ(order, (std::vector<std::string>{"a/hash", "a/ordered", "a,c/composite", "b/hash"}));
  EXPECT_EQ(property_index_stats_to_json(st)[2],
            J(R"({"field": "a,c", "fields": ["a", "c"], "kind": "composite", "entry_count": 1,
                  "distinct_count": 1, "null_count": 0})"));
  EXPECT_TRUE(PropertyIndexRegistry().stats().empty());
}

TEST(PropertyIndexRegistry, BitmapMemoryFollowsPortableSize) {
  // 8 bytes, then per 32-bit bucket 4 + (8 + 8n) header + 2 bytes per array value.
  IdBitmap bm;
  bm.add(5);
  bm.add(6);
  EXPECT_EQ(bm.portable_size_bytes(), 8u + 4 + 16 + 4);
  bm.add((std::uint64_t{1} << 32) + 5);
  EXPECT_EQ(bm.portable_size_bytes(), 8u + (4 + 16 + 4) + (4 + 16 + 2));
  // Emptying the upper bucket must not leave it counted.
  ASSERT_TRUE(bm.remove((std::uint64_t{1} << 32) + 5));
  EXPECT_EQ(bm.portable_size_bytes(), 8u + 4 + 16 + 4);
  EXPECT_FALSE(bm.remove(77));
  // Emptying the lower bucket while the upper one lives.
  bm.add((std::uint64_t{7} << 32));
  ASSERT_TRUE(bm.remove(5));
  ASSERT_TRUE(bm.remove(6));
  EXPECT_EQ(bm.portable_size_bytes(), 8u + 4 + 16 + 2);
  EXPECT_EQ(bm.ids(), IdList{std::uint64_t{7} << 32});

  Store s;
  s.put(1, J(R"({"k": "v"})"));
  ASSERT_TRUE(s.reg.register_bitmap("k", s.source()));
  const auto key = PropertyKey::from_json(J("\"v\""));
  const std::uint64_t base = std::string("k").capacity() + key->bytes().capacity();
  EXPECT_EQ(s.reg.estimated_memory_bytes(), base + 8 + 4 + 16 + 2);
  s.put((std::uint64_t{3} << 32), J(R"({"k": "v"})"));
  s.del(std::uint64_t{3} << 32);
  EXPECT_EQ(s.reg.estimated_memory_bytes(), base + 8 + 4 + 16 + 2);
}

TEST(PropertyIndexLookups, EqualityNoneVersusEmpty) {
  Store s;
  s.put(1, J(R"({"n": 1, "s": "a"})"));
  s.put(2, J(R"({"n": 2, "s": "a"})"));
  ASSERT_TRUE(s.reg.register_hash("n", s.source()));
  ASSERT_TRUE(s.reg.register_bitmap("s", s.source()));
  ASSERT_TRUE(s.reg.register_bitmap("n", s.source()));
  EXPECT_EQ(s.reg.lookup("n", J("[1]")), std::nullopt);    // no typed key
  EXPECT_EQ(s.reg.lookup("n", J("3")), some({}));          // index answered: no match
  EXPECT_EQ(s.reg.lookup("s", J("\"a\"")), std::nullopt);  // no hash index on s
  EXPECT_TRUE(s.reg.contains("n"));
  EXPECT_FALSE(s.reg.contains("s"));  // bitmap indexes do not count
  EXPECT_EQ(s.reg.bitmap_lookup("s", J("\"a\"")), some({1, 2}));
  EXPECT_EQ(s.reg.bitmap_lookup("s", J("\"b\"")), some({}));
  EXPECT_EQ(s.reg.bitmap_lookup("s", J("{}")), std::nullopt);
  EXPECT_EQ(s.reg.bitmap_lookup("zz", J("1")), std::nullopt);

  struct Case {
    Eqs eqs;
    std::optional<IdList> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"s", J("\"a\"")}}, IdList{1, 2}},
      {{{"s", J("\"a\"")}, {"n", J("2")}}, IdList{2}},
      {{{"s", J("\"a\"")}, {"n", J("1")}, {"n", J("2")}}, IdList{}},  // bitmaps exist, share nothing
      {{{"s", J("\"b\"")}}, std::nullopt},  // absent key: none, unlike bitmap_lookup
      {{{"n", J("7")}, {"s", J("\"a\"")}}, std::nullopt},
      {{{"s", J("\"a\"")}, {"zz", J("1")}}, std::nullopt},
      {{{"s", J("[\"a\"]")}}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(s.reg.bitmap_intersection(c.eqs), c.want) << Json(c.eqs.size()).dump();
}

TEST(PropertyIndexLookups, RangeLookupCases) {
  Store s;
  s.put(1, J(R"({"v": 5})"));
  s.put(2, J(R"({"v": 10})"));
  s.put(3, J(R"({"v": 10.5})"));
  s.put(4, J(R"({"v": 20})"));
  s.put(5, J(R"({"v": 10.0})"));
  s.put(6, J(R"({"v": "str"})"));
  s.put(7, J(R"({"v": null})"));
  ASSERT_TRUE(s.reg.register_ordered("v", s.source()));
  const auto G = RangeOrdering::Greater, L = RangeOrdering::Less, E = RangeOrdering::Equal;
  struct Case {
    RangeOrdering ord;
    bool incl;
    const char* bound;
    bool desc;
    std::optional<std::size_t> limit;
    std::optional<IdList> want;
  };
  const Case cases[] = {
      {G, false, "10", false, {}, IdList{3, 4, 6}},  // strings sort above every number
      {G, true, "10", false, {}, IdList{2, 5, 3, 4, 6}},
      {G, false, "10", true, {}, IdList{6, 4, 3}},
      {G, true, "10", true, {}, IdList{6, 4, 3, 2, 5}},  // ids inside one key stay ascending
      {G, true, "10", true, 4, IdList{6, 4, 3, 2}},
      {G, false, "10", false, 1, IdList{3}},
      {G, false, "10", false, 0, IdList{}},
      {L, false, "10", false, {}, IdList{1}},
      {L, true, "\"a\"", false, {}, IdList{1, 2, 5, 3, 4}},  // every number is below a string bound
      {E, false, "10.0", false, {}, IdList{2, 5}},
      {E, false, "11", false, {}, IdList{}},
      {G, false, "null", false, {}, IdList{}},  // no ordered key for the bound
      {G, false, "true", false, {}, IdList{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.reg.range_lookup("v", c.ord, c.incl, J(c.bound), c.desc, c.limit), c.want)
        << static_cast<int>(c.ord) << c.incl << c.bound << c.desc;
  }
  EXPECT_EQ(s.reg.range_lookup("w", G, false, J("1"), false, {}), std::nullopt);
  EXPECT_EQ(s.reg.ordered_ids("v", false), some({1, 2, 5, 3, 4, 6}));
  EXPECT_EQ(s.reg.ordered_ids("v", true), some({6, 4, 3, 2, 5, 1}));
  EXPECT_EQ(s.reg.ordered_ids("w", false), std::nullopt);
  Store empty;
  ASSERT_TRUE(empty.reg.register_ordered("v", empty.source()));
  EXPECT_EQ(empty.reg.ordered_ids("v", true), some({}));
  EXPECT_TRUE(empty.reg.has_ordered_index("v"));
}

TEST(PropertyIndexLookups, CompositeLookupAnswersOnlyFromFullyCoveredIndex) {
  Store s;
  s.put(1, J(R"({"a": 1, "b": 2, "c": 3})"));
  s.put(2, J(R"({"a": 1, "b": 2})"));  // no c: not in (a, b, c)
  s.put(3, J(R"({"a": 1, "b": 9, "c": 3})"));
  const Fields ab{"a", "b"}, abc{"a", "b", "c"}, ba{"b", "a"};
  ASSERT_TRUE(s.reg.register_composite(abc, s.source()));
  const Eqs a_b{{"a", J("1")}, {"b", J("2")}};
  // Only (a, b, c), bound on two of its fields: a prefix scan would miss node 2.
  EXPECT_EQ(s.reg.composite_lookup(a_b), std::nullopt);
  EXPECT_EQ(s.reg.composite_lookup(Eqs{{"b", J("2")}}), std::nullopt);
  auto full = s.reg.composite_lookup(Eqs{{"c", J("3")}, {"a", J("1")}, {"b", J("2")}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->fields, abc);
  EXPECT_EQ(full->ids, IdList{1});
  // With (a, b) too, the fully covered index answers and finds node 2.
  ASSERT_TRUE(s.reg.register_composite(ab, s.source()));
  ASSERT_TRUE(s.reg.register_composite(ba, s.source()));
  auto got = s.reg.composite_lookup(a_b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->fields, ab);  // (a, b) before (b, a) among equals
  EXPECT_EQ(got->ids, (IdList{1, 2}));
  // Every field bound: the index with the most fields wins; extra equalities are left to the caller.
  got = s.reg.composite_lookup(Eqs{{"a", J("1")}, {"b", J("2")}, {"c", J("3")}, {"z", J("0")}});
  EXPECT_EQ(got->fields, abc);
  // The last value of a repeated field counts; a complete key that is absent answers empty.
  got = s.reg.composite_lookup(Eqs{{"a", J("1")}, {"b", J("2")}, {"b", J("5")}});
  EXPECT_EQ(got->ids, IdList{});
  EXPECT_EQ(s.reg.composite_lookup(Eqs{{"a", J("[1]")}, {"b", J("2")}}), std::nullopt);
  EXPECT_EQ(PropertyIndexRegistry().composite_lookup(a_b), std::nullopt);
}

TEST(PropertyIndexLookups, CompositeRangeLookupCases) {
  Store s;
  s.put(1, J(R"({"a": 1, "b": 5, "s": "ab"})"));
  s.put(2, J(R"({"a": 1, "b": 10, "s": "b"})"));
  s.put(3, J(R"({"a": 1, "b": 20, "s": "ab"})"));
  s.put(4, J(R"({"a": 2, "b": 7, "s": "c"})"));
  s.put(5, J(R"({"a": 1, "b": "str", "s": 3})"));
  const Fields ab{"a", "b"}, as{"a", "s"}, abc{"a", "b", "s"};
  ASSERT_TRUE(s.reg.register_composite(ab, s.source()));
  ASSERT_TRUE(s.reg.register_composite(as, s.source()));
  ASSERT_TRUE(s.reg.register_composite(abc, s.source()));
  const auto G = RangeOrdering::Greater, L = RangeOrdering::Less, E = RangeOrdering::Equal;
  const Eqs a1{{"a", J("1")}};
  struct Case {
    Eqs eqs;
    const char* field;
    RangeOrdering ord;
    bool incl;
    const char* bound;
    std::optional<std::size_t> limit;
    std::optional<IdList> want;
  };
  const Case cases[] = {
      {a1, "b", G, false, "5", {}, IdList{2, 3}},  // the string value is not compared with a number
      {a1, "b", G, true, "5", {}, IdList{1, 2, 3}},
      {a1, "b", L, true, "10", {}, IdList{1, 2}},
      {a1, "b", E, false, "20", {}, IdList{3}},
      {a1, "b", G, true, "5", 2, IdList{1, 2}},
      {a1, "b", G, true, "5", 0, IdList{}},
      {a1, "b", G, false, "\"a\"", {}, IdList{5}},
      {a1, "b", G, false, "null", {}, std::nullopt},           // bound without an ordered key
      {Eqs{{"a", J("3")}}, "b", G, false, "0", {}, IdList{}},  // prefix absent
      {Eqs{}, "b", G, false, "0", {}, std::nullopt},           // leading field unbound
      {Eqs{{"a", J("1")}, {"b", J("5")}}, "b", G, false, "0", {}, std::nullopt},  // range field bound
      // Parts order by value, not by the length that leads them: "ab" before "b".
      {a1, "s", G, false, "\"a\"", {}, IdList{1, 3, 2}},
  };
  for (const Case& c : cases) {
    auto got = s.reg.composite_range_lookup(c.eqs, c.field, c.ord, c.incl, J(c.bound), c.limit);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.field << c.bound;
    if (got) {
      EXPECT_EQ(got->ids, *c.want) << c.field << " " << c.bound;
      EXPECT_EQ(got->fields.back(), c.field);
    }
  }
  // (a, b, s) is not a candidate for b: b is not its last field.
  s.reg.drop_composite_index(ab);
  EXPECT_EQ(s.reg.composite_range_lookup(a1, "b", G, false, J("0"), {}), std::nullopt);
  // With a and b bound, (a, b, s) serves a range on s.
  auto got = s.reg.composite_range_lookup(Eqs{{"a", J("1")}, {"b", J("5")}}, "s", G, true, J("\"a\""), {});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->fields, abc);
  EXPECT_EQ(got->ids, IdList{1});
}

namespace {

// A registry whose hash postings for field "m" live in a hand-made mapping.
struct MappedFixture {
  std::vector<std::uint8_t> file;
  PropertyIndexRegistry reg;

  MappedFixture() {
    auto put_ids = [&](std::initializer_list<std::uint64_t> ids) {
      const std::uint64_t start = file.size();
      for (std::uint64_t id : ids) {
        std::uint8_t b[8];
        std::memcpy(b, &id, 8);
        file.insert(file.end(), b, b + 8);
      }
      return std::make_pair(start, static_cast<std::uint64_t>(file.size()));
    };
    auto store = std::make_shared<MappedPostingStore>();
    const auto k1 = *PropertyKey::from_json(J("1"));
    const auto knull = *PropertyKey::from_json(J("null"));
    const auto kbad = *PropertyKey::from_json(J("\"bad\""));
    const auto kfar = *PropertyKey::from_json(J("\"far\""));
    store->postings[{"m", k1}] = put_ids({3, 8, 9});
    store->postings[{"m", knull}] = put_ids({4});
    auto twelve = put_ids({1, 2});
    store->postings[{"m", kbad}] = {twelve.first, twelve.first + 12};
    store->postings[{"m", kfar}] = {0, 4096};
    store->mapping = std::span<const std::uint8_t>(file.data(), file.size());
    reg.mapped_postings = std::move(store);
  }
};

}  // namespace

TEST(PropertyIndexLookups, MappedPostings) {
  MappedFixture fx;
  auto& reg = fx.reg;
  EXPECT_EQ(reg.lookup("m", J("1")), some({3, 8, 9}));
  EXPECT_EQ(reg.lookup("m", J("2")), some({}));            // field mapped, key absent
  EXPECT_EQ(reg.lookup("m", J("\"bad\"")), std::nullopt);  // a 12-byte block
  EXPECT_EQ(reg.lookup("m", J("\"far\"")), std::nullopt);  // beyond the mapping
  EXPECT_EQ(reg.lookup("other", J("1")), std::nullopt);
  EXPECT_TRUE(reg.contains("m"));
  EXPECT_FALSE(reg.contains("n"));
  EXPECT_FALSE(reg.contains(""));
  EXPECT_TRUE(reg.in_memory_empty());
  const std::vector<std::pair<PropertyIndexKind, Fields>> defs{{PropertyIndexKind::Hash, {"m"}}};
  EXPECT_EQ(reg.index_definitions(), defs);
  auto st = reg.stats();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].kind, PropertyIndexKind::Hash);
  EXPECT_EQ(st[0].distinct_count, 4u);
  EXPECT_EQ(st[0].entry_count, 3u + 1 + 1 + 512);
  EXPECT_EQ(st[0].null_count, 1u);
  std::uint64_t mapped_mem = 0;
  for (const auto& [fk, r] : reg.mapped_postings->postings)
    mapped_mem += fk.first.capacity() + fk.second.bytes().capacity() + 48;
  EXPECT_EQ(reg.estimated_memory_bytes(), mapped_mem);
  // An in-memory hash index on the same field is preferred, and replaces the mapped stats record.
  ASSERT_TRUE(reg.register_hash("m", [](const PayloadVisitor& v) { v(42, J(R"({"m": 1})")); }));
  EXPECT_EQ(reg.lookup("m", J("1")), some({42}));
  EXPECT_EQ(reg.lookup("m", J("\"bad\"")), some({}));
  st = reg.stats();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].entry_count, 1u);
  reg.drop_index("m");  // the mapped postings stay
  EXPECT_EQ(reg.lookup("m", J("1")), some({3, 8, 9}));
}
