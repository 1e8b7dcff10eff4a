#include "storage/wal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "crc32.hpp"
#include "database/replay.hpp"
#include "io/fs.hpp"
#include "log.hpp"
#include "vector.hpp"

using namespace vizodozav;

namespace {

// Captures log events of the log's target. The sink is process-wide; assertions on messages run only
// when this sink is the installed one.
class CaptureSink : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view target) const override {
    return target == "vizodozav::storage::wal";
  }
  void write(log::Level level, std::string_view, std::string_view message) override {
    std::lock_guard g(m_);
    events_.push_back({level, std::string(message)});
  }
  std::vector<std::pair<log::Level, std::string>> take() {
    std::lock_guard g(m_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex m_;
  std::vector<std::pair<log::Level, std::string>> events_;
};

CaptureSink& capture() {
  static CaptureSink sink;
  static const bool installed = log::install(&sink);
  (void)installed;
  return sink;
}
bool capturing() {
  return log::current() == &capture();
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) out += fmt::format("{:02x} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

const std::string HEADER_V3("UVWL\x03\x00", 6);

template <class T>
std::string record(const WalEntry<T>& e) {
  std::string out;
  wal_write_record(e, out);
  return out;
}
std::string rec(const WalEntry<float>& e) {
  return record(e);
}

WalEntry<float> insert(std::uint64_t id) {
  return WalInsert<float>{id, {1.0f, 2.0f}, "{}"};
}

class WalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture().take();
    std::string templ = ::testing::TempDir() + "wal_XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    db_ = dir_ + "/db";
    wal_ = db_ + ".wal";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write_file(const std::string& bytes) {
    std::ofstream(wal_, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string file() { return fs::read_file(wal_).value_or("<absent>"); }
  std::int64_t size() { return fs::file_size_or_neg(wal_); }

  Wal open(SyncMode mode = SyncMode::Normal) {
    auto w = Wal::open_with_sync(db_, mode);
    EXPECT_TRUE(w) << (w ? "" : w.error().message());
    return std::move(*w);
  }
  WalRecovery<float> read() {
    auto r = Wal::read_entries<float>(db_);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? std::move(*r) : WalRecovery<float>{};
  }
  static std::vector<std::uint64_t> ids(const WalRecovery<float>& r) {
    std::vector<std::uint64_t> out;
    for (const auto& e : r.entries) {
      std::visit(
          [&](const auto& v) {
            if constexpr (requires { v.id; }) {
              out.push_back(v.id);
            } else if constexpr (requires { v.src; }) {
              out.push_back(v.src);
            }
          },
          e);
    }
    return out;
  }

  std::string dir_, db_, wal_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Encoding

TEST(WalEncoding, ByteExamples) {
  EXPECT_EQ(hex(rec(WalDelete{5})), "0c 00 00 00 04 00 00 00 05 00 00 00 00 00 00 00 74 f3 33 30");
  EXPECT_EQ(hex(rec(WalTxBegin{7})), "0c 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 76 cf 10 71");
  EXPECT_EQ(hex(rec(WalTxCommit{7})), "0c 00 00 00 01 00 00 00 07 00 00 00 00 00 00 00 19 83 b5 ea");

  EXPECT_EQ(wal_encoded_size<f16>(WalInsert<f16>{1, {f16(1), f16(2), f16(3)}, "{}"}), 36u);
  EXPECT_EQ(wal_encoded_size<float>(WalInsert<float>{1, {1, 2, 3}, "{}"}), 42u);
  EXPECT_EQ(wal_encoded_size<std::uint64_t>(WalInsert<std::uint64_t>{1, {1, 2, 3}, "{}"}), 54u);
  const WalEntry<float> link = WalLink{1, 2, "", 0.5f, "null"};
  std::string encoded;
  wal_encode_entry(link, encoded);
  EXPECT_EQ(encoded.size(), 44u);
  EXPECT_EQ(wal_encoded_size(link), 44u);
  // The empty label is its 8-byte zero length and nothing else.
  EXPECT_EQ(encoded.substr(20, 8), std::string(8, '\0'));
}

// (Not a typed test: the standard library has no typeinfo for _Float16.)
template <class T>
void check_every_variant_round_trips() {
  SCOPED_TRACE(VectorType<T>::name);
  const std::vector<WalEntry<T>> entries = {
      WalTxBegin{1},
      WalTxCommit{2},
      WalInsert<T>{3, {T(1), T(2), T(7)}, R"({"a":"ü"})"},
      WalLink{4, 5, "knows", 0.25f, R"({"w":1})"},
      WalDelete{6},
      WalUnlink{7, 8},
      WalUpdatePayload{9, "[]"},
      WalUpdateVector<T>{10, {T(4)}},
      WalUnlinkLabel{11, 12, "标签"},
      WalCreateIndex{2, {"a", "b"}},
      WalDropIndex{3, {"tag"}},
      WalIndexText{13, "alpha 文本"},
      WalIndexKeyword{14, "KW", 3},
  };
  for (const auto& e : entries) {
    std::string bytes;
    wal_encode_entry(e, bytes);
    EXPECT_EQ(bytes.size(), wal_encoded_size(e)) << e.index();
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), e.index());
    // Trailing bytes inside the entry are ignored.
    bytes += "xyz";
    auto back =
        wal_decode_entry<T>(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->index(), e.index());
    std::string again;
    wal_encode_entry(*back, again);
    EXPECT_EQ(again + "xyz", bytes);
  }
}

TEST(WalEncoding, EveryVariantRoundTripsWithItsDeclaredSize) {
  check_every_variant_round_trips<float>();
  check_every_variant_round_trips<f16>();
  check_every_variant_round_trips<std::uint64_t>();
}

TEST(WalEncoding, DecodingRefusals) {
  auto decode = [](const std::string& b) {
    return wal_decode_entry<float>(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
  };
  std::string bytes;
  wal_encode_entry<float>(WalUpdatePayload{1, "{}"}, bytes);
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) EXPECT_FALSE(decode(bytes.substr(0, cut))) << cut;
  bytes.back() = '\xff';  // payload no longer UTF-8
  EXPECT_EQ(decode(bytes).error(), "invalid UTF-8 in string");
  EXPECT_FALSE(decode(std::string("\x0d\0\0\0", 4) + std::string(8, '\0')));

  // Index definitions: a kind outside 0..3, no field, or a count the bytes cannot hold.
  std::string def;
  wal_encode_entry<float>(WalCreateIndex{4, {"f"}}, def);
  EXPECT_EQ(decode(def).error(), "unknown property index kind 4");
  def.clear();
  wal_encode_entry<float>(WalDropIndex{0, {}}, def);
  EXPECT_EQ(decode(def).error(), "index definition without fields");
  def.clear();
  wal_encode_entry<float>(WalCreateIndex{0, {"f"}}, def);
  def[8] = '\x7f';  // the field count
  EXPECT_FALSE(decode(def));

  // No write path accepts node id 2^64-1; a record naming it in any id field does not decode, except an
  // unlink, which matches nothing (see UnlinksNamingTheReservedIdReadBackAndReplayAsNothing).
  const std::uint64_t max = ~std::uint64_t{0};
  const std::vector<WalEntry<float>> reserved = {
      WalInsert<float>{max, {1.0f}, "{}"}, WalLink{max, 1, "l", 1.0f, "null"}, WalLink{1, max, "l", 1.0f, "null"},
      WalDelete{max},  WalUpdatePayload{max, "{}"}, WalUpdateVector<float>{max, {1.0f}},
      WalIndexText{max, "t"}, WalIndexKeyword{max, "k", 1},
  };
  for (const auto& e : reserved) {
    std::string b;
    wal_encode_entry(e, b);
    EXPECT_EQ(decode(b).error(), "node id 18446744073709551615 is reserved and never written") << e.index();
  }
  const std::vector<WalEntry<float>> unlinks = {
      WalUnlink{1, max}, WalUnlink{max, 2}, WalUnlinkLabel{1, max, "l"}, WalUnlinkLabel{max, 2, "l"},
  };
  for (const auto& e : unlinks) {
    std::string b;
    wal_encode_entry(e, b);
    const auto back = decode(b);
    ASSERT_TRUE(back) << e.index() << ": " << back.error();
    std::string again;
    wal_encode_entry(*back, again);
    EXPECT_EQ(again, b) << e.index();
  }
}

// ---------------------------------------------------------------------------------------------
// Life cycle

TEST_F(WalTest, OpenCreatesTheHeaderOrAppendsAfterExistingRecords) {
  {
    Wal w = open();
    EXPECT_EQ(file(), HEADER_V3);
    EXPECT_EQ(w.bytes_written(), 6u);
    ASSERT_TRUE(w.append(insert(1)));
  }
  {
    Wal w = open();
    EXPECT_EQ(w.bytes_written(), 0u);
    ASSERT_TRUE(w.append(insert(2)));
  }
  EXPECT_EQ(file(), HEADER_V3 + rec(insert(1)) + rec(insert(2)));
  write_file("");
  open();
  EXPECT_EQ(file(), HEADER_V3);
}

TEST_F(WalTest, CutShortHeaderIsAnEmptyLog) {
  // What a crash while the log was being created leaves: any proper prefix of the header.
  for (std::size_t n = 0; n < 6; ++n) {
    write_file(HEADER_V3.substr(0, n));
    EXPECT_FALSE(Wal::needs_recovery(db_)) << n;
    auto r = Wal::read_entries<float>(db_);
    ASSERT_TRUE(r) << n;
    EXPECT_TRUE(r->entries.empty());
    EXPECT_EQ(r->valid_offset, 0u);
    Wal w = open();
    ASSERT_TRUE(w.append(insert(1)));
    EXPECT_EQ(file(), HEADER_V3 + rec(insert(1))) << n;
  }
}

TEST_F(WalTest, ANewLogReachesTheDiskWithItsDirectoryUnlessSyncIsOff) {
  // Until the first save renames a file into the directory, nothing else forces the new log's name to
  // disk: the writes a "full" log acknowledges must not live in a file a power loss could unname.
  struct Seen {
    bool created = false, fsynced = false, dir_synced = false;
  };
  for (const SyncMode mode : {SyncMode::Full, SyncMode::Normal, SyncMode::Off}) {
    std::filesystem::remove(wal_);
    std::mutex m;
    Seen seen;
    fs::set_fault_hook_for_testing([&](fs::Step step, const std::string& path) {
      std::lock_guard l(m);
      if (step == fs::Step::Create && path == wal_) seen.created = true;
      if (step == fs::Step::Fsync && seen.created && !seen.dir_synced) seen.fsynced = true;
      if (step == fs::Step::DirSync && path == dir_) seen.dir_synced = true;
      return 0;
    });
    { Wal w = open(mode); }
    fs::set_fault_hook_for_testing({});
    EXPECT_TRUE(seen.created);
    EXPECT_EQ(seen.fsynced, mode != SyncMode::Off) << static_cast<int>(mode);
    EXPECT_EQ(seen.dir_synced, mode != SyncMode::Off) << static_cast<int>(mode);
    // An existing log is opened as it is: no directory sync.
    seen = {};
    fs::set_fault_hook_for_testing([&](fs::Step step, const std::string& path) {
      std::lock_guard l(m);
      if (step == fs::Step::DirSync && path == dir_) seen.dir_synced = true;
      return 0;
    });
    { Wal w = open(mode); }
    fs::set_fault_hook_for_testing({});
    EXPECT_FALSE(seen.dir_synced);
  }
  // A directory sync that fails fails the open.
  std::filesystem::remove(wal_);
  fs::set_fault_hook_for_testing([&](fs::Step step, const std::string&) { return step == fs::Step::DirSync ? EIO : 0; });
  auto failed = Wal::open_with_sync(db_, SyncMode::Full);
  fs::set_fault_hook_for_testing({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
}

TEST_F(WalTest, NeedsRecovery) {
  EXPECT_FALSE(Wal::needs_recovery(db_));  // absent
  struct Case {
    std::string bytes;
    bool needs;
  };
  const Case cases[] = {
      {"", false},
      {HEADER_V3, false},
      {std::string("UVWL\x02\x00", 6), true},
      {std::string("UVWL\x03", 5), false},  // cut-short header
      {std::string("UVWL\x02", 5), true},
      {"abc", true},
      {"UVW", false},
      {HEADER_V3 + "x", true},
      {std::string("XVWL\x03\x00", 6), true},
  };
  for (const auto& c : cases) {
    write_file(c.bytes);
    EXPECT_EQ(Wal::needs_recovery(db_), c.needs) << hex(c.bytes);
  }
}

TEST_F(WalTest, UpgradeRewritesOnlyAnEmptyLegacyLog) {
  write_file(std::string("UVWL\x02\x00", 6));
  auto r = Wal::upgrade_empty_legacy_wal(db_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(file(), HEADER_V3);
  EXPECT_FALSE(std::filesystem::exists(wal_ + ".upgrade.tmp"));
  if (capturing()) {
    const auto events = capture().take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, log::Level::Info);
    EXPECT_EQ(events[0].second,
              "已原子升级空旧 WAL 版本头 (Atomically upgraded empty legacy WAL header) found_version=2 "
              "current_version=3 wal_path=" +
                  wal_);
  }
  const std::string unchanged[] = {HEADER_V3, std::string("UVWL\x02\x00", 6) + rec(WalDelete{1}),
                                   std::string("ABCD\x02\x00", 6), "UVWL"};
  for (const auto& bytes : unchanged) {
    write_file(bytes);
    auto u = Wal::upgrade_empty_legacy_wal(db_);
    ASSERT_TRUE(u);
    EXPECT_FALSE(*u);
    EXPECT_EQ(file(), bytes);
  }
  std::filesystem::remove(wal_);
  EXPECT_FALSE(Wal::upgrade_empty_legacy_wal(db_).value());
}

TEST_F(WalTest, ClearCutsBackToTheHeaderAndKeepsTheSyncMode) {
  Wal w = open(SyncMode::Off);
  ASSERT_TRUE(w.append(insert(1)));
  ASSERT_TRUE(w.clear());
  EXPECT_EQ(file(), HEADER_V3);
  EXPECT_EQ(w.sync_mode(), SyncMode::Off);
  w.set_sync_mode(SyncMode::Normal);
  ASSERT_TRUE(w.append(insert(2)));
  EXPECT_EQ(file(), HEADER_V3 + rec(insert(2)));

  // A log removed from outside: the clear fails and the handle stays closed.
  std::filesystem::remove(wal_);
  auto r = w.clear();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(w.is_open());
  EXPECT_EQ(w.append(insert(3)).error().kind(), ErrorKind::WalClosed);
  EXPECT_FALSE(std::filesystem::exists(wal_));
}

TEST_F(WalTest, ClosedHandleRefusesAppends) {
  write_file(HEADER_V3);
  Wal w = Wal::closed_handle(db_, SyncMode::Full);
  EXPECT_EQ(w.path(), wal_);
  EXPECT_EQ(w.append(insert(1)).error().kind(), ErrorKind::WalClosed);
  EXPECT_EQ(w.append_batch<float>(1, {insert(1)}).error().kind(), ErrorKind::WalClosed);
  EXPECT_EQ(file(), HEADER_V3);
  w.flush_writer();  // nothing to do
}

TEST_F(WalTest, SyncModes) {
  // Count the forced syncs through the writer's seam.
  int syncs = 0;
  FileFaults counting;
  counting.fsync = [&](int fd) {
    ++syncs;
    return fs::fsync_retry(fd);
  };

  Wal full = open(SyncMode::Full);
  full.set_faults_for_testing(counting);
  ASSERT_TRUE(full.append(insert(1)));
  EXPECT_EQ(syncs, 1);
  ASSERT_TRUE(full.append_batch<float>(9, {insert(2), insert(3)}));
  EXPECT_EQ(syncs, 2);  // one sync per batch
  EXPECT_EQ(size(), static_cast<std::int64_t>(6 + rec(insert(1)).size() * 3 + 40));

  full.set_sync_mode(SyncMode::Normal);
  const auto before = size();
  ASSERT_TRUE(full.append(insert(4)));
  EXPECT_EQ(syncs, 2);
  EXPECT_GT(size(), before);  // handed to the operating system

  full.set_sync_mode(SyncMode::Off);
  const auto at_off = size();
  ASSERT_TRUE(full.append(insert(5)));
  EXPECT_EQ(size(), at_off);  // still in the buffer
  full.flush_writer();
  EXPECT_EQ(syncs, 3);
  EXPECT_GT(size(), at_off);
}

TEST_F(WalTest, OffModeBytesReachTheFileWhenTheBufferFillsOrTheHandleIsDropped) {
  const auto one = static_cast<std::int64_t>(rec(insert(1)).size());
  {
    Wal w = open(SyncMode::Off);
    int n = 0;
    while (size() == 6) {
      ASSERT_TRUE(w.append(insert(static_cast<std::uint64_t>(++n))));
      ASSERT_LT(n, 1000);
    }
    // The buffer holds 8192 bytes: the first push happens when the next record no longer fits.
    EXPECT_EQ(n, static_cast<int>(8192 / one) + 1);
    ASSERT_TRUE(w.append(insert(1000)));
  }
  // Dropping the handle pushes out the rest.
  const auto r = read();
  EXPECT_EQ(r.entries.size(), static_cast<std::size_t>(8192 / one) + 2);
}

// ---------------------------------------------------------------------------------------------
// Reading and recovery

TEST_F(WalTest, ReadsHeaderOnlyAbsentAndBadHeaders) {
  auto absent = Wal::read_entries<float>(db_);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->valid_offset, 0u);

  write_file(HEADER_V3);
  EXPECT_EQ(read().valid_offset, 6u);

  write_file(std::string("UVWL\x07", 5));
  auto r = Wal::read_entries<float>(db_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupted);
  EXPECT_EQ(r.error().text(), "WAL 版本头被截断 (WAL header truncated)");

  for (const std::string& bad : {std::string("abc"), std::string("ABCD\x03\x00", 6) + rec(WalDelete{1})}) {
    write_file(bad);
    r = Wal::read_entries<float>(db_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedWalVersion);
    EXPECT_EQ(r.error().number(0), 0u);
    EXPECT_EQ(r.error().number(1), 3u);
  }
  write_file(std::string("UVWL\x02\x00", 6) + rec(WalDelete{1}));
  r = Wal::read_entries<float>(db_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedWalVersion);
  EXPECT_EQ(r.error().number(0), 2u);
}

TEST_F(WalTest, TornTailsStopTheRead) {
  const std::string a = rec(insert(1)), b = rec(WalDelete{2});
  const std::string full = HEADER_V3 + a + b;
  // Every cut inside the second record keeps only the first.
  for (std::size_t cut = 1; cut < b.size(); ++cut) {
    write_file(full.substr(0, full.size() - cut));
    const auto r = read();
    EXPECT_EQ(ids(r), (std::vector<std::uint64_t>{1})) << cut;
    EXPECT_EQ(r.valid_offset, 6 + a.size());
  }
  // A length above the limit stops without a message; a length of exactly the limit is tried. Behind
  // either, a whole record means the damage is no torn tail: the read fails instead of cutting it.
  for (const std::string& len : {std::string("\x01\x00\x00\x10", 4), std::string("\x00\x00\x00\x10", 4)}) {
    write_file(HEADER_V3 + a + len + std::string(9, '\x7f'));
    EXPECT_EQ(ids(read()), (std::vector<std::uint64_t>{1}));
    write_file(HEADER_V3 + a + len + b);
    auto failed = Wal::read_entries<float>(db_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Corrupted);
  }
}

TEST_F(WalTest, DamagedRecordsStopWithAnError) {
  std::string bad_crc = rec(WalDelete{2});
  bad_crc.back() ^= 0x01;
  write_file(HEADER_V3 + rec(insert(1)) + bad_crc);
  capture().take();
  auto r = read();
  EXPECT_EQ(ids(r), (std::vector<std::uint64_t>{1}));
  if (capturing()) {
    const auto events = capture().take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, log::Level::Error);
    std::string body;
    wal_encode_entry<float>(WalDelete{2}, body);
    const std::uint32_t good = crc32(body);
    EXPECT_EQ(
        events[0].second,
        fmt::format("WAL CRC 校验不匹配 (CRC mismatch)，第 1 条记录: 存储=0x{:08x}, 计算=0x{:08x}。停止恢复 "
                    "(Stopping recovery)",
                    good ^ 0x01000000u, good));
  }

  // Variant 13 with a correct CRC: a whole record this reader cannot decode is no torn tail. Reading
  // fails with an error instead of cutting it (and what follows) away.
  const std::string body("\x0d\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12);
  const std::uint32_t crc = crc32(body);
  const std::string unknown =
      std::string("\x0c\x00\x00\x00", 4) + body + std::string(reinterpret_cast<const char*>(&crc), 4);
  write_file(HEADER_V3 + rec(insert(1)) + unknown + rec(WalDelete{3}));
  auto failed = Wal::read_entries<float>(db_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Corrupted);
  EXPECT_NE(failed.error().text().find("WAL 第 1 条记录校验和正确但无法解码"), std::string::npos)
      << failed.error().message();
  if (capturing()) {
    const auto events = capture().take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, log::Level::Error);
    EXPECT_TRUE(events[0].second.starts_with("WAL 反序列化错误 (Deserialize error)，第 1 条记录: "))
        << events[0].second;
  }

  // Zeros behind the last record (a length of 0, whose CRC-32 of nothing is 0) are a torn tail.
  write_file(HEADER_V3 + rec(insert(1)) + std::string(16, '\0'));
  r = read();
  EXPECT_EQ(ids(r), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(r.valid_offset, 6 + rec(insert(1)).size());
  capture().take();

  // Extra bytes inside a record's length are ignored and the record counts.
  std::string padded_body;
  wal_encode_entry<float>(WalDelete{4}, padded_body);
  padded_body += "pad";
  const std::uint32_t pcrc = crc32(padded_body);
  const std::uint32_t plen = static_cast<std::uint32_t>(padded_body.size());
  write_file(HEADER_V3 + std::string(reinterpret_cast<const char*>(&plen), 4) + padded_body +
             std::string(reinterpret_cast<const char*>(&pcrc), 4));
  EXPECT_EQ(ids(read()), (std::vector<std::uint64_t>{4}));
}

// Only a torn tail may be cut. Damage of every kind in the middle of the log, with whole records after
// it, fails the read and names the record and both offsets; the same damage in the last record is a
// torn tail that the read stops at.
TEST_F(WalTest, DamageInTheMiddleFailsTheReadAndSaysWhere) {
  const std::vector<std::string> recs = {rec(insert(1)), rec(WalDelete{2}), rec(insert(3)), rec(WalDelete{4})};
  struct Damage {
    const char* name;
    std::function<void(std::string&)> apply;  // to one record's bytes
  };
  const std::vector<Damage> damages = {
      {"bit in the body", [](std::string& r) { r[9] ^= 0x10; }},
      {"bit in the stored CRC", [](std::string& r) { r.back() ^= 0x01; }},
      {"length too large", [](std::string& r) { r[3] = '\x7f'; }},
      {"length too small", [](std::string& r) { r[0] = 3; }},
      {"length off by one", [](std::string& r) { r[0] = static_cast<char>(r[0] + 1); }},
      {"zeroed", [](std::string& r) { r.assign(r.size(), '\0'); }},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    for (std::size_t at : {std::size_t{1}, recs.size() - 1}) {
      std::string bytes = HEADER_V3;
      std::uint64_t damaged_offset = 0;
      for (std::size_t i = 0; i < recs.size(); ++i) {
        std::string r = recs[i];
        if (i == at) {
          damaged_offset = bytes.size();
          d.apply(r);
        }
        bytes += r;
      }
      write_file(bytes);
      auto got = Wal::read_entries<float>(db_);
      if (at + 1 == recs.size()) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(ids(*got), (std::vector<std::uint64_t>{1, 2, 3}));
        EXPECT_EQ(got->valid_offset, damaged_offset);
        continue;
      }
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), ErrorKind::Corrupted);
      const std::uint64_t next = damaged_offset + recs[at].size();
      EXPECT_NE(got.error().text().find(fmt::format("WAL record {} at offset {} is damaged", at, damaged_offset)),
                std::string::npos)
          << got.error().text();
      // The first whole record found after the damage (for a damaged length it is the next record).
      EXPECT_NE(got.error().text().find("an intact record follows at offset"), std::string::npos);
      if (std::string(d.name) != "zeroed" && std::string(d.name).starts_with("bit")) {
        EXPECT_NE(got.error().text().find(fmt::format("follows at offset {}", next)), std::string::npos)
            << got.error().text();
      }
      EXPECT_EQ(file(), bytes);  // reading never changes the log
    }
  }
}

TEST_F(WalTest, RecordsOfAnotherElementTypeFailTheReadNamingBothTypes) {
  // An f32 log read by f16 and u64 readers: the insert and the vector update decode exactly only with
  // 4-byte elements.
  const std::string log = HEADER_V3 + rec(insert(1)) + rec(WalUpdateVector<float>{1, {1, 2, 3, 4}});
  write_file(log);
  auto as_f16 = Wal::read_entries<f16>(db_);
  ASSERT_FALSE(as_f16.has_value());
  EXPECT_EQ(as_f16.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(as_f16.error().text(), "数据库向量类型为 f32，但以 f16 打开 (database holds f32 vectors, opened as f16)");
  auto as_u64 = Wal::read_entries<std::uint64_t>(db_);
  ASSERT_FALSE(as_u64.has_value());
  EXPECT_EQ(as_u64.error().text(), "数据库向量类型为 f32，但以 u64 打开 (database holds f32 vectors, opened as u64)");
  // The vector update alone decodes as f16 with bytes left over: still refused.
  write_file(HEADER_V3 + rec(WalUpdateVector<float>{1, {1, 2, 3, 4}}));
  as_f16 = Wal::read_entries<f16>(db_);
  ASSERT_FALSE(as_f16.has_value());
  EXPECT_EQ(as_f16.error().kind(), ErrorKind::InvalidInput);
  capture().take();
}

TEST_F(WalTest, TransactionFraming) {
  ASSERT_EQ(rec(insert(1)).size(), 46u);
  struct Case {
    const char* name;
    std::vector<WalEntry<float>> records;
    std::vector<std::uint64_t> ids;
    std::size_t good_records;  // how many leading records the valid offset covers
    const char* warning;       // nullptr: no message
  };
  const Case cases[] = {
      {"unterminated",
       {insert(1), WalTxBegin{1}, WalLink{2, 3, "l", 1.0f, "null"}, WalDelete{4}},
       {1},
       1,
       "丢弃了一个不完整事务 (2 个操作)，缺少 TxCommit (Discarded partial transaction, 2 ops, missing "
       "TxCommit)。WAL "
       "截断至偏移 46"},  // the end of insert(1), counted from the first record
      {"mismatched commit",
       {WalTxBegin{1}, insert(5), WalTxCommit{2}},
       {},
       0,
       "丢弃了一个不完整事务 (1 个操作)，缺少 TxCommit (Discarded partial transaction, 1 ops, missing "
       "TxCommit)。WAL "
       "截断至偏移 0"},
      {"abandoned then committed",
       {WalTxBegin{1}, insert(1), WalTxBegin{2}, insert(2), WalTxCommit{2}},
       {2},
       5,
       nullptr},
      {"commit outside a transaction", {insert(1), WalTxCommit{1}}, {1}, 1, nullptr},
      {"trailing begin", {insert(1), WalTxBegin{3}}, {1}, 1, nullptr},
      {"committed then single", {WalTxBegin{1}, insert(1), WalTxCommit{1}, WalDelete{7}}, {1, 7}, 4, nullptr},
  };
  for (const auto& c : cases) {
    std::string bytes = HEADER_V3;
    std::uint64_t good_end = 6;
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      bytes += rec(c.records[i]);
      if (i < c.good_records) good_end = bytes.size();
    }
    write_file(bytes);
    capture().take();
    const auto r = read();
    EXPECT_EQ(ids(r), c.ids) << c.name;
    EXPECT_EQ(r.valid_offset, good_end) << c.name;
    if (capturing()) {
      const auto events = capture().take();
      if (c.warning == nullptr) {
        EXPECT_TRUE(events.empty()) << c.name;
      } else {
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].first, log::Level::Warn);
        EXPECT_EQ(events[0].second, c.warning);
      }
    }
  }
}

TEST_F(WalTest, AppendedRecordsReadBackForEveryElementType) {
  {
    Wal w = open(SyncMode::Normal);
    ASSERT_TRUE(w.append<f16>(WalInsert<f16>{1, {f16(0.5f), f16(-2)}, "{}"}));
    ASSERT_TRUE(w.append_batch<f16>(42, {WalUpdateVector<f16>{1, {f16(1), f16(3)}}, WalDelete{2}}));
  }
  auto r = Wal::read_entries<f16>(db_);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->entries.size(), 3u);
  EXPECT_EQ(std::get<WalInsert<f16>>(r->entries[0]).vector[1], f16(-2));
  EXPECT_EQ(std::get<WalUpdateVector<f16>>(r->entries[1]).vector[1], f16(3));
  EXPECT_EQ(r->valid_offset, static_cast<std::uint64_t>(size()));
}

// Unlinks towards node id 2^64-1 were logged (and acknowledged) before the unlink calls learnt to skip
// them: a log holding them reads back whole, each replays as an unlink that matches nothing, and the
// writes around them stay. A record of another kind naming that id still stops the read.
TEST_F(WalTest, UnlinksNamingTheReservedIdReadBackAndReplayAsNothing) {
  const std::uint64_t max = ~std::uint64_t{0};
  const std::vector<WalEntry<float>> unlinks = {
      WalUnlink{1, max}, WalUnlinkLabel{1, max, "l"}, WalUnlink{max, 2}, WalUnlinkLabel{max, 1, "l"},
  };
  {
    Wal w = open(SyncMode::Full);
    ASSERT_TRUE(w.append(insert(1)));
    ASSERT_TRUE(w.append(insert(2)));
    ASSERT_TRUE(w.append(WalEntry<float>{WalLink{1, 2, "l", 0.5f, "null"}}));
    for (const auto& e : unlinks) ASSERT_TRUE(w.append(e));
    ASSERT_TRUE(w.append_batch<float>(9, {WalUnlink{1, max}, insert(3), WalUnlinkLabel{2, max, "l"}}));
    ASSERT_TRUE(w.append(insert(4)));
  }
  const std::string whole = file();
  const WalRecovery<float> r = read();
  ASSERT_EQ(r.entries.size(), 11u);
  EXPECT_EQ(r.valid_offset, whole.size());
  EXPECT_FALSE(r.damaged_at.has_value());
  for (std::size_t i = 0; i < unlinks.size(); ++i)
    EXPECT_EQ(r.entries[3 + i].index(), unlinks[i].index()) << i;

  MemTable<float> store(2);
  for (WalEntry<float> e : r.entries) ASSERT_TRUE(replay_entry(store, std::move(e)));
  EXPECT_EQ(store.node_count(), 4u);
  ASSERT_EQ(store.get_edges(1).size(), 1u);
  EXPECT_EQ(store.get_edges(1)[0].target_id, 2u);
  EXPECT_EQ(store.get_edges(1)[0].label, "l");
  EXPECT_EQ(store.get_incoming_edges(2, nullptr).size(), 1u);
  EXPECT_FALSE(store.contains(max));

  // The same log with a delete of that id before the last insert: the read stops there with an error.
  std::string bytes = whole;
  bytes.insert(bytes.size() - rec(insert(4)).size(), rec(WalDelete{max}));
  write_file(bytes);
  auto refused = Wal::read_entries<float>(db_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Corrupted);
  EXPECT_NE(refused.error().text().find("node id 18446744073709551615 is reserved and never written"),
            std::string::npos)
      << refused.error().text();
  EXPECT_EQ(file(), bytes);
  capture().take();
}

// ---------------------------------------------------------------------------------------------
// Failed appends leave the log as it was

namespace {
// A write that hands over only `budget` more bytes, then fails with `err`.
FileFaults failing_writes(std::size_t& budget, int err = ENOSPC) {
  FileFaults f;
  f.write = [&budget, err](int fd, const void* p, std::size_t n) -> ssize_t {
    if (budget == 0) {
      errno = err;
      return -1;
    }
    const std::size_t k = std::min(n, budget);
    const ssize_t w = ::write(fd, p, k);
    if (w > 0) budget -= static_cast<std::size_t>(w);
    return w;
  };
  return f;
}
}  // namespace

TEST_F(WalTest, FailedBatchWriteRollsBackAndLaterWritesSurvive) {
  for (const SyncMode mode : {SyncMode::Normal, SyncMode::Full}) {
    std::filesystem::remove(wal_);
    Wal w = open(mode);
    ASSERT_TRUE(w.append(insert(1)));
    const auto before = size();
    const auto written = w.bytes_written();

    // Half of a large batch reaches the file, then the disk is full: a batch of small records, and one
    // of large records that the log hands over in several pieces, failing after some of them.
    std::vector<WalEntry<float>> small, large;
    for (std::uint64_t i = 0; i < 400; ++i) small.push_back(insert(100 + i));
    for (std::uint64_t i = 0; i < 100; ++i)
      large.push_back(WalInsert<float>{600 + i, std::vector<float>(4000, 0.5f), "{}"});
    std::size_t budget = 0;
    for (const auto& [ops, fail_after] : {std::pair{&small, std::size_t{5000}}, std::pair{&large, std::size_t{900000}}}) {
      budget = fail_after;
      w.set_faults_for_testing(failing_writes(budget));
      auto r = w.append_batch<float>(77, *ops);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Io);
      EXPECT_EQ(size(), before);
      EXPECT_EQ(w.bytes_written(), written);
      ASSERT_TRUE(w.is_open());
    }

    // The same with a single record torn half-way.
    budget = 10;
    ASSERT_FALSE(w.append(insert(2)));
    EXPECT_EQ(size(), before);

    // Later acknowledged writes are neither lost behind a torn record nor swallowed by an
    // unterminated transaction.
    w.set_faults_for_testing({});
    ASSERT_TRUE(w.append(insert(3)));
    ASSERT_TRUE(w.append_batch<float>(78, {insert(4)}));
    w.flush_writer();
    const auto back = read();
    EXPECT_EQ(ids(back), (std::vector<std::uint64_t>{1, 3, 4}));
    EXPECT_EQ(back.valid_offset, static_cast<std::uint64_t>(size()));
  }
}

TEST_F(WalTest, LargeBatchWrittenInPiecesReadsBackWhole) {
  Wal w = open(SyncMode::Normal);
  const auto before = w.bytes_written();
  std::vector<WalEntry<float>> ops;
  for (std::uint64_t i = 1; i <= 300; ++i) {
    // Sizes that do not line up with the pieces the log writes.
    ops.push_back(WalInsert<float>{i, std::vector<float>(1000 + 37 * (i % 50), float(i)), "{\"i\":1}"});
    if (i % 7 == 0) ops.push_back(WalDelete{i});
  }
  ASSERT_TRUE(w.append_batch<float>(5, ops));
  EXPECT_EQ(w.bytes_written() - before, static_cast<std::uint64_t>(size()) - Wal::HEADER_LEN);
  const auto back = read();
  ASSERT_EQ(back.entries.size(), ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    ASSERT_EQ(back.entries[i].index(), ops[i].index()) << i;
    if (const auto* ins = std::get_if<WalInsert<float>>(&ops[i])) {
      const auto& got = std::get<WalInsert<float>>(back.entries[i]);
      EXPECT_EQ(got.id, ins->id);
      EXPECT_TRUE(std::equal(got.vector.begin(), got.vector.end(), ins->vector.begin(), ins->vector.end()));
    }
  }
  EXPECT_EQ(back.valid_offset, static_cast<std::uint64_t>(size()));
}

// A commit hands its entries over in chunks; the log must hold exactly the bytes of the same entries
// handed over at once (large enough to be written in several pieces, chunks of uneven sizes, one empty).
TEST_F(WalTest, BatchInChunksWritesTheSameBytesAsTheWholeBatch) {
  std::vector<WalEntry<float>> ops;
  for (std::uint64_t i = 1; i <= 3000; ++i) {
    ops.push_back(WalLink{i, i + 1, i % 3 == 0 ? "knows" : "e", float(i) / 7, i % 5 == 0 ? "{\"w\":2}" : "null"});
    if (i % 100 == 0) ops.push_back(WalInsert<float>{i, std::vector<float>(4000, float(i)), "{}"});
    if (i % 9 == 0) ops.push_back(WalUnlinkLabel{i, i + 1, "e"});
  }
  std::string whole;
  {
    Wal w = open(SyncMode::Normal);
    ASSERT_TRUE(w.append_batch<float>(11, ops));
    whole = file();
    ASSERT_TRUE(w.clear());
    std::vector<std::vector<WalEntry<float>>> chunks(1);
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (i == 5 || i == 6 || i % 1000 == 999) chunks.emplace_back();
      chunks.back().push_back(ops[i]);
    }
    chunks.emplace_back();  // an empty last chunk
    const auto before = w.bytes_written();
    ASSERT_TRUE(w.append_batch_chunks<float>(11, chunks));
    EXPECT_EQ(w.bytes_written() - before, whole.size() - Wal::HEADER_LEN);
  }
  EXPECT_EQ(file(), whole);
  EXPECT_EQ(read().entries.size(), ops.size());
}

TEST_F(WalTest, FailedSyncRollsBackTheWrittenRecords) {
  Wal w = open(SyncMode::Full);
  ASSERT_TRUE(w.append(insert(1)));
  const auto before = size();
  int calls = 0;
  FileFaults f;
  f.fsync = [&](int fd) { return ++calls == 1 ? EIO : fs::fsync_retry(fd); };
  w.set_faults_for_testing(f);
  auto r = w.append_batch<float>(5, {insert(2), insert(3)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(calls, 2);  // the failed sync, then the cut forced to disk
  EXPECT_EQ(size(), before);
  ASSERT_TRUE(w.append(insert(4)));
  EXPECT_EQ(ids(read()), (std::vector<std::uint64_t>{1, 4}));
}

TEST_F(WalTest, LogClosesWhenTheRollbackCannotBeMadeDurable) {
  Wal w = open(SyncMode::Full);
  ASSERT_TRUE(w.append(insert(1)));
  FileFaults f;
  f.fsync = [](int) { return EIO; };
  w.set_faults_for_testing(f);
  ASSERT_FALSE(w.append(insert(2)));
  EXPECT_FALSE(w.is_open());
  EXPECT_EQ(w.append(insert(3)).error().kind(), ErrorKind::WalClosed);
  EXPECT_EQ(ids(read()), (std::vector<std::uint64_t>{1}));
}

TEST_F(WalTest, FailedPushInOffModeKeepsEarlierBufferedRecords) {
  Wal w = open(SyncMode::Off);
  ASSERT_TRUE(w.append(insert(1)));
  ASSERT_TRUE(w.append(insert(2)));
  EXPECT_EQ(size(), 6);
  // A record larger than the buffer forces the buffered records out; the push fails part-way.
  WalEntry<float> big = WalInsert<float>{3, std::vector<float>(4000, 1.0f), "{}"};
  std::size_t budget = 20;
  w.set_faults_for_testing(failing_writes(budget, EIO));
  ASSERT_FALSE(w.append(big));
  w.set_faults_for_testing({});
  ASSERT_TRUE(w.append(insert(4)));
  w.flush_writer();
  EXPECT_EQ(ids(read()), (std::vector<std::uint64_t>{1, 2, 4}));
}

TEST_F(WalTest, OversizedEntryIsRefusedBeforeAnythingChanges) {
  Wal w = open(SyncMode::Off);
  ASSERT_TRUE(w.append(insert(1)));
  // 20 bytes of fields plus the payload: one byte over the reader's limit.
  std::vector<WalEntry<float>> ops;
  ops.push_back(WalDelete{9});
  ops.push_back(WalUpdatePayload{2, std::string(Wal::MAX_ENTRY_BYTES - 19, 'x')});
  EXPECT_EQ(wal_encoded_size(ops[1]), Wal::MAX_ENTRY_BYTES + 1);
  auto r = w.append(ops[1]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::PayloadTooLarge);
  EXPECT_EQ(r.error().number(0), Wal::MAX_ENTRY_BYTES + 1);
  EXPECT_EQ(r.error().number(1), Wal::MAX_ENTRY_BYTES);
  EXPECT_EQ(w.append_batch<float>(3, ops).error().kind(), ErrorKind::PayloadTooLarge);
  ASSERT_TRUE(w.is_open());
  w.flush_writer();
  EXPECT_EQ(file(), HEADER_V3 + rec(insert(1)));
}
