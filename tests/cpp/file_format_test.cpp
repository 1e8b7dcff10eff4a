/*
 * Tests the main database file's writer and reader in storage/file_format against exact byte
 * layouts. Files come from two sources: RawFile assembles version 5, 6 and 7 files by hand,
 * including damaged layouts, and sample_image feeds the real writer. Each file goes into a TempDir
 * and is read back through read_main_file_image, and the tests check the result's content or the
 * error's kind and exact text. save_mmap writes the vector-file layout as P.vec, then P, then the
 * flush marker, and the marker tests break that sequence on purpose. A seeded mutation loop at the
 * end feeds randomly damaged copies to the reader.
 */
#include "storage/file_format.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "file_bytes.hpp"
#include "io/fs.hpp"
#include "io/le_cursor.hpp"
#include "storage/flush_marker.hpp"
#include "temp_dir.hpp"

using namespace vizodozav;
using namespace vizodozav::file_format;

namespace {

using test_support::Bytes;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

// Appends n raw bytes from p. The u16, u32 and u64 helpers below pass little-endian encodings
// through it, so every hand-built file uses the format's byte order.
void append(Bytes& b, const void* p, std::size_t n) {
  auto* c = static_cast<const std::uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}
void u16(Bytes& b, std::uint16_t v) {
  std::uint8_t t[2];
  io::store_le<std::uint16_t>(t, v);
  append(b, t, 2);
}
void u32(Bytes& b, std::uint32_t v) {
  std::uint8_t t[4];
  io::store_le<std::uint32_t>(t, v);
  append(b, t, 4);
}
void u64(Bytes& b, std::uint64_t v) {
  std::uint8_t t[8];
  io::store_le<std::uint64_t>(t, v);
  append(b, t, 8);
}
// Appends only the string's bytes, with no length prefix or terminator, so callers write any
// length field themselves before calling it.
void text(Bytes& b, std::string_view s) {
  append(b, s.data(), s.size());
}

// Builds main files byte by byte, independently of the writer, so that old versions and damaged
// layouts can be made. Offsets are computed unless overridden after build().
struct RawFile {
  // One edge record as build() lays it out: src and dst as u64, a u16 label length and the label,
  // then the weight's f32 bits as u32. Version 7 adds a u32 metadata length and the metadata text,
  // which makes a record 26 bytes plus label and metadata; other versions use 22 bytes plus the
  // label.
  struct Edge {
    std::uint64_t src, dst;
    std::string label;
    float weight;
    std::string meta;  // version 7 only
  };
  // The defaults describe a valid, empty version 7 file with dim 2 and next_id 10, so each test
  // changes only the fields it needs.
  std::uint16_t version = 7;
  std::uint32_t dim = 2;
  std::uint64_t next_id = 10;
  // Slot records in file order as (node id, payload text). Id 0 with empty text is how a free slot
  // is written.
  std::vector<std::pair<std::uint64_t, std::string>> slots;
  Bytes vectors;  // embedded when non-empty or `rom`
  // Only this flag decides the layout in build(). When it is true, vector_offset points right
  // after the payloads and `vectors` is copied there. When it is false, vector_offset is 0 and no
  // vector bytes are written at all.
  bool rom = false;
  std::vector<Edge> edges;
  Bytes edge_tail;  // stray bytes after the last edge record
  Bytes bq;         // the whole signature block; default: an empty "UBQF" block (or a v5 zero count)
  // When this is true, build() ignores `bq` and writes the default block for the version; set it
  // false to have `bq` written verbatim.
  bool bq_default = true;

  // Serialises each section first so that every header offset can be computed from the real
  // section sizes. edge_tail is appended to the edge bytes before the signature-block offset is
  // taken, so the stray bytes count as part of the edge section.
  Bytes build() const {
    Bytes payload;
    for (const auto& [id, t] : slots) {
      u64(payload, id);
      u32(payload, static_cast<std::uint32_t>(t.size()));
      text(payload, t);
    }
    Bytes edge_bytes;
    for (const auto& e : edges) {
      u64(edge_bytes, e.src);
      u64(edge_bytes, e.dst);
      u16(edge_bytes, static_cast<std::uint16_t>(e.label.size()));
      text(edge_bytes, e.label);
      u32(edge_bytes, std::bit_cast<std::uint32_t>(e.weight));
      // Only version 7 writes metadata. For versions 5 and 6 the meta field is ignored, which lets
      // the older-version tests reuse Edge values unchanged.
      if (version == 7) {
        u32(edge_bytes, static_cast<std::uint32_t>(e.meta.size()));
        text(edge_bytes, e.meta);
      }
    }
    edge_bytes.insert(edge_bytes.end(), edge_tail.begin(), edge_tail.end());
    // The default block for versions 6 and 7 is the magic, block version 1, 48 chunks and a count
    // of 0, 16 bytes in all. Version 5 gets only an 8-byte count of 0.
    Bytes block = bq;
    if (bq_default) {
      block.clear();
      if (version == 5) {
        u64(block, 0);
      } else {
        text(block, "UBQF");
        u16(block, 1);
        u16(block, 48);
        u64(block, 0);
      }
    }
    // The header is 58 bytes, so payloads start at 58. For example, one slot with text "{}" ends
    // at 58 + 12 + 2 = 72.
    const std::uint64_t payload_end = 58 + payload.size();
    const std::uint64_t vector_offset = rom ? payload_end : 0;
    // Without rom the edges follow the payloads directly, so edge_offset equals the payload end
    // even when `vectors` holds bytes.
    const std::uint64_t edge_offset = payload_end + (rom ? vectors.size() : 0);
    Bytes out;
    // Header fields in order: magic at 0, version at 4, dim at 6, next_id at 10, node count at 18,
    // then the payload, vector, edge and signature-block offsets at 26, 34, 42 and 50. These are
    // the positions the OFF_ constants name.
    text(out, "UVDB");
    u16(out, version);
    u32(out, dim);
    u64(out, next_id);
    // The node count is the number of slot records, free ones included.
    u64(out, slots.size());
    u64(out, 58);
    u64(out, vector_offset);
    u64(out, edge_offset);
    u64(out, edge_offset + edge_bytes.size());
    out.insert(out.end(), payload.begin(), payload.end());
    if (rom) out.insert(out.end(), vectors.begin(), vectors.end());
    out.insert(out.end(), edge_bytes.begin(), edge_bytes.end());
    out.insert(out.end(), block.begin(), block.end());
    return out;
  }
};

// Header field offsets.
constexpr std::size_t OFF_VERSION = 4, OFF_DIM = 6, OFF_NODE_COUNT = 18, OFF_PAYLOAD = 26, OFF_VECTOR = 34,
                      OFF_EDGE = 42, OFF_BQ = 50;

// Overwrites a little-endian field in place without growing b, so off plus the field width must
// lie inside the buffer.
void patch_u64(Bytes& b, std::size_t off, std::uint64_t v) {
  io::store_le<std::uint64_t>(b.data() + off, v);
}
void patch_u16(Bytes& b, std::size_t off, std::uint16_t v) {
  io::store_le<std::uint16_t>(b.data() + off, v);
}
// Reads a header offset back from a built or saved file, so tests can compute section sizes from
// them.
std::uint64_t field64(const Bytes& b, std::size_t off) {
  return io::load_le<std::uint64_t>(b.data() + off);
}

// Packs floats as their raw bit patterns in little-endian order, which is the byte form the vector
// tests compare against. For example, {1, 2} gives 8 bytes.
Bytes f32_bytes(std::initializer_list<float> v) {
  Bytes b;
  for (float f : v) u32(b, std::bit_cast<std::uint32_t>(f));
  return b;
}

// A small image: three slots (the middle one free), two nodes with edges, embedded f32 vectors, signatures.
MainFileImage sample_image() {
  // Three slots at dim 2 need 3 × 2 × 4 = 24 vector bytes. The free slot (id 0, empty payload)
  // still has its two floats, and next_id 4 lies above the largest id, 3.
  MainFileImage img;
  img.header.dim = 2;
  img.header.next_id = 4;
  img.slot_ids = {1, 0, 3};
  img.payloads = {R"({"a":1})", "", R"({"name":"三"})"};
  img.vectors = f32_bytes({1.0f, 2.0f, 0.5f, 0.25f, -1.0f, 3.0f});
  // The first edge has default, null metadata, which the writer stores as the 4-byte text "null".
  // The other edges cover object and array metadata, a negative weight and multi-byte UTF-8
  // labels.
  img.edges.push_back(ImageEdge{1, 3, "related", 1.0f, Json()});
  img.edges.push_back(ImageEdge{1, 3, "knows", 0.5f, Json::parse(R"({"since":2020,"tags":["x"]})")});
  img.edges.push_back(ImageEdge{3, 1, "边", -2.5f, Json::parse("[1,2.5,null]")});
  // One signature of BQ_SIGNATURE_WORDS words per slot. Multiplying the index by an odd constant
  // gives every word a distinct value, so a swapped or dropped word shows up in the comparison.
  img.bq_words.assign(3 * BQ_SIGNATURE_WORDS, 0);
  for (std::size_t i = 0; i < img.bq_words.size(); ++i) img.bq_words[i] = i * 0x9E3779B97F4A7C15ull;
  return img;
}

// Compares everything except the layout and the vector data, because those arrive in vectors or
// vector_map depending on the layout. Callers check the vector data themselves.
void expect_same_content(const MainFileImage& want, const MainFileImage& got) {
  EXPECT_EQ(got.header.dim, want.header.dim);
  EXPECT_EQ(got.header.next_id, want.header.next_id);
  EXPECT_EQ(got.slot_ids, want.slot_ids);
  EXPECT_EQ(got.payloads, want.payloads);
  ASSERT_EQ(got.edges.size(), want.edges.size());
  for (std::size_t i = 0; i < want.edges.size(); ++i) {
    EXPECT_EQ(got.edges[i].src, want.edges[i].src);
    EXPECT_EQ(got.edges[i].dst, want.edges[i].dst);
    EXPECT_EQ(got.edges[i].label, want.edges[i].label);
    EXPECT_EQ(got.edges[i].weight, want.edges[i].weight);
    // Metadata is compared with json_equal rather than as text, and the received value is dumped
    // when they differ.
    EXPECT_TRUE(json_equal(got.edges[i].metadata, want.edges[i].metadata)) << got.edges[i].metadata.dump();
  }
  EXPECT_EQ(got.bq_words, want.bq_words);
}

// Expects a Corrupted error with exactly this text.
void expect_corrupted(const Result<MainFileImage>& r, std::string_view text) {
  // A failed ASSERT returns only from this helper. The calling test goes on, and when a load
  // unexpectedly succeeds, the expected text is printed instead of the kind and text checks.
  ASSERT_FALSE(r.has_value()) << "expected: " << text;
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupted) << r.error().message();
  EXPECT_EQ(r.error().text(), text);
}

// The exact text the reader gives whenever the flush marker does not vouch for the current P and
// P.vec together.
constexpr std::string_view GENERATION_REFUSED =
    "拒绝不完整的 .udb/.vec generation：.flush_ok 缺失或不匹配，WAL 不能证明基础向量可完整重建";

// Writes an image in the vector-file layout the way a save does: P.vec, then P, then the marker.
void save_mmap(const std::string& p, const MainFileImage& img) {
  // An image without vectors must leave no stale P.vec behind, since the reader refuses a P.vec
  // that has no matching marker.
  if (img.vectors.empty()) {
    std::filesystem::remove(p + ".vec");
  } else {
    ASSERT_TRUE(fs::write_file_atomically(p + ".vec", img.vectors).has_value());
  }
  // P is written only after P.vec is complete.
  ASSERT_TRUE(save_main_file_image(p, img, 4, StorageMode::Mmap).has_value());
  // The marker comes last, after both files, so it describes the finished generation. Stopping
  // before this step leaves a generation the reader refuses.
  ASSERT_TRUE(write_flush_marker(p).has_value());
}

}  // namespace

// Zero slots, edges and signatures give the 58 header bytes with all three section offsets at 58,
// plus the 16-byte default signature block: 74 bytes.
TEST(MainFileLayout, EmptyStoreIsThe74ByteFile) {
  TempDir d;
  const auto p = d.path("db.udb");
  MainFileImage empty;
  empty.header.dim = 3;
  empty.header.next_id = 1;
  // The vector-file layout writes vector_offset 0 even though there are no vectors to put
  // elsewhere.
  ASSERT_TRUE(save_main_file_image(p, empty, 4, StorageMode::Mmap).has_value());
  Bytes want;
  text(want, "UVDB");
  u16(want, 7);
  u32(want, 3);
  u64(want, 1);
  u64(want, 0);
  u64(want, 58);
  u64(want, 0);
  u64(want, 58);
  u64(want, 58);
  text(want, "UBQF");
  u16(want, 1);
  u16(want, 48);
  u64(want, 0);
  ASSERT_EQ(want.size(), 74u);
  EXPECT_EQ(read_bytes(p), want);
  // The save writes through P.tmp, and that file must be gone once the save returns.
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));

  // Without P.vec it reads through the embedded path as an empty store.
  auto img = read_main_file_image(p, 4);
  ASSERT_TRUE(img.has_value()) << img.error().message();
  // Compare VectorFileLayoutWithoutVectorFileNamesTheMissingFile: there, with slots present, the
  // same missing P.vec is an error.
  EXPECT_EQ(img->layout, StorageMode::Rom);
  EXPECT_EQ(img->header.dim, 3u);
  EXPECT_EQ(img->header.next_id, 1u);
  EXPECT_TRUE(img->slot_ids.empty());
  // A block with count 0 yields no words and bq_chunks 0, even though its header stores 48 chunks.
  EXPECT_TRUE(img->bq_words.empty());
  EXPECT_EQ(img->bq_chunks, 0);

  // The embedded layout differs only in vector_offset.
  ASSERT_TRUE(save_main_file_image(p, empty, 4, StorageMode::Rom).has_value());
  // With no slots, the embedded layout's vector_offset is the payload end, which here is 58.
  patch_u64(want, OFF_VECTOR, 58);
  EXPECT_EQ(read_bytes(p), want);
}

TEST(MainFileLayout, RoundTripEmbeddedVectors) {
  TempDir d;
  const auto p = d.path("db.udb");
  const MainFileImage want = sample_image();
  ASSERT_TRUE(save_main_file_image(p, want, 4, StorageMode::Rom).has_value());
  auto got = read_main_file_image(p, 4);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->layout, StorageMode::Rom);
  EXPECT_EQ(got->header.version, 7);
  expect_same_content(want, *got);
  EXPECT_EQ(got->vectors, want.vectors);
  // The writer stores 48 chunks per signature, and they come back as bq_chunks.
  EXPECT_EQ(got->bq_chunks, 48);
  // Metadata is written as compact text, JSON null as "null": 26 + label + metadata bytes per edge.
  const Bytes raw = read_bytes(p);
  // The edge section spans from edge_offset up to the signature-block offset.
  const std::uint64_t edge_bytes = field64(raw, OFF_BQ) - field64(raw, OFF_EDGE);
  // The three terms are "related" with "null" metadata, "knows" with its object text, and the
  // multi-byte label with the array text.
  EXPECT_EQ(edge_bytes, (26 + 7 + 4) + (26 + 5 + std::string(R"({"since":2020,"tags":["x"]})").size()) +
                            (26 + std::string("边").size() + std::string("[1,2.5,null]").size()));
  // A free slot is 12 zero bytes and keeps its index.
  EXPECT_EQ(field64(raw, OFF_VECTOR), 58 + (12 + 7) + 12 + (12 + std::string(R"({"name":"三"})").size()));
}

TEST(MainFileLayout, RoundTripVectorFile) {
  TempDir d;
  const auto p = d.path("db.udb");
  const MainFileImage want = sample_image();
  save_mmap(p, want);
  const Bytes raw = read_bytes(p);
  // vector_offset 0 marks the vector-file layout, and the edges then begin right where the
  // payloads end.
  EXPECT_EQ(field64(raw, OFF_VECTOR), 0u);
  EXPECT_EQ(field64(raw, OFF_EDGE), 58 + (12 + 7) + 12 + (12 + std::string(R"({"name":"三"})").size()));

  auto got = read_main_file_image(p, 4);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->layout, StorageMode::Mmap);
  EXPECT_EQ(got->vec_path, p + ".vec");
  expect_same_content(want, *got);
  // In this layout the vector data comes back as a private mapping of P.vec covering the 24 bytes.
  ASSERT_EQ(got->vector_map.size(), want.vectors.size());
  EXPECT_EQ(0, std::memcmp(got->vector_map.data(), want.vectors.data(), want.vectors.size()));
  // The map is private: writing to it never reaches the file.
  got->vector_map.data()[0] ^= 0xFF;
  EXPECT_EQ(read_bytes(p + ".vec"), want.vectors);

  // Saved again in the embedded layout, the same content comes back.
  MainFileImage rom = std::move(*got);
  rom.vectors = want.vectors;
  ASSERT_TRUE(save_main_file_image(p, rom, 4, StorageMode::Rom).has_value());
  // Removing P.vec and the marker shows that the embedded file loads on its own.
  std::filesystem::remove(p + ".vec");
  std::filesystem::remove(p + ".flush_ok");
  auto again = read_main_file_image(p, 4);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  expect_same_content(want, *again);
  EXPECT_EQ(again->vectors, want.vectors);
}

TEST(MainFileLayout, VectorFileNeedsAMatchingMarker) {
  TempDir d;
  const auto p = d.path("db.udb");
  const MainFileImage img = sample_image();
  save_mmap(p, img);

  // Marker missing.
  std::filesystem::rename(p + ".flush_ok", p + ".flush_ok.saved");
  expect_corrupted(read_main_file_image(p, 4), GENERATION_REFUSED);
  std::filesystem::rename(p + ".flush_ok.saved", p + ".flush_ok");
  // Restoring the marker makes the same files load again, so the refusal came from the marker
  // alone.
  ASSERT_TRUE(read_main_file_image(p, 4).has_value());

  // A vector byte changed in place (same size): the version 2 marker's CRC no longer matches.
  Bytes vec = read_bytes(p + ".vec");
  vec[1] ^= 1;
  write_bytes(p + ".vec", vec);
  expect_corrupted(read_main_file_image(p, 4), GENERATION_REFUSED);
  vec[1] ^= 1;
  write_bytes(p + ".vec", vec);

  // P rewritten after the marker (a crash between P and the marker).
  MainFileImage newer = sample_image();
  newer.header.next_id = 99;
  // Saving P without a new marker simulates a crash between P and the marker, so the old marker no
  // longer matches P.
  ASSERT_TRUE(save_main_file_image(p, newer, 4, StorageMode::Mmap).has_value());
  expect_corrupted(read_main_file_image(p, 4), GENERATION_REFUSED);

  // Even an image without slots is refused when P.vec exists without a matching marker.
  MainFileImage empty;
  empty.header.dim = 2;
  // This direct save leaves the earlier P.vec on disk, and the marker no longer matches.
  ASSERT_TRUE(save_main_file_image(p, empty, 4, StorageMode::Mmap).has_value());
  expect_corrupted(read_main_file_image(p, 4), GENERATION_REFUSED);
}

// A save appends new vectors to P.vec before it replaces P and the marker; a crash in between must
// leave the previous image loadable (the log still holds the changes).
TEST(MainFileLayout, LongerVectorFileFromAnInterruptedSaveLoadsItsVouchedPrefix) {
  TempDir d;
  const auto p = d.path("db.udb");
  const MainFileImage img = sample_image();
  save_mmap(p, img);
  // Appending two floats grows P.vec by 8 bytes beyond what the marker records.
  Bytes vec = read_bytes(p + ".vec");
  const Bytes appended = f32_bytes({7.0f, 8.0f});
  vec.insert(vec.end(), appended.begin(), appended.end());
  write_bytes(p + ".vec", vec);

  auto got = read_main_file_image(p, 4);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->layout, StorageMode::Mmap);
  // Only the 24-byte prefix the marker covers is mapped; the 8 appended bytes are ignored.
  ASSERT_EQ(got->vector_map.size(), img.vectors.size());
  EXPECT_EQ(0, std::memcmp(got->vector_map.data(), img.vectors.data(), img.vectors.size()));

  // The prefix itself must still be the one the marker describes.
  vec[0] ^= 0x40;
  write_bytes(p + ".vec", vec);
  expect_corrupted(read_main_file_image(p, 4), GENERATION_REFUSED);
}

TEST(MainFileLayout, VectorFileShorterThanTheSlotsIsRefused) {
  TempDir d;
  const auto p = d.path("db.udb");
  MainFileImage img = sample_image();
  // Three slots at dim 2 need 24 bytes, but only 20 remain, which the error reports as a 20-byte
  // file when at least 24 were expected.
  img.vectors.resize(img.vectors.size() - 4);  // one element short
  save_mmap(p, img);                           // the marker matches the short file
  auto r = read_main_file_image(p, 4);
  expect_corrupted(r, "向量文件大小不匹配 (Vec file size mismatch): 文件 20 字节, 预期最少 24 字节");
}

TEST(MainFileLayout, VectorFileLayoutWithoutVectorFileNamesTheMissingFile) {
  TempDir d;
  const auto p = d.path("db.udb");
  const std::string missing = "缺少向量文件 (missing vector file) " + p + ".vec";
  // Read as embedded vectors these failed with "Vector block exceeds file size" (large vectors) or
  // "Payload block overflow" (small ones): the error now says what is wrong.
  MainFileImage img = sample_image();
  // With dim 4096 the vectors take 3 × 4096 × 4 = 49152 bytes. The second save uses the small
  // sample, so both sizes must give the same missing-file error.
  img.header.dim = 4096;
  img.vectors.assign(3 * 4096 * 4, 0);
  save_mmap(p, img);
  std::filesystem::remove(p + ".vec");
  expect_corrupted(read_main_file_image(p, 4), missing);
  save_mmap(p, sample_image());
  std::filesystem::remove(p + ".vec");
  expect_corrupted(read_main_file_image(p, 4), missing);
}

TEST(MainFileLayout, OlderVersionsBuiltByHand) {
  TempDir d;
  const auto p = d.path("db.udb");

  // Version 6: a "UBQF" block, no edge metadata.
  RawFile v6;
  // Version 6 uses the "UBQF" signature block, but its edges carry no metadata.
  v6.version = 6;
  v6.slots = {{5, R"({"k":"v"})"}, {0, ""}, {6, "[]"}};
  v6.rom = true;
  v6.vectors = f32_bytes({1, 2, 3, 4, 5, 6});
  v6.edges = {{5, 6, "a", 1.5f, ""}, {6, 5, "b", 2.0f, ""}};
  v6.bq_default = false;
  text(v6.bq, "UBQF");
  u16(v6.bq, 1);
  u16(v6.bq, 2);  // two words per signature
  // A count of 1 signature, so the block holds 1 × 2 words.
  u64(v6.bq, 1);
  u64(v6.bq, 0xAAAA);
  u64(v6.bq, 0xBBBB);
  write_bytes(p, v6.build());
  auto got = read_main_file_image(p, 4);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->header.version, 6);
  EXPECT_EQ(got->slot_ids, (std::vector<std::uint64_t>{5, 0, 6}));
  ASSERT_EQ(got->edges.size(), 2u);
  EXPECT_TRUE(got->edges[0].metadata.is_null());
  EXPECT_EQ(got->edges[1].label, "b");
  EXPECT_EQ(got->bq_chunks, 2);
  // Short signatures are widened to BQ_SIGNATURE_WORDS words, with zeros after the stored words.
  ASSERT_EQ(got->bq_words.size(), BQ_SIGNATURE_WORDS);
  EXPECT_EQ(got->bq_words[0], 0xAAAAu);
  EXPECT_EQ(got->bq_words[1], 0xBBBBu);
  for (std::size_t i = 2; i < BQ_SIGNATURE_WORDS; ++i) EXPECT_EQ(got->bq_words[i], 0u);

  // Saved again it becomes version 7 with "null" metadata texts, and reads back the same.
  ASSERT_TRUE(save_main_file_image(p, *got, 4, StorageMode::Rom).has_value());
  const Bytes raw = read_bytes(p);
  // The version field sits at offset 4.
  EXPECT_EQ(io::load_le<std::uint16_t>(raw.data() + OFF_VERSION), 7);
  // Two edges, each with a one-byte label and "null" metadata: 2 × (26 + 1 + 4) = 62 bytes.
  EXPECT_EQ(field64(raw, OFF_BQ) - field64(raw, OFF_EDGE), 2u * (26 + 1 + 4));
  auto again = read_main_file_image(p, 4);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(again->edges[1].metadata.is_null());

  // Version 6 bytes labelled version 7 lack the metadata length.
  RawFile one_edge = v6;
  // A single edge "a" is 23 bytes in version 6. Read as version 7, it is used up through the
  // weight, and the 4-byte metadata length would lie past the edge section.
  one_edge.edges.pop_back();
  Bytes as7 = one_edge.build();
  patch_u16(as7, OFF_VERSION, 7);
  write_bytes(p, as7);
  expect_corrupted(read_main_file_image(p, 4), "边元数据被截断");

  // Version 5: a bare count and 32-word signatures; words 32 to 47 read as 0.
  RawFile v5;
  v5.version = 5;
  v5.slots = {{1, "{}"}};
  v5.rom = true;
  v5.vectors = f32_bytes({1, 1});
  v5.edges = {{1, 1, "self", 1.0f, ""}};
  v5.bq_default = false;
  // A count of 2 followed by 64 words gives 64 / 2 = 32 words per signature, which loads as 32
  // chunks.
  u64(v5.bq, 2);
  for (std::uint64_t w = 0; w < 64; ++w) u64(v5.bq, w + 1);
  write_bytes(p, v5.build());
  got = read_main_file_image(p, 4);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->bq_chunks, 32);
  ASSERT_EQ(got->bq_words.size(), 2 * BQ_SIGNATURE_WORDS);
  // Word 31 is the 32nd word written, value 32. Index BQ_SIGNATURE_WORDS starts the second
  // signature, whose first stored word is 33.
  EXPECT_EQ(got->bq_words[31], 32u);
  EXPECT_EQ(got->bq_words[32], 0u);
  EXPECT_EQ(got->bq_words[BQ_SIGNATURE_WORDS], 33u);
  EXPECT_EQ(got->bq_words[BQ_SIGNATURE_WORDS + 31], 64u);
  EXPECT_EQ(got->bq_words[BQ_SIGNATURE_WORDS + 47], 0u);
  EXPECT_TRUE(got->edges[0].metadata.is_null());
}

TEST(MainFileLayout, Version5SignatureBlockGeometry) {
  TempDir d;
  const auto p = d.path("db.udb");
  struct Case {
    const char* name;
    std::uint64_t count;
    std::size_t words;  // total words after the count
    std::size_t trailing;
    const char* error;  // nullptr: loads
  };
  // In the geometry messages, bytes after the count are divided by the count. For example, 64
  // words are 512 bytes, which 3 signatures cannot share evenly; 32 words plus 4 bytes are 260;
  // and 40 words for one signature are neither 32 nor 48 chunks.
  const Case cases[] = {
      {"empty", 0, 0, 0, nullptr},
      {"empty with trailing byte", 0, 0, 1,
       "v5 BQ 空块后存在多余数据 (Trailing data after empty v5 BQ block)"},
      {"48 words", 1, 48, 0, nullptr},
      {"40 words", 1, 40, 0, "v5 BQ 签名布局未知 (Unknown v5 BQ signature layout): 40 chunks"},
      {"uneven", 3, 64, 0, "v5 BQ 块长度与签名数量不匹配 (Invalid v5 BQ block geometry): 512 / 3"},
      {"not whole words", 1, 32, 4, "v5 BQ 块长度与签名数量不匹配 (Invalid v5 BQ block geometry): 260 / 1"},
      {"count above rest", 1000, 32, 0,
       "v5 BQ 块长度与签名数量不匹配 (Invalid v5 BQ block geometry): 256 / 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawFile f;
    f.version = 5;
    f.bq_default = false;
    u64(f.bq, c.count);
    for (std::size_t i = 0; i < c.words; ++i) u64(f.bq, i);
    // Appends the case's trailing zero bytes after the whole words.
    f.bq.resize(f.bq.size() + c.trailing, 0);
    write_bytes(p, f.build());
    auto r = read_main_file_image(p, 4);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
    } else {
      expect_corrupted(r, c.error);
    }
  }
  // Fewer than 8 bytes for the count.
  RawFile f;
  f.version = 5;
  f.bq_default = false;
  // Three bytes cannot hold the 8-byte count.
  f.bq = {0, 0, 0};
  write_bytes(p, f.build());
  expect_corrupted(read_main_file_image(p, 4), "BQ 块缺少计数字段 (BQ count field truncated)");
}

// Each check of the reader, on a damaged copy of a good file, with its exact text.
TEST(MainFileReader, EveryCheckReportsItsText) {
  TempDir d;
  const auto p = d.path("db.udb");
  RawFile good;
  good.slots = {{1, R"({"a":1})"}, {2, "{}"}};
  good.rom = true;
  good.vectors = f32_bytes({1, 2, 3, 4});
  good.edges = {{1, 2, "l", 1.0f, "{}"}};
  const Bytes base = good.build();
  const std::uint64_t len = base.size();
  // The signature-block and edge offsets are taken from the built header, so the cases below can
  // patch fields relative to them.
  const std::uint64_t bq = field64(base, OFF_BQ);
  const std::uint64_t edge = field64(base, OFF_EDGE);
  // Offset of the second slot's json_len and of the first edge's fields.
  const std::size_t slot2 = 58 + 12 + 7;
  // In the edge record, src and dst take 16 bytes, so label_len is at +16, the one-byte label at
  // +18, the weight at +19 and the metadata length at +23.
  const std::size_t label_len_at = edge + 16, weight_at = edge + 18 + 1, meta_len_at = weight_at + 4;

  struct Case {
    std::string name;
    std::function<void(Bytes&)> mutate;
    std::string text;
  };
  // Each case damages one field of the good file. For example, "count" sets the signature count to
  // 1, so 48 chunks need 16 + 48 × 8 bytes and the file should be len + 384 bytes long. In "block
  // size", 2^62 nodes × dim 2 make 2^63 elements whose 4-byte size overflows, while 2^63 nodes
  // already overflow the element count. "block beyond file" starts the 16-byte vector block 8
  // bytes before the end.
  const std::vector<Case> cases = {
      {"57 bytes", [](Bytes& b) { b.resize(57); }, "文件头过小 (File too small for header)"},
      {"magic", [](Bytes& b) { std::memset(b.data(), 0, 4); },
       "文件魔数无效 (Invalid file magic): 期望 UVDB，实际 [0, 0, 0, 0]"},
      {"payload_offset", [&](Bytes& b) { patch_u64(b, OFF_PAYLOAD, len + 1); },
       fmt::format("payload_offset ({}) 超出文件大小 ({})，文件被截断 (file truncated)", len + 1, len)},
      {"edge_offset", [&](Bytes& b) { patch_u64(b, OFF_EDGE, len + 5); },
       fmt::format("edge_offset ({}) 超出文件大小 ({})，文件被截断 (file truncated)", len + 5, len)},
      {"bq_offset", [&](Bytes& b) { patch_u64(b, OFF_BQ, len + 1); },
       fmt::format("bq_offset ({}) 超出文件大小 ({})，文件被截断 (file truncated)", len + 1, len)},
      {"byte after the block", [](Bytes& b) { b.push_back(0); },
       fmt::format("BQ 块长度不匹配 (BQ block length mismatch): 期望 {}，实际 {}", len, len + 1)},
      {"block header cut", [&](Bytes& b) { patch_u64(b, OFF_BQ, len - 8); },
       "BQ 格式头被截断 (BQ format header truncated)"},
      {"block magic", [&](Bytes& b) { b[bq] = 'X'; }, "BQ 格式魔数无效 (Invalid BQ format magic)"},
      {"block version", [&](Bytes& b) { patch_u16(b, bq + 4, 2); },
       "不支持的 BQ 块版本 (Unsupported BQ block version): 2"},
      {"chunks 0", [&](Bytes& b) { patch_u16(b, bq + 6, 0); },
       "BQ chunks 超出范围 (BQ chunks out of range): 0"},
      {"chunks 49", [&](Bytes& b) { patch_u16(b, bq + 6, 49); },
       "BQ chunks 超出范围 (BQ chunks out of range): 49"},
      {"count times chunks", [&](Bytes& b) { patch_u64(b, bq + 8, 1ull << 62); }, "BQ 块长度溢出"},
      {"block end",
       [&](Bytes& b) {
         // Sets one chunk per signature, so count × 8 bytes still fits in 64 bits.
         patch_u16(b, bq + 6, 1);
         // (~0)/8 words of 8 bytes come just under 2^64 bytes, so the block's end offset overflows
         // rather than its length.
         patch_u64(b, bq + 8, (~0ull) / 8);
       },
       "BQ 块结束偏移溢出"},
      {"count", [&](Bytes& b) { patch_u64(b, bq + 8, 1); },
       fmt::format("BQ 块长度不匹配 (BQ block length mismatch): 期望 {}，实际 {}", len + 384, len)},
      {"element count", [](Bytes& b) { patch_u64(b, OFF_NODE_COUNT, 1ull << 63); },
       "向量元素数量溢出 (Vector element count overflow)"},
      {"block size", [](Bytes& b) { patch_u64(b, OFF_NODE_COUNT, 1ull << 62); },
       "向量块长度溢出 (Vector block size overflow)"},
      {"block end offset", [](Bytes& b) { patch_u64(b, OFF_VECTOR, ~0ull - 4); },
       "向量块结束偏移溢出 (Vector block end overflow)"},
      {"block beyond file", [&](Bytes& b) { patch_u64(b, OFF_VECTOR, len - 8); },
       "向量块超出文件大小 (Vector block exceeds file size)"},
      {"more slots than records", [](Bytes& b) { patch_u64(b, OFF_NODE_COUNT, 3); },
       "Payload 块溢出 (Payload block overflow)"},
      {"json_len", [&](Bytes& b) { io::store_le<std::uint32_t>(b.data() + slot2 + 8, 1000); },
       "JSON 数据溢出 (JSON data overflow)"},
      {"node id 0 with text", [&](Bytes& b) { patch_u64(b, slot2, 0); },
       "Payload 记录的节点 ID 为 0 (Payload record with node id 0)"},
      {"repeated node id", [&](Bytes& b) { patch_u64(b, slot2, 1); },
       "Payload 记录的节点 ID 重复 (Duplicate payload node id): 1"},
      {"label_len", [&](Bytes& b) { patch_u16(b, label_len_at, 500); },
       "边记录被截断 (Edge record truncated)"},
      {"label utf-8", [&](Bytes& b) { b[edge + 18] = 0xFF; },
       "标签解码错误 (Label decode error): invalid utf-8 sequence of 1 bytes from index 0"},
      {"weight NaN", [&](Bytes& b) { io::store_le<std::uint32_t>(b.data() + weight_at, 0x7FC00000u); },
       "边权重不是有限浮点数 (Edge weight is not finite)"},
      {"weight infinite", [&](Bytes& b) { io::store_le<std::uint32_t>(b.data() + weight_at, 0xFF800000u); },
       "边权重不是有限浮点数 (Edge weight is not finite)"},
      {"metadata_len", [&](Bytes& b) { io::store_le<std::uint32_t>(b.data() + meta_len_at, 3); }, "边元数据被截断"},
      {"vector_offset behind the payloads", [&](Bytes& b) { patch_u64(b, OFF_VECTOR, field64(base, OFF_VECTOR) + 4); },
       fmt::format("主数据文件头与各段大小不符 (main file header does not match its sections): {}: vector_offset = "
                   "{}，按各段应为 {}",
                   p, field64(base, OFF_VECTOR) + 4, field64(base, OFF_VECTOR))},
      {"payload_offset inside the header", [&](Bytes& b) { patch_u64(b, OFF_PAYLOAD, 50); },
       fmt::format("主数据文件头与各段大小不符 (main file header does not match its sections): {}: payload_offset = "
                   "50，按各段应为 58",
                   p)},
      {"edge section cut", [&](Bytes& b) { patch_u64(b, OFF_EDGE, bq - 1); },
       fmt::format("主数据文件头与各段大小不符 (main file header does not match its sections): {}: edge_offset = "
                   "{}，按各段应为 {}",
                   p, bq - 1, edge)},
  };
  // Every case starts from an unmodified copy of base, so the damages never combine.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = base;
    c.mutate(b);
    write_bytes(p, b);
    expect_corrupted(read_main_file_image(p, 4), c.text);
  }

  // A header field read outside the buffer names the field and offset.
  auto r = read_u64_le(base.data(), 60, 55, "edge src_id");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "edge src_id at offset 55");
  // An offset near 2^64 must fail rather than wrap around when the field width is added.
  EXPECT_FALSE(read_u16_le(base.data(), 4, ~0ull, "x").has_value());
  // A read inside the bounds returns the value, here the magic's four bytes as a little-endian
  // u32.
  EXPECT_EQ(*read_u32_le(base.data(), base.size(), 0, "magic"), 0x42445655u);
}

TEST(MainFileReader, VersionOutsideTheRangeIsUnsupported) {
  TempDir d;
  const auto p = d.path("db.udb");
  // Versions 4 and 8 lie just outside the accepted range, and the error carries its bounds, 5 and
  // 7, as numbers 1 and 2.
  for (std::uint16_t v : {4, 8}) {
    RawFile f;
    Bytes b = f.build();
    patch_u16(b, OFF_VERSION, v);
    // The impossible payload offset shows that the version is checked before any offset.
    patch_u64(b, OFF_PAYLOAD, ~0ull);  // never read
    write_bytes(p, b);
    auto r = read_main_file_image(p, 4);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedDatabaseVersion);
    EXPECT_EQ(r.error().number(0), v);
    EXPECT_EQ(r.error().number(1), 5u);
    EXPECT_EQ(r.error().number(2), 7u);
  }
  // A file that does not exist gives an I/O error, not a corruption error.
  auto missing = read_main_file_image(d.path("absent.udb"), 4);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

TEST(MainFileReader, EdgeSectionAndEndpointRules) {
  TempDir d;
  const auto p = d.path("db.udb");
  RawFile f;
  f.slots = {{1, "{}"}, {2, "{}"}};
  f.rom = true;
  f.vectors = f32_bytes({1, 2, 3, 4});
  f.edges = {{1, 2, "l", 1.0f, "{\"a\":1}"}};
  // Tails of 1 and 17 bytes are both shorter than the 26 fixed bytes of a version 7 edge record.
  for (std::size_t stray : {1, 17}) {
    SCOPED_TRACE(stray);
    f.edge_tail.assign(stray, 0);
    write_bytes(p, f.build());
    expect_corrupted(read_main_file_image(p, 4), "边块尾部存在不完整数据 (Incomplete edge block tail)");
  }
  f.edge_tail.clear();

  // Metadata that is not JSON fails with this prefix, and the parser's own detail follows it.
  f.edges = {{1, 2, "l", 1.0f, "{bad"}};
  write_bytes(p, f.build());
  auto r = read_main_file_image(p, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupted);
  EXPECT_TRUE(r.error().text().starts_with("边元数据解析失败: ")) << r.error().text();

  // The edge points to id 7, which no slot holds, so NodeNotFound carries that id.
  f.edges = {{1, 7, "l", 1.0f, "null"}};
  write_bytes(p, f.build());
  r = read_main_file_image(p, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::NodeNotFound);
  EXPECT_EQ(r.error().number(0), 7u);

  // A payload text that is not JSON ends the load with the store's syntax error, before any edge.
  f.slots = {{1, "{\"a\":"}, {2, "{}"}};
  // The edge to 9 would otherwise fail with NodeNotFound, so the JSON error shows that payloads
  // are parsed first.
  f.edges = {{1, 9, "l", 1.0f, "null"}};
  write_bytes(p, f.build());
  r = read_main_file_image(p, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupted);
  EXPECT_TRUE(r.error().text().starts_with("JSON 解析错误 (JSON parse error): ")) << r.error().text();
  f.slots = {{1, "{}"}, {2, "{}"}};

  // Truncated multi-byte label character.
  f.edges = {{1, 2, std::string("\xE4\xB8", 2), 1.0f, "null"}};
  write_bytes(p, f.build());
  expect_corrupted(read_main_file_image(p, 4),
                   "标签解码错误 (Label decode error): incomplete utf-8 byte sequence from index 0");
}

TEST(MainFileWriter, LabelLengthLimitAndFailedSaveKeepsTheFile) {
  TempDir d;
  const auto p = d.path("db.udb");
  MainFileImage img = sample_image();
  // 65535 is the largest value the u16 label length field can hold.
  img.edges[0].label.assign(65535, 'x');
  ASSERT_TRUE(save_main_file_image(p, img, 4, StorageMode::Rom).has_value());
  auto got = read_main_file_image(p, 4);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->edges[0].label.size(), 65535u);

  const Bytes before = read_bytes(p);
  // One more byte makes the save fail, and P keeps its previous bytes.
  img.edges[0].label.push_back('x');
  auto r = save_main_file_image(p, img, 4, StorageMode::Rom);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().text(), "边标签 UTF-8 长度不能超过 65535 字节");
  EXPECT_EQ(read_bytes(p), before);

  // An embedded vector block that does not cover every slot is refused rather than written short.
  img = sample_image();
  // Removing one byte leaves 23 bytes where 24 are needed.
  img.vectors.pop_back();
  r = save_main_file_image(p, img, 4, StorageMode::Rom);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(read_bytes(p), before);

  // Unwritable destination: an I/O error, nothing else touched.
  r = save_main_file_image(d.path("missing/db.udb"), sample_image(), 4, StorageMode::Rom);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST(MainFileWriter, EmptySignatureBlockRoundTrips) {
  TempDir d;
  const auto p = d.path("db.udb");
  MainFileImage img = sample_image();
  // Without signatures the block is only its 16-byte header with a count of 0.
  img.bq_words.clear();
  ASSERT_TRUE(save_main_file_image(p, img, 4, StorageMode::Rom).has_value());
  auto got = read_main_file_image(p, 4);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->bq_words.empty());
  EXPECT_EQ(read_bytes(p).size(), field64(read_bytes(p), OFF_BQ) + 16);
}

// Bit flips, byte changes and truncations of valid files give the reader's errors, never a crash, a
// hang or an allocation the file cannot justify. The sanitizer build runs this too.
TEST(MainFileReader, MutatedFilesNeverCrash) {
  TempDir d;
  const auto p = d.path("db.udb");
  // One base is an embedded version 7 file from the writer, the other a hand-built version 5 file
  // with a free slot.
  std::vector<Bytes> bases;
  {
    ASSERT_TRUE(save_main_file_image(p, sample_image(), 4, StorageMode::Rom).has_value());
    bases.push_back(read_bytes(p));
    RawFile v5;
    v5.version = 5;
    v5.slots = {{1, "{}"}, {0, ""}, {9, "[1]"}};
    v5.rom = true;
    v5.vectors = f32_bytes({1, 2, 3, 4, 5, 6});
    v5.edges = {{9, 1, "e", 0.5f, ""}};
    v5.bq_default = false;
    u64(v5.bq, 1);
    for (int i = 0; i < 32; ++i) u64(v5.bq, i);
    bases.push_back(v5.build());
  }
  // The vector-file layout, mutated in P only (its marker then mostly refuses it).
  const auto pm = d.path("mm.udb");
  save_mmap(pm, sample_image());
  const Bytes mm_base = read_bytes(pm);

  // The seed is fixed, so any failure repeats identically.
  std::mt19937_64 rng(12345);
  // A refusal of any kind outside these four fails the test.
  const ErrorKind allowed[] = {ErrorKind::Corrupted, ErrorKind::UnsupportedDatabaseVersion,
                               ErrorKind::NodeNotFound, ErrorKind::CapacityAllocationFailed};
  int loaded = 0, refused = 0;
  auto run = [&](const std::string& path, const Bytes& base) {
    // 600 mutations per base, 1800 over the three bases.
    for (int iter = 0; iter < 600; ++iter) {
      Bytes b = base;
      switch (rng() % 4) {
        case 0:  // flip one to four bits
          for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k)
            b[rng() % b.size()] ^= 1u << (rng() % 8);
          break;
        case 1:  // truncate
          // Truncates to between 0 and size − 1 bytes, so the result is always shorter.
          b.resize(rng() % b.size());
          break;
        case 2:  // a random byte in the header
          // Only bytes within the 58-byte header are replaced.
          b[rng() % 58] = static_cast<std::uint8_t>(rng());
          break;
        default:  // a flip plus random bytes appended
          b[rng() % b.size()] ^= 0x80;
          for (int k = 0, n = static_cast<int>(rng() % 20); k < n; ++k)
            b.push_back(static_cast<std::uint8_t>(rng()));
      }
      write_bytes(path, b);
      auto r = read_main_file_image(path, 4);
      if (r.has_value()) {
        ++loaded;
        continue;
      }
      ++refused;
      const auto k = r.error().kind();
      EXPECT_TRUE(std::find(std::begin(allowed), std::end(allowed), k) != std::end(allowed))
          << r.error().message();
    }
  };
  // The vector-file base uses its own path so that p's files do not interfere, and its marker,
  // written for the original P, refuses most mutations of P.
  for (const auto& b : bases) run(p, b);
  run(pm, mm_base);
  // At least one refusal shows that the mutations reached the reader's checks.
  EXPECT_GT(refused, 0);
  EXPECT_GT(loaded + refused, 0);
}
