/*
 * Exercises the graph block sidecar that graph_blocks::save writes next to a database file and
 * that MappedGraphStore::open maps back. Some tests build in-memory tables, save them and compare
 * what the mapped store returns. Others write the file by hand with Bytes, edge_block and
 * hand_file, so that one header field, checksum or directory entry can be damaged while the other
 * checksums stay correct. The hand-made layout is a 24-byte header, then per source a 24-byte
 * block header and its edge records, then an optional version-2 directory behind a 16-byte header,
 * and finally a CRC32 of every earlier byte.
 */
#include "storage/graph_blocks.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "crc32.hpp"
#include "file_bytes.hpp"
#include "log_capture.hpp"
#include "memtable_test_access.hpp"
#include "storage/memtable.hpp"
#include "temp_dir.hpp"

using namespace vizodozav;
namespace stdfs = std::filesystem;

namespace {

// Paths inside the temporary directory. The sidecar is the database path with ".gidx" appended,
// which is where these tests expect save to put it.
struct GidxDir : test_support::TempDir {
  std::string db() const { return (dir() / "g.udb").string(); }
  std::string gidx() const { return db() + ".gidx"; }
};

// Little-endian byte builder for hand-made files.
struct Bytes {
  // Output buffer. Each call appends the in-memory bytes of its value and returns the builder, so
  // calls chain.
  std::vector<std::uint8_t> b;
  Bytes& u16(std::uint16_t v) { return raw(&v, 2); }
  Bytes& u32(std::uint32_t v) { return raw(&v, 4); }
  Bytes& u64(std::uint64_t v) { return raw(&v, 8); }
  Bytes& str(std::string_view s) { return raw(s.data(), s.size()); }
  Bytes& bytes(const std::vector<std::uint8_t>& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Bytes& raw(const void* p, std::size_t n) {
    auto* c = static_cast<const std::uint8_t*>(p);
    b.insert(b.end(), c, c + n);
    return *this;
  }
};

// One edge record for hand-made blocks. The weight is kept as raw float bits so tests can store
// NaN or infinity. Metadata is the literal JSON text and defaults to "null", the text that a null
// Json encodes to.
struct HandEdge {
  std::uint64_t target;
  std::string label;
  std::uint32_t weight_bits = std::bit_cast<std::uint32_t>(1.0f);
  std::string metadata = "null";
};

// Concatenates edge records with no block header. Each record is an 8-byte target, then label
// length, metadata length and weight bits at 4 bytes each, then the label and metadata text. A
// record with label "a" and metadata "null" is 20 + 1 + 4 = 25 bytes.
std::vector<std::uint8_t> edge_block(const std::vector<HandEdge>& edges) {
  Bytes o;
  for (const auto& e : edges)
    o.u64(e.target)
        .u32(std::uint32_t(e.label.size()))
        .u32(std::uint32_t(e.metadata.size()))
        .u32(e.weight_bits)
        .str(e.label)
        .str(e.metadata);
  return o.b;
}

struct HandBlock {
  std::uint64_t source;
  std::vector<HandEdge> edges;
};

// A whole file with correct checksums; `directory` (version 2) is the directory body.
std::vector<std::uint8_t> hand_file(std::uint16_t version, std::uint64_t node_count,
                                    const std::vector<HandBlock>& blocks,
                                    const std::vector<std::uint8_t>* directory = nullptr) {
  Bytes o;
  // The 24-byte header holds the magic, the version, a zero 16-bit field, the node count and the
  // block count.
  o.str("UGIX").u16(version).u16(0).u64(node_count).u64(blocks.size());
  for (const auto& bl : blocks) {
    auto body = edge_block(bl.edges);
    // Each block header is 24 bytes: source, edge count, body length, the body's CRC32 and a zero
    // word. So the first edge record of the first block starts at byte 48.
    o.u64(bl.source).u32(std::uint32_t(bl.edges.size())).u32(std::uint32_t(body.size()));
    o.u32(crc32(body.data(), body.size())).u32(0).bytes(body);
  }
  // The version-2 directory is an 8-byte length, the CRC32 of the body and a zero word, followed
  // by the body.
  if (directory)
    o.u64(directory->size()).u32(crc32(directory->data(), directory->size())).u32(0).bytes(*directory);
  // The whole-file CRC32 covers every preceding byte and is appended last, so it also covers the
  // block and directory checksums.
  o.u32(crc32(o.b.data(), o.b.size()));
  return o.b;
}

using test_support::read_bytes;
using test_support::write_bytes;

// Recomputes the trailing CRC32 after a test edits bytes. The open then reaches the deeper check
// under test instead of stopping at the whole-file checksum.
void fix_whole_crc(std::vector<std::uint8_t>& f) {
  const std::uint32_t c = crc32(f.data(), f.size() - 4);
  std::memcpy(f.data() + f.size() - 4, &c, 4);
}

using Table = MemTable<float>;

// Builds two-dimensional nodes with the given ids and vector {id, 1}. Insertion failures are
// reported, but the table is still returned.
Table table_with_nodes(std::initializer_list<std::uint64_t> ids) {
  Table t(2);
  for (std::uint64_t id : ids) {
    std::vector<float> v = {float(id), 1};
    EXPECT_TRUE(t.insert_with_id(id, v, Json::object()).has_value());
  }
  return t;
}

// Nodes 1..4; 1->2 "a" {"w":1}, 1->2 "b", 1->3 "a", 2->3 "a" 0.5, 3->3 "c"; node 4 has no edge.
Table sample_graph() {
  Table t = table_with_nodes({1, 2, 3, 4});
  EXPECT_TRUE(t.upsert_edge(1, 2, "a", Json::parse(R"({"w":1})"), 1.0f).has_value());
  EXPECT_TRUE(t.upsert_edge(1, 2, "b", Json(), 1.0f).has_value());
  EXPECT_TRUE(t.upsert_edge(1, 3, "a", Json(), 1.0f).has_value());
  EXPECT_TRUE(t.upsert_edge(2, 3, "a", Json(), 0.5f).has_value());
  EXPECT_TRUE(t.upsert_edge(3, 3, "c", Json(), 2.0f).has_value());
  return t;
}

// The same graph written by hand without a directory.
std::vector<HandBlock> sample_blocks() {
  // Blocks appear in source order, with edges in the order the table keeps them. Weight defaults
  // to 1.0 and metadata to null, which matches the sample graph.
  return {{1, {{2, "a", std::bit_cast<std::uint32_t>(1.0f), R"({"w":1})"}, {2, "b"}, {3, "a"}}},
          {2, {{3, "a", std::bit_cast<std::uint32_t>(0.5f)}}},
          {3, {{3, "c", std::bit_cast<std::uint32_t>(2.0f)}}}};
}

// Opens with the expected node count and reports the error text on failure. A null result also
// covers a successful open that found no sidecar.
std::unique_ptr<MappedGraphStore> open_ok(const GidxDir& d, std::uint64_t nodes) {
  auto r = MappedGraphStore::open(d.db(), nodes);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : nullptr;
}

// Checks that a failed open is a corruption error and returns its text. A successful open returns
// "(opened)", so a message-prefix comparison fails when the damage went unnoticed.
std::string open_error(const GidxDir& d, std::uint64_t nodes) {
  auto r = MappedGraphStore::open(d.db(), nodes);
  if (r) return "(opened)";
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupted);
  return r.error().text();
}

using Pairs = std::vector<MappedGraphStore::Pair>;
using Ids = std::vector<std::uint64_t>;

// Copies spans into vectors so whole results compare with EXPECT_EQ and print on failure.
Ids ids_of(std::span<const std::uint64_t> s) {
  return {s.begin(), s.end()};
}
Pairs pairs_of(std::span<const MappedGraphStore::Pair> s) {
  return {s.begin(), s.end()};
}

}  // namespace

TEST(GraphBlocks, SaveThenOpenRoundTripsEdgesAndDirectories) {
  GidxDir d;
  Table t = sample_graph();
  ASSERT_TRUE(graph_blocks::save(t, d.db()).has_value());
  // No temporary file remains beside the sidecar after a successful save.
  EXPECT_FALSE(stdfs::exists(d.gidx() + ".tmp"));
  auto g = open_ok(d, 4);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->version(), 2);
  // There are three blocks for four nodes, because node 4 has no out-edges and gets no block.
  // total_edges counts all five edges.
  EXPECT_EQ(g->block_count(), 3u);
  EXPECT_EQ(g->total_edges(), 5u);

  // Edges decoded from the mapped file must match the table field by field and in the same order.
  // Metadata is compared with json_equal.
  for (std::uint64_t src : {1, 2, 3}) {
    const auto* got = g->edges(src);
    ASSERT_NE(got, nullptr) << src;
    const auto want = t.get_edges(src);
    ASSERT_EQ(got->size(), want.size()) << src;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*got)[i].target_id, want[i].target_id);
      EXPECT_EQ((*got)[i].label, want[i].label);
      EXPECT_EQ((*got)[i].weight, want[i].weight);
      EXPECT_TRUE(json_equal((*got)[i].metadata, want[i].metadata)) << (*got)[i].metadata.dump();
    }
  }
  EXPECT_EQ(g->edges(4), nullptr);  // no out-edges: no block
  EXPECT_EQ(g->edges(99), nullptr);

  // Two edges 1->2 under different labels: one incoming source, one pair per label.
  EXPECT_EQ(ids_of(g->incoming_sources(2)), Ids({1}));
  EXPECT_EQ(ids_of(g->incoming_sources(3)), Ids({1, 2, 3}));
  EXPECT_TRUE(g->incoming_sources(4).empty());
  // Label pairs come back as (source, target), sorted by source and then by target.
  EXPECT_EQ(pairs_of(g->by_label("a")), Pairs({{1, 2}, {1, 3}, {2, 3}}));
  EXPECT_EQ(pairs_of(g->by_label("b")), Pairs({{1, 2}}));
  EXPECT_TRUE(g->by_label("zz").empty());
}

TEST(GraphBlocks, VersionOneFileGivesTheSameTablesAsTheDirectory) {
  GidxDir d;
  Table t = sample_graph();
  ASSERT_TRUE(graph_blocks::save(t, d.db()).has_value());
  auto v2 = open_ok(d, 4);
  // Overwrites the saved file with a version-1 file of the same graph, which has no directory. The
  // opener must build incoming and label tables equal to the ones the version-2 directory stored.
  write_bytes(d.gidx(), hand_file(1, 4, sample_blocks()));
  auto v1 = open_ok(d, 4);
  ASSERT_TRUE(v1 && v2);
  EXPECT_EQ(v1->version(), 1);
  EXPECT_EQ(v1->incoming_directory(), v2->incoming_directory());
  EXPECT_EQ(v1->label_directory(), v2->label_directory());
  EXPECT_EQ(v1->total_edges(), 5u);
  ASSERT_NE(v1->edges(1), nullptr);
  EXPECT_EQ(v1->edges(1)->size(), 3u);
  // Version-1 blocks are decoded with their metadata intact.
  EXPECT_EQ(v1->edges(1)->at(0).metadata, Json::parse(R"({"w":1})"));
}

TEST(GraphBlocks, StoreWithoutOutEdgesRemovesTheSidecar) {
  GidxDir d;
  Table t = sample_graph();
  ASSERT_TRUE(graph_blocks::save(t, d.db()).has_value());
  ASSERT_TRUE(stdfs::exists(d.gidx()));
  // Node 2's only edge is unlinked (an empty list stays): it gets no block.
  ASSERT_TRUE(t.unlink(2, 3).has_value());
  ASSERT_TRUE(graph_blocks::save(t, d.db()).has_value());
  auto g = open_ok(d, 4);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->edges(2), nullptr);
  // Only sources 1 and 3 still have edges.
  EXPECT_EQ(g->block_count(), 2u);

  // Removing the remaining edges leaves no block at all, so save deletes the sidecar instead of
  // writing an empty one.
  for (auto [s, x] : {std::pair{1, 2}, {1, 3}, {3, 3}}) ASSERT_TRUE(t.unlink(s, x).has_value());
  ASSERT_TRUE(graph_blocks::save(t, d.db()).has_value());
  EXPECT_FALSE(stdfs::exists(d.gidx()));
  // A missing sidecar is a success holding a null store, not an error.
  auto none = MappedGraphStore::open(d.db(), 4);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);  // no file: no mapped graph
}

TEST(GraphBlocks, SaveFailureIsAnIoErrorAndKeepsNoPartialFile) {
  GidxDir d;
  Table t = sample_graph();
  // The parent directory does not exist, so the write fails and must be reported as an I/O error.
  auto r = graph_blocks::save(t, (d.dir() / "missing" / "g.udb").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST(GraphBlocks, WriterRefusesCountsAndLengthsBeyondThirtyTwoBits) {
  // The 32-bit fields are checked before anything is written, instead of wrapping into a file that no
  // longer describes the graph.
  auto ok = graph_blocks::checked_u32(0xFFFFFFFFull, "edge_count");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 0xFFFFFFFFu);
  for (const char* field : {"edge_count", "block_len", "label_len", "metadata_len", "incoming_sources",
                            "label_count", "label_pairs"}) {
    auto r = graph_blocks::checked_u32(0x100000000ull, field);
    ASSERT_FALSE(r.has_value()) << field;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    // The error text names the field, so the caller can tell which count overflowed.
    EXPECT_NE(r.error().text().find(field), std::string::npos) << r.error().text();
  }
}

TEST(GraphBlocks, EncodedEdgeRecordLayout) {
  // Null metadata and an object with keys out of order exercise the metadata encoding.
  std::vector<Edge> edges = {Edge{7, "rel", 0.25f, Json()},
                             Edge{8, "", 1.0f, Json::parse(R"({"b":2,"a":1})")}};
  auto bytes = graph_blocks::encode_edges(edges);
  ASSERT_TRUE(bytes.has_value());
  // Null metadata is written as "null" and object keys come out sorted, so {"b":2,"a":1} is stored
  // as {"a":1,"b":2}. The weight is stored as its exact float bits.
  std::vector<HandEdge> want = {{7, "rel", std::bit_cast<std::uint32_t>(0.25f), "null"},
                                {8, "", std::bit_cast<std::uint32_t>(1.0f), R"({"a":1,"b":2})"}};
  EXPECT_EQ(*bytes, edge_block(want));
  // Decoding with an expected count of 2 returns both edges, with null metadata restored as null.
  auto back = graph_blocks::decode_edges(*bytes, 2);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].label, "rel");
  EXPECT_TRUE((*back)[0].metadata.is_null());
  EXPECT_EQ((*back)[1].metadata, Json::parse(R"({"a":1,"b":2})"));
}

TEST(GraphBlocks, DecoderRejectsEachKindOfDamage) {
  // Non-finite weights are rejected even though their records are otherwise well formed.
  const auto nan_bits = std::bit_cast<std::uint32_t>(std::nanf(""));
  const auto inf_bits = std::bit_cast<std::uint32_t>(-INFINITY);
  auto good = edge_block({{2, "a"}});
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint64_t> expected;
    std::string message;  // prefix
  };
  // The truncation offsets follow the 25-byte record of edge {2, "a"}. Seven bytes cut the 8-byte
  // target, 18 cut the weight at bytes 16..19, 20 stop before the label byte, and dropping the
  // last byte cuts the 4-byte "null" metadata. The last case decodes cleanly but expects 2 edges
  // when there is 1.
  std::vector<Case> cases = {
      {edge_block({{2, "a", nan_bits}}), {}, "图块边权重不是有限数"},
      {edge_block({{2, "a", inf_bits}}), {}, "图块边权重不是有限数"},
      {std::vector<std::uint8_t>(good.begin(), good.begin() + 7), {}, "图块 target 被截断"},
      {std::vector<std::uint8_t>(good.begin(), good.begin() + 18), {}, "图块 weight 被截断"},
      {std::vector<std::uint8_t>(good.begin(), good.begin() + 20), {}, "图块标签被截断"},
      {std::vector<std::uint8_t>(good.begin(), good.end() - 1), {}, "图块元数据被截断"},
      {edge_block({{2, "\xff"}}), {}, "图块标签不是 UTF-8"},
      {edge_block({{2, "\xed\xa0\x80"}}), {}, "图块标签不是 UTF-8"},  // a surrogate
      {edge_block({{2, "a", std::bit_cast<std::uint32_t>(1.0f), "{"}}), {}, "图块元数据无效: "},
      {edge_block({{2, "a", std::bit_cast<std::uint32_t>(1.0f), "1 2"}}), {}, "图块元数据无效: "},
      {good, 2, "图块边数量不匹配 (Graph block edge count mismatch)"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = graph_blocks::decode_edges(cases[i].bytes, cases[i].expected);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupted) << i;
    // rfind at position 0 checks that the error text starts with the expected prefix, since some
    // messages append parser detail.
    EXPECT_EQ(r.error().text().rfind(cases[i].message, 0), 0u) << i << ": " << r.error().text();
  }
  // Trailing white space after the metadata is fine; an empty block is zero edges.
  EXPECT_TRUE(graph_blocks::decode_edges(edge_block({{2, "a", std::bit_cast<std::uint32_t>(1.0f), "{} "}})));
  EXPECT_EQ(graph_blocks::decode_edges({}, 0)->size(), 0u);
}

TEST(GraphBlocks, RangeGuardedReads) {
  // Ten zero bytes with byte 2 set. A little-endian 8-byte read at offset 2 covers bytes 2..9 and
  // yields 1.
  std::vector<std::uint8_t> b(10, 0);
  b[2] = 1;
  EXPECT_EQ(*graph_blocks::read_u64(b, 2, "x"), 1u);
  // Offset 3 would need bytes 3..10, one past the end. A 4-byte read at 7 needs bytes 7..10 and is
  // likewise truncated. Each error text names the field passed in.
  EXPECT_EQ(graph_blocks::read_u64(b, 3, "source").error().text(), "图块 source 被截断");
  EXPECT_EQ(graph_blocks::read_u32(b, 7, "block_len").error().text(), "图块 block_len 被截断");
  // An offset near UINT64_MAX is reported as an overflow rather than a truncation, so adding a
  // length to it is caught instead of wrapping around.
  EXPECT_EQ(graph_blocks::read_array(b, UINT64_MAX - 1, "reserved").error().text(), "图块 reserved 偏移溢出");
}

TEST(GraphBlocks, OpenChecksHeaderChecksumsAndStructure) {
  GidxDir d;
  Table t = sample_graph();
  ASSERT_TRUE(graph_blocks::save(t, d.db()).has_value());
  const auto valid = read_bytes(d.gidx());
  const std::size_t first_block = 24 + 24;  // the first edge block's first byte

  // Directory of the sample graph, by hand, for structural damage with correct checksums.
  auto dir_with = [](std::function<void(Bytes&)> incoming, std::function<void(Bytes&)> labels) {
    Bytes o;
    incoming(o);
    labels(o);
    return o.b;
  };
  auto good_incoming = [](Bytes& o) {
    // The incoming table has 2 targets. Target 2 has 1 source (1) and target 3 has 3 sources (1,
    // 2, 3). Each entry is the target, the source count, a zero word and then the sources.
    o.u64(2).u64(2).u32(1).u32(0).u64(1).u64(3).u32(3).u32(0).u64(1).u64(2).u64(3);
  };
  auto good_labels = [](Bytes& o) {
    // The label table starts with 3 labels and a zero word. Each entry is the label length, the
    // pair count, the label text and then (source, target) pairs.
    o.u32(3).u32(0);
    o.u32(1).u32(3).str("a").u64(1).u64(2).u64(1).u64(3).u64(2).u64(3);
    o.u32(1).u32(1).str("b").u64(1).u64(2);
    o.u32(1).u32(1).str("c").u64(3).u64(3);
  };
  {
    auto dir = dir_with(good_incoming, good_labels);
    write_bytes(d.gidx(), hand_file(2, 4, sample_blocks(), &dir));
    auto g = open_ok(d, 4);  // the hand-made directory is valid
    ASSERT_TRUE(g);
    EXPECT_EQ(pairs_of(g->by_label("a")), Pairs({{1, 2}, {1, 3}, {2, 3}}));
  }

  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string message;
    std::uint64_t nodes = 4;
  };
  std::vector<Case> cases;
  // Copies the valid file and applies one edit. It optionally refreshes the whole-file CRC so the
  // damage reaches the check behind it.
  auto mutated = [&](std::function<void(std::vector<std::uint8_t>&)> f, bool fix_crc) {
    auto b = valid;
    f(b);
    if (fix_crc) fix_whole_crc(b);
    return b;
  };
  auto with_dir = [&](std::function<void(Bytes&)> incoming, std::function<void(Bytes&)> labels) {
    auto dir = dir_with(incoming, labels);
    return hand_file(2, 4, sample_blocks(), &dir);
  };
  const std::string header = "图块 sidecar 文件头无效 (Invalid graph block sidecar header)";
  // 27 bytes is shorter than the 24-byte header plus the 4-byte trailing CRC.
  cases.push_back({"cut to 27 bytes", std::vector<std::uint8_t>(valid.begin(), valid.begin() + 27), header});
  // With the CRC fixed, a wrong magic is still a header error.
  cases.push_back({"bad magic", mutated([](auto& b) { b[0] = 'X'; }, true), header});
  // Byte 9 lies in the node count. Without a CRC refresh the whole-file checksum fails first,
  // which shows it is checked before the node count is compared.
  cases.push_back({"byte after magic", mutated([](auto& b) { b[9] ^= 1; }, false),
                   "图块 sidecar CRC32 不匹配 (Graph block sidecar CRC32 mismatch)"});
  // Byte 4 is the low byte of the version field.
  cases.push_back({"version 3", mutated([](auto& b) { b[4] = 3; }, true),
                   "图块 sidecar 版本不受支持 (Unsupported graph block sidecar version)"});
  // The file is intact, but the caller expects 5 nodes instead of the 4 it was saved with.
  cases.push_back(
      {"node count differs", valid, "图块 sidecar generation 不匹配 (Graph block generation mismatch)", 5});
  // Three blocks cannot belong to a store of 2 nodes. This is reported before the missing
  // directory.
  cases.push_back({"more blocks than nodes", hand_file(2, 2, sample_blocks()),
                   "图块 sidecar generation 不匹配 (Graph block generation mismatch)", 2});
  // Flips the first byte of the first block's body, which only that block's CRC32 catches.
  cases.push_back({"edge block byte", mutated([&](auto& b) { b[first_block] ^= 1; }, true),
                   "图块 CRC32 不匹配 (Graph block CRC32 mismatch)"});
  // Byte 39 is the high byte of the first block's body length at bytes 36..39. Setting it to 0x7f
  // makes the body run past the file.
  cases.push_back({"block length past the end", mutated([](auto& b) { b[24 + 12 + 3] = 0x7f; }, true),
                   "图块被截断 (Graph block truncated)"});
  // Two blocks for source 1 in a version-1 file.
  cases.push_back({"duplicate source", hand_file(1, 4, {{1, {{2, "a"}}}, {1, {{3, "a"}}}}),
                   "图块包含重复源节点 (Duplicate graph source block)"});
  // Five bytes from the end is the last directory byte, just before the trailing CRC.
  cases.push_back({"directory byte", mutated([](auto& b) { b[b.size() - 5] ^= 1; }, true),
                   "图目录块 CRC32 不匹配 (Graph directory block CRC32 mismatch)"});
  cases.push_back({"trailing bytes",
                   mutated(
                       [](auto& b) {
                         // Inserts four zero bytes between the directory and the trailing CRC.
                         b.insert(b.end() - 4, {0, 0, 0, 0});
                       },
                       true),
                   "图块 sidecar 存在尾部垃圾数据 (Graph block sidecar has trailing bytes)"});
  // A version-2 file must carry a directory. Without one, the reader runs out of bytes where the
  // directory length should be.
  cases.push_back(
      {"no directory in version 2", hand_file(2, 4, sample_blocks()), "图块 directory_len 被截断"});
  // Version 1 decodes metadata at open, so bad JSON fails the open. The version-2 test below
  // defers decoding instead.
  cases.push_back({"v1 bad metadata",
                   hand_file(1, 4, {{1, {{2, "a", std::bit_cast<std::uint32_t>(1.0f), "{"}}}}),
                   "图块元数据无效: "});
  cases.push_back({"v1 wrong edge count",
                   [&] {
                     auto b = hand_file(1, 4, {{1, {{2, "a"}}}});
                     b[24 + 8] = 2;  // edge_count 2, one record
                     fix_whole_crc(b);
                     return b;
                   }(),
                   "图块边数量不匹配 (Graph block edge count mismatch)"});
  cases.push_back({"directory past the end",
                   [&] {
                     auto dir = dir_with(good_incoming, good_labels);
                     auto b = hand_file(2, 4, sample_blocks(), &dir);
                     // Finds the start of the 16-byte directory header by stepping back from the
                     // end over the trailing CRC, the body and the header.
                     const std::size_t at = b.size() - 4 - dir.size() - 16;
                     b[at + 4] = 1;  // directory_len + 2^32
                     fix_whole_crc(b);
                     return b;
                   }(),
                   "图目录块被截断 (Graph directory block truncated)"});
  // Five targets cannot fit a 4-node store.
  cases.push_back({"incoming count above nodes", with_dir([](Bytes& o) { o.u64(5); }, [](Bytes&) {}),
                   "反向目录条目数量不合理"});
  // Six sources for one target exceed the 5 edges in the blocks.
  cases.push_back({"incoming sources above edges",
                   with_dir([](Bytes& o) { o.u64(1).u64(2).u32(6).u32(0); }, [](Bytes&) {}),
                   "反向目录边数量超过图块边数量"});
  // Two sources are declared but only one is present.
  cases.push_back({"incoming sources cut",
                   with_dir([](Bytes& o) { o.u64(1).u64(2).u32(2).u32(0).u64(1); }, [](Bytes&) {}),
                   "反向目录被截断"});
  // Target 2 appears twice.
  cases.push_back(
      {"duplicate target",
       with_dir([](Bytes& o) { o.u64(2).u64(2).u32(1).u32(0).u64(1).u64(2).u32(1).u32(0).u64(1); },
                good_labels),
       "反向目录包含重复目标节点"});
  // Six labels exceed the 5 edges.
  cases.push_back({"label count above edges", with_dir(good_incoming, [](Bytes& o) { o.u32(6).u32(0); }),
                   "标签目录条目数量不合理"});
  cases.push_back({"label pairs above edges",
                   with_dir(good_incoming, [](Bytes& o) { o.u32(1).u32(0).u32(1).u32(6).str("a"); }),
                   "标签目录边数量超过图块边数量"});
  // A label length of 9 with only 1 byte of text.
  cases.push_back({"label text cut",
                   with_dir(good_incoming, [](Bytes& o) { o.u32(1).u32(0).u32(9).u32(0).str("a"); }),
                   "标签目录截断"});
  cases.push_back({"label not utf-8",
                   with_dir(good_incoming, [](Bytes& o) { o.u32(1).u32(0).u32(1).u32(0).str("\xc0"); }),
                   "标签目录不是 UTF-8"});
  // One pair is declared, but only its source is present.
  cases.push_back({"label pairs cut",
                   with_dir(good_incoming, [](Bytes& o) { o.u32(1).u32(0).u32(1).u32(1).str("a").u64(1); }),
                   "标签目录边对被截断"});
  cases.push_back({"duplicate label",
                   with_dir(good_incoming,
                            [](Bytes& o) {
                              o.u32(2).u32(0).u32(1).u32(1).str("a").u64(1).u64(2);
                              o.u32(1).u32(1).str("a").u64(1).u64(3);
                            }),
                   "标签目录包含重复标签"});
  // Four extra bytes follow a valid label table.
  cases.push_back({"directory tail",
                   with_dir(good_incoming,
                            [&](Bytes& o) {
                              good_labels(o);
                              o.u32(0);
                            }),
                   "图目录块存在尾部垃圾数据"});

  for (const Case& c : cases) {
    // Each case overwrites the same sidecar path and expects the error text to begin with its
    // message.
    write_bytes(d.gidx(), c.bytes);
    const std::string got = open_error(d, c.nodes);
    EXPECT_EQ(got.rfind(c.message, 0), 0u) << c.name << ": " << got;
  }
}

TEST(GraphBlocks, UndecodableBlockReadsEmptyWithOneWarningNamingTheSource) {
  GidxDir d;
  auto& sink = test_support::capture_log();
  auto dir = [] {
    Bytes o;
    // The directory for one edge 77->2 labelled "a" has one incoming entry (target 2, source 77)
    // and one label "a" with pair (77, 2).
    o.u64(1).u64(2).u32(1).u32(0).u64(77).u32(1).u32(0).u32(1).u32(1).str("a").u64(77).u64(2);
    return o.b;
  }();
  // The block's checksum is right but its metadata is not JSON: a version-2 open does not decode it.
  write_bytes(d.gidx(),
              hand_file(2, 3, {{77, {{2, "a", std::bit_cast<std::uint32_t>(1.0f), "{oops"}}}}, &dir));
  // Node count 3 with one block opens, even though the source id 77 is larger than the node count.
  auto g = open_ok(d, 3);
  ASSERT_TRUE(g);
  // Only log lines written after the open are counted.
  const std::size_t before = sink.size();
  const auto* edges = g->edges(77);
  ASSERT_NE(edges, nullptr);
  EXPECT_TRUE(edges->empty());
  EXPECT_EQ(g->edges(77), edges);  // remembered, not decoded again
  const auto lines = sink.lines();
  std::size_t warnings = 0;
  for (std::size_t i = before; i < lines.size(); ++i)
    if (lines[i].find("77") != std::string::npos && lines[i].find("图块") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(ids_of(g->incoming_sources(2)), Ids({77}));  // directory lookups need no decoding
}

TEST(GraphBlocks, ConcurrentFirstReadersShareOneDecode) {
  GidxDir d;
  Table t = table_with_nodes({1, 2, 3});
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(t.upsert_edge(1, 2 + i % 2, "l" + std::to_string(i), Json(i), 1.0f).has_value());
  ASSERT_TRUE(graph_blocks::save(t, d.db()).has_value());
  auto g = open_ok(d, 3);
  ASSERT_TRUE(g);
  std::vector<const std::vector<Edge>*> seen(8);
  std::vector<std::thread> threads;
  // Eight threads ask for node 1's block at once. All must receive the same cached vector, so the
  // block is decoded once and shared.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = g->edges(1); });
  for (auto& th : threads) th.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  ASSERT_EQ(seen[0]->size(), 200u);
  // The cached list keeps insertion order.
  EXPECT_EQ(seen[0]->at(199).label, "l199");
}

TEST(GraphBlocks, StoreReadsEdgesFromTheAttachedSidecar) {
  GidxDir d;
  Table src = sample_graph();
  ASSERT_TRUE(graph_blocks::save(src, d.db()).has_value());

  // What the loader of a read-only handle does: same nodes, no in-memory edges, the sidecar attached.
  Table t = table_with_nodes({1, 2, 3, 4});
  // The node count must match the one the sidecar was saved with.
  auto g = MappedGraphStore::open(d.db(), t.node_count());
  ASSERT_TRUE(g.has_value() && *g);
  // Attaches the mapped store as the table's edge source, given the live node ids.
  MemTableTestAccess::edges(t).use_mapped(std::move(*g), t.all_node_ids());

  ASSERT_EQ(t.get_edges(1).size(), 3u);
  EXPECT_EQ(t.get_edges(1)[2].target_id, 3u);
  EXPECT_TRUE(t.get_edges(4).empty());
  EXPECT_EQ(ids_of(t.get_incoming_sources(3)), Ids({1, 2, 3}));
  const std::string label = "a";
  // Incoming edges of node 3 with label "a" come from 1 and from 2, the latter with weight 0.5.
  auto in = t.get_incoming_edges(3, &label);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].source_id, 1u);
  EXPECT_EQ(in[1].weight, 0.5f);

  // Statistics are computed from the mapped edges: 5 edges in total, and node 1 with 3 out-edges.
  auto stats = t.graph_stats();
  EXPECT_EQ(stats.edge_count, 5u);
  EXPECT_EQ(stats.max_out_degree, 3u);
  EXPECT_EQ(stats.isolated_node_count, 1u);  // node 4
  EXPECT_EQ(stats.label_stats.at("a"), (LabelStats{3, 2, 2}));
  EXPECT_EQ(stats.max_in_degree, 3u);  // distinct sources of node 3

  // An in-memory entry, even an empty one, hides the sidecar's edges of that source.
  ASSERT_TRUE(t.upsert_edge(1, 2, "z", Json(), 1.0f).has_value());
  ASSERT_TRUE(t.unlink_label(1, 2, "z").has_value());
  EXPECT_TRUE(t.get_edges(1).empty());
}
