/*
 * Tests the property index sidecar: saving a registry beside a main database file, loading it
 * back, and how the reader refuses damaged or mismatched files. A fixture gives each test its own
 * temporary directory holding a main file, and hand-built sidecars embed that file's size and
 * CRC-32. Local builders assemble headers, sections and entries byte by byte, so a test can
 * corrupt one field at a time. Most expected error texts are checked through refusal, which also
 * confirms that the error kind is Corrupted.
 */
#include "index/property_sidecar.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "crc32.hpp"

using namespace vizodozav;
namespace fsys = std::filesystem;

namespace {

// Parses the text and normalizes the result before it is used as a payload or lookup value.
Json J(const char* text) {
  Json v = Json::parse(text);
  json_normalize(v);
  return v;
}

void le16(std::string& o, std::uint16_t v) {
  o.append(reinterpret_cast<const char*>(&v), 2);
}
void le32(std::string& o, std::uint32_t v) {
  o.append(reinterpret_cast<const char*>(&v), 4);
}
void le64(std::string& o, std::uint64_t v) {
  o.append(reinterpret_cast<const char*>(&v), 8);
}

// Concatenates each id as eight bytes in list order, so the block is eight times the id count;
// entry writes that size as the block length.
std::string ids_block(const IdList& ids) {
  std::string b;
  for (auto id : ids) le64(b, id);
  return b;
}

// Entry of formats 3 and 4 (posting block), or of formats 1 and 2 (inline ids).
std::string entry(const std::string& key, const IdList& ids, int format = 4) {
  std::string e;
  // Layout: key length (u32), key, then id count (u64). Formats 3 and up then add the block length
  // (u64), the block CRC-32 and a zero u32 before the ids, while older formats put the ids right
  // after the count. For two ids the block is 16 bytes.
  le32(e, static_cast<std::uint32_t>(key.size()));
  e += key;
  le64(e, ids.size());
  const std::string block = ids_block(ids);
  if (format >= 3) {
    le64(e, block.size());
    le32(e, crc32(block));
    le32(e, 0);
  }
  return e + block;
}

std::string section(int kind, const std::string& field, const std::vector<std::string>& entries) {
  std::string s;
  // An empty section is 13 bytes plus the field name: kind byte, u32 name length, name and u64
  // entry count. Several cases trim the last eight bytes to put in their own entry count.
  if (kind >= 0) s.push_back(static_cast<char>(kind));  // kind < 0: format 1, no kind byte
  le32(s, static_cast<std::uint32_t>(field.size()));
  s += field;
  le64(s, entries.size());
  for (const auto& e : entries) s += e;
  return s;
}

std::string typed(const char* json) {
  // Dereferences without checking, so pass only values that have a typed key.
  return PropertyKey::from_json(J(json))->bytes();
}

class PropertySidecar : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a per-process counter give each test its own directory, so concurrent
    // test processes and successive tests do not share files.
    static int counter = 0;
    dir_ = fsys::temp_directory_path() /
           ("vz_pidx_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fsys::create_directories(dir_);
    main_ = (dir_ / "db").string();
    write_main("main file bytes");
  }
  void TearDown() override { fsys::remove_all(dir_); }

  // Records the bytes so that headers built later by file() carry this main file's size and
  // CRC-32. A sidecar written before a rewrite keeps the old values.
  void write_main(const std::string& bytes) {
    std::ofstream(main_, std::ios::binary | std::ios::trunc) << bytes;
    main_bytes_ = bytes;
  }
  std::string pidx() const { return property::sidecar_path(main_); }
  std::string read_pidx() const {
    std::ifstream in(pidx(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write_pidx(const std::string& bytes) const {
    std::ofstream(pidx(), std::ios::binary | std::ios::trunc) << bytes;
  }

  // A whole sidecar bound to the current main file, with a correct checksum.
  std::string file(std::uint16_t format, std::uint16_t keyenc, std::uint64_t nodes, std::uint32_t fields,
                   const std::string& body) const {
    // The header is the magic, format, key encoding, main file size and CRC-32, node count, field
    // count and a zero u32, 36 bytes in all. The body follows, then a CRC-32 over everything
    // before it, so an empty body gives exactly 40 bytes.
    std::string f = "UPDX";
    le16(f, format);
    le16(f, keyenc);
    le64(f, main_bytes_.size());
    le32(f, crc32(main_bytes_));
    le64(f, nodes);
    le32(f, fields);
    le32(f, 0);
    f += body;
    // The checksum is computed after the body is in place, so a corrupted body still passes the
    // file CRC and reaches the content checks.
    le32(f, crc32(f));
    return f;
  }

  Result<std::optional<PropertyIndexRegistry>> load(std::uint64_t nodes, bool mapped = false) const {
    return property::load_sidecar(main_, nodes, mapped);
  }

  // Returns "loaded" on success and otherwise the error text. The text is prefixed with "not
  // corrupted: " when the kind is not Corrupted, so a bare expected text also asserts the
  // Corrupted kind.
  std::string refusal(std::uint64_t nodes, bool mapped = false) const {
    auto r = load(nodes, mapped);
    if (r) return "loaded";
    return std::string(r.error().kind() == ErrorKind::Corrupted ? "" : "not corrupted: ") + r.error().text();
  }

  fsys::path dir_;
  std::string main_;
  std::string main_bytes_;
};

// Payload fixture used for round trips.
struct Payloads {
  // Ids ascend in the map and include 2^40 + 9, so ids above 32 bits must round-trip. Id 3 has no
  // "c", and ids 1 and 2^40 + 9 share a payload.
  std::map<std::uint64_t, Json> by_id{
      {1, J(R"({"a": 1, "b": "x", "c": null, "t": "red"})")},
      {2, J(R"({"a": 1.5, "b": "y", "c": true, "t": "red"})")},
      {3, J(R"({"a": -2, "b": "x", "t": "blue"})")},
      {(std::uint64_t{1} << 40) + 9, J(R"({"a": 1, "b": "x", "c": null, "t": "red"})")},
  };
  PayloadSource source() const {
    // The visitor captures this, so the Payloads object must outlive every use of the returned
    // source.
    return [this](const PayloadVisitor& v) {
      for (const auto& [id, p] : by_id) v(id, p);
    };
  }
};

std::vector<std::pair<std::string, IdList>> dump(const IdArtMap& t) {
  std::vector<std::pair<std::string, IdList>> out;
  // Asks for t.size() entries, which is all of them, and copies the keys into strings so that two
  // trees compare as plain vectors.
  for (auto& [k, v] : t.entries(t.size())) out.emplace_back(std::string(k), *v);
  return out;
}

}  // namespace

TEST_F(PropertySidecar, RoundTripOfEveryKind) {
  Payloads p;
  PropertyIndexRegistry reg;
  const std::vector<std::string> ab{"a", "b"};
  // Field a gets both a hash and an ordered index, so sections for the same field under different
  // kinds must stay apart.
  ASSERT_TRUE(reg.register_hash("c", p.source()));
  ASSERT_TRUE(reg.register_hash("a", p.source()));
  ASSERT_TRUE(reg.register_ordered("a", p.source()));
  ASSERT_TRUE(reg.register_composite(ab, p.source()));
  ASSERT_TRUE(reg.register_bitmap("t", p.source()));
  ASSERT_TRUE(property::save_sidecar(reg, main_, 4));
  // A successful save leaves no temporary file behind.
  EXPECT_FALSE(fsys::exists(pidx() + ".tmp"));

  const std::string bytes = read_pidx();
  ASSERT_GE(bytes.size(), 40u);
  EXPECT_EQ(bytes.substr(0, 4), "UPDX");
  EXPECT_EQ(bytes[4], 4);  // format
  // Header integers are little-endian, so the low byte of each 16-bit value sits at its first
  // offset.
  EXPECT_EQ(bytes[6], 2);  // key encoding
  // The composite definition is stored as "a" NUL "b", and sections ascend by (field, kind):
  // a/hash, a/ordered, a\0b/composite, c/hash, t/bitmap.
  const auto at_hash =
      bytes.find(std::string("\x00\x01\x00\x00\x00"
                             "a",
                             6));
  const auto at_ord =
      bytes.find(std::string("\x01\x01\x00\x00\x00"
                             "a",
                             6));
  const auto at_comp =
      bytes.find(std::string("\x02\x03\x00\x00\x00"
                             "a\0b",
                             8));
  ASSERT_NE(at_hash, std::string::npos);
  ASSERT_NE(at_comp, std::string::npos);
  EXPECT_LT(at_hash, at_ord);
  EXPECT_LT(at_ord, at_comp);

  auto loaded = load(4);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded);
  const PropertyIndexRegistry& got = **loaded;
  EXPECT_EQ(got.key_encoding_version, 2);
  EXPECT_EQ(got.index_definitions(), reg.index_definitions());
  EXPECT_EQ(got.hash_indexes.at("a").postings, reg.hash_indexes.at("a").postings);
  EXPECT_EQ(got.hash_indexes.at("c").postings, reg.hash_indexes.at("c").postings);
  EXPECT_EQ(dump(got.ordered_indexes.at("a").tree), dump(reg.ordered_indexes.at("a").tree));
  const CompositeDefinition def{ab};
  EXPECT_EQ(dump(got.composite_indexes.at(def).tree), dump(reg.composite_indexes.at(def).tree));
  // Bitmaps travel as plain ascending lists and come back as bitmaps with the same ids.
  const auto red = *PropertyKey::from_json(J("\"red\""));
  // Ids 1, 2 and 2^40 + 9 have t set to red. Blue makes the second bitmap.
  EXPECT_EQ(got.bitmap_indexes.at("t").bitmaps.at(red).ids(), (IdList{1, 2, (std::uint64_t{1} << 40) + 9}));
  EXPECT_EQ(got.bitmap_indexes.at("t").bitmaps.size(), 2u);
  EXPECT_FALSE(got.mapped_postings);
  // Same answers from the loaded registry.
  EXPECT_EQ(got.range_lookup("a", RangeOrdering::Greater, false, J("0"), false, {}),
            reg.range_lookup("a", RangeOrdering::Greater, false, J("0"), false, {}));
  const std::vector<std::pair<std::string, Json>> eqs{{"a", J("1")}, {"b", J("\"x\"")}};
  EXPECT_EQ(got.composite_lookup(eqs)->ids, (IdList{1, (std::uint64_t{1} << 40) + 9}));

  // Saving the loaded registry gives the same bytes.
  ASSERT_TRUE(property::save_sidecar(got, main_, 4));
  // Saving is deterministic: the loaded copy reproduces the original file byte for byte.
  EXPECT_EQ(read_pidx(), bytes);
}

TEST_F(PropertySidecar, NoIndexMeansNoFile) {
  auto absent = load(0);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);  // no sidecar: absent, not an error

  write_pidx("stale");
  PropertyIndexRegistry empty;
  // Saving an empty registry deletes an existing sidecar instead of writing an empty one.
  ASSERT_TRUE(property::save_sidecar(empty, main_, 0));
  EXPECT_FALSE(fsys::exists(pidx()));
  ASSERT_TRUE(property::save_sidecar(empty, main_, 0));  // nothing to delete: still fine

  // A registry whose only indexes are mapped counts as empty.
  PropertyIndexRegistry only_mapped;
  auto store = std::make_shared<MappedPostingStore>();
  // A single mapped posting is enough to make mapped_postings non-null while the in-memory maps
  // stay empty.
  store->postings[{"m", *PropertyKey::from_json(J("1"))}] = {0, 0};
  only_mapped.mapped_postings = store;
  write_pidx("stale");
  ASSERT_TRUE(property::save_sidecar(only_mapped, main_, 0));
  EXPECT_FALSE(fsys::exists(pidx()));
}

TEST_F(PropertySidecar, SaveFailsWithoutMainFileAndKeepsOldSidecar) {
  Payloads p;
  PropertyIndexRegistry reg;
  ASSERT_TRUE(reg.register_hash("a", p.source()));
  write_pidx("previous");
  fsys::remove(main_);
  // With the main file gone, the save fails with an Io error and leaves the existing sidecar
  // untouched.
  auto r = property::save_sidecar(reg, main_, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(read_pidx(), "previous");
}

TEST_F(PropertySidecar, HeaderSizesAndChecksum) {
  // 39 bytes is one short of the smallest complete file, so it is refused as a truncated header,
  // and so is an empty file.
  write_pidx(file(4, 2, 3, 0, "").substr(0, 39));
  EXPECT_EQ(refusal(3), "属性索引文件头被截断 (Property index header is truncated)");
  write_pidx("");
  EXPECT_EQ(refusal(3), "属性索引文件头被截断 (Property index header is truncated)");

  const std::string empty40 = file(4, 2, 3, 0, "");
  ASSERT_EQ(empty40.size(), 40u);
  write_pidx(empty40);
  auto r = load(3);
  ASSERT_TRUE(r && *r);
  // A 40-byte file with no sections loads as a registry with nothing in memory and no mapping.
  EXPECT_TRUE((*r)->in_memory_empty());
  EXPECT_FALSE((*r)->mapped_postings);

  // One changed byte anywhere fails the checksum before any other check.
  const std::string good = file(4, 2, 3, 1, section(0, "f", {entry(typed("1"), {1, 2})}));
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    // Flipping bit 0x20 of any single byte, including the magic and the stored checksum, must give
    // a CRC mismatch, so the checksum is verified before every other check.
    bad[i] = static_cast<char>(bad[i] ^ 0x20);
    write_pidx(bad);
    ASSERT_EQ(refusal(3), "属性索引 CRC32 不匹配 (Property index CRC32 mismatch)") << "byte " << i;
  }
}

TEST_F(PropertySidecar, BoundToTheMainFileGeneration) {
  const std::string mismatch =
      "属性索引与主数据库 generation 不匹配 (Property index does not match the main database generation)";
  write_pidx(file(4, 2, 3, 0, ""));
  // The node count, the main file size and the main file CRC-32 must each match the header. A
  // missing main file is an Io error rather than corruption.
  EXPECT_EQ(refusal(4), mismatch);  // another node count
  write_main("main file byteZ");    // same size, other CRC-32
  EXPECT_EQ(refusal(3), mismatch);
  write_main("a longer main file");
  EXPECT_EQ(refusal(3), mismatch);
  fsys::remove(main_);
  auto r = load(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

// A store may hold more indexes than its node count + 1024 (here none of its nodes left): what the writer
// saves, the reader loads, while a count that the file's bytes cannot hold is still refused.
TEST_F(PropertySidecar, MoreIndexesThanNodesRoundTrip) {
  PropertyIndexRegistry reg;
  const PayloadSource none = [](const PayloadVisitor&) {};
  // 1100 hash indexes exceed node count 0 plus 1024, yet the saved file loads because its bytes
  // hold every section.
  for (int i = 0; i < 1100; ++i) ASSERT_TRUE(reg.register_hash("f" + std::to_string(i), none));
  ASSERT_TRUE(reg.register_composite(std::vector<std::string>{"a", "b"}, none));
  ASSERT_TRUE(property::save_sidecar(reg, main_, 0));
  auto loaded = load(0);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->index_definitions(), reg.index_definitions());

  std::string sections;
  for (int i = 0; i < 1030; ++i) sections += section(0, "g" + std::to_string(i), {});
  write_pidx(file(4, 2, 0, 1030, sections));
  EXPECT_EQ(refusal(0), "loaded");
  // More sections than the bytes could hold even if every one were empty (13 bytes each).
  write_pidx(file(4, 2, 0, static_cast<std::uint32_t>(sections.size() / 13 + 1), sections));
  EXPECT_EQ(refusal(0), "属性索引字段数量不合理 (Unreasonable property index field count)");
}

// Every content check of the reader, each on a file that passes all the checks before it.
TEST_F(PropertySidecar, ReaderRefusalsInOrder) {
  const std::uint64_t N = 10;
  // Sets a bad magic but recomputes the trailing checksum, so the magic check rejects the file
  // rather than the CRC. The four appended zeros and the old checksum are cut off, and a fresh
  // CRC-32 is appended.
  auto bad_magic = file(4, 2, N, 0, "");
  bad_magic[0] = 'X';
  le32(bad_magic, 0);
  bad_magic.resize(bad_magic.size() - 8);
  le32(bad_magic, crc32(bad_magic.data(), bad_magic.size()));

  const std::string k1 = typed("1"), k2 = typed("2");
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
    std::uint64_t nodes = N;
  };
  // Cases follow the reader's check order, and each file is valid up to the field under test.
  // Format 3 refuses kind 2 and format 2 refuses kind 3. Id 0 is refused, and the id count case
  // passes a node count of 2 so that three ids are too many.
  const std::vector<Case> cases = {
      {"magic", bad_magic, "属性索引魔数无效 (Invalid property index magic)"},
      {"format 5", file(5, 2, N, 0, ""), "不支持的属性索引版本 (Unsupported property index version): 5/2"},
      {"format 0", file(0, 2, N, 0, ""), "不支持的属性索引版本 (Unsupported property index version): 0/2"},
      {"key encoding 3", file(4, 3, N, 0, ""),
       "不支持的属性索引版本 (Unsupported property index version): 4/3"},
      {"field count", file(4, 2, N, 1035, ""),
       "属性索引字段数量不合理 (Unreasonable property index field count)"},
      {"kind 4", file(4, 2, N, 1, section(4, "f", {})), "属性索引 kind 无效 (Invalid property index kind)"},
      {"kind 2 in format 3", file(3, 2, N, 1, section(2, "f", {})),
       "属性索引 kind 无效 (Invalid property index kind)"},
      {"kind 3 in format 2", file(2, 2, N, 1, section(3, "f", {})),
       "属性索引 kind 无效 (Invalid property index kind)"},
      {"field too long",
       [&] {
         std::string s(1, '\0');
         // 1048577 is one past 2^20. Only the length is written, so the length check must fire
         // before any name bytes are needed.
         le32(s, 1048577);
         return file(4, 2, N, 1, s);
       }(),
       "属性索引字段名过长 (Property index field is too long)"},
      {"field not utf-8", file(4, 2, N, 1, section(0, "\xff", {})), "属性索引字段名不是 UTF-8"},
      {"surrogate field", file(4, 2, N, 1, section(0, "\xed\xa0\x80", {})), "属性索引字段名不是 UTF-8"},
      {"duplicate hash", file(4, 2, N, 2, section(0, "f", {}) + section(0, "f", {})),
       "属性索引包含重复字段 (Property index contains duplicate fields)"},
      {"duplicate composite",
       file(4, 2, N, 2, section(2, std::string("a\0b", 3), {}) + section(2, std::string("a\0b", 3), {})),
       "属性索引包含重复字段 (Property index contains duplicate fields)"},
      {"key count",
       [&] {
         std::string s = section(0, "f", {});
         s.resize(s.size() - 8);
         // Replaces the zero entry count with N + 2 = 12 keys, which is refused against 10 nodes.
         le64(s, N + 2);
         return file(4, 2, N, 1, s);
       }(),
       "属性索引键数量不合理 (Unreasonable property index key count)"},
      {"key too long",
       [&] {
         std::string s = section(0, "f", {});
         s.resize(s.size() - 8);
         le64(s, 1);
         // 16777217 is one past 2^24, and it is refused as a key length before any key bytes are
         // read.
         le32(s, 16777217);
         return file(4, 2, N, 1, s);
       }(),
       "属性索引键过长 (Property index key is too long)"},
      {"hash key tag 6", file(4, 2, N, 1, section(0, "f", {entry("\x06", {1})})),
       "属性索引包含无效键编码 (Property index contains an invalid key encoding)"},
      {"ordered key tag 6", file(4, 2, N, 1, section(1, "f", {entry("\x06", {1})})),
       "属性索引包含无效键编码 (Property index contains an invalid key encoding)"},
      {"empty bitmap key", file(4, 2, N, 1, section(3, "f", {entry("", {1})})),
       "属性索引包含无效键编码 (Property index contains an invalid key encoding)"},
      {"id count", file(4, 2, 2, 1, section(0, "f", {entry(k1, {1, 2, 3})})),
       "属性索引 ID 数量不合理 (Unreasonable property index ID count)", 2},
      {"posting overflow",
       [&] {
         std::string s = section(0, "f", {});
         s.resize(s.size() - 8);
         le64(s, 1);
         le32(s, static_cast<std::uint32_t>(k1.size()));
         s += k1;
         // 2^61 ids at eight bytes each make 2^64 block bytes, which overflows 64 bits. The node
         // count of 2^62 keeps the id count itself in range.
         le64(s, std::uint64_t{1} << 61);
         return file(4, 2, std::uint64_t{1} << 62, 1, s);
       }(),
       "属性索引 posting 长度溢出", std::uint64_t{1} << 62},
      {"block length",
       [&] {
         std::string e = entry(k1, {1, 2});
         // The offset skips the 4-byte key length, the key and the 8-byte id count to reach the
         // low byte of the block length, turning the 16 bytes of two ids into 15.
         e[4 + k1.size() + 8] = 15;  // posting_block_len 15 instead of 16
         return file(4, 2, N, 1, section(0, "f", {e}));
       }(),
       "属性索引 posting block 长度无效 (Invalid property posting block length)"},
      {"block crc",
       [&] {
         std::string e = entry(k1, {1, 2});
         // Flips a bit of the last id inside the block. The file CRC is computed afterwards and
         // still passes, so only the block CRC fails.
         e.back() ^= 1;
         return file(4, 2, N, 1, section(0, "f", {e}));
       }(),
       "属性索引 posting block CRC32 不匹配 (Property posting block CRC32 mismatch)"},
      {"ids 5, 5", file(4, 2, N, 1, section(0, "f", {entry(k1, {5, 5})})),
       "属性索引 NodeId 无效或未严格排序 (Invalid or unsorted property index NodeId)"},
      {"ids 0, 1", file(4, 2, N, 1, section(1, "f", {entry(typed("1.5"), {0, 1})})),
       "属性索引 NodeId 无效或未严格排序 (Invalid or unsorted property index NodeId)"},
      {"ids 7, 3 inline", file(2, 2, N, 1, section(0, "f", {entry(k1, {7, 3}, 2)})),
       "属性索引 NodeId 无效或未严格排序 (Invalid or unsorted property index NodeId)"},
      {"duplicate key", file(4, 2, N, 1, section(0, "f", {entry(k1, {1}), entry(k1, {2})})),
       "属性索引包含重复键 (Property index contains duplicate keys)"},
      {"duplicate ordered key", file(4, 2, N, 1, section(1, "f", {entry(k1, {1}), entry(k1, {2})})),
       "属性索引包含重复键 (Property index contains duplicate keys)"},
      {"duplicate bitmap key", file(4, 2, N, 1, section(3, "f", {entry(k2, {1}), entry(k2, {2})})),
       "属性索引包含重复键 (Property index contains duplicate keys)"},
      {"trailing bytes", file(4, 2, N, 0, "x"),
       "属性索引包含尾部垃圾数据 (Property index contains trailing bytes)"},
      {"section runs into checksum", file(4, 2, N, 1, section(0, "f", {}).substr(0, 8)),
       "属性索引 entry_count 被截断 (is truncated)"},
      {"truncated key", file(4, 2, N, 1, section(0, "f", {entry(k1, {1}).substr(0, 6)})),
       "属性索引 key 被截断 (is truncated)"},
      {"truncated block", file(4, 2, N, 1, section(0, "f", {entry(k1, {1, 2}).substr(0, 4 + 9 + 24 + 8)})),
       "属性索引 posting_block 被截断 (is truncated)"},
      {"truncated inline ids",
       file(2, 2, N, 1, section(0, "f", {entry(k1, {1, 2}, 2).substr(0, 4 + 9 + 8 + 2)})),
       "属性索引 node_id 被截断 (is truncated)"},
  };
  // In the truncation rows, 4 + 9 + 24 + 8 stops after the key length, the nine-byte key of 1, the
  // id count, block length, block CRC and zero word, plus half of the 16-byte block. 4 + 9 + 8 + 2
  // stops two bytes into the first inline id.
  for (const Case& c : cases) {
    write_pidx(c.bytes);
    EXPECT_EQ(refusal(c.nodes), c.error) << c.name;
  }
}

// Counts far beyond the file are refused by reading, never by allocating for them first.
TEST_F(PropertySidecar, HugeCountsInSmallFilesFailCleanly) {
  // With 2^50 nodes, huge counts pass the range checks, so only reading past the end of the file
  // can refuse them.
  const std::uint64_t nodes = std::uint64_t{1} << 50;
  const std::string k1 = typed("1");
  std::string inline_ids = section(0, "f", {});
  inline_ids.resize(inline_ids.size() - 8);
  le64(inline_ids, 1);
  le32(inline_ids, static_cast<std::uint32_t>(k1.size()));
  inline_ids += k1;
  le64(inline_ids, nodes);  // id_count within the node count, file holds none of them
  write_pidx(file(2, 2, nodes, 1, inline_ids));
  EXPECT_EQ(refusal(nodes), "属性索引 node_id 被截断 (is truncated)");

  std::string many_entries = section(0, "f", {});
  many_entries.resize(many_entries.size() - 8);
  le64(many_entries, nodes);
  write_pidx(file(4, 2, nodes, 1, many_entries));
  auto r = load(nodes);
  ASSERT_FALSE(r);  // the first key length is read from the checksum bytes: any content refusal
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupted);

  std::string big_block = section(0, "f", {});
  big_block.resize(big_block.size() - 8);
  le64(big_block, 1);
  le32(big_block, static_cast<std::uint32_t>(k1.size()));
  big_block += k1;
  le64(big_block, nodes);
  // A block length of 8 * 2^50 matches the id count, so the refusal comes from the block running
  // past the file.
  le64(big_block, 8 * nodes);
  le32(big_block, 0);
  le32(big_block, 0);
  write_pidx(file(4, 2, nodes, 1, big_block));
  EXPECT_EQ(refusal(nodes), "属性索引 posting_block 被截断 (is truncated)");

  // A field count of 0xFFFFFFFF with a single section behind it must fail as corruption.
  write_pidx(file(4, 2, nodes, 0xFFFFFFFFu, section(0, "f", {})));
  r = load(nodes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupted);
}

TEST_F(PropertySidecar, OlderFormatsAndLegacyKeyEncoding) {
  const std::string k1 = typed("1"), ka = typed("\"a\"");
  struct Case {
    std::uint16_t format;
    int kind_byte;  // -1: format 1 has none
    PropertyIndexKind kind;
  };
  // Each case stores the same two keys under key encoding 1 in one older format. Format 1 has no
  // kind byte, and formats 1 and 2 keep their ids inline.
  const Case cases[] = {{1, -1, PropertyIndexKind::Hash},
                        {2, 0, PropertyIndexKind::Hash},
                        {2, 1, PropertyIndexKind::Ordered},
                        {3, 0, PropertyIndexKind::Hash},
                        {3, 1, PropertyIndexKind::Ordered}};
  for (const Case& c : cases) {
    const std::string body =
        section(c.kind_byte, "f", {entry(k1, {1, 4}, c.format), entry(ka, {2}, c.format)});
    write_pidx(file(c.format, 1, 5, 1, body));
    auto r = load(5);
    ASSERT_TRUE(r && *r) << "format " << c.format << ": " << (r ? "" : r.error().message());
    const auto& reg = **r;
    EXPECT_EQ(reg.key_encoding_version, 1);  // handed to the caller, who rebuilds from payloads
    const std::vector<std::pair<PropertyIndexKind, std::vector<std::string>>> defs{{c.kind, {"f"}}};
    EXPECT_EQ(reg.index_definitions(), defs);
    if (c.kind == PropertyIndexKind::Hash) {
      EXPECT_EQ(reg.hash_indexes.at("f").postings.at(*PropertyKey::from_json(J("1"))), (IdList{1, 4}));
    } else {
      EXPECT_EQ(*reg.ordered_indexes.at("f").tree.get(ka), IdList{2});
    }
  }
}

TEST_F(PropertySidecar, MappedHashPostings) {
  const std::string k1 = typed("1"), k2 = typed("2"), knull = typed("null");
  const std::string body =
      section(0, "h", {entry(k1, {1, 3}), entry(k2, {2}), entry(knull, {4})}) + section(0, "hollow", {}) +
      section(1, "h", {entry(*property::ordered_key(J("1")), {1, 3})}) + section(3, "h", {entry(k2, {2})});
  const std::string bytes = file(4, 2, 4, 4, body);
  write_pidx(bytes);
  auto r = load(4, /*mapped=*/true);
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().message());
  PropertyIndexRegistry reg = std::move(**r);
  ASSERT_TRUE(reg.mapped_postings);
  EXPECT_TRUE(reg.hash_indexes.empty());  // the hash postings stayed in the mapping
  // Only the three keys of h are in the mapping, since hollow contributes none.
  EXPECT_EQ(reg.mapped_postings->postings.size(), 3u);
  EXPECT_EQ(reg.lookup("h", J("1")), (IdList{1, 3}));
  EXPECT_EQ(reg.lookup("h", J("null")), IdList{4});
  EXPECT_EQ(reg.lookup("h", J("9")), IdList{});
  // An empty hash section leaves nothing in the directory: no hash index for that field.
  EXPECT_FALSE(reg.contains("hollow"));
  EXPECT_EQ(reg.lookup("hollow", J("1")), std::nullopt);
  // Other kinds are loaded into memory as usual.
  EXPECT_EQ(reg.ordered_ids("h", false), (IdList{1, 3}));
  EXPECT_EQ(reg.bitmap_lookup("h", J("2")), IdList{2});
  auto st = reg.stats();
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[2].kind, PropertyIndexKind::Hash);  // mapped records follow the in-memory ones
  // entry_count 4 counts the ids under h's three keys (2 + 1 + 1), and null_count 1 is the single
  // id stored under null.
  EXPECT_EQ(st[2].entry_count, 4u);
  EXPECT_EQ(st[2].null_count, 1u);
  // The mapping outlives the file it came from (files are only ever replaced by rename).
  fsys::remove(pidx());
  EXPECT_EQ(reg.lookup("h", J("1")), (IdList{1, 3}));

  // Without the flag, or for a format without posting blocks, everything is in memory.
  write_pidx(bytes);
  auto in_mem = load(4, false);
  ASSERT_TRUE(in_mem && *in_mem);
  EXPECT_FALSE((*in_mem)->mapped_postings);
  // Loaded into memory, both hash sections are present, the empty hollow included, which gives two
  // hash indexes.
  EXPECT_EQ((*in_mem)->hash_indexes.size(), 2u);
  // Format 2 has no posting blocks, so the mapped flag has no effect and the postings load into
  // memory.
  write_pidx(file(2, 2, 4, 1, section(0, "h", {entry(k1, {1, 3}, 2)})));
  auto old = load(4, true);
  ASSERT_TRUE(old && *old);
  EXPECT_FALSE((*old)->mapped_postings);
  EXPECT_EQ((*old)->lookup("h", J("1")), (IdList{1, 3}));
}

TEST(PropertySidecarReaders, CursorBounds) {
  // The bytes 1 0 read as u16 1 and 2 0 0 0 read as u32 2, which leaves four bytes after position
  // 6.
  const std::uint8_t data[10] = {1, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  std::span<const std::uint8_t> bytes(data);
  io::LeCursor cur(bytes, property::SIDECAR_FIELD_TEXTS);
  EXPECT_EQ(*cur.read_u16("format_version"), 1);
  EXPECT_EQ(*cur.read_u32("field_len"), 2u);
  EXPECT_EQ(cur.pos(), 6u);
  auto r = cur.read_u64("main_size");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "属性索引 main_size 被截断 (is truncated)");
  // A failed read names its field through SIDECAR_FIELD_TEXTS and leaves the position unchanged.
  EXPECT_EQ(cur.pos(), 6u);
  // Adding eight to position 2^64 - 3 would wrap, so the read reports an offset overflow instead
  // of truncation.
  cur.seek(~std::uint64_t{0} - 2);
  r = cur.read_u64("node_count");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "属性索引 node_count 偏移溢出 (offset overflow)");
  cur.seek(8);
  // read_exact returns exactly the two remaining bytes and moves the position to the end.
  auto ex = cur.read_exact(2, "key");
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->size(), 2u);
  EXPECT_EQ(cur.pos(), 10u);
}
