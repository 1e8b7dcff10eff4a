#include "io/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <fstream>
#include <vector>

#include "temp_dir.hpp"

using namespace vizodozav;
namespace stdfs = std::filesystem;

namespace {
using test_support::TempDir;
void write(const stdfs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}
std::string slurp(const stdfs::path& p) {
  return *fs::read_file(p.string());
}
}  // namespace

TEST(AtomicReplace, ReplacesTheTargetWholeInEveryPathForm) {
  TempDir d;
  const auto old_cwd = stdfs::current_path();
  stdfs::current_path(d.dir());
  stdfs::create_directory("data");
  const std::vector<std::string> targets = {"db.udb", "data/db.udb", "./db2.udb",
                                            (d.dir() / "abs.udb").string()};
  for (const auto& target : targets) {
    write(target, "old contents that are longer");
    write(target + ".tmp", "new");
    ASSERT_TRUE(fs::robust_rename_and_sync(target + ".tmp", target).has_value()) << target;
    EXPECT_EQ(slurp(target), "new") << target;
    EXPECT_FALSE(stdfs::exists(target + ".tmp"));
  }
  auto missing = fs::robust_rename_and_sync("nope.tmp", "db.udb");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(slurp("db.udb"), "new");
  stdfs::current_path(old_cwd);
}

TEST(AtomicReplace, WriteFileAtomicallyLeavesNoTemporary) {
  TempDir d;
  const auto target = (d.dir() / "f.bin").string();
  ASSERT_TRUE(fs::write_file_atomically(target, std::string_view("abc")).has_value());
  EXPECT_EQ(slurp(target), "abc");
  EXPECT_FALSE(stdfs::exists(target + ".tmp"));
  auto bad = fs::write_file_atomically((d.dir() / "no/such/dir/f").string(), std::string_view("x"));
  EXPECT_FALSE(bad.has_value());
}

// A save that would write what the file already holds replaces nothing (same inode); any difference, of
// length or of a single byte past the first read piece, or a target that is no regular file, is written.
TEST(AtomicReplace, IfChangedLeavesAFileHoldingTheSameBytes) {
  TempDir d;
  const std::string big(200000, 'b');
  std::string big_tail = big;
  big_tail.back() = 'c';
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // nullopt: no file
    std::string bytes;
    bool written;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "abc", true},
      {"same", "abc", "abc", false},
      {"both empty", "", "", false},
      {"same size, other bytes", "abd", "abc", true},
      {"shorter on disk", "ab", "abc", true},
      {"longer on disk", "abcd", "abc", true},
      {"large, same", big, big, false},
      {"large, last byte differs", big, big_tail, true},
  };
  auto inode = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = d.path(std::string("f_") + std::to_string(&c - cases.data()));
    if (c.existing) write(target, *c.existing);
    const ino_t before = inode(target);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                              c.bytes.size());
    auto r = fs::write_file_atomically_if_changed(target, bytes);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.written);
    EXPECT_EQ(slurp(target), c.bytes);
    EXPECT_EQ(inode(target) == before, !c.written);
    EXPECT_FALSE(stdfs::exists(target + ".tmp"));
  }
  // A FIFO is never read (that could wait for a writer): it is replaced by the file.
  const std::string fifo = d.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(fs::file_holds(fifo, {}));
  auto r = fs::write_file_atomically_if_changed(fifo, std::span<const std::uint8_t>());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_TRUE(stdfs::is_regular_file(fifo));
}

// A staged file is created fresh: a planted link is replaced, never written through, and a stale file of
// an earlier save is replaced whole. Something that cannot be unlinked (a directory) fails the create.
TEST(StagedFiles, CreatedFreshAndExclusively) {
  TempDir d;
  const std::string outside = d.path("outside.txt");
  write(outside, "keep me");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
  };
  const Case cases[] = {
      {"symlink to a file", [&](const std::string& p) { stdfs::create_symlink(outside, p); }},
      {"dangling symlink", [&](const std::string& p) { stdfs::create_symlink(d.path("nowhere"), p); }},
      {"stale staged file", [&](const std::string& p) { write(p, "a much longer stale staged file"); }},
      {"hard link to a file", [&](const std::string& p) { stdfs::create_hard_link(outside, p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = d.path("db.udb.flush_ok");
    c.plant(target + ".tmp");
    ASSERT_TRUE(fs::write_file_atomically(target, std::string_view("new")).has_value());
    EXPECT_EQ(slurp(target), "new");
    EXPECT_FALSE(stdfs::is_symlink(target));
    EXPECT_EQ(slurp(outside), "keep me");
    EXPECT_FALSE(stdfs::exists(d.path("nowhere")));
    stdfs::remove(target);
  }
  stdfs::create_directory(d.path("dir.tmp"));
  errno = 0;
  EXPECT_LT(fs::create_staged(d.path("dir.tmp")), 0);
  EXPECT_EQ(errno, EEXIST);
}

// Every failure of an atomic replacement names what the failing call was about: the staged file for its
// creation, writes and sync, both names for the rename, the directory for its sync. A directory at the
// staged name, which no unlink removes, is refused as an open refuses it. The target keeps its bytes
// unless only the directory sync failed (then the rename has happened).
TEST(StagedFiles, EveryFailureNamesItsPath) {
  TempDir d;
  const std::string target = d.path("db.udb.flush_ok");
  const std::string staged = target + ".tmp";
  const std::string dir = d.dir().string();
  struct Case {
    const char* name;
    std::optional<fs::Step> failing;  // nullopt: a directory sits at the staged name
    int err;
    std::string text;
    const char* target_after;
  };
  const Case cases[] = {
      {"directory at the staged name", std::nullopt, 0,
       staged + ": 不是普通文件，已拒绝 (not a regular file; refused)", "old"},
      {"create", fs::Step::Create, EACCES, staged + ": Permission denied (os error 13)", "old"},
      {"write", fs::Step::Write, ENOSPC, staged + ": No space left on device (os error 28)", "old"},
      {"fsync", fs::Step::Fsync, EIO, staged + ": Input/output error (os error 5)", "old"},
      {"rename", fs::Step::Rename, EXDEV,
       staged + " -> " + target + ": Invalid cross-device link (os error 18)", "old"},
      {"directory sync", fs::Step::DirSync, EIO, dir + ": Input/output error (os error 5)", "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(target, "old");
    if (c.failing) {
      fs::set_fault_hook_for_testing(
          [&](fs::Step step, const std::string&) { return step == *c.failing ? c.err : 0; });
    } else {
      stdfs::create_directory(staged);
    }
    auto r = fs::write_file_atomically(target, std::string_view("new"));
    fs::set_fault_hook_for_testing({});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(r.error().message(), "I/O 错误 (I/O error): " + c.text);
    EXPECT_EQ(slurp(target), c.target_after);
    EXPECT_EQ(stdfs::is_directory(staged), !c.failing);
    stdfs::remove(staged);
  }
}

// Readers never block on, and never accept, a file that is not a regular one.
TEST(RegularFiles, NonRegularFilesAreRefusedWithoutBlocking) {
  TempDir d;
  const std::string fifo = d.path("db.udb.wal");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  stdfs::create_directory(d.path("db.udb.pidx"));
  write(d.path("db.udb"), "regular");
  stdfs::create_symlink(d.path("db.udb"), d.path("link"));
  for (const std::string& p : {fifo, d.path("db.udb.pidx")}) {
    SCOPED_TRACE(p);
    auto r = fs::read_file(p);  // would wait for a writer on the FIFO without O_NONBLOCK
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("not a regular file"), std::string::npos) << r.error().text();
    EXPECT_FALSE(fs::require_regular_or_absent(p).has_value());
    EXPECT_FALSE(fs::open_regular_for_read(p).has_value());
  }
  EXPECT_TRUE(fs::require_regular_or_absent(d.path("missing")).has_value());
  EXPECT_TRUE(fs::require_regular_or_absent(d.path("link")).has_value());
  EXPECT_EQ(slurp(d.path("link")), "regular");
  auto missing = fs::open_regular_for_read(d.path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_error(), ENOENT);
}
