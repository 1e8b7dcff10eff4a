/*
 * Tests apply_payload_patch on in-memory JSON and patch_payload against an opened database. A
 * parameterised table drives many $inc cases through one test body, where a null expected text
 * means the call must be refused with InvalidInput. Other tests check the order in which operators
 * apply, that operator values which are not objects are skipped, and the order in which refusals
 * are checked. The PatchDb fixture opens a fresh two-dimensional database for each test and reads
 * the WAL byte count, so a test can show that a refused patch writes nothing while an accepted
 * no-op patch is still logged.
 */
#include "database/payload_patch.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "database/node_writes.hpp"
#include "temp_dir.hpp"

using namespace vizodozav;

namespace {

// Parses JSON written into the tests. A bad literal records a failure but still returns null, so
// the calling test keeps running and fails on its own assertions.
Json parse(const char* text) {
  auto v = json_parse(text);
  if (!v) ADD_FAILURE() << "bad JSON in the test: " << text;
  return v ? std::move(*v) : Json();
}

// One $inc case: before is the stored payload, patch is the whole patch document, and after is the
// expected compact result.
struct IncCase {
  const char* name;
  const char* before;
  const char* patch;
  const char* after;  // compact text, or nullptr for an invalid-input refusal
};

class IncTest : public ::testing::TestWithParam<IncCase> {};

// Refusals are checked only by error kind. Successes are compared as compact text, so the numeric
// type of the result shows in the output: 2 versus 1.25, or an integer versus the exponent form of
// a double.
TEST_P(IncTest, Applies) {
  const IncCase& c = GetParam();
  Json working = parse(c.before);
  auto r = apply_payload_patch(working, parse(c.patch));
  if (c.after == nullptr) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    return;
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json_compact(working), c.after);
}

// The name lambda turns each case's name field into the test name, so every name must be unique
// and usable as a gtest identifier.
INSTANTIATE_TEST_SUITE_P(
    PayloadPatch, IncTest,
    ::testing::Values(
        IncCase{"int_plus_int", R"({"v":1})", R"({"$inc":{"v":1}})", R"({"v":2})"},
        IncCase{"floats_to_integral", R"({"v":1.5})", R"({"$inc":{"v":0.5}})", R"({"v":2})"},
        IncCase{"float_result", R"({"v":1})", R"({"$inc":{"v":0.25}})", R"({"v":1.25})"},
        IncCase{"missing_key_takes_delta", R"({})", R"({"$inc":{"v":-3}})", R"({"v":-3})"},
        // A delta or a target that is not a number is refused (it used to replace or be ignored).
        IncCase{"string_target_refused", R"({"v":"x"})", R"({"$inc":{"v":4}})", nullptr},
        IncCase{"bool_target_refused", R"({"v":true})", R"({"$inc":{"v":1}})", nullptr},
        IncCase{"null_target_refused", R"({"v":null})", R"({"$inc":{"v":1}})", nullptr},
        IncCase{"array_target_refused", R"({"v":[1]})", R"({"$inc":{"v":1}})", nullptr},
        IncCase{"object_target_refused", R"({"v":{}})", R"({"$inc":{"v":1}})", nullptr},
        IncCase{"string_delta_refused", R"({"v":7})", R"({"$inc":{"v":"a"}})", nullptr},
        IncCase{"bool_delta_refused", R"({})", R"({"$inc":{"v":true}})", nullptr},
        IncCase{"null_delta_refused", R"({"v":1})", R"({"$inc":{"v":null}})", nullptr},
        IncCase{"array_delta_refused", R"({"v":1})", R"({"$inc":{"v":[1]}})", nullptr},
        // Integers stay exact where a double would lose the low bits.
        IncCase{"exact_above_2_53", R"({"v":9007199254740993})", R"({"$inc":{"v":1}})",
                R"({"v":9007199254740994})"},
        IncCase{"exact_2_63", R"({"v":9223372036854775807})", R"({"$inc":{"v":1}})",
                R"({"v":9223372036854775808})"},
        IncCase{"exact_u64_max", R"({"v":18446744073709551614})", R"({"$inc":{"v":1}})",
                R"({"v":18446744073709551615})"},
        IncCase{"exact_i64_min", R"({"v":-9223372036854775807})", R"({"$inc":{"v":-1}})",
                R"({"v":-9223372036854775808})"},
        IncCase{"mixed_signs", R"({"v":18446744073709551615})", R"({"$inc":{"v":-9223372036854775808}})",
                R"({"v":9223372036854775807})"},
        IncCase{"exact_delta_on_missing_u64_max", R"({})", R"({"$inc":{"v":18446744073709551615}})",
                R"({"v":18446744073709551615})"},
        // Integer sums beyond 64 bits are refused (they used to become a rounded double).
        IncCase{"beyond_u64_refused", R"({"v":18446744073709551615})", R"({"$inc":{"v":1}})", nullptr},
        IncCase{"below_i64_refused", R"({"v":-9223372036854775808})", R"({"$inc":{"v":-1}})", nullptr},
        // With a double the sum is a double, an integer only where it is exact and integral: 2^63 is
        // stored as 2^63 (it used to saturate to 2^63-1), 2^63 + 1.5 as the rounded double.
        IncCase{"double_2_63_exact", R"({"v":9.223372036854775808e18})", R"({"$inc":{"v":0.0}})",
                R"({"v":9223372036854775808})"},
        IncCase{"int_2_63_plus_fraction", R"({"v":9223372036854775808})", R"({"$inc":{"v":1.5}})",
                R"({"v":9.223372036854776e+18})"},
        IncCase{"rounded_sum_stays_double", R"({"v":9007199254740992})", R"({"$inc":{"v":1.0}})",
                R"({"v":9.007199254740992e+15})"},
        IncCase{"inexact_int_operand_stays_double", R"({"v":9007199254740993})", R"({"$inc":{"v":0.0}})",
                R"({"v":9.007199254740992e+15})"},
        IncCase{"negative_integral", R"({"v":-2.5})", R"({"$inc":{"v":0.5}})", R"({"v":-2})"},
        IncCase{"double_beyond_u64", R"({"v":1.8446744073709552e19})", R"({"$inc":{"v":0.0}})",
                R"({"v":1.8446744073709552e+19})"},
        IncCase{"negative_zero", R"({"v":-0.0})", R"({"$inc":{"v":0.0}})", R"({"v":0})"},
        IncCase{"overflow_refused", R"({"v":1e308})", R"({"$inc":{"v":1e308}})", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Trace: $set runs first and makes n 10 and c [1]. $inc then adds 2, giving 12. $unset removes old
// even though its value is false. Compact output sorts the keys, so the input key order does not
// matter.
TEST(PayloadPatch, OperatorsInOrderAndKeysSorted) {
  Json working = parse(R"({"b":1,"old":true,"a":"x"})");
  ASSERT_TRUE(apply_payload_patch(
      working, parse(R"({"$unset":{"old":false},"$inc":{"n":2},"$set":{"n":10,"c":[1]}})")));
  // $set first, so $inc starts from the new value; $unset ignores its values.
  EXPECT_EQ(json_compact(working), R"({"a":"x","b":1,"c":[1],"n":12})");
}

// A number for $set and an array for $unset are skipped rather than refused, so the call succeeds
// and the payload is unchanged.
TEST(PayloadPatch, OperatorValuesThatAreNotObjectsChangeNothing) {
  Json working = parse(R"({"a":1})");
  ASSERT_TRUE(apply_payload_patch(working, parse(R"({"$set":5,"$unset":["a"]})")));
  EXPECT_EQ(json_compact(working), R"({"a":1})");
}

// Checks run in a fixed order: the stored payload must be an object, then the patch must be an
// object, then the patch must use operators.
TEST(PayloadPatch, RefusalsInOrder) {
  Json list = parse("[1]");
  auto r = apply_payload_patch(list, parse("[]"));  // the stored payload is tested first
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), PAYLOAD_NOT_OBJECT);

  Json obj = parse("{}");
  r = apply_payload_patch(obj, parse("[]"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), PATCH_NOT_OBJECT);

  // An empty object and an object with only a plain field both get the same ApiRemoved message.
  for (const char* patch : {"{}", R"({"name":"x"})"}) {
    r = apply_payload_patch(obj, parse(patch));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::ApiRemoved);
    EXPECT_EQ(
        r.error().message(),
        "API 已移除 (API removed): patch_payload(普通对象简写)；请改用 patch_payload({\"$set\": {...}}) 或 "
        "update_payload() (use patch_payload({\"$set\": {...}}) 或 update_payload() instead)");
  }
}

// ---- the whole write on a database ----

class PatchDb : public ::testing::Test {
 protected:
  // Each test gets its own database file in a fresh temp directory. dim 2 matches the two-float
  // vectors that the tests insert.
  void SetUp() override {
    DatabaseConfig c;
    c.dim = 2;
    auto db = Database<float>::open_with_config(dir_.path("p.db"), c);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  // Closes the database explicitly while the temp directory still exists.
  void TearDown() override { db_.reset(); }
  // Counts the WAL bytes written so far. Comparing the count before and after a call shows whether
  // that call logged anything.
  std::uint64_t wal_bytes() const { return db_->wal->wal.bytes_written(); }

  test_support::TempDir dir_;
  std::unique_ptr<Database<float>> db_;
};

// 1e308 + 1e308 overflows a double, so the $inc is refused. The WAL size stays the same and the
// stored payload is untouched. Id 99 names no node here, which gives NodeNotFound. An empty $set
// changes nothing, yet it still grows the WAL.
TEST_F(PatchDb, FailedPatchWritesNothingAndNoOpPatchIsLogged) {
  const float v[2] = {1, 0};
  auto id = insert_node<float>(*db_, v, parse(R"({"n":1e308})"));
  ASSERT_TRUE(id);
  const std::uint64_t before = wal_bytes();
  auto r = patch_payload<float>(*db_, *id, parse(R"({"$inc":{"n":1e308}})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(wal_bytes(), before);
  // Compact output writes the stored 1e308 as 1e+308.
  EXPECT_EQ(json_compact(*db_->memtable->store.get_payload(*id)), R"({"n":1e+308})");

  r = patch_payload<float>(*db_, 99, parse(R"({"$set":{}})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NodeNotFound);

  ASSERT_TRUE(patch_payload<float>(*db_, *id, parse(R"({"$set":{}})")));
  EXPECT_GT(wal_bytes(), before);
}

// The limit applies to the patched payload text. The 8 bytes of framing plus MAX_PAYLOAD_BYTES - 8
// characters make exactly the limit, which passes. One more character gives 8388609 bytes, which
// is refused before anything reaches the WAL.
TEST_F(PatchDb, PatchedTextAtTheLimitPassesOneByteMoreIsRefused) {
  const float v[2] = {1, 0};
  auto id = insert_node<float>(*db_, v, parse("{}"));
  ASSERT_TRUE(id);
  // {"s":"..."} is 8 bytes of framing around the string.
  const std::string fits(MAX_PAYLOAD_BYTES - 8, 'x');
  ASSERT_TRUE(patch_payload<float>(*db_, *id, Json{{"$set", {{"s", fits}}}}));
  const std::uint64_t before = wal_bytes();
  auto r = patch_payload<float>(*db_, *id, Json{{"$set", {{"s", fits + "x"}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Payload 过大 (Payload too large): 8388609 字节，上限 8388608 字节");
  EXPECT_EQ(wal_bytes(), before);
}

}  // namespace
