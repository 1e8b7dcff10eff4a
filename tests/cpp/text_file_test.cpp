/*
 * Tests the text index's saved file: the exact bytes a save writes, that an empty index leaves no
 * file, that a load rebuilds the searchable state, and the refusals for bad input. Each save goes
 * through a ".tmp" sibling. A fresh directory from mkdtemp is made for every test, and the helpers
 * build expected bytes by hand. The layout is an 8-byte header, then three sections (keyword ids,
 * postings, document lengths). Each section starts with a u64 count, and each string is a u64
 * length followed by its raw bytes.
 */
#include "index/text_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "index/text.hpp"
#include "io/fs.hpp"

using namespace vizodozav;

namespace {

class TextFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the writable buffer from data();
    // a failed assert here stops the test before it runs.
    std::string templ = ::testing::TempDir() + "text_file_XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    path_ = dir_ + "/db.text";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // next load.
  void write_bytes(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
  std::string read_bytes() { return fs::read_file(path_).value(); }

  std::string dir_;
  std::string path_;
};

// This copies the integer's in-memory bytes, so it gives little-endian output only on a
// little-endian host.
std::string u64le(std::uint64_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 8);
}
std::string u32le(std::uint32_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 4);
}
// For example, str("ai") is 8 length bytes followed by 2 text bytes, 10 in all, with no
// terminator.
std::string str(std::string_view s) {
  return u64le(s.size()) + std::string(s);
}
// The 4-byte magic followed by version 2 as a u32, 8 bytes in all.
const std::string HEADER = std::string("UIDX") + u32le(2);

}  // namespace

TEST_F(TextFileTest, SingleEntryIndexHasTheDocumentedBytes) {
  TextIndex idx;
  idx.add_text(7, "AI");
  idx.add_keyword(7, "AI");
  ASSERT_TRUE(idx.save_to_file(path_));
  // Both entries are stored lowercased as "ai". The sizes add up as header 8, keywords 8+10+8+8,
  // postings 8+10+8+8+8 (count, term, doc count, id, frequency) and lengths 8+8+8, giving 108.
  const std::string expected = HEADER + u64le(1) + str("ai") + u64le(1) + u64le(7) +    // keywords
                               u64le(1) + str("ai") + u64le(1) + u64le(7) + u64le(1) +  // postings
                               u64le(1) + u64le(7) + u64le(1);                          // lengths
  EXPECT_EQ(expected.size(), 108u);
  EXPECT_EQ(read_bytes(), expected);
  // The save writes the ".tmp" file and renames it over the target, so nothing is left at the
  // temporary path.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/db.text.tmp"));
}

TEST_F(TextFileTest, EmptyIndexWritesNothingAndRemovesAnOldFile) {
  TextIndex empty;
  ASSERT_TRUE(empty.save_to_file(path_));
  EXPECT_FALSE(std::filesystem::exists(path_));
  write_bytes("old");
  ASSERT_TRUE(empty.save_to_file(path_));
  EXPECT_FALSE(std::filesystem::exists(path_));

  // Document lengths alone count as empty.
  TextIndex lengths_only({}, {}, {{1, 3}});
  write_bytes("old");
  ASSERT_TRUE(lengths_only.save_to_file(path_));
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(TextFileTest, KeywordsWithoutTextWriteEmptyMaps) {
  TextIndex idx;
  idx.add_keyword(3, "k");
  ASSERT_TRUE(idx.save_to_file(path_));
  // Keywords are written, but postings and lengths are each just a zero count.
  EXPECT_EQ(read_bytes(), HEADER + u64le(1) + str("k") + u64le(1) + u64le(3) + u64le(0) + u64le(0));
}

TEST_F(TextFileTest, RoundTripRebuildsDerivedState) {
  TextIndex idx;
  idx.add_text(1, "apple banana");
  // Doc 1 has 2 tokens and doc 2 has 3 (apple, 数据, 据库), so the average checked below is 5/2 = 2.5.
  idx.add_text(2, "apple 数据库");
  idx.add_keyword(9, "Data");
  idx.add_keyword(4, "data");
  idx.add_keyword(9, "data");  // repeated id, list order kept
  idx.add_keyword(5, "");
  // Saved without ever running rebuild_runtime.
  ASSERT_TRUE(idx.save_to_file(path_));

  auto loaded = TextIndex::load_from_file(path_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->keyword_ids(), idx.keyword_ids());
  EXPECT_EQ(loaded->keyword_ids().at("data"), (std::vector<std::uint64_t>{9, 4, 9}));
  EXPECT_EQ(loaded->postings(), idx.postings());
  EXPECT_EQ(loaded->doc_lengths(), idx.doc_lengths());
  EXPECT_EQ(loaded->doc_count(), 2u);
  EXPECT_FLOAT_EQ(loaded->avg_doc_len(), 2.5f);
  // Id 9 scores 2 because it sits twice in the "data" list. This search works right after loading,
  // so the load must build the matcher itself.
  EXPECT_EQ(loaded->search_ac("DATA"), (TextIndex::Scores{{9, 2.0f}, {4, 1.0f}}));
  EXPECT_EQ(loaded->search_bm25("banana", 1.2f, 0.75f).size(), 1u);
}

TEST_F(TextFileTest, HeaderRefusals) {
  struct Case {
    std::string bytes;
    const char* text;  // nullptr: any end-of-file error
  };
  // Only version 2 is accepted, and the last two inputs end inside the header.
  const Case cases[] = {
      {std::string("UIDX") + u32le(1) + u64le(0) + u64le(0) + u64le(0), "TextIndex 版本不受支持"},
      {std::string("UIDX") + u32le(3) + u64le(0) + u64le(0) + u64le(0), "TextIndex 版本不受支持"},
      {std::string("XIDX") + u32le(2) + u64le(0) + u64le(0) + u64le(0), "TextIndex 魔数无效"},
      {"UID", nullptr},
      {"UIDX\x02", nullptr},
  };
  for (const auto& c : cases) {
    write_bytes(c.bytes);
    auto r = TextIndex::load_from_file(path_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    if (c.text != nullptr) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  std::filesystem::remove(path_);
  auto missing = TextIndex::load_from_file(path_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

TEST_F(TextFileTest, TruncatedBodyFailsAndTrailingBytesAreIgnored) {
  TextIndex idx;
  idx.add_text(1, "alpha beta");
  idx.add_keyword(1, "alpha");
  ASSERT_TRUE(idx.save_to_file(path_));
  const std::string full = read_bytes();
  // Every cut after the first 8 bytes fails, so each field must be read in full. Reading ends
  // after the lengths section, which is why trailing bytes are ignored.
  for (std::size_t cut = 8; cut < full.size(); ++cut) {
    write_bytes(full.substr(0, cut));
    auto r = TextIndex::load_from_file(path_);
    ASSERT_FALSE(r) << "cut at " << cut;
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  }
  write_bytes(full + "trailing garbage");
  auto r = TextIndex::load_from_file(path_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->postings(), idx.postings());
}

TEST_F(TextFileTest, DecodingRefusalsAndRepeatedKeys) {
  // The later entry of a repeated keyword wins.
  write_bytes(HEADER + u64le(2) + str("k") + u64le(1) + u64le(1) + str("k") + u64le(2) + u64le(2) + u64le(3) +
              u64le(0) + u64le(0));
  auto r = TextIndex::load_from_file(path_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->keyword_ids().at("k"), (std::vector<std::uint64_t>{2, 3}));

  // A key that is not UTF-8.
  write_bytes(HEADER + u64le(1) + str("\xff") + u64le(0) + u64le(0) + u64le(0));
  r = TextIndex::load_from_file(path_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid UTF-8 in string");

  // Absurd lengths and counts end in a decoding failure without reserving memory for them.
  write_bytes(HEADER + u64le(1) + u64le(0xFFFFFFFFFFFFull) + "ab");
  r = TextIndex::load_from_file(path_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  // The keyword count and the id count are both ~0, far more than the bytes that remain.
  write_bytes(HEADER + u64le(~0ull) + str("a") + u64le(~0ull) + u64le(1));
  r = TextIndex::load_from_file(path_);
  ASSERT_FALSE(r);
}

TEST_F(TextFileTest, FailedSaveKeepsThePreviousFile) {
  write_bytes("previous");
  // A directory in the way of the temporary file makes the save fail before the rename.
  ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/db.text.tmp"));
  TextIndex idx;
  idx.add_keyword(1, "x");
  auto r = idx.save_to_file(path_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(read_bytes(), "previous");
}

TEST(TextIndexTempPath, ReplacesTheLastExtension) {
  // An existing extension is replaced by ".text.tmp". A name with no extension, or only a leading
  // dot as in ".text", gets ".text.tmp" appended, and dots in directory names are ignored.
  EXPECT_EQ(text_index_temp_path("/d/db.udb.text"), "/d/db.udb.text.tmp");
  EXPECT_EQ(text_index_temp_path("db.text"), "db.text.tmp");
  EXPECT_EQ(text_index_temp_path("/d/idx"), "/d/idx.text.tmp");
  EXPECT_EQ(text_index_temp_path("/d.x/idx"), "/d.x/idx.text.tmp");
  EXPECT_EQ(text_index_temp_path("/d/.text"), "/d/.text.text.tmp");
  EXPECT_EQ(text_index_temp_path("a.b"), "a.text.tmp");
}
