/*
 * Exercises the Database<float> handle end to end: opening and path checks, inserts and edges, the
 * memory budget, lock poisoning, the info reports, and the life cycle of close, flush, compaction
 * and crash replay. Most tests open a fresh database in a TempDir, act through the public methods,
 * then check error kinds and texts, file sizes on disk, or a store snapshot taken before the act.
 * Many tests first build a flushed image with make_image, then reopen it in another access mode or
 * release a handle without close to leave records in the log. Fault injection into the log's fsync
 * and directories or FIFOs placed at derived file names drive the failure paths.
 */
#include "database/database.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine_fixtures.hpp"
#include "hook.hpp"
#include "io/fs.hpp"
#include "memtable_test_access.hpp"
#include "storage/manifest.hpp"

using namespace vizodozav;
using namespace vizodozav::testing;

namespace {

// Builds a vector from a brace list so call sites can write vec({1, 2}) where a std::vector<float>
// is expected.
std::vector<float> vec(std::initializer_list<float> v) {
  return std::vector<float>(v);
}

// Returns -1 when stat fails, so a missing file is told apart from an empty one in size checks.
std::int64_t file_size(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

// ---------------------------------------------------------------- open

TEST(DatabaseOpen, DimensionLimits) {
  // Each case opens its own file name, so an accepted dimension never leaves a handle or lock that
  // affects the next case.
  TempDir d;
  struct Case {
    std::uint64_t dim;
    const char* error;  // nullptr: opens
  };
  // The dimensions cover zero, one past the 65536 maximum, a huge power of two and the largest
  // uint64 value, each with its exact refusal text, plus the two accepted bounds 1 and 65536.
  const Case cases[] = {
      {0, "Vector dimension must be at least 1"},
      {65537,
       "Vector dimension 65537 exceeds maximum allowed 65536 (would require 0MB per vector pool page)"},
      {std::uint64_t{1} << 62,
       "Vector dimension 4611686018427387904 exceeds maximum allowed 65536 (would require 17592186044416MB per "
       "vector pool page)"},
      {~std::uint64_t{0},
       "Vector dimension 18446744073709551615 exceeds maximum allowed 65536 (would require 70368744177663MB "
       "per vector pool page)"},
      {1, nullptr},
      {65536, nullptr},
  };
  for (const Case& c : cases) {
    const std::string p = d.path("dim" + std::to_string(c.dim) + ".udb");
    auto db = Database<float>::open_with_config(p, config_with_dim(c.dim));
    if (c.error == nullptr) {
      ASSERT_TRUE(db.has_value()) << db.error().message();
      EXPECT_EQ((*db)->dim(), c.dim);
    } else {
      ASSERT_FALSE(db.has_value()) << c.dim;
      EXPECT_EQ(db.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(db.error().text(), c.error);
      // No lock file for a refused dimension means the dimension is checked before the lock is
      // taken.
      EXPECT_FALSE(std::filesystem::exists(p + ".lock"));
    }
  }
}

TEST(DatabaseOpen, ReadWriteCreatesDirectoriesLockAndLog) {
  TempDir d;
  const std::string p = d.path("a/b/x.udb");
  auto db = open_db(p, config_with_dim(4));
  ASSERT_TRUE(db);
  // The directory is canonicalised because the handle stores the resolved path, and the temporary
  // directory itself may sit behind a symbolic link.
  EXPECT_EQ(db->path, std::filesystem::canonical(d.dir()).string() + "/a/b/x.udb");
  EXPECT_TRUE(std::filesystem::exists(p + ".lock"));
  // A new log is 6 bytes, the same size the log returns to after a close clears it.
  EXPECT_EQ(file_size(p + ".wal"), 6);
  // The main image file is only written by a flush or close, so a fresh read-write open creates
  // the log and lock but not the file itself.
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_EQ(db->node_count(), 0u);
  EXPECT_EQ(db->access_mode, AccessMode::ReadWrite);
}

TEST(DatabaseOpen, ReadersOfAMissingDatabaseFailAndCreateNothing) {
  TempDir d;
  const std::string p = d.path("missing.udb");
  // Both reader modes need an existing image; the test checks both give the same InvalidInput text
  // with the resolved path.
  for (AccessMode mode : {AccessMode::ReadOnly, AccessMode::Immutable}) {
    auto db = Database<float>::open_with_config(p, config_with_dim(4, mode));
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(db.error().text(), "只读模式要求数据库文件已存在: " +
                                     std::filesystem::canonical(d.dir()).string() + "/missing.udb");
  }
  // The directory stays empty: a refused reader open creates neither lock nor log.
  EXPECT_TRUE(std::filesystem::is_empty(d.dir()));
}

TEST(DatabaseOpen, PathNormalisation) {
  TempDir d;
  // A directory is refused by its link count, as a hard-linked file is (a file system that gives a
  // directory one link has it refused as a directory).
  std::filesystem::create_directory(d.path("dir"));
  auto r = normalized_database_path(d.path("dir"));
  ASSERT_FALSE(r.has_value());
  struct stat dir_stat {};
  ASSERT_EQ(::stat(d.path("dir").c_str(), &dir_stat), 0);
  // The expected text depends on the link count: with two or more links the directory is refused
  // by the hard-link rule, with one it is refused as a directory.
  EXPECT_EQ(r.error().text(), dir_stat.st_nlink >= 2
                                  ? "数据库主文件不能是硬链接 (Database file must not have hard links): " + d.path("dir")
                                  : "数据库路径是目录 (Database path is a directory): " + d.path("dir"));
  { std::ofstream(d.path("f.udb")) << "x"; }
  // g.udb and f.udb now share one inode with a link count of 2, which the check refuses.
  std::filesystem::create_hard_link(d.path("f.udb"), d.path("g.udb"));
  r = normalized_database_path(d.path("g.udb"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  // Missing paths without a file name.
  for (const std::string& bad : {d.path("nope/.."), d.path("nope/.")}) {
    r = normalized_database_path(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), "数据库路径缺少文件名 (Database path has no file name): " + bad);
  }
  // A symbolic link resolves; a relative name joins the current directory.
  { std::ofstream(d.path("real.udb")) << "x"; }
  std::filesystem::create_symlink(d.path("real.udb"), d.path("link.udb"));
  r = normalized_database_path(d.path("link.udb"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::filesystem::canonical(d.path("real.udb")).string());
  r = normalized_database_path("surely_missing_vz.udb");
  ASSERT_TRUE(r.has_value());
  // A relative name that does not exist still normalises, by joining the current directory.
  EXPECT_EQ(*r, std::filesystem::current_path().string() + "/surely_missing_vz.udb");
  // A missing parent directory is an I/O error for a path that would not be created.
  r = normalized_database_path(d.path("no/such/dir/x.udb"));
  ASSERT_FALSE(r.has_value());
  // The same missing-path case fails with Io rather than InvalidInput when the parent directory is
  // missing too.
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST(DatabaseOpen, SecondReadWriteHandleConflictsInOneProcess) {
  TempDir d;
  const std::string p = d.path("x.udb");
  auto first = open_db(p, config_with_dim(4));
  ASSERT_TRUE(first);
  auto second = Database<float>::open_with_config(p, config_with_dim(4));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), ErrorKind::DatabaseLocked);
  // A second read-write handle in the same process is refused with DatabaseLocked, naming the
  // first handle's resolved path.
  EXPECT_EQ(second.error().text(),
            "Database '" + first->path + "' is already opened with an incompatible access mode");
  // Dropping the handle without calling close still releases the lock, so a new read-write open
  // succeeds.
  first.reset();  // release without close frees the lock
  EXPECT_TRUE(open_db(p, config_with_dim(4)));
}

TEST(DatabaseOpen, ExpectedNodesReservationAgainstTheBudget) {
  TempDir d;
  DatabaseConfig c = config_with_dim(4);
  // Asking for 1000 nodes up front makes the open reserve room for them and check that reservation
  // against memory_limit.
  c.expected_nodes = 1000;
  c.memory_limit = 1000;  // far below what 1000 nodes need
  auto db = Database<float>::open_with_config(d.path("x.udb"), c);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind(), ErrorKind::CapacityReservationRejected);
  EXPECT_EQ(db.error().number(0), 1000u);
  // The error carries its figures as numbers; positions 0 and 3 both hold 1000 here.
  EXPECT_EQ(db.error().number(3), 1000u);
  // The failed open released its lock.
  c.memory_limit = 0;
  auto ok = open_db(d.path("x.udb"), c);
  ASSERT_TRUE(ok);
  // The slot id vector was reserved for at least the 1000 expected nodes.
  EXPECT_GE(ok->memtable->store.slot_ids().capacity(), 1000u);
}

TEST(DatabaseOpen, ReaderAutoBuildFlagFollowsThePolicy) {
  // Read-write handles keep the option; reader handles need build_in_memory in addition. Reader opens
  // need an image, so the rule is checked on the writable side here and on readers after a flush.
  TempDir d;
  DatabaseConfig c = config_with_dim(4);
  c.auto_build_duroro = false;
  auto db = open_db(d.path("x.udb"), c);
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->memtable->store.auto_build_duroro());
}

TEST(DatabaseBuilds, KeyRegistersOnceUntilItsGuardEnds) {
  // The registry is shared, so each guard from try_start_duroro_build keeps its key registered
  // until the guard is destroyed.
  auto builds = std::make_shared<DuroroBuilds>();
  auto g = try_start_duroro_build(builds, 7);
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(try_start_duroro_build(builds, 7).has_value());
  // The guard for key 8 is a temporary, so it is destroyed and unregistered at the end of this
  // statement.
  EXPECT_TRUE(try_start_duroro_build(builds, 8).has_value());  // ends at once
  g.reset();
  EXPECT_TRUE(try_start_duroro_build(builds, 7).has_value());
  // Once every guard has ended, no keys remain registered.
  EXPECT_TRUE(builds->keys.empty());
}

// ---------------------------------------------------------------- writes and reads

TEST(DatabaseWrites, InsertRefusalsLeaveLogAndStoreUntouched) {
  TempDir d;
  const std::string p = d.path("x.udb");
  auto db = open_db(p, config_with_dim(2));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->insert_with_id(5, vec({1, 2}), Json{{"a", 1}}));
  // The log size and a store snapshot are taken after one good insert; every refusal below must
  // leave both as they are.
  const auto wal_size = file_size(p + ".wal");
  const StoreState before = store_state(*db);
  struct Case {
    std::uint64_t id;
    std::vector<float> v;
    ErrorKind kind;
    std::string text;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The cases in order: id 0 is reserved, 5 is already present, three values for a dimension of 2,
  // a NaN component, and the largest uint64 id, which is refused because the id space is used up.
  // An empty text means only the kind is checked.
  const Case cases[] = {
      {0, vec({1, 2}), ErrorKind::InvalidInput, "节点 ID 0 为内部保留值"},
      {5, vec({1, 2}), ErrorKind::NodeAlreadyExists, ""},
      {6, vec({1, 2, 3}), ErrorKind::DimensionMismatch, ""},
      {6, vec({nan, 2}), ErrorKind::InvalidVector, ""},
      {std::numeric_limits<std::uint64_t>::max(), vec({1, 2}), ErrorKind::InvalidInput, "节点 ID 空间已耗尽"},
  };
  for (const Case& c : cases) {
    auto r = db->insert_with_id(c.id, c.v, Json::object());
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error().kind(), c.kind) << c.id;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  EXPECT_EQ(file_size(p + ".wal"), wal_size);
  EXPECT_EQ(store_state(*db), before);
  // next_id stays one past the highest accepted id (5 + 1 = 6); the refused ids do not move it,
  // not even the largest one.
  EXPECT_EQ(db->memtable->store.next_id(), 6u);
}

TEST(DatabaseWrites, PayloadSizeLimitIsInclusive) {
  TempDir d;
  auto db = open_db(d.path("x.udb"), config_with_dim(1));
  ASSERT_TRUE(db);
  // A JSON string's compact text is its characters plus two quotes.
  const Json exact = std::string(8388608 - 2, 'x');
  EXPECT_TRUE(db->insert_with_id(1, vec({1}), exact));
  // One more character gives 8388609 bytes, one over, so the insert is refused; the error reports
  // the actual size then the limit.
  const Json over = std::string(8388608 - 1, 'x');
  auto r = db->insert_with_id(2, vec({1}), over);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::PayloadTooLarge);
  EXPECT_EQ(r.error().number(0), 8388609u);
  EXPECT_EQ(r.error().number(1), 8388608u);
}

TEST(DatabaseWrites, WritesFromInsideAHookAreRefused) {
  TempDir d;
  auto db = open_db(d.path("x.udb"), config_with_dim(1));
  ASSERT_TRUE(db);
  // call_hook runs the lambda as if inside a hook, where every writing call, close included, must
  // fail with HOOK_REENTRANT_WRITE and not deadlock on the store.
  call_hook([&] {
    auto r = db->insert_with_id(1, vec({1}), Json());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), HOOK_REENTRANT_WRITE);
    auto f = db->flush_inner();
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().text(), HOOK_REENTRANT_WRITE);
    auto c = db->close();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().text(), HOOK_REENTRANT_WRITE);
    EXPECT_FALSE(db->compact().has_value());
  });
  // After the hook returns its read depth is back at zero, and the same write now succeeds.
  EXPECT_EQ(hook_read_depth(), 0u);
  EXPECT_TRUE(db->insert_with_id(1, vec({1}), Json()));
}

TEST(DatabaseWrites, FailedLogAppendLeavesTheStoreUnchanged) {
  TempDir d;
  const std::string p = d.path("x.udb");
  auto db = open_db(p, config_with_dim(2));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->insert_with_id(1, vec({1, 0}), Json()));
  const StoreState before = store_state(*db);
  const auto wal_size = file_size(p + ".wal");
  // Full sync mode makes every append call fsync, which is where the injected fault hits.
  db->set_sync_mode(SyncMode::Full);
  // The sync after the append fails once; the log cuts the record back off (that cut syncs fine).
  auto fail_next_sync = [&] {
    auto armed = std::make_shared<bool>(true);
    db->wal->wal.set_faults_for_testing(
        {nullptr, [armed](int fd) { return std::exchange(*armed, false) ? EIO : fs::fsync_retry(fd); }});
  };
  fail_next_sync();
  auto r = db->insert_with_id(2, vec({0, 1}), Json());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  fail_next_sync();
  // A transaction that inserts a node and adds a self-edge on node 1 must also be rolled back
  // whole when its log append fails.
  TxBuilder<float> tx;
  tx.insert(vec({1, 1}), Json());
  tx.upsert_edge(1, 1, "self", Json(), 1.0f);
  auto c = db->commit_ops(std::move(tx.ops));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), ErrorKind::Io);
  // After both failures the store, next_id, the transaction flag and the log size match the state
  // before the first failed write.
  EXPECT_EQ(store_state(*db), before);
  EXPECT_EQ(db->memtable->store.next_id(), 2u);
  EXPECT_FALSE(db->memtable->store.in_transaction());
  EXPECT_EQ(file_size(p + ".wal"), wal_size);
  // The log recovers once the disk does.
  db->wal->wal.set_faults_for_testing({});
  EXPECT_TRUE(db->insert_with_id(2, vec({0, 1}), Json()));
}

TEST(DatabaseReads, GetEdgeMatchesTargetAndLabelExactly) {
  TempDir d;
  auto db = open_db(d.path("x.udb"), config_with_dim(1));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->insert_with_id(1, vec({1}), Json()));
  ASSERT_TRUE(db->insert_with_id(2, vec({1}), Json()));
  ASSERT_TRUE(db->upsert_edge(1, 2, "knows", Json{{"since", 2020}}, 0.5f));
  auto e = db->get_edge(1, 2, "knows");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->target_id, 2u);
  EXPECT_FLOAT_EQ(e->weight, 0.5f);
  // The stored metadata may come back as a signed or an unsigned number; nlohmann::json compares
  // them by value, so either form passes.
  EXPECT_EQ(e->metadata, (Json{{"since", 2020u}}));
  // Labels are matched case-sensitively, and edges are directed: the 2 to 1 lookup finds nothing.
  EXPECT_FALSE(db->get_edge(1, 2, "Knows").has_value());
  EXPECT_FALSE(db->get_edge(1, 2, "other").has_value());
  EXPECT_FALSE(db->get_edge(2, 1, "knows").has_value());
  EXPECT_TRUE(db->contains(1));
  EXPECT_FALSE(db->contains(3));
  // upsert_edge goes through a transaction and refuses a missing end.
  auto r = db->upsert_edge(1, 9, "knows", Json(), 1.0f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::NodeNotFound);
}

// ---------------------------------------------------------------- memory budget

TEST(DatabaseBudget, IncrementalBudgetIsInclusiveAndPressureWarns) {
  TempDir d;
  auto db = open_db(d.path("x.udb"), config_with_dim(2));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->insert_with_id(1, vec({1, 1}), Json{{"k", "v"}}));
  // Extra bytes of an insert: payload text + 2 x 4 + 256.
  const std::uint64_t extra = std::string("null").size() + 8 + 256;
  // The limit is set to the current estimate plus exactly 268, so the next null-payload insert
  // lands on the limit and is accepted because the check is inclusive.
  db->set_memory_limit(db->estimated_memory() + extra);
  EXPECT_TRUE(db->insert_with_id(2, vec({1, 1}), Json()));
  // The estimate has grown past the limit: further growth is refused.
  auto r = db->insert_with_id(3, vec({1, 1}), Json());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::CapacityReservationRejected);
  // The first number matches the inserts in the refused write (1 here, 0 for the delete-only
  // transaction) and the second the extra bytes it would add.
  EXPECT_EQ(r.error().number(0), 1u);
  EXPECT_EQ(r.error().number(1), extra);
  // A transaction without inserts is checked too (zero extra bytes).
  db->set_memory_limit(1);
  std::vector<TxOp<float>> ops{TxDelete{1}};
  auto c = db->commit_ops(std::move(ops));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), ErrorKind::CapacityReservationRejected);
  EXPECT_EQ(c.error().number(0), 0u);
  EXPECT_EQ(c.error().number(1), 0u);
  // The open's copy of the budget is not affected.
  EXPECT_EQ(db->limits.memory_limit, 0u);
  db->set_memory_limit(0);
  EXPECT_TRUE(db->insert_with_id(3, vec({1, 1}), Json()));
}

TEST(DatabaseBudget, PressureWarningNamesWholeMegabytes) {
  auto& logs = EngineLogCapture::get();
  // The test needs to capture engine logs and skips when another sink is installed.
  if (!EngineLogCapture::active()) GTEST_SKIP() << "another log sink is installed";
  TempDir d;
  auto db = open_db(d.path("x.udb"), config_with_dim(2));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->insert_with_id(1, vec({1, 1}), Json()));
  logs.take();
  // With a 1-byte limit, an estimate below 1 MB is still over it, and both sides round down to
  // whole megabytes, giving "0MB > 0MB".
  Database<float>::check_memory_pressure(*db->memtable, 1);
  EXPECT_TRUE(logs.saw(log::Level::Warn, "automatic full rewrite is disabled): 0MB > 0MB"));
  logs.take();
  // A limit of 0 disables the check, and a limit of 1 << 30 bytes is far above the estimate, so
  // neither call logs anything.
  Database<float>::check_memory_pressure(*db->memtable, 0);
  Database<float>::check_memory_pressure(*db->memtable, 1u << 30);
  EXPECT_TRUE(logs.take().empty());
}

TEST(DatabaseLocks, PoisonedStoreLockWarnsAndKeepsWorking) {
  auto& logs = EngineLogCapture::get();
  TempDir d;
  auto db = open_db(d.path("x.udb"), config_with_dim(1));
  ASSERT_TRUE(db);
  try {
    // The exception escapes while the write guard is held, which marks the lock poisoned as the
    // guard unwinds.
    WriteGuard g = write_or_recover(db->memtable->lock);
    throw std::runtime_error("injected");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(db->memtable->lock.poisoned());
  logs.take();
  // The next insert and read recover the poisoned lock and succeed; the warnings are checked only
  // when the log capture is active.
  EXPECT_TRUE(db->insert_with_id(1, vec({1}), Json()));
  EXPECT_TRUE(db->contains(1));
  if (EngineLogCapture::active()) {
    EXPECT_TRUE(
        logs.saw(log::Level::Warn, "读写锁中毒，正在恢复写访问 (RwLock was poisoned, recovering write...)"));
    EXPECT_TRUE(
        logs.saw(log::Level::Warn, "读写锁中毒，正在恢复只读访问 (RwLock was poisoned, recovering read...)"));
  }
}

// ---------------------------------------------------------------- information

TEST(DatabaseInfo, StorageInfoOfANewDatabase) {
  TempDir d;
  auto db = open_db(d.path("x.udb"), config_with_dim(3));
  ASSERT_TRUE(db);
  const Json info = db->storage_info();
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys in a sorted map, so items() yields them in alphabetical order
  // and the list compares with a sorted expectation.
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  const std::vector<std::string> expected_keys = {"access_mode",
                                                  "database_format_current",
                                                  "database_format_minimum",
                                                  "dim",
                                                  "duroro_format",
                                                  "estimated_memory_bytes",
                                                  "graph_index_format",
                                                  "manifest_format",
                                                  "node_count",
                                                  "package_version",
                                                  "property_index_format",
                                                  "sidecars",
                                                  "storage_mode",
                                                  "text_index_format",
                                                  "wal_format"};
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(info["access_mode"], "read_write");
  EXPECT_EQ(info["storage_mode"], "mmap");
  EXPECT_EQ(info["node_count"], 0u);
  EXPECT_EQ(info["dim"], 3u);
  EXPECT_EQ(info["database_format_current"], 7u);
  EXPECT_EQ(info["wal_format"], 3u);
  std::vector<std::string> suffixes;
  for (const auto& [k, v] : info["sidecars"].items()) {
    suffixes.push_back(k);
    // A fresh database has only its log on disk, so .wal is the only sidecar reported present.
    EXPECT_EQ(v.get<bool>(), k == ".wal") << k;
  }
  const std::vector<std::string> expected_suffixes = {
      ".duroro", ".duroro.meta", ".flush_ok",  ".gidx", ".manifest.json",
      ".pidx",   ".text",        ".text.meta", ".vec",  ".wal"};
  EXPECT_EQ(suffixes, expected_suffixes);
}

TEST(DatabaseInfo, IndexListingIsSortedByKindThenFields) {
  TempDir d;
  auto db = open_db(d.path("x.udb"), config_with_dim(1));
  ASSERT_TRUE(db);
  {
    // Indexes are registered straight on the store under its write lock, in deliberately shuffled
    // order, so the listing's order comes from index_info and not from registration order.
    WriteGuard w(db->memtable->lock);
    auto& s = db->memtable->store;
    auto src = s.payload_source();
    ASSERT_TRUE(MemTableTestAccess::property_indexes(s).register_hash("b", src));
    ASSERT_TRUE(MemTableTestAccess::property_indexes(s).register_ordered("a", src));
    ASSERT_TRUE(MemTableTestAccess::property_indexes(s).register_hash("a", src));
    const std::vector<std::string> ab{"a", "b"}, b_c{"b", "c"}, a_c{"a", "c"};
    ASSERT_TRUE(MemTableTestAccess::property_indexes(s).register_composite(b_c, src));
    ASSERT_TRUE(MemTableTestAccess::property_indexes(s).register_composite(ab, src));
    ASSERT_TRUE(MemTableTestAccess::property_indexes(s).register_composite(a_c, src));
  }
  const Json list = db->index_info();
  std::vector<std::string> got;
  for (const Json& r : list) got.push_back(r["kind"].get<std::string>() + ":" + r["fields"].dump());
  // Rows sort by kind name (composite, hash, ordered), then by the fields array, so ["a","b"]
  // comes before ["a","c"] and ["b","c"].
  const std::vector<std::string> expected = {R"(composite:["a","b"])", R"(composite:["a","c"])",
                                             R"(composite:["b","c"])", R"(hash:["a"])",
                                             R"(hash:["b"])",          R"(ordered:["a"])"};
  EXPECT_EQ(got, expected);
}

// ---------------------------------------------------------------- life cycle (with an image on disk)

namespace {

// A database at `p` holding nodes 1..n (dimension 2) and one edge 1->2, flushed and closed.
void make_image(const std::string& p, std::uint64_t n = 3) {
  // Each node's vector is its id and 1, with the payload {"id": id}; the close flushes the image
  // and clears the log.
  auto db = open_db(p, config_with_dim(2));
  ASSERT_TRUE(db);
  for (std::uint64_t id = 1; id <= n; ++id)
    ASSERT_TRUE(db->insert_with_id(id, vec({static_cast<float>(id), 1}), Json{{"id", id}}));
  ASSERT_TRUE(db->upsert_edge(1, 2, "r", Json(), 1.0f));
  ASSERT_TRUE(db->close());
}

}  // namespace

TEST(DatabaseLifecycle, CloseFlushesOnceAndLeavesReadsAnswering) {
  TempDir d;
  const std::string p = d.path("x.udb");
  make_image(p);
  EXPECT_EQ(file_size(p + ".wal"), 6);        // the close cleared the log
  // The configured dimension 99 is ignored when an image exists: the handle takes the image's
  // dimension 2.
  auto db = open_db(p, config_with_dim(99));  // an existing image keeps its own dimension
  ASSERT_TRUE(db);
  EXPECT_EQ(db->dim(), 2u);
  EXPECT_EQ(db->node_count(), 3u);
  ASSERT_TRUE(db->close());
  // close is idempotent, and reads keep working on a closed handle while every write path reports
  // DatabaseClosed.
  ASSERT_TRUE(db->close());  // a second close does nothing
  EXPECT_TRUE(db->contains(1));
  EXPECT_TRUE(db->get_edge(1, 2, "r").has_value());
  EXPECT_EQ(db->storage_info()["node_count"], 3u);
  for (auto r : {db->insert_with_id(9, vec({1, 1}), Json()), db->upsert_edge(1, 3, "r", Json(), 1.0f)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::DatabaseClosed);
  }
  // An empty transaction still reports DatabaseClosed, so the closed check comes before the ops
  // are looked at.
  EXPECT_EQ(db->commit_ops({}).error().kind(), ErrorKind::DatabaseClosed);
  EXPECT_EQ(db->enter_operation().error().kind(), ErrorKind::DatabaseClosed);
  // The lock is released: another read-write handle opens.
  EXPECT_TRUE(open_db(p, config_with_dim(2)));
}

TEST(DatabaseLifecycle, ReadOnlyHandlesShareAndExcludeWriters) {
  TempDir d;
  const std::string p = d.path("x.udb");
  make_image(p);
  // The image size is recorded to show later that reader handles never rewrote the main file.
  const auto image_size = file_size(p);
  auto r1 = open_db(p, config_with_dim(2, AccessMode::ReadOnly));
  auto r2 = open_db(p, config_with_dim(2, AccessMode::ReadOnly));
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->storage_info()["access_mode"], "read_only");
  // Read-only handles share the lock with each other but keep a read-write handle out.
  auto w = Database<float>::open_with_config(p, config_with_dim(2));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), ErrorKind::DatabaseLocked);
  // Reader handles refuse writes before anything else.
  EXPECT_EQ(r1->insert_with_id(9, vec({1, 1}), Json()).error().text(), "insert_with_id");
  EXPECT_EQ(r1->upsert_edge(1, 3, "r", Json(), 1.0f).error().text(), "upsert_edge");
  EXPECT_EQ(r1->commit_ops({}).error().text(), "transaction commit");
  EXPECT_EQ(r1->flush_inner().error().text(), "flush");
  EXPECT_EQ(r1->compact().error().text(), "compact");
  EXPECT_EQ(r1->enable_auto_compaction(10).error().text(), "enable_auto_compaction");
  ASSERT_TRUE(r1->close());
  ASSERT_TRUE(r2->close());
  EXPECT_EQ(file_size(p), image_size);  // readers wrote nothing
  EXPECT_TRUE(open_db(p, config_with_dim(2)));
}

TEST(DatabaseLifecycle, ReaderOfALogNeedingRecoveryIsRefused) {
  TempDir d;
  const std::string p = d.path("x.udb");
  make_image(p);
  {
    auto db = open_db(p, config_with_dim(2));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->insert_with_id(10, vec({1, 1}), Json()));
  }  // released without close: the log holds the insert
  auto r = Database<float>::open_with_config(p, config_with_dim(2, AccessMode::ReadOnly));
  ASSERT_FALSE(r.has_value());
  // A reader cannot replay the log, so it is refused with RecoveryRequired naming the log path; a
  // writer then replays it and sees the fourth node.
  EXPECT_EQ(r.error().kind(), ErrorKind::RecoveryRequired);
  EXPECT_EQ(r.error().text(), std::filesystem::canonical(p).string() + ".wal");
  auto w = open_db(p, config_with_dim(2));
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->contains(10));
  EXPECT_EQ(w->node_count(), 4u);
}

TEST(DatabaseLifecycle, ReaderAutoBuildNeedsBuildInMemory) {
  TempDir d;
  const std::string p = d.path("x.udb");
  make_image(p);
  DatabaseConfig c = config_with_dim(2, AccessMode::ReadOnly);
  // A read-only handle with the default missing-index policy does not auto-build, even though the
  // writable default keeps the option on.
  auto fallback = open_db(p, c);
  ASSERT_TRUE(fallback);
  EXPECT_FALSE(fallback->memtable->store.auto_build_duroro());
  c.missing_index_policy = MissingIndexPolicy::BuildInMemory;
  auto build = open_db(p, c);
  ASSERT_TRUE(build);
  EXPECT_TRUE(build->memtable->store.auto_build_duroro());
}

TEST(DatabaseLifecycle, ImmutableHandlesNeedTheManifestAndTakeNoLock) {
  TempDir d;
  const std::string p = d.path("x.udb");
  make_image(p);
  // An immutable open needs a manifest; without one it fails with ImmutableGenerationInvalid.
  auto no_manifest = Database<float>::open_with_config(p, config_with_dim(2, AccessMode::Immutable));
  ASSERT_FALSE(no_manifest.has_value());
  EXPECT_EQ(no_manifest.error().kind(), ErrorKind::ImmutableGenerationInvalid);
  ASSERT_TRUE(write_manifest(std::filesystem::canonical(p).string(), "g1", "f32", 2, 3));
  // The writer holds the exclusive lock, yet the immutable handle still opens, because it takes no
  // lock file.
  auto writer = open_db(p, config_with_dim(2));  // holds the exclusive lock
  ASSERT_TRUE(writer);
  auto imm = open_db(p, config_with_dim(2, AccessMode::Immutable));
  ASSERT_TRUE(imm);
  EXPECT_EQ(imm->node_count(), 3u);
  EXPECT_FALSE(imm->lock_file.has_value());
  // The manifest records dimension 2, so an immutable open asking for 3 is refused.
  auto other_dim = Database<float>::open_with_config(p, config_with_dim(3, AccessMode::Immutable));
  ASSERT_FALSE(other_dim.has_value());
  EXPECT_EQ(other_dim.error().kind(), ErrorKind::ImmutableGenerationInvalid);
}

TEST(DatabaseLifecycle, FailedFlushDuringCloseKeepsTheHandleOpen) {
  TempDir d;
  const std::string p = d.path("x.udb");
  auto db = open_db(p, config_with_dim(2));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->insert_with_id(1, vec({1, 1}), Json()));
  // The main file's temporary name is taken by a directory: the save cannot write it.
  std::filesystem::create_directory(p + ".tmp");
  auto r = db->close();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().message(),
            "I/O 错误 (I/O error): " + p + ".tmp: 不是普通文件，已拒绝 (not a regular file; refused)");
  EXPECT_FALSE(std::filesystem::exists(p));
  // The log is still above its 6-byte empty size because the failed save never cleared it.
  EXPECT_GT(file_size(p + ".wal"), 6);  // the log keeps the insert
  // Still open and locked.
  EXPECT_TRUE(db->insert_with_id(2, vec({1, 1}), Json()));
  // The handle still holds the lock, so a second read-write open fails.
  EXPECT_FALSE(Database<float>::open_with_config(p, config_with_dim(2)).has_value());
  std::filesystem::remove(p + ".tmp");
  ASSERT_TRUE(db->close());
  auto again = open_db(p, config_with_dim(2));
  ASSERT_TRUE(again);
  // The retried close saves both inserts, the one before and the one after the failed close.
  EXPECT_EQ(again->node_count(), 2u);
}

TEST(DatabaseLifecycle, FailedCloseRestartsAutoCompaction) {
  TempDir d;
  const std::string p = d.path("x.udb");
  auto db = open_db(p, config_with_dim(2));
  ASSERT_TRUE(db);
  // A one-hour interval keeps the compaction thread from running during the test.
  ASSERT_TRUE(db->enable_auto_compaction(3600));
  std::filesystem::create_directory(p + ".tmp");  // the save cannot write the main file
  ASSERT_FALSE(db->close().has_value());
  // The handle stays open, and so does the auto-compaction the user enabled.
  ASSERT_TRUE(db->compaction.has_value());
  EXPECT_EQ(db->compaction->interval(), std::chrono::seconds(3600));
  std::filesystem::remove(p + ".tmp");
  ASSERT_TRUE(db->close());
  EXPECT_FALSE(db->compaction.has_value());
}

TEST(DatabaseLifecycle, CloseWaitsForRunningOperations) {
  TempDir d;
  auto db = open_db(d.path("x.udb"), config_with_dim(2));
  ASSERT_TRUE(db);
  // The operation guard is copied into an optional, so the test can end the running operation at a
  // moment it chooses.
  auto guard = std::make_optional(*db->enter_operation());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(db->close());
    closed = true;
  });
  // New operations are refused as soon as close has begun, while the running one goes on.
  while (db->enter_operation().has_value()) std::this_thread::yield();
  EXPECT_FALSE(closed.load());
  // Ending the last running operation lets the blocked close finish.
  guard.reset();
  closer.join();
  EXPECT_TRUE(closed.load());
}

TEST(DatabaseLifecycle, ReleaseWithoutCloseKeepsTheImageAndReplaysTheLog) {
  TempDir d;
  const std::string p = d.path("x.udb");
  make_image(p);
  // The image bytes are saved, to show that writes without a close reach only the log and leave
  // the main file unchanged.
  const std::string image = *fs::read_file(p);
  {
    auto db = open_db(p, config_with_dim(2));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->insert_with_id(20, vec({2, 2}), Json{{"late", true}}));
    std::vector<TxOp<float>> ops{TxDelete{3}};
    ASSERT_TRUE(db->commit_ops(std::move(ops)));
  }
  EXPECT_EQ(*fs::read_file(p), image);
  auto db = open_db(p, config_with_dim(2));
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->contains(20));
  // The reopen replays both the insert of 20 and the transaction that deleted node 3.
  EXPECT_FALSE(db->contains(3));
}

// Flushes race with writes from another thread; after a crash every acknowledged write is present. A
// write landing between the saved image and the cleared log would be lost.
TEST(DatabaseLifecycle, FlushRacingWritesLosesNothing) {
  TempDir d;
  const std::string p = d.path("x.udb");
  constexpr std::uint64_t PER_WRITER = 400;
  constexpr std::uint64_t WRITERS = 4;
  {
    auto db = open_db(p, config_with_dim(2));
    ASSERT_TRUE(db);
    std::atomic<std::uint64_t> finished{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (std::uint64_t w = 0; w < WRITERS; ++w) {
      // The ids w * 400 + i cover 1 to 1600 with no overlap, so the final count shows that no
      // write was lost or merged.
      writers.emplace_back([&, w] {
        while (!go.load()) std::this_thread::yield();
        for (std::uint64_t i = 1; i <= PER_WRITER; ++i)
          EXPECT_TRUE(db->insert_with_id(w * PER_WRITER + i, vec({1, 0}), Json()));
        ++finished;
      });
    }
    // The writers start with the first flush (on a busy machine they could otherwise all be done before
    // it), and flushes go on until they end.
    int flushes = 0;
    // go is set just before the first flush so writers and flushes overlap; the loop flushes at
    // least once and keeps going until every writer reports finished.
    go = true;
    do {
      ASSERT_TRUE(db->flush_inner());
      ++flushes;
    } while (finished.load() < WRITERS);
    for (auto& t : writers) t.join();
    EXPECT_GT(flushes, 0);
  }  // crash: no close
  auto db = open_db(p, config_with_dim(2));
  ASSERT_TRUE(db);
  // All 4 x 400 = 1600 acknowledged inserts must be there after replaying the log over the last
  // saved image.
  EXPECT_EQ(db->node_count(), PER_WRITER * WRITERS);
}

TEST(DatabaseLifecycle, CompactAndAutoCompactionSettings) {
  TempDir d;
  const std::string p = d.path("x.udb");
  auto db = open_db(p, config_with_dim(2));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->insert_with_id(1, vec({1, 1}), Json()));
  // compact rewrites the image and clears the log back to 6 bytes; the .vec and .flush_ok sidecars
  // now exist but no manifest is written.
  ASSERT_TRUE(db->compact());
  EXPECT_EQ(file_size(p + ".wal"), 6);
  EXPECT_TRUE(std::filesystem::exists(p));
  const Json info = db->storage_info();
  EXPECT_TRUE(info["sidecars"][".vec"].get<bool>());
  EXPECT_TRUE(info["sidecars"][".flush_ok"].get<bool>());
  EXPECT_FALSE(info["sidecars"][".manifest.json"].get<bool>());
  auto zero = db->enable_auto_compaction(0);
  ASSERT_FALSE(zero.has_value());
  // An interval of 0 seconds is refused.
  EXPECT_EQ(zero.error().text(), "自动压缩间隔必须大于 0 秒");
  ASSERT_TRUE(db->enable_auto_compaction(7200));
  // A second call replaces the thread, and only one is left to stop at close.
  ASSERT_TRUE(db->enable_auto_compaction(3600));  // replaces the running thread
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(db->close());  // stops the thread within one wait step, then flushes
  // The five-second bound checks that close does not wait out the one-hour interval.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(db->compaction.has_value());
  EXPECT_EQ(db->compact().error().kind(), ErrorKind::DatabaseClosed);
}

// An open refuses, before it takes the lock or creates a file, a FIFO (or another non-regular file)
// under any name it would read, and a name the file system could not hold with its longest derived
// suffix; the refusal never blocks.
TEST(DatabaseOpen, NonRegularFilesAndOverlongNamesAreRefusedBeforeAnythingIsCreated) {
  TempDir d;
  const std::string p = d.path("db.udb");
  {
    // A closed image with one node is built first, so the open reads every sidecar name it would
    // use.
    auto db = open_db<float>(p, config_with_dim(2));
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->insert_with_id(1, std::vector<float>{1, 0}, Json{{"a", 1}}).has_value());
    ASSERT_TRUE(db->close().has_value());
  }
  // Each name in turn becomes a FIFO, the real file being moved aside and restored afterwards, so
  // both writable and reader opens must refuse it without blocking on the FIFO.
  for (const char* suffix : {"", ".wal", ".flush_ok", ".pidx", ".text", ".lock", ".flush_ok.tmp"}) {
    SCOPED_TRACE(suffix);
    const std::string target = p + suffix;
    const bool existed = std::filesystem::exists(target);
    if (existed) std::filesystem::rename(target, target + ".away");
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    for (AccessMode mode : {AccessMode::ReadWrite, AccessMode::ReadOnly}) {
      auto r = Database<float>::open_with_config(p, config_with_dim(2, mode));
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().text().find("not a regular file"), std::string::npos) << r.error().text();
    }
    std::filesystem::remove(target);
    if (existed) std::filesystem::rename(target + ".away", target);
  }
  // With every name restored, the image opens again as a reader.
  auto reopened = Database<float>::open_with_config(p, config_with_dim(2, AccessMode::ReadOnly));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();

  TempDir e;
  const long name_max = ::pathconf(e.dir().c_str(), _PC_NAME_MAX);
  ASSERT_GT(name_max, 20);
  // Worked limits: the longest staged suffix used by these tests, .manifest.json.tmp, is 18
  // characters, so a base of name_max - 17 gives a staged name one past the limit and is refused,
  // leaving the directory empty.
  const std::string too_long = e.path(std::string(static_cast<std::size_t>(name_max) - 17, 'n'));
  auto refused = Database<float>::open_with_config(too_long, config_with_dim(2));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
  EXPECT_TRUE(std::filesystem::is_empty(e.dir()));
  // A base of name_max - 18 gives a staged name exactly name_max long, which fits, and a full
  // insert and close succeed.
  const std::string fits = e.path(std::string(static_cast<std::size_t>(name_max) - 18, 'n'));
  auto db = open_db<float>(fits, config_with_dim(2));
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->insert_with_id(1, std::vector<float>{1, 0}, Json{{"a", 1}}).has_value());
  EXPECT_TRUE(db->close().has_value());
}

// A save replaces whatever it can unlink at a staged name, but not a directory: a writable open refuses
// one at any staged name, naming it, before the lock file, the log cut or any other change. A reader,
// which never saves, is refused only at the staged names an open reads.
TEST(DatabaseOpen, DirectoriesAtStagedNamesAreRefusedBeforeAnythingChanges) {
  TempDir d;
  const std::string p = d.path("db.udb");
  {
    auto db = open_db<float>(p, config_with_dim(2));
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->insert_with_id(1, std::vector<float>{1, 0}, Json{{"a", 1}}).has_value());
    ASSERT_TRUE(db->close().has_value());
  }
  {
    auto db = open_db<float>(p, config_with_dim(2));
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->insert_with_id(2, std::vector<float>{0, 1}, Json{{"a", 2}}).has_value());
  }  // released without close: the insert lives in the log only
  // Maps each entry's name to its size, with -1 for anything not a regular file, so any created,
  // removed or resized file changes the map.
  auto listing = [&] {
    std::map<std::string, std::int64_t> sizes;
    for (const auto& entry : std::filesystem::directory_iterator(d.dir())) {
      const std::string name = entry.path().filename().string();
      sizes[name] = entry.is_regular_file() ? file_size(entry.path().string()) : -1;
    }
    return sizes;
  };
  // These three staged names are the ones an open reads, so readers are refused at them with Io;
  // at the others a reader gets to the log and is refused with RecoveryRequired.
  const std::set<std::string> read_by_open = {".vec.tmp", ".flush_ok.tmp", ".text.meta.tmp"};
  for (const char* suffix : {".tmp", ".vec.tmp", ".flush_ok.tmp", ".duroro.tmp", ".duroro.meta.tmp",
                             ".text.tmp", ".text.meta.tmp", ".pidx.tmp", ".gidx.tmp", ".manifest.json.tmp",
                             ".wal.upgrade.tmp"}) {
    SCOPED_TRACE(suffix);
    const std::string target = p + suffix;
    ASSERT_TRUE(std::filesystem::create_directory(target));
    const auto before = listing();
    auto refused = Database<float>::open_with_config(p, config_with_dim(2));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "I/O 错误 (I/O error): " + target + ": 不是普通文件，已拒绝 (not a regular file; refused)");
    // The writable open failed before any change: no lock file, no log cut, no removed staged
    // entry.
    EXPECT_EQ(listing(), before);  // the log keeps its records, nothing is created or removed
    // A reader gets past the names it does not read, to the log that waits for a writer's recovery.
    auto reader = Database<float>::open_with_config(p, config_with_dim(2, AccessMode::ReadOnly));
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().kind(),
              read_by_open.contains(suffix) ? ErrorKind::Io : ErrorKind::RecoveryRequired)
        << reader.error().message();
    std::filesystem::remove(target);
  }
  auto db = open_db<float>(p, config_with_dim(2));
  ASSERT_NE(db, nullptr);
  // With the directory gone, the writer replays the log, and both nodes are present.
  EXPECT_EQ(db->node_count(), 2u);
}
