#include "storage/snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>

#include "database/database.hpp"
#include "engine_fixtures.hpp"
#include "file_bytes.hpp"
#include "index/property_sidecar.hpp"
#include "io/fs.hpp"
#include "memtable_test_access.hpp"
#include "storage/compaction.hpp"
#include "storage/flush_marker.hpp"

using namespace vizodozav;
using namespace vizodozav::testing;
namespace ff = vizodozav::file_format;

namespace {

std::int64_t file_size(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string read(const std::string& p) {
  auto r = fs::read_file(p);
  return r ? *r : std::string();
}

using test_support::write_bytes;

// A store of dimension 3 with five nodes, one deleted (a free slot), edges with metadata and one
// property index.
template <class T>
MemTable<T> sample_store() {
  MemTable<T> s(3);
  for (std::uint64_t id = 1; id <= 5; ++id) {
    const std::vector<T> v{static_cast<T>(id), static_cast<T>(1), static_cast<T>(0)};
    EXPECT_TRUE(s.insert_with_id(id * 10, v, Json{{"id", id}, {"even", id % 2 == 0}}));
  }
  EXPECT_TRUE(s.upsert_edge(10, 20, "next", Json{{"w", {1, 2}}}, 0.5f));
  EXPECT_TRUE(s.upsert_edge(10, 30, "next", Json(), 1.0f));
  EXPECT_TRUE(s.upsert_edge(40, 10, "back", Json(), 2.0f));
  EXPECT_TRUE(s.remove(30));
  EXPECT_TRUE(MemTableTestAccess::property_indexes(s).register_hash("even", s.payload_source()));
  MemTableTestAccess::next_id(s) = 77;
  return s;
}

template <class T>
MemTable<T> load_ok(const std::string& p, bool text = false, bool writable = true,
                    MissingIndexPolicy policy = MissingIndexPolicy::Fallback) {
  auto r = ff::load<T>(p, text, writable, policy, !writable);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : MemTable<T>(1);
}

}  // namespace

// Typed tests need run-time type information, which the half-precision type lacks: one helper per type.
template <class T>
void round_trip_both_layouts() {
  for (StorageMode mode : {StorageMode::Mmap, StorageMode::Rom}) {
    SCOPED_TRACE(mode == StorageMode::Mmap ? "mmap" : "rom");
    TempDir d;
    const std::string p = d.path("x.udb");
    MemTable<T> s = sample_store<T>();
    ASSERT_TRUE(ff::save(s, p, mode));
    EXPECT_EQ(std::filesystem::exists(p + ".vec"), mode == StorageMode::Mmap);
    EXPECT_EQ(std::filesystem::exists(p + ".flush_ok"), mode == StorageMode::Mmap);
    EXPECT_TRUE(std::filesystem::exists(p + ".pidx"));
    MemTable<T> l = load_ok<T>(p);
    EXPECT_EQ(store_state(l), store_state(s));
    EXPECT_EQ(l.next_id(), 77u);
    EXPECT_EQ(l.slot_ids(), s.slot_ids());
    EXPECT_EQ(l.free_slots(), s.free_slots());
    ASSERT_TRUE(l.property_indexes().lookup("even", Json(true)).has_value());
    EXPECT_EQ(*l.property_indexes().lookup("even", Json(true)), (IdList{20, 40}));
    // The freed slot is reused by the next insert, as before the save.
    const std::vector<T> v{static_cast<T>(9), static_cast<T>(9), static_cast<T>(9)};
    ASSERT_TRUE(l.insert_with_id(99, v, Json()));
    EXPECT_EQ(l.id_to_slot().at(99), s.id_to_slot().count(30) ? 99u : s.free_slots().back());
    // Vectors still read after the save in the memory-only layout, and a vector-file save rewrites them.
    EXPECT_EQ(store_state(s).at(10).vector, store_state(l).at(10).vector);
    ASSERT_TRUE(ff::save(s, p, StorageMode::Mmap));
    EXPECT_EQ(store_state(load_ok<T>(p)), store_state(s));
  }
}

TEST(SnapshotRoundTrip, BothLayoutsKeepEveryNodeEdgeSlotAndIndex) {
  {
    SCOPED_TRACE("f32");
    round_trip_both_layouts<float>();
  }
  {
    SCOPED_TRACE("f16");
    round_trip_both_layouts<f16>();
  }
  {
    SCOPED_TRACE("u64");
    round_trip_both_layouts<std::uint64_t>();
  }
}

TEST(SnapshotSave, MmapSavesAppendThenRewriteAndCountGenerations) {
  TempDir d;
  const std::string p = d.path("x.udb");
  MemTable<float> s = sample_store<float>();
  ASSERT_TRUE(s.insert_with_id(60, std::vector<float>{6, 6, 6}, Json()));  // takes the freed slot
  ASSERT_TRUE(ff::save(s, p, StorageMode::Mmap));
  const std::string vec1 = read(p + ".vec");
  EXPECT_EQ(vec1.size(), 5u * 3 * sizeof(float));
  EXPECT_EQ(ff::read_marker_generation(p + ".flush_ok"), 1u);
  ASSERT_TRUE(ff::save(s, p, StorageMode::Mmap));  // nothing changed: the vector file stays as it was
  EXPECT_EQ(read(p + ".vec"), vec1);
  EXPECT_EQ(ff::read_marker_generation(p + ".flush_ok"), 2u);
  ASSERT_TRUE(s.insert_with_id(70, std::vector<float>{7, 7, 7}, Json()));
  ASSERT_TRUE(ff::save(s, p, StorageMode::Mmap));  // appends exactly the new vector
  EXPECT_EQ(read(p + ".vec").substr(0, vec1.size()), vec1);
  EXPECT_EQ(file_size(p + ".vec"), static_cast<std::int64_t>(vec1.size() + 3 * sizeof(float)));
  ASSERT_TRUE(s.update_vector(10, std::vector<float>{-1, -1, -1}));
  ASSERT_TRUE(ff::save(s, p, StorageMode::Mmap));  // a changed base vector rewrites the file
  EXPECT_EQ(store_state(load_ok<float>(p)), store_state(s));
  std::filesystem::remove(p + ".flush_ok");
  ASSERT_TRUE(ff::save(s, p, StorageMode::Mmap));
  EXPECT_EQ(ff::read_marker_generation(p + ".flush_ok"), 1u);
  // An empty store removes the vector file and writes a marker without it.
  MemTable<float> empty(3);
  ASSERT_TRUE(ff::save(empty, p, StorageMode::Mmap));
  EXPECT_FALSE(std::filesystem::exists(p + ".vec"));
  EXPECT_FALSE(std::filesystem::exists(p + ".pidx"));
  EXPECT_EQ(load_ok<float>(p).node_count(), 0u);
}

TEST(SnapshotLoad, CrashWindowsOfTheVectorFile) {
  TempDir d;
  const std::string p = d.path("x.udb");
  MemTable<float> s = sample_store<float>();
  ASSERT_TRUE(ff::save(s, p, StorageMode::Mmap));
  const std::string vec = read(p + ".vec"), marker = read(p + ".flush_ok");
  const char* refused =
      "拒绝不完整的 .udb/.vec generation：.flush_ok 缺失或不匹配，WAL 不能证明基础向量可完整重建";

  // Vectors appended by a save that crashed before the main file: the old image loads.
  write_bytes(p + ".vec", vec + std::string(12, '\x7f'));
  EXPECT_EQ(store_state(load_ok<float>(p)), store_state(s));
  // A changed byte of the same size, or a missing marker: refused, never mixed.
  std::string changed = vec;
  changed[0] ^= 1;
  write_bytes(p + ".vec", changed);
  auto r = ff::load<float>(p, false, true, MissingIndexPolicy::Fallback, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), refused);
  write_bytes(p + ".vec", vec);
  std::filesystem::remove(p + ".flush_ok");
  r = ff::load<float>(p, false, true, MissingIndexPolicy::Fallback, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), refused);
  write_bytes(p + ".flush_ok", marker);
  EXPECT_EQ(store_state(load_ok<float>(p)), store_state(s));
}

TEST(SnapshotLoad, SidecarPoliciesTable) {
  TempDir d;
  const std::string p = d.path("x.udb");
  MemTable<float> s = sample_store<float>();
  MemTableTestAccess::text_index(s).add_text(10, "hello world");
  s.rebuild_text_runtime();
  ASSERT_TRUE(ff::save(s, p, StorageMode::Mmap));
  ASSERT_TRUE(std::filesystem::exists(p + ".text"));
  ASSERT_TRUE(ff::validate_text_index_meta(p));

  struct Case {
    const char* name;
    MissingIndexPolicy policy;
    bool text;
    std::optional<std::string> error;  // the error text, or none when the open succeeds
  };
  const Case cases[] = {
      {"no graph index, fallback", MissingIndexPolicy::Fallback, true, std::nullopt},
      {"no graph index, build_in_memory", MissingIndexPolicy::BuildInMemory, true, std::nullopt},
      {"no graph index, error", MissingIndexPolicy::Error, false, "DuROro sidecar 缺失"},
  };
  for (const Case& c : cases) {
    for (bool writable : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (writable ? " writable" : " read-only"));
      auto r = ff::load<float>(p, c.text, writable, c.policy, !writable);
      if (!c.error) {
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->text_index().search_bm25("hello", 1.2f, 0.75f).size(), 1u);
        EXPECT_TRUE(r->text_index_owned());
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::ImmutableGenerationInvalid);
        EXPECT_EQ(r.error().text(), *c.error);
      }
    }
  }
  // A missing text sidecar fails only under error (the loader step on its own: the graph index is missing
  // too).
  std::filesystem::rename(p + ".text", p + ".text.away");
  MemTable<float> t = load_ok<float>(p, true);
  EXPECT_TRUE(t.text_index().postings().empty());
  auto missing = ff::load_text_index(t, p, true, MissingIndexPolicy::Error);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "TextIndex sidecar 缺失");
  std::filesystem::rename(p + ".text.away", p + ".text");

  // A corrupted property sidecar: the reader's error under error; a writable open (whose next save would
  // remove the file and its definitions) is refused naming the file; a reader opens without indexes.
  std::string pidx = read(p + ".pidx");
  pidx[pidx.size() / 2] ^= 0x55;
  write_bytes(p + ".pidx", pidx);
  auto refused = ff::load<float>(p, false, true, MissingIndexPolicy::Fallback, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Corrupted);
  EXPECT_NE(refused.error().text().find(p + ".pidx"), std::string::npos) << refused.error().text();
  EXPECT_EQ(read(p + ".pidx"), pidx);
  MemTable<float> bare = load_ok<float>(p, false, /*writable=*/false);
  EXPECT_FALSE(bare.property_indexes().contains("even"));
  auto strict = ff::load_property_indexes(bare, p, MissingIndexPolicy::Error, false);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().kind(), ErrorKind::Corrupted);
  std::filesystem::remove(p + ".pidx");
  EXPECT_TRUE(ff::load_property_indexes(bare, p, MissingIndexPolicy::Error, false).has_value());
}

TEST(SnapshotLoad, StaleGenerationPropertySidecarKeepsItsDefinitions) {
  TempDir d;
  const std::string p = d.path("x.udb");
  MemTable<float> s = sample_store<float>();
  ASSERT_TRUE(MemTableTestAccess::property_indexes(s).register_ordered("id", s.payload_source()));
  ASSERT_TRUE(ff::save(s, p, StorageMode::Mmap));
  const std::string old_sidecar = read(p + ".pidx");
  // A later save whose sidecar never reached the disk (a crash between the main file and the sidecar).
  ASSERT_TRUE(s.insert_with_id(60, std::vector<float>{6, 6, 6}, Json{{"id", 6}, {"even", true}}));
  ASSERT_TRUE(ff::save(s, p, StorageMode::Mmap));
  write_bytes(p + ".pidx", old_sidecar);

  MemTable<float> l = load_ok<float>(p);
  ASSERT_TRUE(l.property_indexes().contains("even"));
  EXPECT_TRUE(l.property_indexes().has_ordered_index("id"));
  EXPECT_EQ(*l.property_indexes().lookup("even", Json(true)),
            (IdList{20, 40, 60}));  // rebuilt from the payloads
  // The next save writes the definitions back for the current image.
  ASSERT_TRUE(ff::save(l, p, StorageMode::Mmap));
  auto fresh = property::load_sidecar(p, l.node_count(), false);
  ASSERT_TRUE(fresh.has_value() && fresh->has_value());
  EXPECT_EQ((*fresh)->index_definitions().size(), 2u);
  // Under the policy error the mismatch is still an error, and the file stays.
  write_bytes(p + ".pidx", old_sidecar);
  auto strict = ff::load<float>(p, false, true, MissingIndexPolicy::Error, false);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(read(p + ".pidx"), old_sidecar);
}

TEST(SnapshotText, SavesNeverOverwriteATextIndexTheyDidNotLoad) {
  TempDir d;
  const std::string p = d.path("x.udb");
  MemTable<float> s = sample_store<float>();
  MemTableTestAccess::text_index(s).add_text(10, "alpha beta");
  MemTableTestAccess::text_index(s).add_keyword(20, "gamma");
  s.rebuild_text_runtime();
  ASSERT_TRUE(ff::save(s, p, StorageMode::Mmap));
  const std::string text = read(p + ".text");

  // Opened without the text index: the save leaves P.text alone and ties its metadata to the new image.
  MemTable<float> l = load_ok<float>(p, /*text=*/false);
  EXPECT_FALSE(l.text_index_owned());
  ASSERT_TRUE(l.insert_with_id(60, std::vector<float>{6, 6, 6}, Json()));
  ASSERT_TRUE(ff::save(l, p, StorageMode::Mmap));
  EXPECT_EQ(read(p + ".text"), text);
  EXPECT_TRUE(ff::validate_text_index_meta(p));

  // Texts added without loading first are merged over the stored index.
  MemTableTestAccess::text_index(l).add_text(60, "delta");
  l.rebuild_text_runtime();
  ASSERT_TRUE(ff::save(l, p, StorageMode::Mmap));
  MemTable<float> merged = load_ok<float>(p, true);
  EXPECT_EQ(merged.text_index().search_bm25("alpha", 1.2f, 0.75f).size(), 1u);
  EXPECT_EQ(merged.text_index().search_bm25("delta", 1.2f, 0.75f).size(), 1u);
  EXPECT_EQ(merged.text_index().search_ac("gamma ray").size(), 1u);

  // What the engine calls before the first text write.
  MemTable<float> fresh = load_ok<float>(p, false);
  ASSERT_TRUE(ff::ensure_text_index_loaded(fresh, p));
  EXPECT_TRUE(fresh.text_index_owned());
  EXPECT_EQ(fresh.text_index().search_bm25("delta", 1.2f, 0.75f).size(), 1u);
}

TEST(SnapshotText, RejectedTextSidecarsStayOnDisk) {
  TempDir d;
  const std::string p = d.path("x.udb");
  MemTable<float> s = sample_store<float>();
  MemTableTestAccess::text_index(s).add_text(10, "alpha beta");
  s.rebuild_text_runtime();
  ASSERT_TRUE(ff::save(s, p, StorageMode::Mmap));

  // Metadata that no longer matches: a writable open loads the file when it decodes.
  std::string meta = read(p + ".text.meta");
  meta[10] ^= 1;
  write_bytes(p + ".text.meta", meta);
  MemTable<float> w = load_ok<float>(p, true, true);
  EXPECT_TRUE(w.text_index_owned());
  EXPECT_EQ(w.text_index().search_bm25("alpha", 1.2f, 0.75f).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(p + ".text"));
  MemTable<float> r = load_ok<float>(p, true, false);  // a reader skips it and removes nothing
  EXPECT_TRUE(r.text_index().postings().empty());
  auto strict = ff::load<float>(p, true, true, MissingIndexPolicy::Error, false);
  ASSERT_FALSE(strict.has_value());

  // A file that does not decode fails every open that loads it, and is left in place; an open that does
  // not load it saves without sealing it as valid, and a save does not replace it.
  const std::string garbage = "UIDX\x02\x00\x00\x00garbage";
  write_bytes(p + ".text", garbage);
  for (bool writable : {true, false}) {
    auto damaged = ff::load<float>(p, true, writable, MissingIndexPolicy::Fallback, !writable);
    ASSERT_FALSE(damaged.has_value());
    EXPECT_EQ(damaged.error().kind(), ErrorKind::Corrupted);
    EXPECT_NE(damaged.error().text().find(p + ".text"), std::string::npos) << damaged.error().text();
  }
  MemTable<float> g = load_ok<float>(p, false, true);
  EXPECT_FALSE(g.text_index_owned());
  const std::string sealed = read(p + ".text.meta");
  ASSERT_TRUE(ff::save(g, p, StorageMode::Mmap));
  EXPECT_EQ(read(p + ".text"), garbage);
  EXPECT_EQ(read(p + ".text.meta"), sealed);
  EXPECT_FALSE(ff::text_index_file_intact(p));
  MemTableTestAccess::text_index(g).add_text(10, "new words");
  g.rebuild_text_runtime();
  ASSERT_TRUE(ff::save(g, p, StorageMode::Mmap));  // cannot merge: the stored file stays untouched
  EXPECT_EQ(read(p + ".text"), garbage);
  auto merge = ff::ensure_text_index_loaded(g, p);
  ASSERT_FALSE(merge.has_value());
  EXPECT_EQ(merge.error().kind(), ErrorKind::Corrupted);
  EXPECT_FALSE(g.text_index_owned());
}

// One changed byte, a cut, or an undecodable body whose metadata was forged to match: no open answers
// from the file, none seals it, and it stays byte for byte. A P.text that only its staged metadata
// vouches for (a crash between the two renames of a save) is sound and loads.
TEST(SnapshotText, DamagedTextSidecarTable) {
  struct Case {
    const char* name;
    std::function<void(const std::string& p)> damage;
  };
  const Case cases[] = {
      {"one bit flipped",
       [](const std::string& p) {
         std::string t = read(p + ".text");
         t[t.size() - 3] ^= 0x04;  // a document length: still decodes
         write_bytes(p + ".text", t);
       }},
      {"cut short",
       [](const std::string& p) {
         std::string t = read(p + ".text");
         write_bytes(p + ".text", t.substr(0, t.size() - 5));
       }},
      {"metadata gone",
       [](const std::string& p) { std::filesystem::remove(p + ".text.meta"); }},
      {"undecodable, metadata resealed",
       [](const std::string& p) {
         write_bytes(p + ".text", std::string("UIDX\x02\x00\x00\x00\xff\xff", 10));
         ASSERT_TRUE(ff::write_text_index_meta(p));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string p = d.path("x.udb");
    MemTable<float> s = sample_store<float>();
    MemTableTestAccess::text_index(s).add_text(10, "alpha beta");
    MemTableTestAccess::text_index(s).add_text(20, "alpha");
    s.rebuild_text_runtime();
    ASSERT_TRUE(ff::save(s, p, StorageMode::Mmap));
    c.damage(p);
    const std::string text = read(p + ".text");
    const bool had_meta = std::filesystem::exists(p + ".text.meta");
    const std::string meta = read(p + ".text.meta");
    for (bool writable : {true, false}) {
      auto r = ff::load<float>(p, true, writable, MissingIndexPolicy::Fallback, !writable);
      ASSERT_FALSE(r.has_value()) << writable;
      EXPECT_EQ(r.error().kind(), ErrorKind::Corrupted);
    }
    // Opened without the text index and saved: nothing seals the damaged file.
    MemTable<float> l = load_ok<float>(p, false, true);
    ASSERT_TRUE(ff::save(l, p, StorageMode::Mmap));
    EXPECT_EQ(read(p + ".text"), text);
    EXPECT_EQ(std::filesystem::exists(p + ".text.meta"), had_meta);
    EXPECT_EQ(read(p + ".text.meta"), meta);
    EXPECT_FALSE(ff::load<float>(p, true, true, MissingIndexPolicy::Fallback, false).has_value());
  }

  // A crash after the new P.text replaced the old one, before its staged metadata was committed.
  TempDir d;
  const std::string p = d.path("x.udb");
  MemTable<float> s = sample_store<float>();
  MemTableTestAccess::text_index(s).add_text(10, "alpha beta");
  s.rebuild_text_runtime();
  ASSERT_TRUE(ff::save(s, p, StorageMode::Mmap));
  const std::string old_meta = read(p + ".text.meta");
  MemTableTestAccess::text_index(s).add_text(20, "gamma");
  s.rebuild_text_runtime();
  ASSERT_TRUE(ff::save(s, p, StorageMode::Mmap));
  std::filesystem::rename(p + ".text.meta", p + ".text.meta.tmp");
  write_bytes(p + ".text.meta", old_meta);
  EXPECT_FALSE(ff::validate_text_index_meta(p));
  EXPECT_TRUE(ff::text_index_file_intact(p));
  MemTable<float> w = load_ok<float>(p, true, true);
  EXPECT_EQ(w.text_index().search_bm25("gamma", 1.2f, 0.75f).size(), 1u);
}

TEST(SnapshotLoad, MainFileErrorsAndADimensionOfZero) {
  TempDir d;
  const std::string p = d.path("x.udb");
  write_bytes(p, std::string(57, '\0'));
  auto r = ff::load<float>(p, false, true, MissingIndexPolicy::Fallback, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "文件头过小 (File too small for header)");
  // The smallest image, with dimension 0: refused instead of dividing by it later.
  MemTable<float> s(3);
  ASSERT_TRUE(ff::save(s, p, StorageMode::Mmap));
  std::string bytes = read(p);
  bytes[6] = bytes[7] = bytes[8] = bytes[9] = 0;
  write_bytes(p, bytes);
  std::filesystem::remove(p + ".flush_ok");
  r = ff::load<float>(p, false, true, MissingIndexPolicy::Fallback, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupted);
}

// ---------------------------------------------------------------- compaction thread

TEST(CompactionThread, CycleSavesClearsAndReportsFailures) {
  auto& logs = EngineLogCapture::get();
  TempDir d;
  const std::string p = d.path("x.udb");
  auto db = open_db(p, config_with_dim(3));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->insert_with_id(1, std::vector<float>{1, 2, 3}, Json()));
  logs.take();
  // A failed save keeps the log and reports P with the error.
  std::filesystem::create_directory(p + ".tmp");
  compaction::run_cycle(db->path, *db->memtable, *db->wal, StorageMode::Mmap);
  EXPECT_GT(file_size(p + ".wal"), 6);
  if (EngineLogCapture::active()) {
    EXPECT_TRUE(logs.saw(log::Level::Error, "自动压实失败 (Auto-compaction failed): " + db->path + ": "));
  }
  std::filesystem::remove(p + ".tmp");
  compaction::run_cycle(db->path, *db->memtable, *db->wal, StorageMode::Mmap);
  EXPECT_EQ(file_size(p + ".wal"), 6);
  EXPECT_TRUE(std::filesystem::exists(p));
  // A failed log clear after a good save closes the log, and says so at error level.
  std::filesystem::remove(p + ".wal");
  logs.take();
  compaction::run_cycle(db->path, *db->memtable, *db->wal, StorageMode::Mmap);
  if (EngineLogCapture::active()) {
    EXPECT_TRUE(logs.saw(log::Level::Error, "failed to clear the WAL"));
  }
  auto w = db->insert_with_id(2, std::vector<float>{1, 2, 3}, Json());
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), ErrorKind::WalClosed);
  // The next successful clear (a flush) reopens the log.
  { std::ofstream(p + ".wal"); }
  ASSERT_TRUE(db->flush_inner());
  EXPECT_TRUE(db->insert_with_id(2, std::vector<float>{1, 2, 3}, Json()));
}

TEST(CompactionThread, StopsWithinAWaitStepAndRunsAfterItsInterval) {
  TempDir d;
  const std::string p = d.path("x.udb");
  auto db = open_db(p, config_with_dim(3));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->insert_with_id(1, std::vector<float>{1, 2, 3}, Json()));
  {
    auto t = CompactionThread::spawn<float>(db->path, std::chrono::seconds(7200), db->memtable, db->wal,
                                            StorageMode::Mmap);
    ASSERT_TRUE(t.has_value());
    const auto start = std::chrono::steady_clock::now();
    t->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  EXPECT_FALSE(std::filesystem::exists(p));  // no cycle ran
  ASSERT_TRUE(db->enable_auto_compaction(1));
  for (int i = 0; i < 50 && !std::filesystem::exists(p); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  db->disable_auto_compaction();
  EXPECT_TRUE(std::filesystem::exists(p));
  EXPECT_EQ(file_size(p + ".wal"), 6);
}

TEST(SnapshotLoad, MismatchedGraphIndexSidecarIsRemovedByTheNextSaveNotByOpens) {
  auto& logs = EngineLogCapture::get();
  TempDir d;
  const std::string p = d.path("x.udb");
  MemTable<float> s = sample_store<float>();
  ASSERT_TRUE(ff::save(s, p, StorageMode::Mmap));
  auto plant = [&] {
    write_bytes(p + ".duroro", "QUIV-not-an-index");
    write_bytes(p + ".duroro.meta", std::string(48, '\0'));
  };
  plant();
  logs.take();
  load_ok<float>(p, false, /*writable=*/false);
  EXPECT_TRUE(std::filesystem::exists(p + ".duroro"));
  EXPECT_TRUE(std::filesystem::exists(p + ".duroro.meta"));
  if (EngineLogCapture::active()) {
    EXPECT_TRUE(logs.saw(log::Level::Warn,
                         "DuROro sidecar 元数据缺失或不匹配，已拒绝 (DuROro sidecar metadata missing or "
                         "mismatched, rejected) repair=false"));
  }
  auto strict = ff::load<float>(p, false, false, MissingIndexPolicy::Error, true);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().text(), "DuROro sidecar 元数据不匹配");
  // A writable open changes no file either (an open that fails later must leave all as it was); the
  // next save of a store without a graph index removes both files.
  MemTable<float> w = load_ok<float>(p, false, /*writable=*/true);
  EXPECT_TRUE(std::filesystem::exists(p + ".duroro"));
  EXPECT_TRUE(std::filesystem::exists(p + ".duroro.meta"));
  ASSERT_TRUE(ff::save(w, p, StorageMode::Mmap));
  EXPECT_FALSE(std::filesystem::exists(p + ".duroro"));
  EXPECT_FALSE(std::filesystem::exists(p + ".duroro.meta"));
}

TEST(SnapshotSidecars, GraphIndexRoundTripAndReplayedInsertsReachIt) {
  TempDir d;
  const std::string p = d.path("x.udb");
  auto vec8 = [](std::uint64_t i) {
    std::vector<float> v(8);
    for (std::size_t k = 0; k < 8; ++k) v[k] = static_cast<float>((i * 7 + k * 3) % 11) - 5.0f;
    return v;
  };
  {
    auto db = open_db(p, config_with_dim(8));
    ASSERT_TRUE(db);
    TxBuilder<float> tx;
    for (std::uint64_t i = 1; i <= 40; ++i) tx.insert_with_id(i, vec8(i), Json());
    ASSERT_TRUE(db->commit_ops(std::move(tx.ops)));
    {
      WriteGuard w(db->memtable->lock);
      db->memtable->store.build_duroro_impl();
      ASSERT_TRUE(db->memtable->store.duroro().has_value());
    }
    ASSERT_TRUE(db->close());
  }
  EXPECT_TRUE(std::filesystem::exists(p + ".duroro"));
  EXPECT_TRUE(std::filesystem::exists(p + ".duroro.meta"));
  {
    auto db = open_db(p, config_with_dim(8));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->memtable->store.duroro().has_value());
    EXPECT_EQ(db->memtable->store.duroro()->node_count(), 40u);
    ASSERT_TRUE(db->insert_with_id(41, vec8(41), Json()));
  }  // released without close: the insert is only in the log
  auto db = open_db(p, config_with_dim(8));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->contains(41));
  ASSERT_TRUE(db->memtable->store.duroro().has_value());
  EXPECT_EQ(db->memtable->store.duroro()->node_count(), 41u);  // the replayed insert reached the loaded index
}

// The index file is rewritten only when the index changed: a close after reading keeps the very file (its
// inode: a save writes a new file and renames it over the old one); a write that leaves the index alone
// rewrites the main file and with it the metadata, which must still vouch for the kept index file.
TEST(SnapshotSidecars, TheIndexFileIsWrittenOnlyWhenTheIndexChanged) {
  TempDir d;
  const std::string p = d.path("x.udb");
  auto vec8 = [](std::uint64_t i) {
    std::vector<float> v(8);
    for (std::size_t k = 0; k < 8; ++k) v[k] = static_cast<float>((i * 7 + k * 3) % 11) - 5.0f;
    return v;
  };
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat((p + ".duroro").c_str(), &st), 0);
    return st.st_ino;
  };
  {
    auto db = open_db(p, config_with_dim(8));
    ASSERT_TRUE(db);
    TxBuilder<float> tx;
    for (std::uint64_t i = 1; i <= 40; ++i) tx.insert_with_id(i, vec8(i), Json());
    ASSERT_TRUE(db->commit_ops(std::move(tx.ops)));
    {
      WriteGuard w(db->memtable->lock);
      db->memtable->store.build_duroro_impl();
    }
    ASSERT_TRUE(db->close());
  }
  const auto built = inode();
  {
    auto db = open_db(p, config_with_dim(8));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->memtable->store.duroro().has_value());
    const std::vector<float> q = vec8(3);
    ASSERT_TRUE(db->search_hybrid(std::nullopt, q, SearchConfig::for_search()));
    ASSERT_TRUE(db->flush());
    ASSERT_TRUE(db->close());
  }
  EXPECT_EQ(inode(), built);
  {
    auto db = open_db(p, config_with_dim(8));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->upsert_edge(1, 2, "near", Json(), 1.0f));  // the main file changes, the index does not
    ASSERT_TRUE(db->close());
  }
  EXPECT_EQ(inode(), built);
  EXPECT_TRUE(ff::validate_duroro_meta(p, 40, 8));
  {
    auto db = open_db(p, config_with_dim(8));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->memtable->store.duroro().has_value());  // the kept file still loads
    ASSERT_TRUE(db->insert_with_id(41, vec8(41), Json()));
    ASSERT_TRUE(db->close());
  }
  EXPECT_NE(inode(), built);
  auto db = open_db(p, config_with_dim(8));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->memtable->store.duroro().has_value());
  EXPECT_EQ(db->memtable->store.duroro()->node_count(), 41u);
}

TEST(SnapshotSidecars, ReadOnlyOpensServeEdgesFromTheGraphBlockSidecar) {
  TempDir d;
  const std::string p = d.path("x.udb");
  MemTable<float> s(2);
  for (std::uint64_t id = 1; id <= 3; ++id)
    ASSERT_TRUE(s.insert_with_id(id, std::vector<float>{1, 0}, Json()));
  ASSERT_TRUE(s.upsert_edge(1, 2, "a", Json(), 1.0f));
  ASSERT_TRUE(s.upsert_edge(1, 2, "b", Json{{"m", 1}}, 1.0f));
  ASSERT_TRUE(s.upsert_edge(3, 2, "a", Json(), 1.0f));
  ASSERT_TRUE(ff::save(s, p, StorageMode::Mmap));
  ASSERT_TRUE(std::filesystem::exists(p + ".gidx"));

  MemTable<float> reader = load_ok<float>(p, false, /*writable=*/false);
  ASSERT_NE(reader.edges().mapped(), nullptr);
  EXPECT_TRUE(reader.edges().out_lists().empty());
  EXPECT_EQ(reader.get_edges(1).size(), 2u);
  EXPECT_EQ(reader.edges().in_degrees().at(2), 3u);  // every edge, as the writer counts them
  MemTable<float> writer = load_ok<float>(p, false, /*writable=*/true);
  EXPECT_EQ(writer.edges().mapped(), nullptr);
  EXPECT_EQ(writer.edges().in_degrees().at(2), 3u);
  // The embedded layout never attaches the sidecar.
  ASSERT_TRUE(ff::save(s, p, StorageMode::Rom));
  EXPECT_EQ(load_ok<float>(p, false, false).edges().mapped(), nullptr);
  // No edges: the save removes the sidecar.
  ASSERT_TRUE(s.unlink(1, 2));
  ASSERT_TRUE(s.unlink(3, 2));
  ASSERT_TRUE(ff::save(s, p, StorageMode::Mmap));
  EXPECT_FALSE(std::filesystem::exists(p + ".gidx"));
}

TEST(SnapshotSidecars, UndecodableGraphIndexAndGraphBlockSidecars) {
  TempDir d;
  const std::string p = d.path("x.udb");
  MemTable<float> s = sample_store<float>();
  ASSERT_TRUE(ff::save(s, p, StorageMode::Mmap));
  // A graph index file whose metadata matches but whose content does not decode: a writable open drops
  // only the index file; under error the open fails.
  write_bytes(p + ".duroro", "not an index at all");
  ASSERT_TRUE(ff::write_duroro_meta(p, s.node_count(), 3));
  auto strict = ff::load<float>(p, false, false, MissingIndexPolicy::Error, true);
  ASSERT_FALSE(strict.has_value());
  EXPECT_TRUE(strict.error().text().starts_with("DuROro sidecar 损坏: "));
  EXPECT_TRUE(std::filesystem::exists(p + ".duroro"));
  MemTable<float> w = load_ok<float>(p, false, true);
  EXPECT_FALSE(w.duroro().has_value());
  EXPECT_TRUE(std::filesystem::exists(p + ".duroro"));  // until the next save
  EXPECT_TRUE(std::filesystem::exists(p + ".duroro.meta"));
  // A damaged graph block sidecar fails a reader's open under every policy; writers never read it.
  std::string gidx = read(p + ".gidx");
  ASSERT_FALSE(gidx.empty());
  gidx[gidx.size() / 2] ^= 0x5a;
  write_bytes(p + ".gidx", gidx);
  for (MissingIndexPolicy policy : {MissingIndexPolicy::Fallback, MissingIndexPolicy::BuildInMemory}) {
    auto r = ff::load<float>(p, false, false, policy, true);
    EXPECT_FALSE(r.has_value());
  }
  EXPECT_EQ(store_state(load_ok<float>(p, false, true)), store_state(s));
}

TEST(SnapshotLoad, ACrashBetweenReplacingTheMainFileAndItsMarkerStillOpens) {
  TempDir d;
  const std::string p = d.path("x.udb");
  MemTable<float> s = sample_store<float>();
  ASSERT_TRUE(ff::save(s, p, StorageMode::Mmap));
  const std::string old_marker = read(p + ".flush_ok");
  ASSERT_TRUE(s.insert_with_id(500, std::vector<float>{5, 5, 5}, Json::object()));
  ASSERT_TRUE(ff::save(s, p, StorageMode::Mmap));
  EXPECT_FALSE(std::filesystem::exists(p + ".flush_ok.tmp"));
  // The state a crash leaves after the new main file was renamed into place: the old marker, and the new
  // one still staged beside it.
  std::filesystem::rename(p + ".flush_ok", p + ".flush_ok.tmp");
  write_bytes(p + ".flush_ok", old_marker);
  EXPECT_EQ(store_state(load_ok<float>(p)), store_state(s));
  // Without the staged marker the pair cannot be vouched for and is refused, as before.
  std::filesystem::remove(p + ".flush_ok.tmp");
  EXPECT_FALSE(ff::load<float>(p, false, true, MissingIndexPolicy::Fallback, false).has_value());
}
