#include "storage/flush_marker.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "crc32.hpp"
#include "file_bytes.hpp"
#include "io/file_crc.hpp"
#include "io/le_cursor.hpp"
#include "storage/file_format.hpp"
#include "temp_dir.hpp"

using namespace vizodozav;
using namespace vizodozav::file_format;

namespace {

using test_support::Bytes;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

void append_text(const std::string& path, std::string_view s) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

// A version 1 marker: magic, version 1, generation, udb_size, vec_size.
Bytes v1_marker(std::uint64_t generation, std::uint64_t udb_size, std::uint64_t vec_size) {
  Bytes b(FLUSH_MARKER_V1_SIZE);
  std::memcpy(b.data(), "UFMK", 4);
  b[4] = 1;
  io::store_le<std::uint64_t>(b.data() + 5, generation);
  io::store_le<std::uint64_t>(b.data() + 13, udb_size);
  io::store_le<std::uint64_t>(b.data() + 21, vec_size);
  return b;
}

Bytes v2_bytes(const FlushMarker& m) {
  const auto a = encode_flush_marker(m);
  return Bytes(a.begin(), a.end());
}

void expect_corrupted(const Result<FlushMarker>& r, std::string_view text) {
  ASSERT_FALSE(r.has_value()) << "expected: " << text;
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupted);
  EXPECT_EQ(r.error().text(), text);
}

struct Files {
  TempDir dir;
  std::string p = dir.path("db.udb");
  std::string vec = p + ".vec";
  std::string marker = p + ".flush_ok";
  bool valid() const { return validate_flush_marker(marker, p, vec); }
};

}  // namespace

TEST(FlushMarkerCodec, Version2RoundTripAndLayout) {
  FlushMarker m;
  m.generation = 0x0102030405060708ull;
  m.udb_size = 74;
  m.vec_size = 1u << 20;
  m.udb_crc32 = 0xDEADBEEF;
  m.vec_crc32 = 0x01020304;
  const Bytes b = v2_bytes(m);
  ASSERT_EQ(b.size(), 41u);
  EXPECT_EQ(0, std::memcmp(b.data(), "UFMK\x02", 5));
  EXPECT_EQ(b[5], 0x08);  // generation at the unaligned offset 5, little-endian
  EXPECT_EQ(io::load_le<std::uint64_t>(b.data() + 13), 74u);
  EXPECT_EQ(io::load_le<std::uint32_t>(b.data() + 37), crc32(b.data(), 37));
  auto d = decode_flush_marker(b);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->version, 2);
  EXPECT_EQ(d->generation, m.generation);
  EXPECT_EQ(d->udb_size, 74u);
  EXPECT_EQ(d->vec_size, 1u << 20);
  EXPECT_EQ(d->udb_crc32, 0xDEADBEEFu);
  EXPECT_EQ(d->vec_crc32, 0x01020304u);

  auto v1 = decode_flush_marker(v1_marker(7, 100, 200));
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(v1->version, 1);
  EXPECT_EQ(v1->generation, 7u);
  EXPECT_EQ(v1->vec_size, 200u);
  EXPECT_FALSE(v1->udb_crc32.has_value());
  EXPECT_FALSE(v1->vec_crc32.has_value());
}

TEST(FlushMarkerCodec, DecodingChecksInOrder) {
  FlushMarker m;
  m.generation = 3;
  const Bytes good = v2_bytes(m);
  Bytes v1_padded = v1_marker(1, 2, 3);
  v1_padded.resize(41);
  Bytes v2_short = good;
  v2_short.resize(29);
  Bytes v3 = good;
  v3[4] = 3;
  Bytes bad_magic = good;
  bad_magic[0] = 'X';
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;
  };
  const Case cases[] = {
      {"empty", {}, "flush marker 长度无效：实际 0 字节"},
      {"30 bytes", Bytes(30, 0), "flush marker 长度无效：实际 30 字节"},
      {"magic", bad_magic, "flush marker 魔数无效"},
      {"version 3", v3, "flush marker 版本无效：支持 1..=2，实际 3"},
      {"v1 with 41 bytes", v1_padded, "flush marker v1 长度无效"},
      {"v2 with 29 bytes", v2_short, "flush marker v2 长度无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_corrupted(decode_flush_marker(c.bytes), c.text);
  }
  // Any change to the fields or the checksum is caught by the record CRC.
  for (std::size_t i = 5; i < 41; ++i) {
    SCOPED_TRACE(i);
    Bytes b = good;
    b[i] ^= 0x10;
    expect_corrupted(decode_flush_marker(b), "flush marker CRC 不匹配");
  }
}

TEST(FlushMarkerFiles, GenerationCounting) {
  Files f;
  write_bytes(f.p, "main");
  write_bytes(f.vec, "vectors!");
  auto gen = [&] {
    auto m = write_flush_marker(f.p);
    EXPECT_TRUE(m.has_value());
    return m ? m->generation : 0;
  };
  EXPECT_EQ(gen(), 1u);
  EXPECT_EQ(gen(), 2u);
  EXPECT_EQ(gen(), 3u);
  EXPECT_EQ(read_marker_generation(f.marker), 3u);
  std::filesystem::remove(f.marker);
  EXPECT_FALSE(read_marker_generation(f.marker).has_value());
  EXPECT_EQ(gen(), 1u);
  // A version 1 marker continues the count.
  write_bytes(f.marker, v1_marker(7, 0, 0));
  EXPECT_EQ(gen(), 8u);
  // A damaged one starts again.
  Bytes b = read_bytes(f.marker);
  b[10] ^= 1;
  write_bytes(f.marker, b);
  EXPECT_EQ(gen(), 1u);
  EXPECT_FALSE(std::filesystem::exists(f.marker + ".tmp"));

  // The marker records both files as they are on disk.
  auto d = decode_flush_marker(read_bytes(f.marker));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->udb_size, 4u);
  EXPECT_EQ(d->vec_size, 8u);
  EXPECT_EQ(d->udb_crc32, crc32(std::string_view("main")));
  EXPECT_EQ(d->vec_crc32, crc32(std::string_view("vectors!")));

  // Without P the CRC cannot be taken: the save fails and the previous marker stays.
  const Bytes before = read_bytes(f.marker);
  std::filesystem::remove(f.p);
  auto r = write_flush_marker(f.p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(read_bytes(f.marker), before);
}

TEST(FlushMarkerFiles, ValidationAgainstTheFiles) {
  Files f;
  write_bytes(f.p, "main file");
  write_bytes(f.vec, "0123456789");
  ASSERT_TRUE(write_flush_marker(f.p).has_value());
  EXPECT_TRUE(f.valid());
  EXPECT_EQ(flush_marker_vec_prefix(f.marker, f.p, f.vec), 10u);

  // One byte of P changed without changing its size.
  write_bytes(f.p, "main File");
  EXPECT_FALSE(f.valid());
  write_bytes(f.p, "main file");
  EXPECT_TRUE(f.valid());
  // One byte appended to P.
  append_text(f.p, "x");
  EXPECT_FALSE(f.valid());
  write_bytes(f.p, "main file");
  // One byte of P.vec changed in place.
  write_bytes(f.vec, "0123456780");
  EXPECT_FALSE(f.valid());
  // P.vec shorter.
  write_bytes(f.vec, "012345678");
  EXPECT_FALSE(f.valid());
  // P.vec longer, prefix intact: accepted, and only the vouched prefix may be used.
  write_bytes(f.vec, "0123456789ABC");
  EXPECT_TRUE(f.valid());
  EXPECT_EQ(flush_marker_vec_prefix(f.marker, f.p, f.vec), 10u);
  // Longer with a changed prefix.
  write_bytes(f.vec, "X123456789ABC");
  EXPECT_FALSE(f.valid());
  // P.vec gone while the marker records it.
  std::filesystem::remove(f.vec);
  EXPECT_FALSE(f.valid());
  // No marker, or an unreadable one.
  write_bytes(f.vec, "0123456789");
  EXPECT_TRUE(f.valid());
  std::filesystem::remove(f.marker);
  EXPECT_FALSE(f.valid());
  std::filesystem::create_directory(f.marker);
  EXPECT_FALSE(f.valid());
  EXPECT_FALSE(read_marker_generation(f.marker).has_value());
}

TEST(FlushMarkerFiles, Version1ChecksSizesOnly) {
  Files f;
  write_bytes(f.p, "abc");
  write_bytes(f.vec, "vvvv");
  write_bytes(f.marker, v1_marker(1, 3, 4));
  EXPECT_TRUE(f.valid());
  write_bytes(f.p, "xyz");  // same size, other content
  EXPECT_TRUE(f.valid());
  write_bytes(f.vec, "vvvvv");  // a longer vector file has no CRC to vouch for its prefix
  EXPECT_FALSE(f.valid());
  write_bytes(f.vec, "vvvv");
  Bytes padded = v1_marker(1, 3, 4);
  padded.resize(41);
  write_bytes(f.marker, padded);
  EXPECT_FALSE(f.valid());
}

TEST(FlushMarkerFiles, StoreWithoutVectors) {
  Files f;
  write_bytes(f.p, "main");
  auto m = write_flush_marker(f.p);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->vec_size, 0u);
  EXPECT_EQ(m->vec_crc32, 0u);
  EXPECT_TRUE(f.valid());
}

TEST(FileCrc, WholeFileAndMissingFile) {
  TempDir d;
  const auto p = d.path("f");
  Bytes big(200000);
  std::mt19937 rng(1);
  for (auto& b : big) b = static_cast<std::uint8_t>(rng());
  write_bytes(p, big);
  EXPECT_EQ(io::file_crc32(p), crc32(big.data(), big.size()));
  EXPECT_EQ(io::file_crc32_or_empty(p), crc32(big.data(), big.size()));
  EXPECT_EQ(io::file_crc32_prefix(p, 70000), crc32(big.data(), 70000));
  EXPECT_FALSE(io::file_crc32_prefix(p, big.size() + 1).has_value());

  auto missing = io::file_crc32(d.path("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(io::file_crc32_or_empty(d.path("nope")), 0u);
  // Other failures than absence stay errors.
  std::filesystem::create_directory(d.path("dir"));
  EXPECT_FALSE(io::file_crc32_or_empty(d.path("dir")).has_value());
}

TEST(TextIndexMeta, WriteAndValidate) {
  TempDir d;
  const auto p = d.path("db.udb");
  const auto text = p + ".text";
  const auto meta = p + ".text.meta";
  write_bytes(p, "main");
  // No text index file: the write fails and writes nothing.
  auto r = write_text_index_meta(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(std::filesystem::exists(meta));
  EXPECT_FALSE(validate_text_index_meta(p));

  write_bytes(text, "text index body");
  ASSERT_TRUE(write_text_index_meta(p).has_value());
  const Bytes m = read_bytes(meta);
  ASSERT_EQ(m.size(), 28u);
  EXPECT_EQ(0, std::memcmp(m.data(), "UMET", 4));
  EXPECT_EQ(io::load_le<std::uint32_t>(m.data() + 4), 1u);
  EXPECT_EQ(io::load_le<std::uint64_t>(m.data() + 8), 4u);
  EXPECT_EQ(io::load_le<std::uint64_t>(m.data() + 16), 15u);
  EXPECT_EQ(io::load_le<std::uint32_t>(m.data() + 24), crc32(std::string_view("text index body")));
  EXPECT_TRUE(validate_text_index_meta(p));

  // P.text rewritten without new metadata: other size, or same size other content.
  write_bytes(text, "text index body2");
  EXPECT_FALSE(validate_text_index_meta(p));
  write_bytes(text, "TEXT index body");
  EXPECT_FALSE(validate_text_index_meta(p));
  write_bytes(text, "text index body");
  EXPECT_TRUE(validate_text_index_meta(p));
  // P changed size.
  write_bytes(p, "main!");
  EXPECT_FALSE(validate_text_index_meta(p));
  write_bytes(p, "main");
  // Bad metadata files.
  for (std::size_t len : {27, 29}) {
    Bytes b = m;
    b.resize(len);
    write_bytes(meta, b);
    EXPECT_FALSE(validate_text_index_meta(p)) << len;
  }
  Bytes v2 = m;
  io::store_le<std::uint32_t>(v2.data() + 4, 2);
  write_bytes(meta, v2);
  EXPECT_FALSE(validate_text_index_meta(p));
  Bytes magic = m;
  magic[0] = 'X';
  write_bytes(meta, magic);
  EXPECT_FALSE(validate_text_index_meta(p));
  write_bytes(meta, m);
  EXPECT_TRUE(validate_text_index_meta(p));
  std::filesystem::remove(text);
  EXPECT_FALSE(validate_text_index_meta(p));
}

TEST(DuroroMetaFile, WriteAndValidate) {
  TempDir d;
  const auto p = d.path("db.udb");
  const auto index = p + ".duroro";
  write_bytes(p, "main");
  write_bytes(index, "graph index");
  // Embedded layout: no P.vec, recorded as size 0.
  auto m = write_duroro_meta(p, 5, 384);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->vec_size, 0u);
  const Bytes raw = read_bytes(p + ".duroro.meta");
  ASSERT_EQ(raw.size(), 48u);
  EXPECT_EQ(0, std::memcmp(raw.data(), "QMET", 4));
  auto decoded = decode_duroro_meta(raw);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->udb_size, 4u);
  EXPECT_EQ(decoded->duroro_size, 11u);
  EXPECT_EQ(decoded->live_nodes, 5u);
  EXPECT_EQ(decoded->dim, 384u);
  EXPECT_EQ(decoded->duroro_crc32, crc32(std::string_view("graph index")));
  EXPECT_TRUE(validate_duroro_meta(p, 5, 384));

  // The store's own values must match too, even when every file still agrees.
  EXPECT_FALSE(validate_duroro_meta(p, 6, 384));
  EXPECT_FALSE(validate_duroro_meta(p, 5, 385));
  // A vector file appearing changes the recorded vec size.
  write_bytes(p + ".vec", "v");
  EXPECT_FALSE(validate_duroro_meta(p, 5, 384));
  std::filesystem::remove(p + ".vec");
  // One byte appended to the index; one changed in place.
  append_text(index, "!");
  EXPECT_FALSE(validate_duroro_meta(p, 5, 384));
  write_bytes(index, "Graph index");
  EXPECT_FALSE(validate_duroro_meta(p, 5, 384));
  write_bytes(index, "graph index");
  EXPECT_TRUE(validate_duroro_meta(p, 5, 384));

  Bytes bad = raw;
  io::store_le<std::uint32_t>(bad.data() + 4, 2);
  EXPECT_FALSE(decode_duroro_meta(bad).has_value());
  bad = raw;
  bad.pop_back();
  EXPECT_FALSE(decode_duroro_meta(bad).has_value());

  // Without the index file there is nothing to describe.
  std::filesystem::remove(index);
  EXPECT_FALSE(write_duroro_meta(p, 5, 384).has_value());
  EXPECT_FALSE(validate_duroro_meta(p, 5, 384));
}

// Random damage to marker and metadata bytes never crashes the decoders.
TEST(FlushMarkerCodec, MutatedMarkersNeverCrash) {
  FlushMarker m;
  m.generation = 9;
  const Bytes good = v2_bytes(m);
  std::mt19937_64 rng(7);
  int accepted = 0;
  for (int i = 0; i < 5000; ++i) {
    Bytes b = (i % 2) ? good : v1_marker(1, 2, 3);
    if (rng() % 3 == 0) b.resize(rng() % 50, 0);
    if (b.empty()) continue;
    b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    auto r = decode_flush_marker(b);
    if (r) {
      ++accepted;
      continue;
    }
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupted);
    (void)decode_duroro_meta(b);
  }
  // Only version 1 markers (no checksum) can survive a flip.
  EXPECT_LT(accepted, 5000);
}
