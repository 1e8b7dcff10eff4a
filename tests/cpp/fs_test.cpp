#include "io/fs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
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
