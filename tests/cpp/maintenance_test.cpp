// Engine operations behind the Python index, settings and maintenance methods: property and text
// index methods, capacity reservation, compaction, generation manifest publishing and dimension
// migration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "database/index_methods.hpp"
#include "database/manifest_publish.hpp"
#include "database/migrate.hpp"
#include "engine_fixtures.hpp"
#include "file_bytes.hpp"
#include "hook.hpp"
#include "memtable_test_access.hpp"
#include "storage/manifest.hpp"
#include "vector.hpp"

using namespace vizodozav;
using namespace vizodozav::testing;

namespace {

using test_support::read_text;

// Returns -1 for a missing file, so a check can tell "absent" apart from "empty".
std::int64_t file_size(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

bool exists(const std::string& p) {
  return std::filesystem::exists(p);
}

template <class T>
std::vector<T> vec_of(std::initializer_list<double> values) {
  std::vector<T> v;
  for (double x : values) {
    if constexpr (std::is_same_v<T, std::uint64_t>)
      v.push_back(static_cast<std::uint64_t>(x));
    else
      v.push_back(static_cast<T>(x));
  }
  return v;
}

// Nodes 1, 2 and 5 with payloads, edges 1->2 and 2->5 with labels, weights and metadata, and an
// edge to a node deleted afterwards (kept out of the copy by the store itself).
template <class T>
std::unique_ptr<Database<T>> make_source(const std::string& path) {
  // Returns nullptr when the open fails, so each caller's ASSERT_TRUE on the pointer stops the
  // test.
  auto db = open_db<T>(path, config_with_dim(2));
  if (!db) return nullptr;
  EXPECT_TRUE(db->insert_with_id(1, vec_of<T>({1, 0}), Json{{"name", "a"}}));
  EXPECT_TRUE(db->insert_with_id(2, vec_of<T>({0, 1}), Json{{"name", "b"}, {"n", 2}}));
  // Node 5's payload is a JSON array rather than an object.
  EXPECT_TRUE(db->insert_with_id(5, vec_of<T>({1, 1}), Json::array({1, "x"})));
  EXPECT_TRUE(db->upsert_edge(1, 2, "knows", Json{{"since", 2020}}, 0.5f));
  EXPECT_TRUE(db->upsert_edge(2, 5, "related", Json(), 1.0f));
  return db;
}

}  // namespace

// ---------------------------------------------------------------- migration

// The element type wrapped: the runtime has no type information for _Float16 itself.
template <class T>
struct Elem {
  using type = T;
};
template <class E>
class Migration : public ::testing::Test {};
using ElementTypes = ::testing::Types<Elem<float>, Elem<f16>, Elem<std::uint64_t>>;
// Each TYPED_TEST runs three times: for float, f16 and std::uint64_t stores.
TYPED_TEST_SUITE(Migration, ElementTypes);

TYPED_TEST(Migration, CopiesNodesPayloadsAndEdgesWithZeroVectors) {
  using T = typename TypeParam::type;
  TempDir d;
  auto src = make_source<T>(d.path("src.udb"));
  ASSERT_TRUE(src);
  const StoreState before = store_state(*src);
  const std::string target = d.path("deeper/new.udb");
  // Migrating to dimension 3 returns the copied ids in ascending order. The target lies in a
  // directory that does not exist yet.
  auto ids = migrate_to(*src, target, 3);
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<std::uint64_t>{1, 2, 5}));
  EXPECT_EQ(store_state(*src), before);  // the source is only read

  // Six bytes is a log holding only its header: the migrated data has already been flushed into
  // the image.
  EXPECT_EQ(file_size(target + ".wal"), 6);  // flushed: the log holds only its header
  auto opened = open_db<T>(target, config_with_dim(3));
  ASSERT_TRUE(opened);
  const StoreState after = store_state(*opened);
  ASSERT_EQ(after.size(), 3u);
  for (const auto& [id, node] : after) {
    // Every vector becomes zeros of the new dimension, while payloads and edges carry over
    // unchanged.
    EXPECT_EQ(node.vector, std::vector<float>(3, 0.0f)) << id;
    EXPECT_EQ(node.payload, before.at(id).payload);
    EXPECT_EQ(node.edges, before.at(id).edges);
  }
}

TYPED_TEST(Migration, EmptySourceGivesAnEmptyDatabase) {
  using T = typename TypeParam::type;
  TempDir d;
  auto src = open_db<T>(d.path("src.udb"), config_with_dim(2));
  ASSERT_TRUE(src);
  // An empty source still yields a database that opens with the new dimension.
  auto ids = migrate_to(*src, d.path("new.udb"), 4);
  ASSERT_TRUE(ids.has_value());
  EXPECT_TRUE(ids->empty());
  auto opened = open_db<T>(d.path("new.udb"), config_with_dim(4));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->node_count(), 0u);
  EXPECT_EQ(opened->dim(), 4u);
}

TEST(Migration, OwnPathIsRefusedBeforeAnythingIsOpened) {
  TempDir d;
  const std::string p = d.path("src.udb");
  {
    auto src = make_source<float>(p);
    ASSERT_TRUE(src);
    ASSERT_TRUE(src->close());
  }
  // A manifest is written so the Immutable open in the loop below can find a generation.
  ASSERT_TRUE(write_manifest(std::filesystem::canonical(p).string(), "g", "f32", 2, 3));
  const std::string canonical = std::filesystem::canonical(p).string();
  const std::string expected =
      "数据库已锁定 (Database locked): Database '" + canonical + "' is already opened with an incompatible access mode";
  std::filesystem::create_symlink(p, d.path("link.udb"));
  for (AccessMode mode : {AccessMode::ReadWrite, AccessMode::ReadOnly, AccessMode::Immutable}) {
    auto src = open_db<float>(p, config_with_dim(2, mode));
    ASSERT_TRUE(src);
    const std::string wal_before = read_text(p + ".wal");
    // The same file given directly, through ./ and through a symlink must all be recognised as the
    // source itself.
    for (const std::string& given : {p, d.path("./src.udb"), d.path("link.udb")}) {
      auto r = migrate_to(*src, given, 3);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::DatabaseLocked);
      EXPECT_EQ(r.error().message(), expected) << static_cast<int>(mode) << " " << given;
    }
    // The refusal happens before anything is written: the log bytes and node count are unchanged,
    // whatever the access mode.
    EXPECT_EQ(read_text(p + ".wal"), wal_before);
    EXPECT_EQ(src->node_count(), 3u);
  }
}

TEST(Migration, OwnPathOfAnUnflushedSourceIsRefused) {
  TempDir d;
  const std::string p = d.path("src.udb");
  auto src = make_source<float>(p);
  ASSERT_TRUE(src);
  // The image file does not exist yet, so the path cannot be resolved on disk, and the migration
  // is still refused.
  ASSERT_FALSE(exists(p));  // only the log holds the data so far
  auto r = migrate_to(*src, p, 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::DatabaseLocked);
  // The refused migration must not create the image either.
  EXPECT_FALSE(exists(p));
}

TEST(Migration, CollisionLeavesTheTargetUntouched) {
  TempDir d;
  auto src = make_source<float>(d.path("src.udb"));
  ASSERT_TRUE(src);
  const std::string target = d.path("target.udb");
  {
    auto t = open_db<float>(target, config_with_dim(3));
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->insert_with_id(3, std::vector<float>{1, 2, 3}, Json{{"keep", true}}));
    ASSERT_TRUE(t->insert_with_id(5, std::vector<float>{3, 2, 1}, Json{{"mine", 5}}));
    // Released without close: the nodes live only in the log.
  }
  const std::string wal_before = read_text(target + ".wal");
  auto r = migrate_to(*src, target, 3);
  ASSERT_FALSE(r.has_value());
  // The collision is found before any write: node 1, which comes first, is not copied either.
  EXPECT_EQ(r.error().message(), "节点已存在 (Node already exists): 5");
  EXPECT_EQ(read_text(target + ".wal"), wal_before);  // not even node 1 was written
  auto t = open_db<float>(target, config_with_dim(3));
  ASSERT_TRUE(t);
  const StoreState state = store_state(*t);
  ASSERT_EQ(state.size(), 2u);
  // The target's own payload for 5 and its vector for 3 survive.
  EXPECT_EQ(state.at(5).payload, R"({"mine":5})");
  EXPECT_EQ(state.at(3).vector, (std::vector<float>{1, 2, 3}));
}

TEST(Migration, FailureIntoAFreshPathLeavesNoDatabase) {
  TempDir d;
  auto src = make_source<float>(d.path("src.udb"));
  ASSERT_TRUE(src);
  // A failure after 0, 2 and 4 checks: before any node, between nodes, between edges.
  for (int fail_at : {0, 2, 4, 5}) {
    const std::string target = d.path("fresh" + std::to_string(fail_at) + ".udb");
    int calls = 0;
    // The fourth argument is a check called during the copy; an error it returns stops the
    // migration with that error.
    auto r = migrate_to(*src, target, 3, [&]() -> Result<void> {
      if (calls++ == fail_at) return fail(UlvarenError::invalid_input("injected"));
      return {};
    });
    ASSERT_FALSE(r.has_value()) << fail_at;
    EXPECT_EQ(r.error().text(), "injected");
    // A failed migration into a new path removes every file it created, so reopening gives an
    // empty store.
    for (const char* suffix : {"", ".wal", ".vec", ".flush_ok", ".pidx", ".gidx"})
      EXPECT_FALSE(exists(target + suffix)) << fail_at << suffix;
    auto reopened = open_db<float>(target, config_with_dim(3));
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->node_count(), 0u);
  }
}

TEST(Migration, FailureIntoAnExistingDatabaseKeepsWhatItWrote) {
  TempDir d;
  auto src = make_source<float>(d.path("src.udb"));
  ASSERT_TRUE(src);
  const std::string target = d.path("target.udb");
  {
    auto t = open_db<float>(target, config_with_dim(3));
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->insert_with_id(9, std::vector<float>{1, 2, 3}, Json()));
    ASSERT_TRUE(t->close());
  }
  // Failing on the third check here happens after nodes 1 and 2 are written. In an existing
  // database they stay, next to its own node 9.
  int calls = 0;
  auto r = migrate_to(*src, target, 3, [&]() -> Result<void> {
    if (calls++ == 2) return fail(UlvarenError::invalid_input("injected"));
    return {};
  });
  ASSERT_FALSE(r.has_value());
  auto t = open_db<float>(target, config_with_dim(3));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->memtable->store.all_node_ids(), (std::vector<std::uint64_t>{1, 2, 9}));
}

TEST(Migration, DimensionRefusalsCreateNothing) {
  TempDir d;
  auto src = make_source<float>(d.path("src.udb"));
  ASSERT_TRUE(src);
  const std::string target = d.path("sub/new.udb");
  // Dimension 0 and 65537 are refused. 65536 is the largest allowed.
  auto zero = migrate_to(*src, target, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "无效输入 (Invalid input): Vector dimension must be at least 1");
  auto big = migrate_to(*src, target, 65537);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), "Vector dimension 65537 exceeds maximum allowed 65536 (would require 0MB per vector pool page)");
  // Refused dimensions create nothing, not even the target's parent directory.
  EXPECT_FALSE(exists(d.path("sub")));
}

TEST(Migration, WorksFromReadOnlyAndClosedHandles) {
  TempDir d;
  const std::string p = d.path("src.udb");
  {
    auto src = make_source<float>(p);
    ASSERT_TRUE(src);
    ASSERT_TRUE(src->close());
    // A closed handle still works as a migration source.
    auto ids = migrate_to(*src, d.path("after_close.udb"), 2);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(ids->size(), 3u);
  }
  auto reader = open_db<float>(p, config_with_dim(2, AccessMode::ReadOnly));
  ASSERT_TRUE(reader);
  const StoreState before = store_state(*reader);
  // A read-only handle works as a source and is left unchanged.
  auto ids = migrate_to(*reader, d.path("from_reader.udb"), 5);
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  EXPECT_EQ(store_state(*reader), before);
  auto opened = open_db<float>(d.path("from_reader.udb"), config_with_dim(5));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->memtable->store.get_edges(1).size(), 1u);  // edges of the mapped graph blocks too
  EXPECT_EQ(opened->memtable->store.get_edges(2).size(), 1u);
}

// ---------------------------------------------------------------- manifest publishing

TEST(ManifestPublish, FlushesThenListsTheGenerationFiles) {
  TempDir d;
  const std::string p = d.path("x.udb");
  auto db = make_source<float>(p);
  ASSERT_TRUE(db);
  // Publishing first flushes, bringing the log back to its 6-byte header, then lists the
  // generation's files, starting with the image, .vec and .flush_ok.
  auto m = publish_generation_manifest(*db, "gen-1");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(file_size(p + ".wal"), 6);
  ASSERT_GE(m->files.size(), 3u);
  EXPECT_EQ(m->files[0].suffix, "");
  EXPECT_EQ(m->files[1].suffix, ".vec");
  EXPECT_EQ(m->files[2].suffix, ".flush_ok");
  EXPECT_EQ(m->node_count, 3u);
  EXPECT_EQ(m->dim, 2u);
  EXPECT_EQ(m->dtype, "f32");
  const Json j = manifest_result_json(*m);
  // The result JSON begins with "complete" true and then "dim".
  EXPECT_EQ(j.dump().substr(0, 24), R"({"complete":true,"dim":2)");
  EXPECT_EQ(j["files"][0]["suffix"], "");
  // An immutable handle opens exactly this generation.
  auto imm = open_db<float>(p, config_with_dim(2, AccessMode::Immutable));
  ASSERT_TRUE(imm);
  EXPECT_EQ(imm->node_count(), 3u);
}

TEST(ManifestPublish, BlankIdFailsAfterTheFlushAndBlanksAroundAreKept) {
  TempDir d;
  const std::string p = d.path("x.udb");
  auto db = make_source<float>(p);
  ASSERT_TRUE(db);
  // An id made only of blanks is refused, but only after the flush has already run: the log is at
  // its header and the image exists.
  auto blank = publish_generation_manifest(*db, " \t ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "无效输入 (Invalid input): generation_id 不能为空");
  EXPECT_EQ(file_size(p + ".wal"), 6);
  EXPECT_TRUE(exists(p));
  EXPECT_FALSE(exists(p + ".manifest.json"));

  // An id with inner and surrounding blanks is kept exactly as given.
  auto padded = publish_generation_manifest(*db, "  g 1 ");
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->generation_id, "  g 1 ");
  // A second publish replaces the stored manifest, which now names "second".
  auto again = publish_generation_manifest(*db, "second");
  ASSERT_TRUE(again.has_value());
  const auto stored = parse_manifest(read_text(p + ".manifest.json"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->generation_id, "second");
}

TEST(ManifestPublish, ElementTypeNames) {
  TempDir d;
  auto h = make_source<f16>(d.path("h.udb"));
  auto u = make_source<std::uint64_t>(d.path("u.udb"));
  ASSERT_TRUE(h && u);
  // Element type names: f16 for half precision and u64 for word vectors.
  EXPECT_EQ(publish_generation_manifest(*h, "g")->dtype, "f16");
  EXPECT_EQ(publish_generation_manifest(*u, "g")->dtype, "u64");
  auto imm = open_db<f16>(d.path("h.udb"), config_with_dim(2, AccessMode::Immutable));
  ASSERT_TRUE(imm);
}

TEST(ManifestPublish, RefusalsWriteNothing) {
  TempDir d;
  const std::string p = d.path("x.udb");
  {
    auto db = make_source<float>(p);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->close());
    // A closed handle is refused as DatabaseClosed.
    auto closed = publish_generation_manifest(*db, "g");
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().kind(), ErrorKind::DatabaseClosed);
  }
  auto reader = open_db<float>(p, config_with_dim(2, AccessMode::ReadOnly));
  ASSERT_TRUE(reader);
  // A read-only handle is refused, with the operation named in the message.
  auto r = publish_generation_manifest(*reader, "g");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "只读数据库不允许执行操作 (Read-only database operation denied): publish_generation_manifest");
  EXPECT_FALSE(exists(p + ".manifest.json"));
  reader.reset();
  auto db = open_db<float>(p, config_with_dim(2));
  ASSERT_TRUE(db);
  call_hook([&] {
    // Called from inside call_hook, publishing is refused as a reentrant write. None of the three
    // refusals writes a manifest.
    auto in_hook = publish_generation_manifest(*db, "g");
    ASSERT_FALSE(in_hook.has_value());
    EXPECT_EQ(in_hook.error().text(), HOOK_REENTRANT_WRITE);
  });
  EXPECT_FALSE(exists(p + ".manifest.json"));
}

// ---------------------------------------------------------------- text index methods

TEST(TextIndexMethods, AHandleThatDidNotLoadTheIndexKeepsTheStoredTexts) {
  TempDir d;
  const std::string p = d.path("x.udb");
  {
    auto db = make_source<float>(p);
    ASSERT_TRUE(db);
    // Keyword "Alpha" is stored lowercased as "alpha".
    ASSERT_TRUE(index_text(*db, 1, "alpha beta"));
    ASSERT_TRUE(index_keyword(*db, 1, "Alpha"));
    ASSERT_TRUE(db->close());
  }
  {
    // Without load_text_index the handle starts with empty postings, yet indexing "gamma" must not
    // lose the texts already stored.
    auto db = open_db<float>(p, config_with_dim(2));  // load_text_index off
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->memtable->store.text_index().postings().empty());
    ASSERT_TRUE(index_text(*db, 2, "gamma"));
    ASSERT_TRUE(db->close());
  }
  DatabaseConfig c = config_with_dim(2);
  c.load_text_index = true;
  auto db = open_db<float>(p, c);
  ASSERT_TRUE(db);
  const TextIndex& t = db->memtable->store.text_index();
  EXPECT_TRUE(t.postings().contains("alpha"));
  EXPECT_TRUE(t.postings().contains("gamma"));
  EXPECT_TRUE(t.keyword_ids().contains("alpha"));
  // Keyword matching ignores case: "ALPHA" inside the text finds the one keyword.
  EXPECT_EQ(t.search_ac("an ALPHA here").size(), 1u);
}

TEST(TextIndexMethods, AnUnreadableStoredIndexFailsTheCallAndStaysAsItWas) {
  TempDir d;
  const std::string p = d.path("x.udb");
  {
    auto db = make_source<float>(p);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->close());
  }
  using namespace std::string_view_literals;
  // Overwrites the stored text index with bytes the reader cannot decode.
  test_support::write_bytes(p + ".text", "UIDX\x02\x00\x00\x00\xff\xff"sv);  // a body that cannot be decoded
  const std::string stored = read_text(p + ".text");
  auto db = open_db<float>(p, config_with_dim(2));
  ASSERT_TRUE(db);
  auto r = index_text(*db, 1, "alpha");
  ASSERT_FALSE(r.has_value());
  auto k = index_keyword(*db, 1, "alpha");
  // Both calls fail, the in-memory index stays empty, and closing rewrites nothing: the file bytes
  // are the same.
  ASSERT_FALSE(k.has_value());
  EXPECT_TRUE(db->memtable->store.text_index().postings().empty());
  EXPECT_TRUE(db->memtable->store.text_index().keyword_ids().empty());
  ASSERT_TRUE(db->close());
  EXPECT_EQ(read_text(p + ".text"), stored);
}

TEST(TextIndexMethods, DeadIdsRefusalsAndTheKeywordMatcher) {
  TempDir d;
  const std::string p = d.path("x.udb");
  auto db = make_source<float>(p);
  ASSERT_TRUE(db);
  // Id 77 is not in the store. Both calls succeed but index nothing.
  ASSERT_TRUE(index_text(*db, 77, "ghost"));
  ASSERT_TRUE(index_keyword(*db, 77, "ghost"));
  const TextIndex& t = db->memtable->store.text_index();
  EXPECT_TRUE(t.postings().empty());
  EXPECT_TRUE(t.keyword_ids().empty());

  ASSERT_TRUE(index_keyword(*db, 2, "MiXed"));
  // A new keyword is found only after build_text_index; the lookup is case-insensitive.
  EXPECT_TRUE(t.search_ac("mixed").empty());  // not findable before the rebuild
  ASSERT_TRUE(build_text_index(*db));
  EXPECT_EQ(t.search_ac("some mixed text").count(2), 1u);

  call_hook([&] {
    // Inside call_hook each text index write is refused as reentrant.
    EXPECT_EQ(index_text(*db, 1, "x").error().text(), HOOK_REENTRANT_WRITE);
    EXPECT_EQ(index_keyword(*db, 1, "x").error().text(), HOOK_REENTRANT_WRITE);
    EXPECT_EQ(build_text_index(*db).error().text(), HOOK_REENTRANT_WRITE);
  });
  ASSERT_TRUE(db->close());
  EXPECT_EQ(index_keyword(*db, 1, "x").error().kind(), ErrorKind::DatabaseClosed);
  EXPECT_EQ(build_text_index(*db).error().kind(), ErrorKind::DatabaseClosed);
  // After close, index_keyword and build_text_index are refused, but index_text still succeeds and
  // changes only memory.
  EXPECT_TRUE(index_text(*db, 1, "after close"));  // not counted in: stays in memory

  auto reader = open_db<float>(p, config_with_dim(2, AccessMode::ReadOnly));
  ASSERT_TRUE(reader);
  EXPECT_EQ(index_text(*reader, 1, "x").error().message(),
            "只读数据库不允许执行操作 (Read-only database operation denied): index_text");
  // For a read-only handle the error text is the operation's name.
  EXPECT_EQ(index_keyword(*reader, 1, "x").error().text(), "index_keyword");
  EXPECT_EQ(build_text_index(*reader).error().text(), "build_text_index");
}

// ---------------------------------------------------------------- property indexes and settings

TEST(IndexMethods, PropertyIndexRefusalsInOrder) {
  TempDir d;
  const std::string p = d.path("x.udb");
  {
    auto db = make_source<float>(p);
    ASSERT_TRUE(db);
    const std::vector<std::string> one{"name"};
    auto c = create_property_index(*db, PropertyIndexKind::Composite, one);
    ASSERT_FALSE(c.has_value());
    // A composite index needs at least two fields. The refusal leaves the in-memory registry
    // empty.
    EXPECT_EQ(c.error().text(), COMPOSITE_NEEDS_TWO_FIELDS);
    EXPECT_TRUE(db->memtable->store.property_indexes().in_memory_empty());
    ASSERT_TRUE(create_property_index(*db, PropertyIndexKind::Hash, one));
    ASSERT_TRUE(db->close());
    // Registry operations are not counted in: a closed handle still changes its in-memory registry.
    EXPECT_TRUE(drop_property_index(*db, PropertyIndexKind::Hash, one));
  }
  auto reader = open_db<float>(p, config_with_dim(2, AccessMode::ReadOnly));
  ASSERT_TRUE(reader);
  const std::vector<std::string> one{"name"};
  for (PropertyIndexKind kind : {PropertyIndexKind::Hash, PropertyIndexKind::Ordered, PropertyIndexKind::Composite,
                                 PropertyIndexKind::Bitmap}) {
    // On a read-only handle the ReadOnly refusal comes first, even for a one-field composite, and
    // its text is the kind's create or drop word.
    auto c = create_property_index(*reader, kind, one);  // read-only comes before the field count
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind(), ErrorKind::ReadOnly);
    EXPECT_EQ(c.error().text(), create_index_word(kind));
    auto dr = drop_property_index(*reader, kind, one);
    EXPECT_EQ(dr.error().text(), drop_index_word(kind));
  }
}

TEST(IndexMethods, ReserveNodesChecksInOrderAndRefusesWithoutReserving) {
  TempDir d;
  const std::string p = d.path("x.udb");
  auto db = make_source<float>(p);
  ASSERT_TRUE(db);
  // A count of zero is refused.
  EXPECT_EQ(reserve_nodes(*db, 0).error().text(), RESERVE_NODES_ZERO);
  // Inside a hook the reentrancy refusal comes before the zero check.
  call_hook([&] { EXPECT_EQ(reserve_nodes(*db, 0).error().text(), HOOK_REENTRANT_WRITE); });

  const std::size_t capacity = db->memtable->store.slot_ids().capacity();
  // A limit only 100 bytes above current use cannot cover 1000 nodes. The request is rejected
  // without reserving, so capacity stays as it was.
  db->set_memory_limit(db->estimated_memory() + 100);
  auto rejected = reserve_nodes(*db, 1000);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().kind(), ErrorKind::CapacityReservationRejected);
  EXPECT_EQ(db->memtable->store.slot_ids().capacity(), capacity);
  // The largest count fails as CapacityAllocationFailed rather than as a rejection.
  auto overflow = reserve_nodes(*db, std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().kind(), ErrorKind::CapacityAllocationFailed);

  db->set_memory_limit(0);
  // With the limit set to 0, the same 1000-node request succeeds and leaves room for 1000 more
  // slots.
  ASSERT_TRUE(reserve_nodes(*db, 1000));
  EXPECT_GE(db->memtable->store.slot_ids().capacity(), db->memtable->store.slot_ids().size() + 1000);
  ASSERT_TRUE(db->close());
  // A closed handle still reserves.
  EXPECT_TRUE(reserve_nodes(*db, 10));  // not counted in

  auto reader = open_db<float>(p, config_with_dim(2, AccessMode::ReadOnly));
  ASSERT_TRUE(reader);
  // On a read-only handle the ReadOnly refusal comes before both the hook check and the zero
  // check.
  call_hook([&] { EXPECT_EQ(reserve_nodes(*reader, 0).error().text(), "reserve_nodes"); });
  EXPECT_EQ(set_auto_build_duroro(*reader, false).error().text(), "set_auto_build_duroro");
}

// ---------------------------------------------------------------- compaction

TEST(Compaction, StaleSignaturesAreRefreshedBeforeTheImage) {
  TempDir d;
  const std::string p = d.path("x.udb");
  auto db = make_source<float>(p);
  ASSERT_TRUE(db);
  // Clearing the signatures leaves fewer of them than slots, which makes them stale.
  MemTableTestAccess::bq_signatures(db->memtable->store).clear();  // stale: shorter than the slot count
  // Compaction refreshes the signatures to one per slot before writing the image, and leaves the
  // log at its header.
  ASSERT_TRUE(db->compact());
  EXPECT_EQ(db->memtable->store.bq_signatures().size(), db->memtable->store.slot_count());
  EXPECT_EQ(file_size(p + ".wal"), 6);
  db.reset();

  auto reopened = file_format::load<float>(p, false, true, MissingIndexPolicy::Fallback, false);
  ASSERT_TRUE(reopened.has_value());
  MemTable<float>& t = *reopened;
  ASSERT_EQ(t.bq_signatures().size(), t.slot_count());
  const std::vector<BqSignature> saved = t.bq_signatures();
  // The saved signatures must equal a fresh rebuild over every slot.
  t.rebuild_bq_signatures(t.slot_count());
  for (std::size_t i = 0; i < saved.size(); ++i) EXPECT_EQ(saved[i].words, t.bq_signatures()[i].words) << i;
}
