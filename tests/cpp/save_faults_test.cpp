// Saves under injected file-system faults: every step of a flush (each create, write, fsync, rename,
// directory sync, truncation and removal of the vector file, the main file, the flush marker, the
// sidecars and the log) is made to fail in turn, and separately the directory is copied as a crash at
// that step would leave it. After each, the database opens with exactly the acknowledged writes, and a
// failed flush names the path of the step that failed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "database/index_methods.hpp"
#include "database/node_writes.hpp"
#include "engine_fixtures.hpp"
#include "file_bytes.hpp"
#include "io/fs.hpp"
#include "memtable_test_access.hpp"
#include "storage/flush_marker.hpp"

using namespace vizodozav;
using namespace vizodozav::testing;
namespace stdfs = std::filesystem;

namespace {

constexpr std::uint64_t DIM = 4;

std::vector<float> vec_of(std::uint64_t id, float salt = 0.0f) {
  return {static_cast<float>(id), 1.0f + salt, 2.0f, static_cast<float>(id % 3)};
}

// Arms the seam for one scope; the hook sees every step with its running number (from 1).
class ArmedSeam {
 public:
  using Hook = std::function<int(int number, fs::Step step, const std::string& path)>;
  explicit ArmedSeam(Hook hook) {
    fs::set_fault_hook_for_testing([this, hook = std::move(hook)](fs::Step step, const std::string& path) {
      ++steps_;
      return hook(steps_, step, path);
    });
  }
  ~ArmedSeam() { fs::set_fault_hook_for_testing({}); }
  ArmedSeam(const ArmedSeam&) = delete;
  ArmedSeam& operator=(const ArmedSeam&) = delete;
  int steps() const { return steps_; }

 private:
  int steps_ = 0;
};

// Copies every regular file of `from` into `to`, as a process killed at this instant leaves them.
void copy_files(const stdfs::path& from, const stdfs::path& to) {
  stdfs::remove_all(to);
  stdfs::create_directories(to);
  for (const auto& entry : stdfs::directory_iterator(from))
    if (entry.is_regular_file()) stdfs::copy_file(entry.path(), to / entry.path().filename());
}

struct Scenario {
  const char* name;
  // Acknowledged writes made after the first save, all still only in the log when the flush starts.
  std::function<void(Database<float>&)> writes;
};

std::vector<Scenario> scenarios() {
  return {
      {"inserts",
       [](Database<float>& db) {
         for (std::uint64_t id = 100; id < 104; ++id)
           ASSERT_TRUE(db.insert_with_id(id, vec_of(id), Json{{"n", id}}).has_value());
       }},
      {"deletes",
       [](Database<float>& db) {
         ASSERT_TRUE(delete_node(db, std::uint64_t{2}).has_value());
         ASSERT_TRUE(delete_node(db, std::uint64_t{5}).has_value());
       }},
      {"vector_updates",
       [](Database<float>& db) {
         ASSERT_TRUE(update_node_vector(db, std::uint64_t{1}, std::span<const float>(vec_of(1, 7.0f))).has_value());
         ASSERT_TRUE(update_node_vector(db, std::uint64_t{4}, std::span<const float>(vec_of(4, 9.0f))).has_value());
         ASSERT_TRUE(db.insert_with_id(50, vec_of(50), Json{{"n", 50}}).has_value());
       }},
      {"edges",
       [](Database<float>& db) {
         ASSERT_TRUE(db.upsert_edge(1, 3, "next", Json{{"w", 1}}, 0.5f).has_value());
         ASSERT_TRUE(db.upsert_edge(3, 6, "next", Json(nullptr), 2.0f).has_value());
         ASSERT_TRUE(unlink_edges(db, std::uint64_t{1}, std::uint64_t{2}, nullptr).has_value());
       }},
  };
}

// A database with one saved image (six nodes, edges, a property index) and then the scenario's
// writes; returns the handle and the state every later open must show.
std::unique_ptr<Database<float>> prepare(const std::string& path, const Scenario& s, StoreState& expected) {
  auto db = open_db<float>(path, config_with_dim(DIM));
  if (!db) return nullptr;
  for (std::uint64_t id = 1; id <= 6; ++id)
    EXPECT_TRUE(db->insert_with_id(id, vec_of(id), Json{{"n", id}, {"tag", id % 2}}).has_value());
  EXPECT_TRUE(db->upsert_edge(1, 2, "r", Json{{"since", 1}}, 1.0f).has_value());
  EXPECT_TRUE(db->upsert_edge(4, 5, "r", Json(nullptr), 1.5f).has_value());
  EXPECT_TRUE(index_text(*db, 1, "alpha beta").has_value());
  EXPECT_TRUE(index_keyword(*db, 3, "gamma").has_value());
  {
    WriteGuard w = write_or_recover(db->memtable->lock);
    MemTable<float>& t = db->memtable->store;
    EXPECT_TRUE(MemTableTestAccess::property_indexes(t).register_hash("tag", t.payload_source()).has_value());
  }
  EXPECT_TRUE(db->flush_inner().has_value());
  s.writes(*db);
  expected = store_state(*db);
  return db;
}

// Opens the database at `path`, compares it with `expected`, then saves it and compares once more
// after another open (an image settled by the open must be one a save can replace).
void expect_opens_with(const std::string& path, const StoreState& expected, const std::string& what) {
  {
    DatabaseConfig config = config_with_dim(DIM);
    config.load_text_index = true;  // the text sidecar is vouched for at every instant of a save too
    auto db = Database<float>::open_with_config(path, config);
    ASSERT_TRUE(db.has_value()) << what << ": " << db.error().message();
    EXPECT_EQ(store_state(**db), expected) << what;
    {
      ReadGuard r = read_or_recover((*db)->memtable->lock);
      EXPECT_EQ((*db)->memtable->store.text_index().search_bm25("alpha", 1.2f, 0.75f).size(), 1u) << what;
      EXPECT_EQ((*db)->memtable->store.text_index().search_ac("gamma").size(), 1u) << what;
    }
    auto flushed = (*db)->flush_inner();
    ASSERT_TRUE(flushed.has_value()) << what << ": " << flushed.error().message();
  }
  auto db = Database<float>::open_with_config(path, config_with_dim(DIM));
  ASSERT_TRUE(db.has_value()) << what << " (after a save): " << db.error().message();
  EXPECT_EQ(store_state(**db), expected) << what << " (after a save)";
}

// The staged files a failed save may leave: only those the image on disk still needs (a staged marker or
// vector file that vouches for the new P, staged text metadata that vouches for the new P.text). The rest
// (P.tmp, sidecar temporaries, a vector file as large as the real one) are removed by the failed save.
void expect_only_needed_staged_files(const std::string& path, const std::string& what) {
  const auto image = file_format::find_vouched_image(path);
  const std::string dir = stdfs::path(path).parent_path().string();
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    const std::string name = entry.path().string();
    if (!name.ends_with(".tmp")) continue;
    if (name == path + ".flush_ok.tmp" && image && image->staged_marker) continue;
    if (name == path + ".vec.tmp" && image && image->staged_vectors) continue;
    if (name == path + ".text.meta.tmp" && file_format::text_meta_vouches_for(name, path + ".text") &&
        !file_format::validate_text_index_meta(path))
      continue;
    ADD_FAILURE() << what << " left the staged file " << entry.path().filename();
  }
}

std::size_t staged_file_count(const std::string& path) {
  std::size_t n = 0;
  for (const auto& entry : stdfs::directory_iterator(stdfs::path(path).parent_path()))
    if (entry.path().string().ends_with(".tmp")) ++n;
  return n;
}

std::string step_label(const Scenario& s, int n, fs::Step step, const std::string& path) {
  return std::string(s.name) + " step " + std::to_string(n) + " " + fs::step_name(step) + " " +
         stdfs::path(path).filename().string();
}

}  // namespace

TEST(SaveFaults, EveryFailedStepLeavesAnOpenableDatabaseAndARetryableHandle) {
  for (const Scenario& s : scenarios()) {
    for (int target = 1;; ++target) {
      TempDir d(TempDir::Place::Memory), crash(TempDir::Place::Memory);
      const std::string path = d.path("db.udb");
      StoreState expected;
      auto db = prepare(path, s, expected);
      ASSERT_NE(db, nullptr);
      std::string label;
      std::string failed_path;
      Result<void> flushed;
      {
        ArmedSeam seam([&](int n, fs::Step step, const std::string& p) {
          if (n != target) return 0;
          label = step_label(s, n, step, p);
          failed_path = p;
          return step == fs::Step::Write ? ENOSPC : EIO;
        });
        flushed = db->flush_inner();
        if (seam.steps() < target) {
          ASSERT_TRUE(flushed.has_value()) << s.name << ": " << flushed.error().message();
          EXPECT_GT(target, 10) << s.name << ": the flush took fewer steps than expected";
          break;
        }
      }
      if (!flushed) {
        // The error names the file or directory the failed step was about.
        EXPECT_FALSE(failed_path.empty()) << label;
        EXPECT_NE(flushed.error().message().find(failed_path), std::string::npos)
            << label << ": " << flushed.error().message();
      }
      // The database on disk as the failure left it (as if the process ended here).
      if (!flushed) expect_only_needed_staged_files(path, label);
      copy_files(d.dir(), crash.dir());
      // The handle stays usable and a later flush succeeds.
      EXPECT_EQ(store_state(*db), expected) << label;
      if (!flushed) {
        auto retried = db->flush_inner();
        ASSERT_TRUE(retried.has_value()) << label << ": " << retried.error().message();
        EXPECT_EQ(staged_file_count(path), 0u) << label << " (after the retry)";
      }
      db.reset();
      expect_opens_with(crash.path("db.udb"), expected, label + " (left by the failure)");
      expect_opens_with(path, expected, label + " (after the retry)");
    }
  }
}

TEST(SaveFaults, ACrashAtEveryStepLeavesTheAcknowledgedWrites) {
  for (const Scenario& s : scenarios()) {
    TempDir d(TempDir::Place::Memory);
    const std::string path = d.path("db.udb");
    StoreState expected;
    auto db = prepare(path, s, expected);
    ASSERT_NE(db, nullptr);
    // One flush, with the directory copied before each of its steps.
    std::vector<std::pair<std::string, std::unique_ptr<TempDir>>> copies;
    {
      ArmedSeam seam([&](int n, fs::Step step, const std::string& p) {
        auto copy = std::make_unique<TempDir>(TempDir::Place::Memory);
        copy_files(d.dir(), copy->dir());
        copies.emplace_back(step_label(s, n, step, p), std::move(copy));
        return 0;
      });
      auto flushed = db->flush_inner();
      ASSERT_TRUE(flushed.has_value()) << flushed.error().message();
    }
    ASSERT_GT(copies.size(), 10u) << s.name;
    db.reset();
    for (const auto& [label, copy] : copies) expect_opens_with(copy->path("db.udb"), expected, label + " (crash)");
    expect_opens_with(path, expected, std::string(s.name) + " (completed)");
  }
}

// A save replaces P and the vector file before it writes the graph index of the new image. A vector update
// changes neither file's size, so the index metadata of the image before would still match them: a crash
// in between must not leave it vouching for the index that lacks the update (the next open would walk
// that index and miss the updated vectors for good).
TEST(SaveFaults, NoCrashLeavesAGraphIndexVouchedForBesideAnotherImage) {
  TempDir d(TempDir::Place::Memory);
  const std::string path = d.path("db.udb");
  constexpr std::uint64_t nodes = 40;
  auto db = open_db<float>(path, config_with_dim(DIM));
  ASSERT_NE(db, nullptr);
  for (std::uint64_t id = 1; id <= nodes; ++id)
    ASSERT_TRUE(db->insert_with_id(id, vec_of(id), Json{{"n", id}}).has_value());
  {
    WriteGuard w = write_or_recover(db->memtable->lock);
    db->memtable->store.build_duroro_impl();
  }
  ASSERT_TRUE(db->flush_inner().has_value());
  ASSERT_TRUE(file_format::validate_duroro_meta(path, nodes, DIM));
  // The image on disk: P, the vectors it is vouched for with, and the index file.
  using Image = std::array<test_support::Bytes, 3>;
  auto image_at = [](const std::string& p) {
    const auto vouched = file_format::find_vouched_image(p);
    return Image{test_support::read_bytes(p),
                 vouched ? test_support::read_bytes(vouched->vec_path(p)) : test_support::Bytes{},
                 test_support::read_bytes(p + ".duroro")};
  };
  const Image before = image_at(path);
  for (std::uint64_t id : {3, 7})
    ASSERT_TRUE(update_node_vector(*db, id, std::span<const float>(std::vector<float>{-1.0f, -2.0f, 0.5f, 3.0f}))
                    .has_value());
  std::vector<std::pair<std::string, std::unique_ptr<TempDir>>> copies;
  {
    ArmedSeam seam([&](int n, fs::Step step, const std::string& p) {
      auto copy = std::make_unique<TempDir>(TempDir::Place::Memory);
      copy_files(d.dir(), copy->dir());
      copies.emplace_back("step " + std::to_string(n) + " " + fs::step_name(step) + " " +
                              stdfs::path(p).filename().string(),
                          std::move(copy));
      return 0;
    });
    ASSERT_TRUE(db->flush_inner().has_value());
  }
  const Image after = image_at(path);
  ASSERT_NE(after[2], before[2]);
  ASSERT_EQ(after[0].size(), before[0].size());
  ASSERT_EQ(after[1].size(), before[1].size());
  bool window = false;  // a copy with the new main file and vectors beside the index file of the image before
  for (const auto& [label, copy] : copies) {
    const std::string p = copy->path("db.udb");
    const Image seen = image_at(p);
    window = window || (seen[0] == after[0] && seen[1] == after[1] && seen[2] == before[2]);
    if (file_format::validate_duroro_meta(p, nodes, DIM)) {
      EXPECT_TRUE(seen == before || seen == after) << label;
    }
  }
  EXPECT_TRUE(window);
}

TEST(SaveFaults, UnarmedSeamLetsEveryStepRun) {
  EXPECT_EQ(fs::fault_point(fs::Step::Write, "x"), 0);
  TempDir d;
  int seen = 0;
  {
    ArmedSeam seam([&](int, fs::Step, const std::string&) {
      ++seen;
      return 0;
    });
    ASSERT_TRUE(fs::write_file_atomically(d.path("f"), std::string_view("abc")).has_value());
  }
  // create, write, fsync, rename, directory sync
  EXPECT_EQ(seen, 5);
  ASSERT_TRUE(fs::write_file_atomically(d.path("f"), std::string_view("abcd")).has_value());
  EXPECT_EQ(seen, 5);
}

TEST(SaveSkips, AFlushWithNothingWrittenLeavesTheMainImageAlone) {
  TempDir d(TempDir::Place::Memory);
  const std::string path = d.path("db.udb");
  const auto inode = [](const std::string& p) -> std::uint64_t {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
  };
  auto db = open_db<float>(path, config_with_dim(DIM));
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->insert_with_id(1, vec_of(1), Json{{"n", 1}}).has_value());
  ASSERT_TRUE(db->flush_inner().has_value());
  const auto main_inode = inode(path), vec_inode = inode(path + ".vec"), marker_inode = inode(path + ".flush_ok");
  // Nothing written since the save: neither a flush nor the close touches P, P.vec or the marker.
  std::vector<std::string> renamed;
  {
    ArmedSeam seam([&](int, fs::Step step, const std::string& p) {
      if (step == fs::Step::Rename) renamed.push_back(stdfs::path(p).filename().string());
      return 0;
    });
    ASSERT_TRUE(db->flush_inner().has_value());
    ASSERT_TRUE(db->close().has_value());
  }
  for (const auto& name : renamed) EXPECT_TRUE(name != "db.udb" && name != "db.udb.vec" && name != "db.udb.flush_ok") << name;
  EXPECT_EQ(inode(path), main_inode);
  db.reset();
  // Nor does an open that replays nothing followed by a close.
  db = open_db<float>(path, config_with_dim(DIM));
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->close().has_value());
  EXPECT_EQ(inode(path), main_inode);
  EXPECT_EQ(inode(path + ".vec"), vec_inode);
  EXPECT_EQ(inode(path + ".flush_ok"), marker_inode);
  db.reset();
  // A change of the store that bypasses the log (a graph repair) moves its change counter: saved.
  db = open_db<float>(path, config_with_dim(DIM));
  ASSERT_NE(db, nullptr);
  {
    WriteGuard w = write_or_recover(db->memtable->lock);
    db->memtable->store.mark_changed(false);
  }
  ASSERT_TRUE(db->close().has_value());
  EXPECT_NE(inode(path), main_inode);
  db.reset();
  // One write, and the next close saves a new image.
  db = open_db<float>(path, config_with_dim(DIM));
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->insert_with_id(2, vec_of(2), Json{{"n", 2}}).has_value());
  const auto repaired_inode = inode(path);
  ASSERT_TRUE(db->close().has_value());
  EXPECT_NE(inode(path), repaired_inode);
  db.reset();
  // A log replayed at open makes the image stale as well.
  db = open_db<float>(path, config_with_dim(DIM));
  ASSERT_TRUE(db->insert_with_id(3, vec_of(3), Json{{"n", 3}}).has_value());
  db.reset();  // released without close: the insert is in the log only
  const auto before_replay = inode(path);
  db = open_db<float>(path, config_with_dim(DIM));
  ASSERT_TRUE(db->close().has_value());
  EXPECT_NE(inode(path), before_replay);
  db.reset();
  db = open_db<float>(path, config_with_dim(DIM));
  EXPECT_EQ(store_state(*db).size(), 3u);
}

// Links planted at every staged name (pointing at files outside the database, and dangling) never make
// a save write through them: each staged file is created fresh, and the targets keep their bytes.
TEST(SaveStaging, PlantedLinksAtStagedNamesAreNeverWrittenThrough) {
  for (const Scenario& s : scenarios()) {
    if (std::string(s.name) != "vector_updates") continue;  // a full rewrite of P.vec.tmp as well
    TempDir d(TempDir::Place::Memory), outside(TempDir::Place::Memory);
    const std::string path = d.path("db.udb");
    StoreState expected;
    auto db = prepare(path, s, expected);
    ASSERT_NE(db, nullptr);
    const std::vector<std::string> staged = {".tmp",       ".vec.tmp",       ".flush_ok.tmp", ".text.tmp",
                                             ".text.meta.tmp", ".pidx.tmp",  ".gidx.tmp",     ".duroro.tmp",
                                             ".duroro.meta.tmp"};
    for (std::size_t i = 0; i < staged.size(); ++i) {
      const std::string target = outside.path("victim" + std::to_string(i));
      test_support::write_bytes(target, "not database bytes");
      stdfs::create_symlink(target, path + staged[i]);
    }
    stdfs::create_symlink(outside.path("dangling"), path + ".manifest.json.tmp");
    ASSERT_TRUE(db->flush_inner().has_value());
    for (std::size_t i = 0; i < staged.size(); ++i) {
      auto bytes = fs::read_file(outside.path("victim" + std::to_string(i)));
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(*bytes, "not database bytes") << staged[i];
    }
    EXPECT_FALSE(stdfs::exists(outside.path("dangling")));
    db.reset();
    expect_opens_with(path, expected, "planted links");
  }
}

// An index definition, a text or a keyword whose log record cannot be written is refused and changes
// nothing in memory; the log keeps only what was acknowledged, and the next open shows exactly that.
TEST(LogFaults, IndexCallsThatCannotBeLoggedChangeNothing) {
  TempDir d;
  const std::string p = d.path("x.udb");
  auto db = open_db(p, config_with_dim(2));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->insert_with_id(1, std::vector<float>{1, 0}, Json{{"a", 1}}));
  ASSERT_TRUE(create_property_index(*db, PropertyIndexKind::Hash, std::vector<std::string>{"a"}));
  const auto log_size = fs::file_size_or_neg(p + ".wal");
  {
    MutexGuard l = lock_or_recover(db->wal->lock);
    FileFaults faults;
    faults.write = [](int, const void*, std::size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    };
    db->wal->wal.set_faults_for_testing(faults);
  }
  const std::vector<std::string> a{"a"}, ab{"a", "b"};
  struct Call {
    const char* name;
    std::function<Result<void>()> run;
  };
  const std::vector<Call> calls = {
      {"ordered", [&] { return create_property_index(*db, PropertyIndexKind::Ordered, a); }},
      {"composite", [&] { return create_property_index(*db, PropertyIndexKind::Composite, ab); }},
      {"bitmap", [&] { return create_property_index(*db, PropertyIndexKind::Bitmap, a); }},
      {"drop", [&] { return drop_property_index(*db, PropertyIndexKind::Hash, a); }},
      {"index_text", [&] { return index_text(*db, 1, "alpha"); }},
      {"index_keyword", [&] { return index_keyword(*db, 1, "kw"); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  }
  const MemTable<float>& s = db->memtable->store;
  using Def = std::pair<PropertyIndexKind, std::vector<std::string>>;
  EXPECT_EQ(s.property_indexes().index_definitions(), (std::vector<Def>{{PropertyIndexKind::Hash, {"a"}}}));
  EXPECT_TRUE(s.text_index().postings().empty());
  EXPECT_TRUE(s.text_index().keyword_ids().empty());
  EXPECT_EQ(fs::file_size_or_neg(p + ".wal"), log_size);
  db.reset();
  auto again = open_db(p, config_with_dim(2));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->memtable->store.property_indexes().index_definitions(),
            (std::vector<Def>{{PropertyIndexKind::Hash, {"a"}}}));
}

// The texts live in P.text alone: a save that cannot write them must fail, so that the log that still holds
// them is not cleared, whichever step of the text file fails.
TEST(SaveFaults, TextsASaveCouldNotWriteStayInTheLog) {
  for (const fs::Step failing : {fs::Step::Create, fs::Step::Write, fs::Step::Fsync, fs::Step::Rename}) {
    SCOPED_TRACE(fs::step_name(failing));
    TempDir d(TempDir::Place::Memory);
    const std::string path = d.path("db.udb");
    auto db = open_db<float>(path, config_with_dim(DIM));
    ASSERT_NE(db, nullptr);
    for (std::uint64_t id = 1; id <= 3; ++id)
      ASSERT_TRUE(db->insert_with_id(id, vec_of(id), Json{{"n", id}}).has_value());
    ASSERT_TRUE(index_text(*db, 1, "alpha").has_value());
    ASSERT_TRUE(db->flush_inner().has_value());
    ASSERT_TRUE(index_text(*db, 2, "omega").has_value());
    ASSERT_TRUE(index_keyword(*db, 3, "kappa").has_value());
    Result<void> flushed;
    {
      ArmedSeam seam([&](int, fs::Step step, const std::string& p) {
        return step == failing && p.ends_with(".text" + std::string(step == fs::Step::Rename ? "" : ".tmp"))
                   ? ENOSPC
                   : 0;
      });
      flushed = db->flush_inner();
    }
    EXPECT_FALSE(flushed.has_value());
    db.reset();  // the process ends without another save
    DatabaseConfig config = config_with_dim(DIM);
    config.load_text_index = true;
    auto again = Database<float>::open_with_config(path, config);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    ReadGuard r = read_or_recover((*again)->memtable->lock);
    const auto& texts = (*again)->memtable->store.text_index();
    EXPECT_EQ(texts.search_bm25("alpha", 1.2f, 0.75f).size(), 1u);
    EXPECT_EQ(texts.search_bm25("omega", 1.2f, 0.75f).size(), 1u);
    EXPECT_EQ(texts.search_ac("kappa").size(), 1u);
  }
}
