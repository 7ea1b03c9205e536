/*
 * Checks that MsgpackReader flattens one MessagePack value into a BufferedValues array in input
 * order, with each entry tagged by the kind its encoding gives and by the index just past its
 * subtree. Inputs come from MsgpackWriter, so each test can choose every format byte. read_one
 * makes a single read_value call, copies the buffered values into a vector, and keeps the reader's
 * failure text if the read fails. The tests cover every scalar and container format, the layout
 * and walking of nested values, and the length and depth limits.
 */
#include "wire/msgpack_reader.hpp"

#include "sim/msgpack_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using tarnwell::sim::MsgpackWriter;
using namespace tarnwell::wire;

namespace {

// Holds the failure text together with whatever values were buffered, since the values are copied
// even after a failed read.
struct Read {
  std::string error;  // empty when the value was read
  std::vector<BufferedValue> values;
};

// open_levels goes straight to read_value as the count of container levels already open above this
// value, which the depth test uses to reach the limit one level sooner.
Read read_one(const std::vector<std::uint8_t>& bytes, unsigned open_levels = 0) {
  MsgpackReader in(bytes);
  BufferedValues out;
  Read r;
  if (!in.read_value(out, open_levels)) r.error = in.take_failure().text;
  for (std::size_t i = 0; i < out.size(); ++i) r.values.push_back(out[i]);
  return r;
}

}  // namespace

// Every encoding gives the kind the conversion rules depend on.
TEST(MsgpackReader, KeepsTheEncodedKindOfEveryFormat) {
  // Each case writes exactly one value in a chosen format, names the kind the reader must report,
  // and checks the payload field that kind uses.
  struct Case {
    const char* name;
    std::function<void(MsgpackWriter&)> write;
    ValueKind kind;
    std::function<void(const BufferedValue&)> check;
  };
  auto u = [](std::uint64_t want) {
    return [want](const BufferedValue& v) { EXPECT_EQ(v.u, want); };
  };
  auto i = [](std::int64_t want) {
    return [want](const BufferedValue& v) { EXPECT_EQ(v.i, want); };
  };
  auto f = [](double want) { return [want](const BufferedValue& v) { EXPECT_EQ(v.f, want); }; };
  auto b = [](std::string want) {
    return [want](const BufferedValue& v) { EXPECT_EQ(v.bytes(), want); };
  };
  // The kind follows the encoding width, not the value: "int 64 positive" holds 5 but stays I64,
  // and a str whose bytes the case names as not UTF-8 reads as Bytes instead of Text.
  const std::vector<Case> cases = {
      {"positive fixint", [](MsgpackWriter& w) { w.fixpos(127); }, ValueKind::U8, u(127)},
      {"uint 8", [](MsgpackWriter& w) { w.u8(200); }, ValueKind::U8, u(200)},
      {"uint 16", [](MsgpackWriter& w) { w.u16(4); }, ValueKind::U16, u(4)},
      {"uint 32", [](MsgpackWriter& w) { w.u32(4000000000u); }, ValueKind::U32, u(4000000000u)},
      {"uint 64", [](MsgpackWriter& w) { w.u64(UINT64_MAX); }, ValueKind::U64, u(UINT64_MAX)},
      {"negative fixint", [](MsgpackWriter& w) { w.fixneg(-32); }, ValueKind::I8, i(-32)},
      {"int 8", [](MsgpackWriter& w) { w.i8(-128); }, ValueKind::I8, i(-128)},
      {"int 16", [](MsgpackWriter& w) { w.i16(-30000); }, ValueKind::I16, i(-30000)},
      {"int 32", [](MsgpackWriter& w) { w.i32(INT32_MIN); }, ValueKind::I32, i(INT32_MIN)},
      {"int 64", [](MsgpackWriter& w) { w.i64(INT64_MIN); }, ValueKind::I64, i(INT64_MIN)},
      {"int 64 positive", [](MsgpackWriter& w) { w.i64(5); }, ValueKind::I64, i(5)},
      {"float 32", [](MsgpackWriter& w) { w.f32(0.1f); }, ValueKind::F32,
       f(static_cast<double>(0.1f))},
      {"float 64", [](MsgpackWriter& w) { w.f64(-2.5e300); }, ValueKind::F64, f(-2.5e300)},
      {"nil", [](MsgpackWriter& w) { w.nil(); }, ValueKind::Nil, [](const BufferedValue&) {}},
      {"true", [](MsgpackWriter& w) { w.boolean(true); }, ValueKind::Bool,
       [](const BufferedValue& v) { EXPECT_TRUE(v.b); }},
      {"false", [](MsgpackWriter& w) { w.boolean(false); }, ValueKind::Bool,
       [](const BufferedValue& v) { EXPECT_FALSE(v.b); }},
      {"fixstr", [](MsgpackWriter& w) { w.fixstr("NSDQ"); }, ValueKind::Text, b("NSDQ")},
      {"str 8", [](MsgpackWriter& w) { w.str8("\xE2\x82\xAC"); }, ValueKind::Text,
       b("\xE2\x82\xAC")},
      {"str 16", [](MsgpackWriter& w) { w.str16(""); }, ValueKind::Text, b("")},
      {"str 32", [](MsgpackWriter& w) { w.str32("x"); }, ValueKind::Text, b("x")},
      {"str not UTF-8", [](MsgpackWriter& w) { w.fixstr("\xED\xA0\x80"); }, ValueKind::Bytes,
       b("\xED\xA0\x80")},
      {"bin 8", [](MsgpackWriter& w) { w.bin8("ab"); }, ValueKind::Bytes, b("ab")},
      {"bin 16", [](MsgpackWriter& w) { w.bin16("ab"); }, ValueKind::Bytes, b("ab")},
      {"bin 32", [](MsgpackWriter& w) { w.bin32("ab"); }, ValueKind::Bytes, b("ab")},
      {"fixext 16", [](MsgpackWriter& w) { w.fixext(-1, std::string(16, 'e')); }, ValueKind::Ext,
       [](const BufferedValue& v) {
         EXPECT_EQ(v.ext_type, -1);
         EXPECT_EQ(v.length, 16u);
       }},
      {"ext 8", [](MsgpackWriter& w) { w.ext8(7, "abc"); }, ValueKind::Ext,
       [](const BufferedValue& v) {
         EXPECT_EQ(v.ext_type, 7);
         EXPECT_EQ(v.bytes(), "abc");
       }},
      {"ext 16", [](MsgpackWriter& w) { w.ext16(1, ""); }, ValueKind::Ext, b("")},
      {"ext 32", [](MsgpackWriter& w) { w.ext32(1, "q"); }, ValueKind::Ext, b("q")},
      {"array 16", [](MsgpackWriter& w) { w.array16(0); }, ValueKind::List,
       [](const BufferedValue& v) { EXPECT_EQ(v.length, 0u); }},
      {"array 32", [](MsgpackWriter& w) { w.array32(0); }, ValueKind::List,
       [](const BufferedValue&) {}},
      {"map 16", [](MsgpackWriter& w) { w.map16(0); }, ValueKind::Map, [](const BufferedValue&) {}},
      {"map 32", [](MsgpackWriter& w) { w.map32(0); }, ValueKind::Map, [](const BufferedValue&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsgpackWriter w;
    c.write(w);
    auto r = read_one(w.bytes());
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.values.size(), 1u);
    EXPECT_EQ(r.values[0].kind, c.kind);
    // end is one past the value's subtree, so a scalar or an empty list or map at index 0 ends at
    // 1.
    EXPECT_EQ(r.values[0].end, 1u);
    c.check(r.values[0]);
  }
}

TEST(MsgpackReader, LaysNestedValuesOutInInputOrderWithSubtreeEnds) {
  MsgpackWriter w;
  // [1, {"a": [nil, 2], 3: "x"}, 4]
  w.array(3).uint(1).map(2).str("a").array(2).nil().uint(2).uint(3).str("x").uint(4);
  auto r = read_one(w.bytes());
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.values.size(), 10u);
  EXPECT_EQ(r.values[0].end, 10u);  // the outer list
  EXPECT_EQ(r.values[2].kind, ValueKind::Map);
  EXPECT_EQ(r.values[2].length, 2u);
  EXPECT_EQ(r.values[2].end, 9u);
  EXPECT_EQ(r.values[4].end, 7u);  // [nil, 2]

  std::vector<std::size_t> top;
  // BufferedList walks the children of the list at index 0 by jumping from each child to its end,
  // so it skips the map's six descendants and yields 1, 2 and 9.
  for (std::size_t at : BufferedList(r.values.data(), 0)) top.push_back(at);
  EXPECT_EQ(top, (std::vector<std::size_t>{1, 2, 9}));

  std::vector<std::string> keys;
  // Both keys here are scalars, so each value sits directly after its key; text keys are kept as
  // text and the other key as its unsigned value.
  for (const auto& p : BufferedPairs::of_map(r.values.data(), 2)) {
    keys.push_back(p.key.kind == ValueKind::Text ? std::string(p.key.bytes())
                                                 : std::to_string(p.key.u));
    EXPECT_EQ(p.value_index, p.key_index + 1);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "3"}));
}

// A list far longer than the inline storage grows as elements are read.
TEST(MsgpackReader, ReadsLargeAndDeepValuesWithoutRecursion) {
  MsgpackWriter wide;
  wide.array(5000);
  for (int k = 0; k < 5000; ++k) wide.uint(k % 100);
  auto r = read_one(wide.bytes());
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.values.size(), 5001u);
  // Index 0 is the list header, so index 4321 is element 4320, and 4320 % 100 gives 20.
  EXPECT_EQ(r.values[4321].u, 20u);

  MsgpackWriter deep;
  // 1023 single-element lists around a nil give 1024 buffered values and 1023 nested open levels.
  for (int k = 0; k < 1023; ++k) deep.fixarray(1);
  deep.nil();
  EXPECT_EQ(read_one(deep.bytes()).error, "");                         // 1023 open levels
  // With no level already open the 1023 lists are accepted, but one more open level takes the
  // count to 1024 and the reader fails with this text.
  EXPECT_EQ(read_one(deep.bytes(), 1).error, "depth limit exceeded");  // one level already open
}
