#include "storage/payload_entry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace vizodozav;

TEST(PayloadEntry, FromValueWritesCompactSortedText) {
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = 2;
  auto e = PayloadEntry::from_value(v);
  EXPECT_EQ(e.raw_json(), R"({"a":2,"b":1})");
  EXPECT_TRUE(e.is_parsed());
  EXPECT_EQ(e.get(), v);
}

TEST(PayloadEntry, FromRawChecksTheTextWithoutParsingIt) {
  auto ok = PayloadEntry::from_raw("{\"a\": [1, 2]}  \n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(ok->is_parsed());
  EXPECT_EQ(ok->raw_json(), "{\"a\": [1, 2]}  \n");
  EXPECT_EQ(ok->get()["a"][1], 2);
  EXPECT_TRUE(ok->is_parsed());

  auto tail = PayloadEntry::from_raw("{\"a\":1} x");
  ASSERT_FALSE(tail.has_value());
  EXPECT_EQ(tail.error().kind(), ErrorKind::Corrupted);
  EXPECT_EQ(tail.error().text(),
            "JSON 尾部数据无效 (Invalid JSON tail): trailing characters at line 1 column 9");

  auto tail2 = PayloadEntry::from_raw("1 2");
  ASSERT_FALSE(tail2.has_value());
  EXPECT_TRUE(tail2.error().text().starts_with("JSON 尾部数据无效 (Invalid JSON tail): "));

  for (const char* broken : {"{\"a\"", "", "{\"a\":}", "nul"}) {
    auto r = PayloadEntry::from_raw(broken);
    ASSERT_FALSE(r.has_value()) << broken;
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupted);
    EXPECT_TRUE(r.error().text().starts_with("JSON 解析错误 (JSON parse error): ")) << r.error().text();
  }
  std::string deep(1000, '[');
  deep += std::string(1000, ']');
  auto d = PayloadEntry::from_raw(deep);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().text().starts_with("JSON 解析错误 (JSON parse error): "));
}

TEST(PayloadEntry, ConcurrentFirstReadsParseOnce) {
  auto e = PayloadEntry::from_raw(R"({"k":[1,2,3]})");
  ASSERT_TRUE(e.has_value());
  std::vector<const Json*> seen(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { seen[i] = &e->get(); });
  for (auto& t : ts) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

// Null payloads share one parsed value; each entry still reads, counts and moves as one that owns its own,
// and the parse sink still hears of a first parse (the sanitizer build checks that nothing is freed twice).
TEST(PayloadEntry, NullPayloadsReadCountAndMoveLikeAnyOther) {
  std::atomic<std::uint64_t> sink{0};
  auto raw = PayloadEntry::from_raw(" null ");
  ASSERT_TRUE(raw.has_value());
  raw->count_parse_into(&sink);
  EXPECT_FALSE(raw->is_parsed());
  EXPECT_TRUE(raw->get().is_null());
  EXPECT_EQ(sink.load(), estimate_json_memory(Json()));
  std::vector<PayloadEntry> entries;
  entries.push_back(PayloadEntry::from_value(Json()));
  entries.push_back(PayloadEntry::from_value_and_text(Json(), "null"));
  entries.push_back(std::move(*raw));
  entries.push_back(PayloadEntry::from_value(Json::array({1})));
  for (const PayloadEntry& e : entries) EXPECT_TRUE(e.is_parsed());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(entries[i].get().is_null());
    EXPECT_EQ(entries[i].memory_bytes(), entries[i].raw_json().size() + estimate_json_memory(Json())) << i;
  }
  entries[0] = std::move(entries[3]);  // a null entry replaced by an owning one, and back
  EXPECT_EQ(entries[0].get(), Json::array({1}));
  entries[0] = PayloadEntry::from_value(Json());
  entries[1] = std::move(entries[2]);
  EXPECT_TRUE(entries[0].get().is_null());
  EXPECT_TRUE(entries[1].get().is_null());
}

// The text keeps every byte (zero bytes too) on both sides of the inline limit, and moves hand the text
// over whichever form either side holds (the sanitizer build checks that no block leaks or is freed twice).
TEST(CompactText, KeepsEveryLengthAndMovesBetweenForms) {
  std::vector<std::string> texts;
  for (std::size_t n : {0, 1, 4, 14, 15, 16, 17, 255, 256, 70000}) {
    std::string t(n, '\0');
    for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<char>((i * 37 + n) % 256);
    texts.push_back(t);
  }
  std::vector<CompactText> kept;
  for (const std::string& t : texts) {
    CompactText c(t);
    EXPECT_EQ(c.size(), t.size());
    EXPECT_EQ(c.view(), t);
    kept.push_back(std::move(c));
    EXPECT_EQ(c.view(), "");  // a moved-from text is empty and may be reused
    c = CompactText("again");
    EXPECT_EQ(c.view(), "again");
  }
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(kept[i].view(), texts[i]) << texts[i].size();
  // Every pairing of inline and heap forms as target and source of an assignment.
  for (std::size_t a = 0; a < texts.size(); ++a) {
    for (std::size_t b = 0; b < texts.size(); ++b) {
      CompactText x(texts[a]), y(texts[b]);
      x = std::move(y);
      EXPECT_EQ(x.view(), texts[b]);
      EXPECT_EQ(y.size(), 0u);
    }
  }
  CompactText& self = kept.back();
  self = std::move(self);
  EXPECT_EQ(self.view(), texts.back());
}

// An entry keeps the payload text byte for byte in its smaller form, whether it came from a value, a
// writer's text or a file, inline or not.
TEST(PayloadEntry, TextsOfEveryFormReadBackExactly) {
  const Json long_value = Json{{"name", std::string(40, 'x')}, {"n", 7}};
  const std::string long_text = json_compact(long_value);
  ASSERT_GT(long_text.size(), CompactText::kInline);
  EXPECT_EQ(PayloadEntry::from_value(long_value).raw_json(), long_text);
  EXPECT_EQ(PayloadEntry::from_value_and_text(long_value, long_text).raw_json(), long_text);
  EXPECT_EQ(PayloadEntry::from_value(Json{{"a", 1}}).raw_json(), R"({"a":1})");
  for (const std::string& text : {std::string("123456789012345"), std::string("\"12345678901234\""),
                                 std::string("  [1,2,3,4,5,6,7]  "), long_text}) {
    auto e = PayloadEntry::from_raw(text);
    ASSERT_TRUE(e.has_value()) << text;
    EXPECT_EQ(e->raw_json(), text);
    EXPECT_EQ(e->get(), Json::parse(text));
    EXPECT_EQ(e->memory_bytes(), text.size() + estimate_json_memory(Json::parse(text)));
  }
}

TEST(FastTags, ItemTextsOfNestedPayloads) {
  auto mask = [](const char* text) {
    std::uint64_t m = 0;
    flatten_and_hash_json("", Json::parse(text), m);
    return m;
  };
  EXPECT_EQ(mask(R"({"color":"red"})"), std::uint64_t{1} << 51);
  EXPECT_EQ(mask(R"({"tags":["x","y"],"n":null})"), fast_tag_bit("tags:x") | fast_tag_bit("tags:y"));
  EXPECT_EQ(mask(R"({"a":{"b":true}})"), fast_tag_bit("a.b:true"));
  EXPECT_EQ(mask("7"), fast_tag_bit(":7"));
  EXPECT_EQ(mask(R"({"":{"k":1}})"), fast_tag_bit("k:1"));
  EXPECT_EQ(mask(R"({"a":{"":{"k":1}}})"), fast_tag_bit("a..k:1"));
  EXPECT_EQ(mask(R"({"f":1.5,"g":-3})"), fast_tag_bit("f:1.5") | fast_tag_bit("g:-3"));
  EXPECT_EQ(mask("null"), 0u);
}

TEST(JsonMemory, EstimateCountsContainersAndContents) {
  EXPECT_EQ(estimate_json_memory(Json(nullptr)), 32u);
  EXPECT_EQ(estimate_json_memory(Json(1.5)), 32u);
  EXPECT_EQ(estimate_json_memory(Json::object()), 32u);
  Json s = "abc";
  EXPECT_EQ(estimate_json_memory(s), 32u + s.get_ref<const std::string&>().capacity());
  Json a = Json::array({1, 2});
  EXPECT_EQ(estimate_json_memory(a), 32u + 32u * a.get_ref<const Json::array_t&>().capacity() + 64u);
}
