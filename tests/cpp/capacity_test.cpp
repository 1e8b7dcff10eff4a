#include "storage/capacity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "f16.hpp"
#include "log_capture.hpp"
#include "memtable_test_access.hpp"
#include "storage/memtable.hpp"
#include "storage/memtable_builder.hpp"
#include "temp_dir.hpp"

using namespace vizodozav;
namespace stdfs = std::filesystem;

namespace {
using test_support::TempDir;

template <class T>
void insert(MemTable<T>& t, std::uint64_t id, Json payload = Json::object()) {
  std::vector<T> v(t.dim(), T(1));
  ASSERT_TRUE(t.insert_with_id(id, v, std::move(payload)).has_value()) << id;
}
}  // namespace

TEST(Capacity, ReserveEstimateWorkedExample) {
  MemTable<float> t(4);
  EXPECT_EQ(*t.estimate_reserve_bytes(0), 0u);
  // 10 vectors x 4 x 4 bytes + 10 x 192 + 10 x 64 + 10 x 16
  EXPECT_EQ(*t.estimate_reserve_bytes(10), 2880u);
  ASSERT_TRUE(t.try_reserve_for_insert(10).has_value());
  EXPECT_EQ(*t.estimate_reserve_bytes(10), 0u) << "every container has the room now";
  EXPECT_GT(*t.estimate_reserve_bytes(1000), 0u);

  // The element size counts: an f16 store needs half the vector bytes, a u64 store twice.
  MemTable<f16> h(4);
  MemTable<std::uint64_t> w(4);
  EXPECT_EQ(*h.estimate_reserve_bytes(10), 2880u - 80u);
  EXPECT_EQ(*w.estimate_reserve_bytes(10), 2880u + 160u);
}

TEST(Capacity, ReserveEstimateOverflowNamesThePart) {
  MemTable<float> t(4);
  auto r = t.estimate_reserve_bytes(1ull << 63);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::CapacityAllocationFailed);
  EXPECT_EQ(r.error().text(), "向量增量层容量计算溢出");

  // With room for the vectors already there, the next part to overflow is named instead.
  MemTable<float> one(1);
  auto p = one.estimate_reserve_bytes(1ull << 61);  // 2^61 x 4 bytes fits; 2^61 x 192 does not
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "Payload 映射容量计算溢出");
}

TEST(Capacity, ReservationGrowsContainersWithoutTouchingContents) {
  MemTable<float> t(2);
  EXPECT_TRUE(t.try_reserve_for_insert(0).has_value());
  EXPECT_EQ(t.slot_ids().capacity(), 0u) << "n = 0 allocates nothing";
  insert(t, 1);
  insert(t, 2);
  ASSERT_TRUE(t.try_reserve_for_insert(100).has_value());
  EXPECT_GE(t.slot_ids().capacity(), 102u);
  EXPECT_GE(t.fast_tags().capacity(), 102u);
  EXPECT_GE(t.vectors().delta_capacity(), 204u);
  EXPECT_GE(map_free_room(t.payloads()), 100u);
  EXPECT_GE(map_free_room(t.id_to_slot()), 100u);
  EXPECT_EQ(t.node_count(), 2u);
  EXPECT_EQ(t.slot_count(), 2u);
  EXPECT_EQ(t.all_node_ids(), (std::vector<std::uint64_t>{1, 2}));
  const auto cap = t.slot_ids().capacity();
  ASSERT_TRUE(t.try_reserve_for_insert(10).has_value());
  EXPECT_EQ(t.slot_ids().capacity(), cap) << "a container that has the room is not touched";
}

TEST(Capacity, ImpossibleReservationFailsInsteadOfAborting) {
  MemTable<float> t(4);
  auto r = t.try_reserve_for_insert(1ull << 62);  // 2^62 x 4 elements overflows
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::CapacityAllocationFailed);
  EXPECT_EQ(r.error().text(), "向量容量计算溢出");
#if !defined(__SANITIZE_ADDRESS__)
  // A size that computes but cannot be allocated (the sanitizer's allocator would stop the process
  // instead of failing the allocation, so this part runs in normal builds only).
  auto big = t.try_reserve_for_insert(1ull << 44);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind(), ErrorKind::CapacityAllocationFailed);
  EXPECT_EQ(big.error().text().rfind("向量增量层预留失败: ", 0), 0u) << big.error().text();
#endif
  insert(t, 1);  // the store still works
  EXPECT_EQ(t.node_count(), 1u);
}

TEST(Capacity, MemoryEstimateCountsParsedPayloadsEdgesAndSlots) {
  MemTable<float> t(2);
  EXPECT_EQ(t.estimated_memory_bytes(), 0u);
  insert(t, 1, Json{{"k", "v"}});
  insert(t, 2);
  ASSERT_TRUE(t.upsert_edge(1, 2, "x", Json(), 1.0f).has_value());
  ASSERT_TRUE(t.upsert_edge(2, 1, "x", Json(), 1.0f).has_value());
  // Inserted payloads are held parsed.
  const std::uint64_t payload_bytes =
      t.payloads().at(1).raw_json().size() + estimate_json_memory(Json{{"k", "v"}}) +
      t.payloads().at(2).raw_json().size() + estimate_json_memory(Json::object());
  const std::uint64_t expected = payload_bytes + 2 * 2 * sizeof(float)  // the delta vectors
                                 + 2 * 72                               // two out-edges
                                 + 2 * 8                                // slot ids
                                 + 2 * 16                               // two label pairs
                                 + 2 * 16;                              // id-to-slot entries
  EXPECT_EQ(t.estimated_memory_bytes(), expected);
}

TEST(Capacity, MemoryEstimateAddsTheTextAndPropertyIndexes) {
  MemTable<float> t(2);
  insert(t, 1, Json{{"k", "v"}});
  insert(t, 2, Json{{"k", "w"}});
  const std::uint64_t base = t.estimated_memory_bytes();
  MemTableTestAccess::text_index(t).add_text(1, "alpha beta beta");
  MemTableTestAccess::text_index(t).add_keyword(2, "gamma");
  const std::uint64_t text = text_index_memory_bytes(t);
  EXPECT_GE(text, 16u * 3);  // at least the two terms' and the document length's entries
  EXPECT_EQ(t.estimated_memory_bytes(), base + text);
  ASSERT_TRUE(MemTableTestAccess::property_indexes(t).register_hash("k", t.payload_source()).has_value());
  EXPECT_GT(t.property_indexes().estimated_memory_bytes(), 0u);
  EXPECT_EQ(t.estimated_memory_bytes(), base + text + t.property_indexes().estimated_memory_bytes());
}

TEST(Capacity, UnparsedPayloadsCountTheirTextOnly) {
  MemTableBuilder<float> b(2);  // as the loader leaves a payload: text only
  const std::vector<float> v{1.0f, 1.0f};
  b.vectors().push(v);
  auto raw = PayloadEntry::from_raw(R"({"a":[1,2,3]})");
  ASSERT_TRUE(raw.has_value());
  b.add_live_slot(0, 1, std::move(*raw));
  MemTable<float> t = std::move(b).finish();
  const std::uint64_t before = t.estimated_memory_bytes();
  EXPECT_EQ(before, t.recount_memory_bytes());
  (void)t.get_payload(1);  // first read parses
  EXPECT_EQ(t.estimated_memory_bytes(), before + estimate_json_memory(Json::parse(R"({"a":[1,2,3]})")));
  EXPECT_EQ(t.estimated_memory_bytes(), t.recount_memory_bytes());
}

TEST(Capacity, ColdAdviceKeepsUnsavedBaseWritesAndLogsTheBaseSize) {
  auto& sink = test_support::capture_log();
  MemTable<float> plain(2);
  insert(plain, 1);
  const std::size_t before = sink.size();
  plain.advise_cold_vectors_dontneed();  // no mapping: nothing, not even a log line
  EXPECT_EQ(sink.size(), before);

  TempDir d;
  const std::size_t dim = 65536;  // 20 slots x 256 KiB = 5 MiB of base
  MemTable<float> t(dim);
  for (std::uint64_t id = 1; id <= 20; ++id) insert(t, id);
  ASSERT_TRUE(MemTableTestAccess::vectors(t).flush((d.dir() / "db.vec").string()).has_value());
  ASSERT_TRUE(t.vectors().has_mapping());
  std::vector<float> changed(dim, 7.0f);
  ASSERT_TRUE(t.update_vector(3, changed).has_value());
  t.advise_cold_vectors_dontneed();
  EXPECT_EQ(sink.back(), "[VecPool] madvise(DONTNEED)：释放 5 MB 冷页 (releasing cold pages)");
  auto v = t.get_vector(3);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(std::vector<float>(v->begin(), v->end()), changed);

  // After a save the base matches the file again and the advice is given; reads still see the data.
  ASSERT_TRUE(MemTableTestAccess::vectors(t).flush((d.dir() / "db.vec").string()).has_value());
  t.advise_cold_vectors_dontneed();
  v = t.get_vector(3);
  EXPECT_EQ(std::vector<float>(v->begin(), v->end()), changed);
}
