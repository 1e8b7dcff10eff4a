/*
 * Tests saving a DuROro index to a file and reading it back, and the reader's checks on damaged
 * bytes. Each test builds the same 61-position sample index, saves it, then patches or cuts a copy
 * of the bytes at offsets computed by Layout from the header size and the width of each section.
 * It reloads the copy and checks the error kind or text, or, for lenient cases, the loaded values.
 * Files go under a per-process temporary name, so parallel test processes never share one.
 */
#include "index/duroro_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "duroro_fixtures.hpp"
#include "index/duroro.hpp"
#include "io/fs.hpp"

using namespace vizodozav;
using vizodozav::testing::clustered_vectors;

namespace {

constexpr std::size_t kDim = 20;  // one word per signature plane
// Width of a layer-0 row in the saved file, in 4-byte cells; Layout multiplies by it, so the
// offsets hold only while the saved rows keep this width.
constexpr std::size_t kStride = 65;

// 60 inserted nodes, then node 7 updated (deleted and inserted again) and node 9 deleted: 61 positions with
// id 7 at two of them, the earlier one deleted, as a live index holds it.
DuROro sample_index() {
  // The 61st vector is kept for reinserting id 7.
  const auto data = clustered_vectors(61, kDim, 3, 17, 1.0f);
  DuROro idx(kDim, DuROroConfig{});
  for (std::size_t i = 0; i < 60; ++i) {
    // The fourth argument depends only on i, so every call of sample_index repeats the same insert
    // inputs.
    std::uint64_t s = (i + 1) * 0x9E3779B97F4A7C15ULL;
    idx.insert(std::span<const float>(data).subspan(i * kDim, kDim), i + 1, i, s);
    // This gives 60; the round trip expects 62, so the later calls in this function must add the
    // other two.
    idx.increment_dirty_count();
  }
  // Id 7 was inserted at position 6, which stays in place deleted, while its new vector goes to
  // position 60 with slot 6.
  idx.soft_delete(7);
  std::uint64_t s = 7 * 0x9E3779B97F4A7C15ULL;
  idx.insert(std::span<const float>(data).subspan(60 * kDim, kDim), 7, 6, s);
  idx.soft_delete(9);
  return idx;
}

// Unique per process: ctest runs the tests of this binary in parallel processes.
std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + std::to_string(::getpid()) + "-" + name;
}

std::string saved_bytes(const DuROro& idx) {
  const std::string path = temp_path("bytes.duroro");
  // EXPECT and not ASSERT, because ASSERT only works in a function returning void.
  EXPECT_TRUE(idx.save_to_file(path).has_value());
  return *fs::read_file(path);
}

Result<DuROro> load(const std::string& b) {
  // Views the string's bytes as unsigned bytes, with no copy.
  return DuROro::load_from_bytes({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
}

// These write and read in native byte order at raw byte offsets, so the patched values match what
// the writer stored on the same machine.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}
void put64(std::string& b, std::size_t at, std::uint64_t v) {
  std::memcpy(b.data() + at, &v, 8);
}
std::uint32_t get32(const std::string& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Section offsets of a file with n positions, one word per plane and 65-cell rows.
struct Layout {
  std::size_t n;
  // A 52-byte header and then 16 bytes of signatures per position; for n = 61 layer 0 starts at
  // 1028, the tombstones at 16888, the ids at 16949, the slots at 17437, the levels at 17925 and
  // the upper layers at 17986.
  std::size_t layer0() const { return 52 + 16 * n; }
  // Tombstones and levels take one byte per position, ids and slots eight bytes each.
  std::size_t tombstone() const { return layer0() + 4 * n * kStride; }
  std::size_t ids() const { return tombstone() + n; }
  std::size_t slots() const { return ids() + 8 * n; }
  std::size_t levels() const { return slots() + 8 * n; }
  std::size_t upper() const { return levels() + n; }
};

std::string error_text(const Result<DuROro>& r) {
  // Returns a marker instead of calling error() on a loaded index, so a case that loads by mistake
  // fails with a readable mismatch.
  return r.has_value() ? std::string("<loaded>") : r.error().text();
}

}  // namespace

TEST(DuROroFile, RoundTripKeepsEveryField) {
  const DuROro idx = sample_index();
  ASSERT_GE(idx.max_level(), 1u);
  const std::string path = temp_path("round.duroro");
  ASSERT_TRUE(idx.save_to_file(path).has_value());
  // Saving goes through a temporary file that must be gone afterwards.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  auto loaded = DuROro::load_from_file(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const DuROro& got = *loaded;
  EXPECT_EQ(got.dim(), idx.dim());
  EXPECT_EQ(got.node_count(), 61u);
  EXPECT_EQ(got.m(), 16u);
  EXPECT_EQ(got.m0(), 32u);
  // The file's rows are kStride cells wide; the reader holds them as narrow as their degrees allow.
  EXPECT_EQ(idx.layer0_stride(), kStride);
  // The row width grows from 65 cells to 33, while the neighbour lists compared below stay equal.
  EXPECT_EQ(got.layer0_stride(), 33u);
  EXPECT_EQ(got.ef_construction(), 128u);
  EXPECT_EQ(got.alpha(), 1.2f);
  EXPECT_EQ(got.level_mult(), idx.level_mult());
  EXPECT_EQ(got.entry_point(), idx.entry_point());
  EXPECT_EQ(got.max_level(), idx.max_level());
  EXPECT_EQ(got.dirty_count(), 62u);
  EXPECT_EQ(got.bq(), idx.bq());
  for (std::uint32_t p = 0; p < got.node_count(); ++p) {
    const auto a = got.layer0_neighbors(p), b = idx.layer0_neighbors(p);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << p;
  }
  // Written back, the narrow rows give the same file.
  EXPECT_EQ(saved_bytes(got), *fs::read_file(path));
  EXPECT_EQ(got.upper_layers(), idx.upper_layers());
  EXPECT_EQ(got.ids(), idx.ids());
  EXPECT_EQ(got.slot_indices(), idx.slot_indices());
  EXPECT_EQ(got.tombstones(), idx.tombstones());
  EXPECT_EQ(got.node_max_layer(), idx.node_max_layer());
  // The repeated id maps to its newest position; the earlier one stays deleted.
  EXPECT_EQ(got.position_of(7), 60u);
  EXPECT_TRUE(got.is_deleted(6));
  for (std::uint64_t id = 1; id <= 60; ++id) EXPECT_EQ(got.position_of(id), idx.position_of(id));

  const std::vector<float> q(kDim, 0.5f);
  // The score depends only on the slot, so equal results show that both indexes walk the same
  // graph from the same entry.
  auto score = [](std::uint64_t slot) -> std::optional<float> { return static_cast<float>(slot % 11); };
  EXPECT_EQ(got.search_with_scorer(q, 10, 40, score), idx.search_with_scorer(q, 10, 40, score));

  // Saving again replaces the file in place.
  ASSERT_TRUE(got.save_to_file(path).has_value());
  // The reloaded index, with its narrower rows, writes the same bytes as the index that was built.
  EXPECT_EQ(*fs::read_file(path), saved_bytes(idx));
}

TEST(DuROroFile, TemporaryPathReplacesTheLastExtension) {
  // A path already ending in .duroro only gains .tmp; a bare name gains .duroro.tmp.
  EXPECT_EQ(duroro_temp_path("/data/db.udb.duroro"), "/data/db.udb.duroro.tmp");
  EXPECT_EQ(duroro_temp_path("db"), "db.duroro.tmp");
}

TEST(DuROroFile, HeaderChecks) {
  const std::string good = saved_bytes(sample_index());
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint32_t value;
    std::string message;
  };
  // Float header fields are patched through their bit patterns.
  auto f32 = [](float f) { return std::bit_cast<std::uint32_t>(f); };
  // Header words by offset: magic 0, version 4, dim 8, N 12, M 16, M0 20, ef_construction 24,
  // alpha 28, entry 32, max_level 36, and the words per plane at 48; dim 65 needs two words per
  // plane where the file holds one.
  const Case cases[] = {
      {"magic", 0, 0x56495551 + 1, "无效的 DuROro magic (Invalid DuROro magic): [82, 85, 73, 86]"},
      {"version", 4, 2, "不支持的 DuROro 版本 (Unsupported DuROro version): 2"},
      {"dim 0", 8, 0, "DuROro 维度 0 超出安全范围 1..=3072 "},
      {"dim 3073", 8, 3073, "DuROro 维度 3073 超出安全范围 1..=3072 "},
      {"N 0", 12, 0, "DuROro 头部参数非法"},
      {"M 0", 16, 0, "DuROro 头部参数非法"},
      {"M 1: infinite level multiplier", 16, 1, "DuROro 头部参数非法"},
      {"M0 0", 20, 0, "DuROro 头部参数非法"},
      {"alpha 0", 28, f32(0.0f), "DuROro 头部参数非法"},
      {"alpha negative", 28, f32(-1.2f), "DuROro 头部参数非法"},
      {"alpha infinite", 28, f32(inf), "DuROro 头部参数非法"},
      {"alpha NaN", 28, f32(nan), "DuROro 头部参数非法"},
      {"entry = N", 32, 61, "DuROro 入口或层级超出节点范围"},
      {"max_level > N", 36, 62, "DuROro 入口或层级超出节点范围"},
      {"W", 48, 2, "DuROro BQ chunks 不匹配: 期望 1，实际 2"},
      {"dim changes W", 8, 65, "DuROro BQ chunks 不匹配: 期望 2，实际 1"},
  };
  for (const auto& c : cases) {
    std::string b = good;
    // One word is changed in a fresh copy each time, so each case meets exactly one fault.
    put32(b, c.offset, c.value);
    const auto r = load(b);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::Io) << c.what;
    EXPECT_EQ(r.error().text(), c.message) << c.what;
  }
  // Short files.
  EXPECT_EQ(error_text(load(good.substr(0, 51))), "DuROro 文件太小 (DuROro file too small)");
  EXPECT_EQ(error_text(load(good.substr(0, 52))), "BQ 签名数据不完整 (BQ signature data incomplete)");
  // An index with no positions is written, but not read back.
  const DuROro empty(kDim, DuROroConfig{});
  // The writer accepts N = 0, but the reader rejects N = 0 as an illegal header value.
  EXPECT_EQ(error_text(load(saved_bytes(empty))), "DuROro 头部参数非法");
}

TEST(DuROroFile, SectionChecks) {
  const DuROro idx = sample_index();
  const std::string good = saved_bytes(idx);
  const Layout at{61};
  // Truncations just short of each section's end.
  struct Cut {
    std::size_t length;
    const char* message;
  };
  // Each cut is one byte short of a section's end, so the error names that section. The upper
  // layers hold a 4-byte layer count, a 4-byte node count, then a 2-byte degree per node followed
  // by that many 4-byte neighbours.
  const Cut cuts[] = {
      {at.layer0() - 1, "BQ 签名数据不完整 (BQ signature data incomplete)"},
      {at.tombstone() - 1, "Layer0 数据不完整 (Layer0 data incomplete)"},
      {at.ids() - 1, "Tombstone 数据不完整 (Tombstone data incomplete)"},
      {at.slots() - 1, "IDs 数据不完整 (IDs data incomplete)"},
      {at.levels() - 1, "SlotIndices 数据不完整 (SlotIndices data incomplete)"},
      {at.upper() - 1, "NodeMaxLayer 数据不完整 (NodeMaxLayer data incomplete)"},
      {at.upper() + 3, "Upper Layers header 不完整 (Upper Layers header incomplete)"},
      {at.upper() + 7, "Upper layer 节点数不完整 (Upper layer node count incomplete)"},
      {at.upper() + 9, "Upper adj 度数不完整 (Upper adj degree incomplete)"},
  };
  for (const auto& c : cuts) EXPECT_EQ(error_text(load(good.substr(0, c.length))), c.message) << c.length;
  // A degree whose neighbour list runs past the end.
  {
    // The cut leaves only the first degree and no room for a neighbour.
    std::string b = good.substr(0, at.upper() + 10);
    put32(b, at.upper(), get32(good, at.upper()));
    b[at.upper() + 8] = 1;  // degree 1, no room for the neighbour
    b[at.upper() + 9] = 0;
    EXPECT_EQ(error_text(load(b)), "Upper adj 邻居列表不完整 (Upper adj neighbor list incomplete)");
  }
  struct Patch {
    const char* what;
    std::size_t offset;
    std::uint32_t value;
    const char* message;
  };
  // Position 5's row starts at layer0() + 4 * 65 * 5. Its first cell holds the degree and the
  // cells after it hold the neighbours; 61 equals N, one past the last valid position.
  const Patch patches[] = {
      {"layer count", at.upper(), static_cast<std::uint32_t>(idx.max_level() + 1),
       "DuROro upper layer 数量与 max_level 不一致"},
      {"list count", at.upper() + 4, 60, "DuROro upper layer 节点数与索引节点数不一致"},
      {"layer-0 degree", at.layer0() + 4 * kStride * 5, 65, "DuROro Layer0 degree 越界"},
      {"layer-0 neighbour", at.layer0() + 4 * (kStride * 5 + 1), 61, "DuROro Layer0 邻居越界"},
  };
  for (const auto& p : patches) {
    std::string b = good;
    put32(b, p.offset, p.value);
    EXPECT_EQ(error_text(load(b)), p.message) << p.what;
  }
  // An upper-layer neighbour out of range: find the first non-empty list on layer 1.
  {
    std::string b = good;
    // The walk takes 2 bytes per list, which keeps in step only while every earlier list is empty;
    // it stops at the first non-empty one and patches its first neighbour.
    std::size_t off = at.upper() + 8;
    for (std::size_t p = 0; p < 61; ++p) {
      std::uint16_t d;
      std::memcpy(&d, b.data() + off, 2);
      if (d > 0) {
        put32(b, off + 2, 61);
        break;
      }
      off += 2;
    }
    EXPECT_EQ(error_text(load(b)), "DuROro upper layer 邻居越界");
  }
}

TEST(DuROroFile, IdChecksAcceptRepeatsOfDeletedPositionsOnly) {
  const std::string good = saved_bytes(sample_index());
  const Layout at{61};
  {  // id 0
    std::string b = good;
    // Position 3's id becomes 0.
    put64(b, at.ids() + 8 * 3, 0);
    EXPECT_EQ(error_text(load(b)), "DuROro 节点 ID 为 0 或重复");
  }
  {  // a second live position for id 2
    std::string b = good;
    // Position 4 takes id 2 while position 1, the first holder of id 2, is still live.
    put64(b, at.ids() + 8 * 4, 2);
    EXPECT_EQ(error_text(load(b)), "DuROro 节点 ID 为 0 或重复");
  }
  {  // id 2 repeated after its first position was deleted: accepted, mapped to the newest position
    std::string b = good;
    // Marking position 1 deleted makes the repeat acceptable; id 5 is gone, since position 4 held
    // it.
    b[at.tombstone() + 1] = 1;
    put64(b, at.ids() + 8 * 4, 2);
    auto r = load(b);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->position_of(2), 4u);
    EXPECT_FALSE(r->position_of(5).has_value());
  }
  {  // three positions of one id: every earlier one must be deleted
    std::string b = good;
    b[at.tombstone() + 1] = 1;
    put64(b, at.ids() + 8 * 4, 2);
    put64(b, at.ids() + 8 * 8, 2);
    EXPECT_EQ(error_text(load(b)), "DuROro 节点 ID 为 0 或重复");
    // With positions 1, 4 and 8 all holding id 2, the file loads only once both 1 and 4 are
    // deleted, and the id then maps to 8.
    b[at.tombstone() + 4] = 1;
    auto r = load(b);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->position_of(2), 8u);
  }
}

TEST(DuROroFile, LenientParts) {
  const std::string good = saved_bytes(sample_index());
  const Layout at{61};
  {  // trailing bytes after the upper layers
    // Bytes after the last upper layer are ignored.
    auto r = load(good + std::string(13, '\x7f'));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->node_count(), 61u);
  }
  {  // a tombstone byte of 2 is a deleted position
    std::string b = good;
    b[at.tombstone() + 20] = 2;
    auto r = load(b);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->is_deleted(20));
    // Three deleted positions: 6 and 9 from the sample, 20 from the patch.
    EXPECT_EQ(r->stats().tombstone_count, 3u);
  }
}

TEST(DuROroFile, OperatingSystemErrors) {
  auto missing = DuROro::load_from_file(temp_path("no-such-dir/none.duroro"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  // The missing directory comes back as ENOENT, kept on the Io error.
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  EXPECT_FALSE(sample_index().save_to_file(temp_path("no-such-dir/x.duroro")).has_value());
  const std::string tiny = temp_path("tiny.duroro");
  // A 4-byte file fails the size check before any header field is read.
  ASSERT_TRUE(fs::write_file_atomically(tiny, std::string_view("QUIV")).has_value());
  EXPECT_EQ(error_text(DuROro::load_from_file(tiny)), "DuROro 文件太小 (DuROro file too small)");
}

TEST(DuROroFile, UnvalidatedParametersStayHarmless) {
  // A file may carry any m and ef_construction; inserting into and searching such an index stays bounded.
  std::string b = saved_bytes(sample_index());
  // Neither field is checked on load, so these extreme values are accepted.
  put32(b, 16, 0x7FFFFFFF);  // m
  put32(b, 24, 0xFFFFFFFF);  // ef_construction
  auto r = load(b);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  DuROro idx = std::move(*r);
  const auto data = clustered_vectors(5, kDim, 1, 99, 1.0f);
  for (std::uint64_t i = 0; i < 5; ++i) {
    std::uint64_t s = (500 + i) * 0x9E3779B97F4A7C15ULL;
    idx.insert(std::span<const float>(data).subspan(i * kDim, kDim), 500 + i, 100 + i, s);
  }
  // 61 loaded positions plus 5 inserted.
  EXPECT_EQ(idx.node_count(), 66u);
  const std::vector<float> q(data.begin(), data.begin() + kDim);
  auto score = [](std::uint64_t slot) -> std::optional<float> { return slot == 100 ? 1.0f : 0.0f; };
  // Only slot 100 scores 1, and it belongs to id 500, so that hit must come first even with an
  // unbounded ef.
  const auto hits = idx.search_with_scorer(q, 3, std::numeric_limits<std::size_t>::max(), score);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].first, 500u);
}
