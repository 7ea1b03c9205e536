/*
 * Pins MsgpackWriter's output byte for byte. The first test calls each fixed-form writer once and
 * compares the whole buffer. The second calls the compact writers just either side of each size
 * boundary and checks only the chosen marker byte and the total length. Each case gets a fresh
 * writer, and the chained calls show that the writers return the writer itself.
 */
#include "sim/msgpack_writer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using tarnwell::sim::MsgpackWriter;
using Bytes = std::vector<std::uint8_t>;

TEST(MsgpackWriter, WritesEachExactEncoding) {
  struct Case {
    const char* name;
    // Each case writes into the writer it is handed; the loop then compares that writer's bytes.
    std::function<void(MsgpackWriter&)> write;
    Bytes want;
  };
  // Multi-byte numbers and lengths come out big-endian; for example, u16(0x1234) gives 0x12 and
  // then 0x34. The same one-byte payload in each str, bin and ext width shows the fixed writers
  // never shrink to a smaller form.
  const std::vector<Case> cases = {
      {"fixpos", [](MsgpackWriter& w) { w.fixpos(5); }, {0x05}},
      {"fixneg", [](MsgpackWriter& w) { w.fixneg(-1); }, {0xff}},
      {"u8", [](MsgpackWriter& w) { w.u8(1); }, {0xcc, 0x01}},
      {"u16", [](MsgpackWriter& w) { w.u16(0x1234); }, {0xcd, 0x12, 0x34}},
      {"u32", [](MsgpackWriter& w) { w.u32(1); }, {0xce, 0, 0, 0, 1}},
      {"u64",
       [](MsgpackWriter& w) { w.u64(0x0102030405060708ull); },
       {0xcf, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"i8", [](MsgpackWriter& w) { w.i8(-2); }, {0xd0, 0xfe}},
      {"i16", [](MsgpackWriter& w) { w.i16(-2); }, {0xd1, 0xff, 0xfe}},
      {"i32", [](MsgpackWriter& w) { w.i32(-2); }, {0xd2, 0xff, 0xff, 0xff, 0xfe}},
      {"i64", [](MsgpackWriter& w) { w.i64(1); }, {0xd3, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"f32", [](MsgpackWriter& w) { w.f32(1.0f); }, {0xca, 0x3f, 0x80, 0, 0}},
      {"f64", [](MsgpackWriter& w) { w.f64(1.0); }, {0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
      {"nil/bools",
       [](MsgpackWriter& w) { w.nil().boolean(false).boolean(true); },
       {0xc0, 0xc2, 0xc3}},
      {"fixstr", [](MsgpackWriter& w) { w.fixstr("ab"); }, {0xa2, 'a', 'b'}},
      {"str8", [](MsgpackWriter& w) { w.str8("a"); }, {0xd9, 1, 'a'}},
      {"str16", [](MsgpackWriter& w) { w.str16("a"); }, {0xda, 0, 1, 'a'}},
      {"str32", [](MsgpackWriter& w) { w.str32("a"); }, {0xdb, 0, 0, 0, 1, 'a'}},
      {"bin8", [](MsgpackWriter& w) { w.bin8("a"); }, {0xc4, 1, 'a'}},
      {"bin16", [](MsgpackWriter& w) { w.bin16("a"); }, {0xc5, 0, 1, 'a'}},
      {"bin32", [](MsgpackWriter& w) { w.bin32("a"); }, {0xc6, 0, 0, 0, 1, 'a'}},
      {"fixarray", [](MsgpackWriter& w) { w.fixarray(15); }, {0x9f}},
      {"array16", [](MsgpackWriter& w) { w.array16(2); }, {0xdc, 0, 2}},
      {"array32", [](MsgpackWriter& w) { w.array32(2); }, {0xdd, 0, 0, 0, 2}},
      {"fixmap", [](MsgpackWriter& w) { w.fixmap(1); }, {0x81}},
      {"map16", [](MsgpackWriter& w) { w.map16(1); }, {0xde, 0, 1}},
      {"map32", [](MsgpackWriter& w) { w.map32(1); }, {0xdf, 0, 0, 0, 1}},
      {"fixext 1", [](MsgpackWriter& w) { w.fixext(-1, "a"); }, {0xd4, 0xff, 'a'}},
      {"fixext 4", [](MsgpackWriter& w) { w.fixext(2, "abcd"); }, {0xd6, 2, 'a', 'b', 'c', 'd'}},
      {"ext8", [](MsgpackWriter& w) { w.ext8(3, "ab"); }, {0xc7, 2, 3, 'a', 'b'}},
      {"ext16", [](MsgpackWriter& w) { w.ext16(3, "a"); }, {0xc8, 0, 1, 3, 'a'}},
      {"ext32", [](MsgpackWriter& w) { w.ext32(3, ""); }, {0xc9, 0, 0, 0, 0, 3}},
      {"raw", [](MsgpackWriter& w) { w.raw({0xc1}).raw("xy"); }, {0xc1, 'x', 'y'}},
  };
  // Each case is named in the trace, so a failure points at the form that broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsgpackWriter w;
    c.write(w);
    EXPECT_EQ(w.bytes(), c.want);
  }
}

TEST(MsgpackWriter, CompactWritersPickTheSmallestForm) {
  struct Case {
    std::function<void(MsgpackWriter&)> write;
    std::uint8_t marker;
    std::size_t size;
  };
  // Lengths at the MessagePack string boundaries. 31 still fits fixstr (1 + 31 = 32 bytes), 32
  // needs str8 (2 + 32 = 34), 256 needs str16 (3 + 256 = 259) and 65536 needs str32 (5 + 65536 =
  // 65541).
  const std::string s31(31, 's'), s32(32, 's'), s256(256, 's'), s65536(65536, 's');
  // A positive value through integer takes the unsigned forms, so 300 uses the 16-bit unsigned
  // marker. -32 is the smallest negative fixint, -33 needs int8, -129 int16 and -40000 int32.
  const std::vector<Case> cases = {
      {[](MsgpackWriter& w) { w.uint(127); }, 0x7f, 1},
      {[](MsgpackWriter& w) { w.uint(128); }, 0xcc, 2},
      {[](MsgpackWriter& w) { w.uint(65535); }, 0xcd, 3},
      {[](MsgpackWriter& w) { w.uint(65536); }, 0xce, 5},
      {[](MsgpackWriter& w) { w.uint(1ull << 32); }, 0xcf, 9},
      {[](MsgpackWriter& w) { w.integer(300); }, 0xcd, 3},
      {[](MsgpackWriter& w) { w.integer(-32); }, 0xe0, 1},
      {[](MsgpackWriter& w) { w.integer(-33); }, 0xd0, 2},
      {[](MsgpackWriter& w) { w.integer(-129); }, 0xd1, 3},
      {[](MsgpackWriter& w) { w.integer(-40000); }, 0xd2, 5},
      {[](MsgpackWriter& w) { w.integer(INT64_MIN); }, 0xd3, 9},
      {[&](MsgpackWriter& w) { w.str(s31); }, 0xbf, 32},
      {[&](MsgpackWriter& w) { w.str(s32); }, 0xd9, 34},
      {[&](MsgpackWriter& w) { w.str(s256); }, 0xda, 259},
      {[&](MsgpackWriter& w) { w.str(s65536); }, 0xdb, 65541},
      {[&](MsgpackWriter& w) { w.bin(s256); }, 0xc5, 259},
      {[](MsgpackWriter& w) { w.array(16); }, 0xdc, 3},
      {[](MsgpackWriter& w) { w.map(70000); }, 0xdf, 5},
      {[](MsgpackWriter& w) {
         // Eight data bytes fit a fixext size, giving 10 bytes: marker, type and 8 data bytes.
         const std::uint8_t d[8] = {};
         w.ext(1, d);
       },
       0xd7, 10},
      {[](MsgpackWriter& w) {
         // Three bytes match no fixext size, so ext8 is used: marker, length, type and 3 bytes, 6
         // in all.
         const std::uint8_t d[3] = {};
         w.ext(1, d);
       },
       0xc7, 6},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    // These cases have no names, so the index identifies a failing one.
    SCOPED_TRACE(k);
    MsgpackWriter w;
    cases[k].write(w);
    // Fatal so that bytes()[0] below is never read from a buffer of the wrong length.
    ASSERT_EQ(w.size(), cases[k].size);
    EXPECT_EQ(w.bytes()[0], cases[k].marker);
  }
}
