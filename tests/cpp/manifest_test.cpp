/*
 * Tests for writing and validating a generation manifest. write_manifest records the main database
 * file and its recognised sidecars, with sizes and CRC-32s, in a JSON file next to it.
 * validate_manifest parses that JSON, checks version, completeness, dtype and dim, then compares
 * the declared file set and each file's size and checksum with the disk. Most tests use the
 * Generation fixture: publish, damage the manifest or a file, then check again. Errors are
 * compared by kind and exact text.
 */
#include "storage/manifest.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>

#include "crc32.hpp"
#include "file_bytes.hpp"
#include "temp_dir.hpp"
#include "vector.hpp"

using namespace vizodozav;

namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_bytes;

// The ASSERT returns before error() is read when the result unexpectedly holds a value; on failure
// both the kind and the full text must match.
void expect_invalid(const Result<GenerationManifest>& r, std::string_view text) {
  ASSERT_FALSE(r.has_value()) << "expected: " << text;
  EXPECT_EQ(r.error().kind(), ErrorKind::ImmutableGenerationInvalid) << r.error().message();
  EXPECT_EQ(r.error().text(), text);
}

// A database directory with a main file and some sidecars.
struct Generation {
  // dir is declared before p, so it is constructed first; p's initializer calls dir.path and needs
  // it.
  TempDir dir;
  std::string p = dir.path("db.udb");
  std::string manifest = p + ".manifest.json";
  Generation() {
    write_bytes(p, "main data");
    write_bytes(p + ".vec", "vectors");
    write_bytes(p + ".flush_ok", "marker");
  }
  // check() validates against "f32" and dim 4, matching these arguments, so an unedited published
  // generation passes.
  Result<GenerationManifest> publish() {
    return write_manifest(p, "gen-1", element_type_name(ElementType::F32), 4, 2);
  }
  Result<GenerationManifest> check() { return validate_manifest(p, "f32", 4); }
  // Rewrites the manifest after editing its JSON.
  void edit(const std::function<void(nlohmann::ordered_json&)>& fn) {
    // ordered_json keeps key order through the round trip, and dump(2) writes the same two-space
    // layout as a published manifest.
    auto j = nlohmann::ordered_json::parse(read_text(manifest));
    fn(j);
    write_bytes(manifest, j.dump(2));
  }
};

}  // namespace

TEST(GenerationManifest, WrittenTextAndFileOrder) {
  TempDir d;
  const auto p = d.path("db.udb");
  write_bytes(p, "abc");
  auto m = write_manifest(p, " g1 ", "f16", 8, 3);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->generation_id, " g1 ");  // stored verbatim
  // The expected text fixes key order and indentation. Only the main file is listed because no
  // sidecar exists yet. Doubled braces are fmt escapes for literal braces, and the CRC of "abc" is
  // filled in.
  const std::string want = fmt::format(R"({{
  "format_version": 2,
  "generation_id": " g1 ",
  "dtype": "f16",
  "dim": 8,
  "node_count": 3,
  "files": [
    {{
      "suffix": "",
      "size": 3,
      "crc32": {}
    }}
  ],
  "complete": true
}})",
                                       crc32(std::string_view("abc")));
  EXPECT_EQ(read_text(p + ".manifest.json"), want);
  // A successful write leaves no .tmp file behind.
  EXPECT_FALSE(std::filesystem::exists(p + ".manifest.json.tmp"));
  // Serialising the returned struct gives the same text as the file, so the value and the disk
  // agree.
  EXPECT_EQ(manifest_to_json(*m).dump(2), want);

  // Sidecars are listed in the fixed suffix order, whatever order they were created in.
  write_bytes(p + ".gidx", "g");
  write_bytes(p + ".flush_ok", "f");
  write_bytes(p + ".vec", "v");
  // .wal and .lock exist but are absent from the expected list, so they are never part of a
  // generation's file set.
  write_bytes(p + ".wal", "not part of a generation");
  write_bytes(p + ".lock", "");
  m = write_manifest(p, "g2", "f32", 8, 3);
  ASSERT_TRUE(m.has_value());
  std::vector<std::string> suffixes;
  for (const auto& f : m->files) suffixes.push_back(f.suffix);
  EXPECT_EQ(suffixes, (std::vector<std::string>{"", ".vec", ".flush_ok", ".gidx"}));
  // In the fixed order files[1] is ".vec", and its size and CRC come from the one-byte content
  // written just above.
  EXPECT_EQ(m->files[1].size, 1u);
  EXPECT_EQ(m->files[1].crc32, crc32(std::string_view("v")));
}

TEST(GenerationManifest, WriteRefusals) {
  TempDir d;
  const auto p = d.path("db.udb");
  write_bytes(p, "abc");
  // Each id is blank once whitespace is trimmed, so each is refused with InvalidInput, and no
  // manifest file appears.
  for (std::string id : {"", "   ", " \t\n ", "\xE3\x80\x80"}) {  // the last: U+3000 ideographic space
    auto r = write_manifest(p, id, "f32", 4, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().text(), "generation_id 不能为空");
  }
  EXPECT_FALSE(std::filesystem::exists(p + ".manifest.json"));

  // A sidecar alone is not a generation: without the main file the write fails with the
  // generation-invalid kind and writes nothing.
  std::filesystem::remove(p);
  write_bytes(p + ".vec", "v");
  expect_invalid(write_manifest(p, "g", "f32", 4, 0), "manifest 缺少主数据库文件");
  EXPECT_FALSE(std::filesystem::exists(p + ".manifest.json"));

  // A generation_id that is not valid UTF-8 cannot be written as JSON text.
  write_bytes(p, "abc");
  // This id is not blank, so it gets past the InvalidInput check and fails with the
  // generation-invalid kind instead.
  auto r = write_manifest(p, "bad\xFF", "f32", 4, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::ImmutableGenerationInvalid);
}

TEST(GenerationManifest, ValidatesAPublishedGeneration) {
  Generation g;
  auto w = g.publish();
  ASSERT_TRUE(w.has_value()) << w.error().message();
  auto v = g.check();
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->generation_id, "gen-1");
  EXPECT_EQ(v->node_count, 2u);
  // There are three entries: main, .vec and .flush_ok, in fixed suffix order, so index 2 is
  // .flush_ok.
  ASSERT_EQ(v->files.size(), 3u);
  EXPECT_EQ(v->files[2].suffix, ".flush_ok");

  // Unknown keys anywhere are ignored; keys may come in any order.
  g.edit([](auto& j) {
    j["extra"] = {{"x", 1}, {"x2", nullptr}};
    j["files"][0]["note"] = "hi";
    // The object is rebuilt with "complete" first and every other key after it in its old order,
    // so validation must not depend on key position.
    nlohmann::ordered_json reordered = nlohmann::ordered_json::object();
    reordered["complete"] = j["complete"];
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() != "complete") reordered[it.key()] = it.value();
    }
    j = reordered;
  });
  EXPECT_TRUE(g.check().has_value());
}

TEST(GenerationManifest, HandleMismatches) {
  Generation g;
  ASSERT_TRUE(g.publish().has_value());
  const std::string text = "manifest 版本、完成状态、dtype 或维度不匹配";
  // A dtype mismatch, a dim mismatch, complete=false and format_version 1 all give this one
  // message.
  expect_invalid(validate_manifest(g.p, "f16", 4), text);
  expect_invalid(validate_manifest(g.p, "f32", 5), text);
  g.edit([](auto& j) { j["complete"] = false; });
  expect_invalid(g.check(), text);
  // Republishing restores a valid manifest, because edit reads whatever is currently on disk.
  ASSERT_TRUE(g.publish().has_value());
  g.edit([](auto& j) { j["format_version"] = 1; });
  expect_invalid(g.check(), text);
}

TEST(GenerationManifest, ParseFailures) {
  Generation g;
  ASSERT_TRUE(g.publish().has_value());
  // Each case rewrites this text before editing, so edits never stack.
  const std::string good = read_text(g.manifest);
  struct Case {
    const char* name;
    std::function<void(nlohmann::ordered_json&)> edit;
    std::string reason;
  };
  const Case cases[] = {
      {"missing complete", [](auto& j) { j.erase("complete"); }, "missing field `complete`"},
      {"missing files", [](auto& j) { j.erase("files"); }, "missing field `files`"},
      {"missing crc32", [](auto& j) { j["files"][0].erase("crc32"); }, "missing field `crc32`"},
      {"dim as text", [](auto& j) { j["dim"] = "4"; },
       "invalid type for field `dim`: expected an unsigned integer"},
      {"negative node count", [](auto& j) { j["node_count"] = -1; },
       "invalid type for field `node_count`: expected an unsigned integer"},
      {"float version", [](auto& j) { j["format_version"] = 2.0; },
       "invalid type for field `format_version`: expected u16"},
      {"version beyond u16", [](auto& j) { j["format_version"] = 70000; },
       "invalid type for field `format_version`: expected u16"},
      {"crc beyond u32", [](auto& j) { j["files"][0]["crc32"] = 4294967296ull; },
       "invalid type for field `crc32`: expected u32"},
      {"complete as number", [](auto& j) { j["complete"] = 1; },
       "invalid type for field `complete`: expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(g.manifest, good);
    g.edit(c.edit);
    // Reasons name the field. 2.0 is refused as u16 although it is integral. 70000 exceeds 65535.
    // 4294967296 is one above the u32 maximum.
    expect_invalid(g.check(), "manifest JSON 无效: " + c.reason);
  }

  // A key given twice is refused, though a JSON value would silently keep the last one.
  std::string twice = good;
  // Inserting right after the opening brace puts a second "dim" ahead of the existing one while
  // the text stays parseable.
  twice.insert(1, "\n  \"dim\": 4,");
  write_bytes(g.manifest, twice);
  expect_invalid(g.check(), "manifest JSON 无效: duplicate field `dim`");

  write_bytes(g.manifest, "{not json");
  auto r = g.check();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("manifest JSON 无效: ")) << r.error().text();

  // For malformed input and 500-deep nesting only the prefix is fixed; the parser's reason is not.
  write_bytes(g.manifest, std::string(500, '[') + std::string(500, ']'));
  r = g.check();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("manifest JSON 无效: ")) << r.error().text();

  // A missing manifest is reported with its path and the generation-invalid kind, not Io.
  std::filesystem::remove(g.manifest);
  r = g.check();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::ImmutableGenerationInvalid);
  EXPECT_TRUE(r.error().text().starts_with("无法读取 " + g.manifest + ": ")) << r.error().text();
}

TEST(GenerationManifest, FileSetAndChecksums) {
  Generation g;
  // Two more sidecars before publishing make five declared files.
  write_bytes(g.p + ".pidx", "property index");
  write_bytes(g.p + ".gidx", "graph blocks");
  ASSERT_TRUE(g.publish().has_value());
  const std::string good = read_text(g.manifest);
  auto restore = [&] { write_bytes(g.manifest, good); };

  // Dropping the entry with the empty suffix removes the main file's declaration.
  g.edit([](auto& j) {
    auto files = nlohmann::ordered_json::array();
    for (auto& f : j["files"]) {
      if (f["suffix"] != "") files.push_back(f);
    }
    j["files"] = files;
  });
  expect_invalid(g.check(), "manifest 未声明主数据库文件");

  restore();
  // .wal is refused even when declared. Appending files[1] (.vec) a second time is refused as a
  // duplicate, and the message names the suffix.
  g.edit([](auto& j) { j["files"].push_back({{"suffix", ".wal"}, {"size", 0}, {"crc32", 0}}); });
  expect_invalid(g.check(), "manifest 包含非法或重复文件后缀: .wal");
  restore();
  g.edit([](auto& j) { j["files"].push_back(j["files"][1]); });
  expect_invalid(g.check(), "manifest 包含非法或重复文件后缀: .vec");

  // A sidecar created after publishing, or a declared one deleted.
  restore();
  // The files on disk must equal the declared set: an undeclared sidecar is named, and so is a
  // declared one that has gone.
  write_bytes(g.p + ".text", "text index");
  expect_invalid(g.check(), "generation 文件集合与 manifest 不一致: .text");
  std::filesystem::remove(g.p + ".text");
  // Renaming keeps the bytes, so renaming back gives a valid generation again.
  std::filesystem::rename(g.p + ".pidx", g.p + ".pidx.away");
  expect_invalid(g.check(), "generation 文件集合与 manifest 不一致: .pidx");
  std::filesystem::rename(g.p + ".pidx.away", g.p + ".pidx");
  ASSERT_TRUE(g.check().has_value());

  // One byte changed without changing the size; then a size change.
  write_bytes(g.p + ".gidx", "graph Blocks");
  expect_invalid(g.check(), g.p + ".gidx 大小或校验和不匹配");
  write_bytes(g.p + ".gidx", "graph blocks!");
  expect_invalid(g.check(), g.p + ".gidx 大小或校验和不匹配");
  write_bytes(g.p + ".gidx", "graph blocks");
  ASSERT_TRUE(g.check().has_value());

  // A declared file that exists but cannot be read.
  std::filesystem::remove(g.p + ".gidx");
  // A directory at a declared path exists but cannot be checksummed. The error gives a fixed
  // prefix, then the path.
  std::filesystem::create_directory(g.p + ".gidx");
  auto r = g.check();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("无法验证 " + g.p + ".gidx: ")) << r.error().text();
}

TEST(GenerationManifest, ChecksumFile) {
  TempDir d;
  const auto p = d.path("f");
  // 3 MiB plus 17 bytes is not a multiple of 1 MiB. Every seventh byte takes its index truncated
  // to a char, e.g. i=259 gives 3, so the content is not uniform.
  std::string big(3 * 1048576 + 17, 'x');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
  write_bytes(p, big);
  auto sum = checksum_file(p);
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(sum->first, big.size());
  EXPECT_EQ(sum->second, crc32(std::string_view(big)));
  // checksum_file reports a missing file with the Io kind. It does not use the generation-invalid
  // kind that validate_manifest gives.
  auto missing = checksum_file(d.path("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

// Random damage to the manifest text gives the validation error, never a crash.
TEST(GenerationManifest, MutatedManifestsNeverCrash) {
  Generation g;
  ASSERT_TRUE(g.publish().has_value());
  const std::string good = read_text(g.manifest);
  // A fixed seed makes all 400 mutations repeat on every run.
  std::mt19937_64 rng(99);
  for (int i = 0; i < 400; ++i) {
    std::string t = good;
    // One run in four truncates to a random shorter length, possibly zero. Then one to three bytes
    // are overwritten from the 23-character set. !t.empty() avoids a modulo by zero.
    if (rng() % 4 == 0) t.resize(rng() % t.size());
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n && !t.empty(); ++k) {
      t[rng() % t.size()] = "{}[]\":,0123456789 -.ex\\"[rng() % 23];
    }
    write_bytes(g.manifest, t);
    auto r = g.check();
    // A mutation can leave the text valid, e.g. a byte replaced by itself, so success is allowed;
    // every failure must carry the generation-invalid kind.
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::ImmutableGenerationInvalid) << r.error().message();
    }
  }
}
