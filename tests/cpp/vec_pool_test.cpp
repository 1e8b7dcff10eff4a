#include "storage/vec_pool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "f16.hpp"
#include "interrupt.hpp"
#include "io/fs.hpp"
#include "temp_dir.hpp"

using namespace vizodozav;
namespace stdfs = std::filesystem;

namespace {
using test_support::TempDir;

std::vector<float> vec(float a, float b) {
  return {a, b};
}
std::vector<float> read(const VecPool<float>& p, std::size_t slot) {
  auto v = p.get(slot);
  return v ? std::vector<float>(v->begin(), v->end()) : std::vector<float>{};
}
}  // namespace

TEST(VecPool, SaveAppendsNewVectorsAndRewritesAfterBaseChanges) {
  TempDir d;
  const std::string vf = (d.dir() / "db.vec").string();
  VecPool<float> pool(2);
  for (int i = 0; i < 3; ++i) pool.push(vec(float(i), float(i) + 0.5f));
  ASSERT_TRUE(pool.flush(vf).has_value());  // no mapping yet: full rewrite
  EXPECT_EQ(pool.base_count(), 3u);
  EXPECT_EQ(stdfs::file_size(vf), 3 * 2 * sizeof(float));

  pool.push(vec(3, 3.5));
  pool.push(vec(4, 4.5));
  EXPECT_EQ(read(pool, 3), vec(3, 3.5));  // delta slot 0
  EXPECT_FALSE(pool.get(5).has_value());
  ASSERT_TRUE(pool.flush(vf).has_value());  // append only
  EXPECT_EQ(pool.base_count(), 5u);
  EXPECT_EQ(pool.delta_count(), 0u);
  EXPECT_EQ(stdfs::file_size(vf), 5 * 2 * sizeof(float));
  EXPECT_FALSE(stdfs::exists(vf + ".tmp"));

  const auto before = stdfs::last_write_time(vf);
  ASSERT_TRUE(pool.flush(vf).has_value());  // nothing changed: nothing written
  EXPECT_EQ(stdfs::last_write_time(vf), before);

  pool.update(1, vec(9, 9));
  EXPECT_EQ(read(pool, 1), vec(9, 9));
  EXPECT_TRUE(pool.rewrite_needed());
  {
    auto reopened = VecPool<float>::open_mapped(vf, 5, 2);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(read(*reopened, 1), vec(1, 1.5));  // the private change never reached the file
  }
  ASSERT_TRUE(pool.flush(vf).has_value());
  auto reopened = VecPool<float>::open_mapped(vf, 5, 2);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(read(*reopened, 1), vec(9, 9));
  EXPECT_EQ(read(*reopened, 4), vec(4, 4.5));

  pool.zero_slot(0);
  pool.rebuild_merged_cache();
  auto flat = pool.contiguous();
  ASSERT_EQ(flat.size(), 10u);
  EXPECT_EQ(flat[0], 0.0f);
  EXPECT_EQ(flat[2], 9.0f);
  pool.push(vec(5, 5));
  EXPECT_FALSE(pool.merged_valid());
}

TEST(VecPool, FailedFlushesKeepEveryVectorReadable) {
  TempDir d;
  const std::string vf = (d.dir() / "db.vec").string();
  VecPool<float> pool(2);
  pool.push(vec(1, 2));
  ASSERT_TRUE(pool.flush(vf).has_value());
  pool.push(vec(3, 4));

  // Append to a vector file that cannot be opened for writing (a directory stands in its place): the
  // append fails, the base mapping and the delta stay.
  stdfs::rename(vf, vf + ".moved");
  stdfs::create_directory(vf);
  EXPECT_FALSE(pool.flush(vf).has_value());
  EXPECT_EQ(read(pool, 0), vec(1, 2));
  EXPECT_EQ(read(pool, 1), vec(3, 4));
  stdfs::remove(vf);
  stdfs::rename(vf + ".moved", vf);

  // Rewrite into a directory that does not exist: fails, vectors stay readable.
  pool.update(0, vec(7, 7));
  EXPECT_FALSE(pool.flush_rewrite((d.dir() / "missing" / "db.vec").string()).has_value());
  EXPECT_EQ(read(pool, 0), vec(7, 7));
  EXPECT_EQ(read(pool, 1), vec(3, 4));
  ASSERT_TRUE(pool.flush(vf).has_value());
  auto reopened = VecPool<float>::open_mapped(vf, 2, 2);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(read(*reopened, 0), vec(7, 7));
}

TEST(VecPool, AVectorFileRemovedBehindThePoolIsWrittenWhole) {
  // The mapped base outlives its file's name: a save writes every vector again instead of appending the
  // delta to (or keeping) a file that is gone.
  for (const bool with_delta : {false, true}) {
    TempDir d;
    const std::string vf = (d.dir() / "db.vec").string();
    VecPool<float> pool(2);
    pool.push(vec(1, 2));
    pool.push(vec(5, 6));
    ASSERT_TRUE(pool.flush(vf).has_value());
    stdfs::remove(vf);
    if (with_delta) pool.push(vec(3, 4));
    ASSERT_TRUE(pool.flush(vf).has_value()) << with_delta;
    const std::size_t slots = with_delta ? 3 : 2;
    ASSERT_EQ(stdfs::file_size(vf), slots * 2 * sizeof(float));
    auto reopened = VecPool<float>::open_mapped(vf, slots, 2);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(read(*reopened, 0), vec(1, 2));
    EXPECT_EQ(read(*reopened, 1), vec(5, 6));
    if (with_delta) {
      EXPECT_EQ(read(*reopened, 2), vec(3, 4));
    }
  }
}

TEST(VecPool, AppendWritesAfterTheBaseEvenWhenTheFileIsLonger) {
  TempDir d;
  const std::string vf = (d.dir() / "db.vec").string();
  VecPool<float> pool(2);
  pool.push(vec(1, 2));
  ASSERT_TRUE(pool.flush(vf).has_value());
  // Leftovers of an earlier failed append at the end of the file.
  stdfs::resize_file(vf, 3 * 2 * sizeof(float));
  pool.push(vec(3, 4));
  ASSERT_TRUE(pool.flush(vf).has_value());
  EXPECT_EQ(stdfs::file_size(vf), 2 * 2 * sizeof(float));
  auto reopened = VecPool<float>::open_mapped(vf, 2, 2);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(read(*reopened, 1), vec(3, 4));
}

TEST(VecPool, ZeroSlotsRemoveTheFileAndReservationsAreChecked) {
  TempDir d;
  const std::string vf = (d.dir() / "db.vec").string();
  VecPool<std::uint64_t> pool(3);
  std::vector<std::uint64_t> v = {1, 2, ~0ULL};
  pool.push(v);
  ASSERT_TRUE(pool.flush(vf).has_value());
  EXPECT_TRUE(stdfs::exists(vf));
  VecPool<std::uint64_t> empty(3);
  ASSERT_TRUE(empty.flush(vf).has_value());
  EXPECT_FALSE(stdfs::exists(vf));

  auto over = pool.try_reserve_nodes(SIZE_MAX / 2);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "向量容量计算溢出");
  VecPool<float> small(4);
  ASSERT_TRUE(small.try_reserve_nodes(10).has_value());
  const auto cap = small.delta_capacity();
  ASSERT_TRUE(small.try_reserve_nodes(5).has_value());
  EXPECT_EQ(small.delta_capacity(), cap);
}

TEST(VecPool, MemoryOnlyKeepsEveryVector) {
  TempDir d;
  const std::string vf = (d.dir() / "db.vec").string();
  VecPool<f16> pool(2);
  std::vector<f16> a = {f16(1), f16(2)}, b = {f16(3), f16(4)};
  pool.push(a);
  ASSERT_TRUE(pool.flush(vf).has_value());
  pool.push(b);
  pool.make_memory_only();
  EXPECT_FALSE(pool.has_mapping());
  EXPECT_EQ(pool.slot_count(), 2u);
  EXPECT_EQ((*pool.get(1))[1], f16(4));
  EXPECT_EQ(pool.contiguous().size(), 4u);
}

TEST(VecPool, DeltaGrowthKeepsEveryStoredVector) {
  TempDir d;
  const std::string vf = (d.dir() / "db.vec").string();
  // Three elements per vector, so vectors straddle page boundaries of the delta.
  constexpr std::size_t dim = 3;
  auto vector_of = [](std::size_t slot) {
    return std::vector<float>{float(slot), float(slot) + 0.25f, -float(slot)};
  };
  VecPool<float> pool(dim);
  for (std::size_t s = 0; s < 10; ++s) pool.push(vector_of(s));
  ASSERT_TRUE(pool.flush(vf).has_value());  // slots 0..9 in the base, the rest in the delta

  std::size_t growths = 0, capacity = pool.delta_capacity();
  for (std::size_t s = 10; s < 200000; ++s) {
    pool.push(vector_of(s));
    if (pool.delta_capacity() == capacity) continue;
    capacity = pool.delta_capacity();
    ++growths;
    for (std::size_t t = 0; t <= s; ++t) ASSERT_EQ(read(pool, t), vector_of(t)) << "slot " << t << ", " << s;
  }
  EXPECT_GE(growths, 5u);
  pool.update(150000, vector_of(7));
  pool.zero_slot(150001);
  pool.rebuild_merged_cache();
  const auto flat = pool.contiguous();
  ASSERT_EQ(flat.size(), 200000 * dim);
  for (std::size_t s = 0; s < 200000; ++s) {
    const auto want = s == 150000 ? vector_of(7) : s == 150001 ? std::vector<float>(dim) : vector_of(s);
    ASSERT_EQ(std::vector<float>(flat.begin() + s * dim, flat.begin() + (s + 1) * dim), want) << s;
  }
}

TEST(VecPool, RefusedReservationsReportTheirCauseAndKeepThePool) {
  VecPool<float> pool(2);
  pool.push(vec(1, 2));
  const std::size_t capacity = pool.delta_capacity();
  struct Case {
    std::size_t n;
    const char* text;
  };
  const Case cases[] = {
      // n × dim overflows
      {SIZE_MAX, "向量容量计算溢出"},
      // more bytes than an array may hold
      {SIZE_MAX / 4, "向量增量层预留失败: capacity overflow"},
      // 2^61 bytes: within the array's limit, refused by the kernel
      {std::size_t{1} << 58, "向量增量层预留失败: memory allocation failed"},
  };
  for (const Case& c : cases) {
    auto r = pool.try_reserve_nodes(c.n);
    ASSERT_FALSE(r.has_value()) << c.n;
    EXPECT_EQ(r.error().kind(), ErrorKind::CapacityAllocationFailed);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(pool.delta_capacity(), capacity);
    EXPECT_EQ(read(pool, 0), vec(1, 2));
  }
  VecPool<float> empty(2);  // the first reservation of a pool, refused the same way
  auto r = empty.try_reserve_nodes(std::size_t{1} << 58);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "向量增量层预留失败: memory allocation failed");
  EXPECT_EQ(empty.delta_capacity(), 0u);
  empty.push(vec(3, 4));
  EXPECT_EQ(read(empty, 0), vec(3, 4));
}

TEST(VecPool, ARewriteIsGivenUpOnlyInsideARegion) {
  TempDir d;
  const std::string vf = (d.dir() / "db.vec").string();
  VecPool<float> pool(2);
  pool.push(vec(1, 2));
  ASSERT_TRUE(pool.flush(vf).has_value());
  pool.update(0, vec(7, 7));
  const std::function<bool()> stop = [] { return true; };
  interrupt::PollScope scope(stop);
  {
    // A compaction asked to stop: the staged file goes, the file on disk and the pool stay as they were.
    interrupt::Region region;
    auto r = pool.flush_rewrite(vf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), interrupt::error().message());
    EXPECT_FALSE(stdfs::exists(VecPool<float>::staged_path(vf)));
    EXPECT_EQ(read(pool, 0), vec(7, 7));
    auto on_disk = VecPool<float>::open_mapped(vf, 1, 2);
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ(read(*on_disk, 0), vec(1, 2));
  }
  // Outside a region (a flush, a close) the same request never stops the write.
  ASSERT_TRUE(pool.flush_rewrite(vf).has_value());
  auto reopened = VecPool<float>::open_mapped(vf, 1, 2);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(read(*reopened, 0), vec(7, 7));
}
