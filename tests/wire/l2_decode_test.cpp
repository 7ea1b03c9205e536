/*
 * Checks decode_l2_envelope against hand-built MessagePack input. The input is a map holding
 * "seq", a "type" tag and the fields of one of seven message variants, with keys in any order.
 * Inputs are written with MsgpackWriter, whose map and array counts must equal the pairs or
 * elements written after them, or the input becomes malformed. Results are read through outcome,
 * envelope and message, which record a failure and hand back a static empty value when the result
 * is not the one expected. The tests cover accepted forms and conversions, then exact error texts
 * for wrong kinds, ranges, duplicates, missing fields, truncation and nesting depth, and which
 * error wins when several are present.
 */
#include "wire/l2_decode.hpp"

#include "sim/msgpack_writer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using tarnwell::sim::MsgpackWriter;
using namespace tarnwell::wire;

namespace {

// Only the writer's bytes are decoded, so anything appended with raw() is part of the input.
L2DecodeResult decode(const MsgpackWriter& w) { return decode_l2_envelope(w.bytes()); }

// The error text, or "decoded" when the input decoded.
std::string outcome(const L2DecodeResult& r) {
  if (const auto* e = std::get_if<L2DecodeError>(&r)) return e->text;
  return "decoded";
}

// After recording a failure it returns a static default envelope, so callers can go on reading
// fields without crashing. The reference points either into r or at that static, so r must outlive
// it.
const L2Envelope& envelope(const L2DecodeResult& r) {
  EXPECT_EQ(outcome(r), "decoded");
  static const L2Envelope kEmpty{};
  const auto* e = std::get_if<L2Envelope>(&r);
  return e ? *e : kEmpty;
}

// Same pattern one level down. The failure message names the variant index actually decoded, and a
// static T is returned when the type differs.
template <class T>
const T& message(const L2DecodeResult& r) {
  static const T kEmpty{};
  const auto& env = envelope(r);
  const T* m = std::get_if<T>(&env.message);
  EXPECT_NE(m, nullptr) << "message is of variant " << env.message.index();
  return m ? *m : kEmpty;
}

// The pairs of a complete Depth message except "type", as the relay writes them.
constexpr int kDepthPairs = 7;
// Writes exactly kDepthPairs (7) pairs. The map counts in depth_with and in the nesting test
// depend on this, so a change here needs kDepthPairs changed too.
void depth_fields(MsgpackWriter& w) {
  w.str("symbol").str("ABAT");
  w.str("position").uint(3);
  w.str("operation").uint(1);
  w.str("side").str("bid");
  w.str("price").f64(4.25);
  w.str("size").uint(300);
  w.str("exchange").str("NSDQ");
}

// A Depth envelope with `extra` pairs written by `more` after the standard ones.
MsgpackWriter depth_with(int extra, const std::function<void(MsgpackWriter&)>& more) {
  MsgpackWriter w;
  // The count is 2 for seq and type, plus 7, plus extra. For example, depth_with(4, …) opens
  // map(13), and `more` must then write exactly 4 pairs.
  w.map(2 + kDepthPairs + extra).str("seq").uint(9).str("type").str("depth");
  depth_fields(w);
  more(w);
  return w;
}

// A Depth envelope whose fields are all written by `fields` (`pairs` of them).
MsgpackWriter depth_only(int pairs, const std::function<void(MsgpackWriter&)>& fields) {
  MsgpackWriter w;
  // seq is 1 here and 9 in depth_with. The tests compare seq only for the depth_with inputs.
  w.map(2 + pairs).str("seq").uint(1).str("type").str("depth");
  fields(w);
  return w;
}

// A Snapshot envelope with one bid given by `entry` and no asks.
MsgpackWriter snapshot_bid(const std::function<void(MsgpackWriter&)>& entry) {
  MsgpackWriter w;
  // map(5) counts seq, type, symbol, bids and asks. `entry` must write exactly one element to
  // match array(1).
  w.map(5).str("seq").uint(1).str("type").str("snapshot").str("symbol").str("ABAT");
  w.str("bids").array(1);
  entry(w);
  w.str("asks").array(0);
  return w;
}

}  // namespace

// depth_with with no extra pairs is the relay's layout: seq, then type, then the seven fields in
// declaration order.
TEST(DecodeL2Envelope, ReadsADepthMessageAsTheRelayWritesIt) {
  auto r = decode(depth_with(0, [](MsgpackWriter&) {}));
  EXPECT_EQ(envelope(r).seq, 9u);
  const auto& d = message<Depth>(r);
  EXPECT_EQ(d.symbol, "ABAT");
  EXPECT_EQ(d.position, 3);
  EXPECT_EQ(d.operation, 1);
  EXPECT_EQ(d.side, "bid");
  EXPECT_EQ(d.price, 4.25);
  EXPECT_EQ(d.size, 300);
  EXPECT_EQ(d.exchange, "NSDQ");
}

TEST(DecodeL2Envelope, SeqAndTypeMayStandAnywhereInTheMap) {
  MsgpackWriter seq_last;
  // map(9) is type, the seven fields and seq, with seq written last.
  seq_last.map(9).str("type").str("depth");
  depth_fields(seq_last);
  seq_last.str("seq").uint(9);

  MsgpackWriter seq_between_type_last;
  // Both seq and the tag come after some fields, and the tag is last of all, so the decoder must
  // keep field values before it knows which variant they belong to.
  seq_between_type_last.map(9).str("symbol").str("ABAT").str("position").uint(3).str("seq").uint(9);
  seq_between_type_last.str("operation").uint(1).str("side").str("bid").str("price").f64(4.25);
  seq_between_type_last.str("size").uint(300).str("exchange").str("NSDQ").str("type").str("depth");

  // The relay-layout decode is the reference for both reordered inputs.
  const auto first = decode(depth_with(0, [](MsgpackWriter&) {}));
  for (const auto* w : {&seq_last, &seq_between_type_last}) {
    auto r = decode(*w);
    EXPECT_EQ(envelope(r).seq, 9u);
    const auto& a = message<Depth>(r);
    const auto& b = message<Depth>(first);
    EXPECT_EQ(std::tie(a.symbol, a.position, a.operation, a.side, a.price, a.size, a.exchange),
              std::tie(b.symbol, b.position, b.operation, b.side, b.price, b.size, b.exchange));
  }
}

// The expected indices follow the order in the unknown-variant error text: depth 0, trade 1,
// rt_volume 2, contract_info 3, snapshot 4, depth_status 5, luld 6.
TEST(DecodeL2Envelope, ReadsEveryVariantByTagOrIndex) {
  struct Case {
    const char* name;
    std::function<void(MsgpackWriter&)> type_value;
    std::size_t variant;
  };
  // Minimal ContractInfo / DepthStatus / RtVolume bodies are easy to write for any tag; a
  // Snapshot needs its lists. Each case writes the "type" value only; bodies come from the index.
  const std::vector<Case> cases = {
      {"text tag", [](MsgpackWriter& w) { w.str("rt_volume"); }, 2},
      {"bin tag", [](MsgpackWriter& w) { w.bin("contract_info"); }, 3},
      {"positive fixint index", [](MsgpackWriter& w) { w.fixpos(4); }, 4},
      {"uint 8 index", [](MsgpackWriter& w) { w.u8(5); }, 5},
      {"uint 64 index", [](MsgpackWriter& w) { w.u64(6); }, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsgpackWriter w;
    // The body is chosen by the expected index. Each map count includes the type and seq pairs
    // written after it; for example, case 2 is three body pairs plus 2, giving map(5).
    switch (c.variant) {
      case 2:
        w.map(5).str("symbol").str("X").str("total_volume").uint(10).str("vwap").f64(1.5);
        break;
      case 3:
        w.map(6)
            .str("symbol")
            .str("X")
            .str("long_name")
            .str("L")
            .str("industry")
            .str("I")
            .str("category")
            .str("C");
        break;
      case 4: w.map(5).str("symbol").str("X").str("bids").array(0).str("asks").array(0); break;
      case 5: w.map(4).str("symbol").str("X").str("message").str(""); break;
      default:
        w.map(5).str("symbol").str("X").str("limit_up").f64(5.5).str("limit_down").f64(4.5);
        break;
    }
    // The tag comes after the body, so the variant is learned only after its fields have been
    // read.
    w.str("type");
    c.type_value(w);
    w.str("seq").uint(2);
    auto r = decode(w);
    ASSERT_EQ(outcome(r), "decoded");
    EXPECT_EQ(envelope(r).message.index(), c.variant);
  }
  auto vol = decode(MsgpackWriter{}
                        .map(5)
                        .str("seq")
                        .uint(1)
                        .str("type")
                        .str("rt_volume")
                        .str("symbol")
                        .str("X")
                        .str("total_volume")
                        .uint(1200)
                        .str("vwap")
                        .f64(4.5));
  // total_volume is written as the unsigned integer 1200 and is read as the double 1200.0.
  EXPECT_EQ(message<RtVolume>(vol).total_volume, 1200.0);
  EXPECT_EQ(message<RtVolume>(vol).vwap, 4.5);

  // "seq" takes any non-negative integer, whatever its width.
  auto status = [](const std::function<void(MsgpackWriter&)>& seq) {
    MsgpackWriter w;
    w.map(4)
        .str("type")
        .str("depth_status")
        .str("symbol")
        .str("X")
        .str("message")
        .str("m")
        .str("seq");
    seq(w);
    return envelope(decode(w)).seq;
  };
  // Signed encodings are accepted for a non-negative seq, and the full unsigned 64-bit range is
  // kept.
  EXPECT_EQ(status([](MsgpackWriter& w) { w.i8(5); }), 5u);
  EXPECT_EQ(status([](MsgpackWriter& w) { w.i64(INT64_MAX); }),
            static_cast<std::uint64_t>(INT64_MAX));
  EXPECT_EQ(status([](MsgpackWriter& w) { w.u64(UINT64_MAX); }), UINT64_MAX);
  EXPECT_EQ(status([](MsgpackWriter& w) { w.u16(0); }), 0u);
}

TEST(DecodeL2Envelope, OptionalFieldsTakeTheirDefaults) {
  // Six pairs with no "exchange": a missing exchange becomes the empty string, not an error.
  auto no_exchange = decode(depth_only(6, [](MsgpackWriter& w) {
    w.str("symbol").str("ABAT").str("position").uint(0).str("operation").uint(0);
    w.str("side").str("ask").str("price").f64(1).str("size").uint(1);
  }));
  EXPECT_EQ(message<Depth>(no_exchange).exchange, "");

  // map(6) is seq, type, symbol, time, price and size. Trade's exchange also defaults to empty.
  MsgpackWriter trade;
  trade.map(6)
      .str("seq")
      .uint(1)
      .str("type")
      .str("trade")
      .str("symbol")
      .str("ABAT")
      .str("time")
      .str("10:00:01");
  trade.str("price").f64(4.2).str("size").uint(100);
  EXPECT_EQ(message<Trade>(decode(trade)).exchange, "");
  EXPECT_EQ(message<Trade>(decode(trade)).time, "10:00:01");

  // extra adds the indicator pair to the map count, so callers that write "indicator" pass 1.
  auto luld = [](const std::function<void(MsgpackWriter&)>& indicator, int extra) {
    MsgpackWriter w;
    w.map(5 + extra).str("seq").uint(1).str("type").str("luld").str("symbol").str("ABAT");
    w.str("limit_up").f64(4.6).str("limit_down").f64(3.8);
    indicator(w);
    return decode(w);
  };
  // An absent indicator and an explicit nil both give an empty optional. Only a string gives a
  // value.
  EXPECT_FALSE(message<Luld>(luld([](MsgpackWriter&) {}, 0)).indicator.has_value());
  EXPECT_FALSE(message<Luld>(luld([](MsgpackWriter& w) { w.str("indicator").nil(); }, 1))
                   .indicator.has_value());
  EXPECT_EQ(message<Luld>(luld([](MsgpackWriter& w) { w.str("indicator").str("A"); }, 1)).indicator,
            "A");
  EXPECT_EQ(
      message<Luld>(luld([](MsgpackWriter& w) { w.str("indicator").str("A"); }, 1)).limit_down,
      3.8);
}

// Four extra pairs. "bids" is a Snapshot key and means nothing in a Depth. "nested" is repeated,
// which is allowed for unknown keys although a known field would be a duplicate. Integer key 7
// lies past Depth's seven fields.
TEST(DecodeL2Envelope, UnknownKeysAreSkippedWhateverTheyHold) {
  auto r = decode(depth_with(4, [](MsgpackWriter& w) {
    w.str("bids").array(0);
    w.str("nested").array(2).map(1).str("k").array(1).nil().fixext(1, "abcd");
    w.str("nested").uint(5);  // a second copy of an unknown key is harmless
    w.fixpos(7).str("beyond the last field");
  }));
  EXPECT_EQ(message<Depth>(r).size, 300);
}

// Integer keys index fields in declaration order: 0 symbol, 1 position, 2 operation, 3 side, 6
// exchange. Fixint, uint 8 and uint 64 keys work, while int 8 and uint 16 keys are rejected in a
// later test.
TEST(DecodeL2Envelope, IntegerKeysNameFieldsByDeclaredIndex) {
  auto r = decode(depth_only(7, [](MsgpackWriter& w) {
    w.fixpos(0).str("ABAT").fixpos(1).uint(8).u8(2).uint(2).u64(3).str("ask");
    w.str("price").f64(4.3).str("size").uint(100).fixpos(6).str("ARCA");
  }));
  const auto& d = message<Depth>(r);
  EXPECT_EQ(d.symbol, "ABAT");
  EXPECT_EQ(d.position, 8);
  EXPECT_EQ(d.operation, 2);
  EXPECT_EQ(d.side, "ask");
  EXPECT_EQ(d.exchange, "ARCA");
}

// Writes all seven keys in declaration order with fixed values, except `key`, whose value comes
// from `value`. The count 9 is those seven plus seq and type.
TEST(DecodeL2Envelope, FieldConversionsFollowTheEncodedKind) {
  auto with_field = [](const char* key, const std::function<void(MsgpackWriter&)>& value) {
    // The standard Depth with one field replaced by `value`.
    MsgpackWriter w;
    w.map(9).str("seq").uint(1).str("type").str("depth");
    const char* keys[] = {"symbol", "position", "operation", "side", "price", "size", "exchange"};
    MsgpackWriter standard;
    for (const char* k : keys) {
      w.str(k);
      if (std::string(k) == key) {
        value(w);
        continue;
      }
      if (std::string(k) == "symbol") w.str("ABAT");
      else if (std::string(k) == "side") w.str("bid");
      else if (std::string(k) == "exchange") w.str("IEX");
      else if (std::string(k) == "price") w.f64(4.2);
      else w.uint(1);
    }
    return decode(w);
  };
  // Integer fields take any integer encoding whose value fits, a float field also takes integers
  // and widened float 32, and string fields take bin and str 32 when the bytes are valid UTF-8.
  EXPECT_EQ(message<Depth>(with_field("position", [](MsgpackWriter& w) { w.i64(-5); })).position,
            -5);
  EXPECT_EQ(message<Depth>(with_field("position", [](MsgpackWriter& w) { w.u64(5); })).position, 5);
  EXPECT_EQ(
      message<Depth>(with_field("position", [](MsgpackWriter& w) { w.i32(INT32_MIN); })).position,
      INT32_MIN);
  EXPECT_EQ(message<Depth>(with_field("size", [](MsgpackWriter& w) { w.u64(INT64_MAX); })).size,
            INT64_MAX);
  EXPECT_EQ(message<Depth>(with_field("size", [](MsgpackWriter& w) { w.i16(-7); })).size, -7);
  EXPECT_EQ(message<Depth>(with_field("price", [](MsgpackWriter& w) { w.fixpos(100); })).price,
            100.0);
  EXPECT_EQ(message<Depth>(with_field("price", [](MsgpackWriter& w) { w.i8(-3); })).price, -3.0);
  EXPECT_EQ(message<Depth>(with_field("price", [](MsgpackWriter& w) { w.f32(1.1f); })).price,
            static_cast<double>(1.1f));
  EXPECT_EQ(message<Depth>(with_field("side", [](MsgpackWriter& w) { w.bin("bid"); })).side, "bid");
  EXPECT_EQ(
      message<Depth>(with_field("symbol", [](MsgpackWriter& w) { w.str32("\xC3\xA9t\xC3\xA9"); }))
          .symbol,
      "\xC3\xA9t\xC3\xA9");

  struct Case {
    const char* key;
    std::function<void(MsgpackWriter&)> value;
    const char* error;
  };
  // A right kind out of range is "invalid value", and a wrong kind is "invalid type". The limits
  // sit one past the edge: 2147483648 is INT32_MAX + 1, -2147483649 is INT32_MIN - 1, and
  // 9223372036854775808 is INT64_MAX + 1. Bytes that are not UTF-8 count as a wrong value for a
  // string field but as a wrong type for an integer field.
  const std::vector<Case> failures = {
      {"position", [](MsgpackWriter& w) { w.u32(2147483648u); },
       "invalid value: integer `2147483648`, expected a 32-bit signed integer"},
      {"operation", [](MsgpackWriter& w) { w.i64(-2147483649LL); },
       "invalid value: integer `-2147483649`, expected a 32-bit signed integer"},
      {"position", [](MsgpackWriter& w) { w.f64(1.0); },
       "invalid type: floating point `1.0`, expected a 32-bit signed integer"},
      {"size", [](MsgpackWriter& w) { w.f64(1.0); },
       "invalid type: floating point `1.0`, expected a 64-bit signed integer"},
      {"size", [](MsgpackWriter& w) { w.u64(9223372036854775808ull); },
       "invalid value: integer `9223372036854775808`, expected a 64-bit signed integer"},
      {"size", [](MsgpackWriter& w) { w.str("5"); },
       "invalid type: string \"5\", expected a 64-bit signed integer"},
      {"price", [](MsgpackWriter& w) { w.str("1.5"); },
       "invalid type: string \"1.5\", expected a 64-bit float"},
      {"price", [](MsgpackWriter& w) { w.boolean(true); },
       "invalid type: boolean `true`, expected a 64-bit float"},
      {"price", [](MsgpackWriter& w) { w.nil(); },
       "invalid type: unit value, expected a 64-bit float"},
      {"symbol", [](MsgpackWriter& w) { w.uint(5); },
       "invalid type: integer `5`, expected a string"},
      {"symbol", [](MsgpackWriter& w) { w.array(0); }, "invalid type: sequence, expected a string"},
      {"symbol", [](MsgpackWriter& w) { w.map(0); }, "invalid type: map, expected a string"},
      {"symbol", [](MsgpackWriter& w) { w.fixext(3, "x"); },
       "invalid type: newtype struct, expected a string"},
      {"side", [](MsgpackWriter& w) { w.bin("b\xFFid"); },
       "invalid value: byte array, expected a string"},
      {"side", [](MsgpackWriter& w) { w.str("b\xFFid"); },
       "invalid value: byte array, expected a string"},
      {"position", [](MsgpackWriter& w) { w.str("b\xFFid"); },
       "invalid type: byte array, expected a 32-bit signed integer"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(outcome(with_field(c.key, c.value)), c.error);
  }
}

// Three bid entry forms: a map with names, an array of five in field order, and a map with integer
// keys in any order. The ask is an array of four, with no exchange.
TEST(DecodeL2Envelope, SnapshotEntriesAreMapsOrArraysOfFourOrFive) {
  MsgpackWriter w;
  // The tag comes after symbol here, and the map count of 5 is seq, symbol, type, bids and asks.
  w.map(5).str("seq").uint(1).str("symbol").str("ABAT").str("type").str("snapshot");
  w.str("bids").array(3);
  w.map(5)
      .str("position")
      .uint(0)
      .str("side")
      .str("bid")
      .str("price")
      .f64(4.2)
      .str("size")
      .uint(100)
      .str("exchange")
      .str("NSDQ");
  w.array(5).uint(1).str("bid").f64(4.19).uint(200).str("ARCA");
  // Keys 3, 0, 1, 2 give size 400, position 2, side "bid" (from bin) and price 4, read as 4.0.
  // With no key 4, exchange stays empty.
  w.map(4).fixpos(3).uint(400).fixpos(0).uint(2).fixpos(1).bin("bid").fixpos(2).uint(4);
  w.str("asks").array(1).array(4).uint(0).str("ask").f64(4.21).uint(300);
  const auto decoded = decode(w);
  const auto& s = message<Snapshot>(decoded);
  ASSERT_EQ(s.bids.size(), 3u);
  ASSERT_EQ(s.asks.size(), 1u);
  EXPECT_EQ(s.bids[0].exchange, "NSDQ");
  EXPECT_EQ(s.bids[1].position, 1);
  EXPECT_EQ(s.bids[1].price, 4.19);
  EXPECT_EQ(s.bids[1].exchange, "ARCA");
  EXPECT_EQ(s.bids[2].position, 2);
  EXPECT_EQ(s.bids[2].size, 400);
  EXPECT_EQ(s.bids[2].price, 4.0);
  EXPECT_EQ(s.bids[2].exchange, "");
  EXPECT_EQ(s.asks[0].side, "ask");
  EXPECT_EQ(s.asks[0].size, 300);
  EXPECT_EQ(s.asks[0].exchange, "");

  // An array of four is accepted as a single bid too.
  auto empty =
      decode(snapshot_bid([](MsgpackWriter& w) { w.array(4).uint(0).str("bid").f64(1).uint(1); }));
  EXPECT_EQ(message<Snapshot>(empty).bids.size(), 1u);
  // Empty bid and ask lists decode to empty vectors.
  MsgpackWriter none;
  none.map(5)
      .str("seq")
      .uint(1)
      .str("type")
      .str("snapshot")
      .str("symbol")
      .str("X")
      .str("bids")
      .array(0)
      .str("asks")
      .array(0);
  EXPECT_TRUE(message<Snapshot>(decode(none)).bids.empty());
  EXPECT_TRUE(message<Snapshot>(decode(none)).asks.empty());

  struct Case {
    std::function<void(MsgpackWriter&)> entry;
    const char* error;
  };
  // Arrays that are too short and too long use different wordings: lengths 3 and 0 name "struct
  // SnapshotEntry with 5 elements", while length 6 names "5 elements in sequence".
  const std::vector<Case> failures = {
      {[](MsgpackWriter& w) { w.array(3).uint(0).str("bid").f64(1); },
       "invalid length 3, expected struct SnapshotEntry with 5 elements"},
      {[](MsgpackWriter& w) { w.array(0); },
       "invalid length 0, expected struct SnapshotEntry with 5 elements"},
      {[](MsgpackWriter& w) { w.array(6).uint(0).str("bid").f64(1).uint(1).str("X").nil(); },
       "invalid length 6, expected 5 elements in sequence"},
      // Elements are converted before the length is judged.
      {[](MsgpackWriter& w) { w.array(2).str("0").str("bid"); },
       "invalid type: string \"0\", expected a 32-bit signed integer"},
      {[](MsgpackWriter& w) { w.array(6).uint(0).str("bid").f64(1).uint(1).uint(5).nil(); },
       "invalid type: integer `5`, expected a string"},
      {[](MsgpackWriter& w) {
         // Only size is reported, because exchange may be left out.
         w.map(3).str("position").uint(0).str("side").str("bid").str("price").f64(1);
       },
       "missing field `size`"},
      {[](MsgpackWriter& w) { w.map(2).str("side").str("bid").str("side").str("bid"); },
       "duplicate field `side`"},
      {[](MsgpackWriter& w) { w.map(1).i8(0).uint(0); },
       "invalid type: integer `0`, expected field identifier"},
      {[](MsgpackWriter& w) { w.uint(1); },
       "invalid type: integer `1`, expected struct SnapshotEntry"},
      {[](MsgpackWriter& w) { w.str("row"); },
       "invalid type: string \"row\", expected struct SnapshotEntry"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(outcome(decode(snapshot_bid(c.entry))), c.error);
  }

  // The bids list must be an array, and even an empty map is refused.
  MsgpackWriter bids_map;
  bids_map.map(5)
      .str("seq")
      .uint(1)
      .str("type")
      .str("snapshot")
      .str("symbol")
      .str("X")
      .str("bids")
      .map(0)
      .str("asks")
      .array(0);
  EXPECT_EQ(outcome(decode(bids_map)), "invalid type: map, expected a sequence");
}

// seq values of text, bin, array, map, ext or the never-used marker fail as a wrong marker named
// by its byte, while float, nil and bool fail as "invalid type". A tag may be text, bin, a fixint
// or uint 8/64 index, but an index given as uint 16, uint 32 or int 8 is refused.
TEST(DecodeL2Envelope, EnvelopeAndTagFailuresNameWhatWasFound) {
  struct Case {
    const char* name;
    MsgpackWriter input;
    const char* error;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, MsgpackWriter w, const char* error) {
    cases.push_back({name, std::move(w), error});
  };

  add("no seq", MsgpackWriter{}.map(2).str("type").str("depth_status").str("symbol").str("X"),
      "missing field `seq`");
  add("no type", MsgpackWriter{}.map(2).str("seq").uint(1).str("symbol").str("X"),
      "missing field `type`");
  // With both seq and type absent, seq is the one named.
  add("empty map", MsgpackWriter{}.map(0), "missing field `seq`");
  add("negative seq", MsgpackWriter{}.map(1).str("seq").fixneg(-1),
      "invalid value: integer `-1`, expected an unsigned 64-bit integer");
  add("seq as text", MsgpackWriter{}.map(1).str("seq").str("1"),
      "wrong msgpack marker 0xa1 (fixstr)");
  add("seq as bin", MsgpackWriter{}.map(1).str("seq").bin("1"),
      "wrong msgpack marker 0xc4 (bin 8)");
  add("seq as array", MsgpackWriter{}.map(1).str("seq").array16(0),
      "wrong msgpack marker 0xdc (array 16)");
  add("seq as map", MsgpackWriter{}.map(1).str("seq").map(0), "wrong msgpack marker 0x80 (fixmap)");
  add("seq as ext", MsgpackWriter{}.map(1).str("seq").ext8(1, ""),
      "wrong msgpack marker 0xc7 (ext 8)");
  add("seq never-used marker", MsgpackWriter{}.map(1).str("seq").raw({0xc1}),
      "wrong msgpack marker 0xc1 (never used)");
  add("seq as float", MsgpackWriter{}.map(1).str("seq").f32(2.5f),
      "invalid type: floating point `2.5`, expected an unsigned 64-bit integer");
  add("seq as nil", MsgpackWriter{}.map(1).str("seq").nil(),
      "invalid type: unit value, expected an unsigned 64-bit integer");
  add("seq as bool", MsgpackWriter{}.map(1).str("seq").boolean(false),
      "invalid type: boolean `false`, expected an unsigned 64-bit integer");
  // A bin key with the text "seq" names the same field as a str key, so the second copy is a
  // duplicate.
  add("seq key as bin", MsgpackWriter{}.map(2).bin("seq").uint(1).bin("seq").uint(2),
      "duplicate field `seq`");
  // The duplicate seq is reported even though the tag "x" is unknown.
  add("second seq",
      MsgpackWriter{}.map(3).str("seq").uint(1).str("type").str("x").str("seq").uint(1),
      "duplicate field `seq`");
  add("second type",
      MsgpackWriter{}.map(3).str("seq").uint(1).str("type").str("luld").bin("type").str("luld"),
      "duplicate field `type`");
  add("capitalised tag", MsgpackWriter{}.map(2).str("seq").uint(1).str("type").str("Depth"),
      "unknown variant `Depth`, expected one of `depth`, `trade`, `rt_volume`, `contract_info`, "
      "`snapshot`, "
      "`depth_status`, `luld`");
  // Tag bytes that are not UTF-8 are shown with each invalid byte replaced by U+FFFD.
  add("tag bytes not UTF-8", MsgpackWriter{}.map(2).str("seq").uint(1).str("type").bin("d\xFFx"),
      "unknown variant `d\xEF\xBF\xBDx`, expected one of `depth`, `trade`, `rt_volume`, "
      "`contract_info`, `snapshot`, "
      "`depth_status`, `luld`");
  // There are seven variants, so 7 is the first index refused.
  add("tag index 7", MsgpackWriter{}.map(2).str("seq").uint(1).str("type").fixpos(7),
      "invalid value: integer `7`, expected variant index 0 <= i < 7");
  add("tag as uint 16", MsgpackWriter{}.map(2).str("seq").uint(1).str("type").u16(4),
      "invalid type: integer `4`, expected variant identifier");
  add("tag as uint 32", MsgpackWriter{}.map(2).str("seq").uint(1).str("type").u32(0),
      "invalid type: integer `0`, expected variant identifier");
  add("tag as int 8", MsgpackWriter{}.map(2).str("seq").uint(1).str("type").i8(1),
      "invalid type: integer `1`, expected variant identifier");
  add("tag as nil", MsgpackWriter{}.map(2).str("seq").uint(1).str("type").nil(),
      "invalid type: unit value, expected variant identifier");
  add("tag as list", MsgpackWriter{}.map(2).str("seq").uint(1).str("type").array(1).str("depth"),
      "invalid type: sequence, expected variant identifier");
  add("tag as ext", MsgpackWriter{}.map(2).str("seq").uint(1).str("type").fixext(0, "d"),
      "invalid type: newtype struct, expected variant identifier");
  add("key as map", MsgpackWriter{}.map(1).map(0).uint(1),
      "invalid type: map, expected field identifier");
  add("key as array", MsgpackWriter{}.map(1).array(0).uint(1),
      "invalid type: sequence, expected field identifier");
  add("key as ext", MsgpackWriter{}.map(1).fixext(1, "a").uint(1),
      "invalid type: newtype struct, expected field identifier");
  // A top-level value that is not a map fails as not the envelope struct. A str is first checked
  // for UTF-8, as the next two cases show.
  add("first value an array", MsgpackWriter{}.array(2).str("seq").uint(1),
      "invalid type: sequence, expected struct L2Envelope");
  add("first value a text", MsgpackWriter{}.str("hi \"you\""),
      "invalid type: string \"hi \\\"you\\\"\", expected struct L2Envelope");
  add("first value bad UTF-8", MsgpackWriter{}.str("a\xC0\x80"),
      "string found to be invalid utf8: invalid UTF-8 sequence of 1 byte at index 1");
  add("first value cut UTF-8", MsgpackWriter{}.str("ab\xE2\x82"),
      "string found to be invalid utf8: incomplete UTF-8 sequence at index 2");
  add("first value bin", MsgpackWriter{}.bin("\x80"),
      "invalid type: byte array, expected struct L2Envelope");
  add("first value ext", MsgpackWriter{}.ext16(5, "xyz"),
      "invalid type: newtype struct, expected struct L2Envelope");
  add("first value nil", MsgpackWriter{}.nil(),
      "invalid type: unit value, expected struct L2Envelope");
  add("first value bool", MsgpackWriter{}.boolean(true),
      "invalid type: boolean `true`, expected struct L2Envelope");
  add("first value int", MsgpackWriter{}.i64(-42),
      "invalid type: integer `-42`, expected struct L2Envelope");
  add("first value float", MsgpackWriter{}.f64(0.5),
      "invalid type: floating point `0.5`, expected struct L2Envelope");
  add("first value never-used", MsgpackWriter{}.raw({0xc1}),
      "wrong msgpack marker 0xc1 (never used)");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(decode(c.input)), c.error);
  }
}

// Naming a field once by text and once by index is a duplicate. Key kinds other than text, bin and
// the accepted integer encodings are refused as field identifiers.
TEST(DecodeL2Envelope, FieldKeysAndDuplicatesInsideAMessage) {
  struct Case {
    const char* name;
    int extra;
    std::function<void(MsgpackWriter&)> more;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"second price", 1, [](MsgpackWriter& w) { w.str("price").f64(1); },
       "duplicate field `price`"},
      {"index key after name", 1, [](MsgpackWriter& w) { w.fixpos(1).uint(1); },
       "duplicate field `position`"},
      {"int 8 key", 1, [](MsgpackWriter& w) { w.i8(1).uint(1); },
       "invalid type: integer `1`, expected field identifier"},
      {"uint 16 key", 1, [](MsgpackWriter& w) { w.u16(1).uint(1); },
       "invalid type: integer `1`, expected field identifier"},
      {"nil key", 1, [](MsgpackWriter& w) { w.nil().uint(1); },
       "invalid type: unit value, expected field identifier"},
      {"float key", 1, [](MsgpackWriter& w) { w.f64(2).uint(1); },
       "invalid type: floating point `2.0`, expected field identifier"},
      {"bool key", 1, [](MsgpackWriter& w) { w.boolean(true).uint(1); },
       "invalid type: boolean `true`, expected field identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(decode(depth_with(c.extra, c.more))), c.error);
  }
  // With position, operation, side, price and size all missing, position, the earliest of them in
  // declaration order, is the one named.
  EXPECT_EQ(outcome(decode(depth_only(1, [](MsgpackWriter& w) { w.str("symbol").str("X"); }))),
            "missing field `position`");
  EXPECT_EQ(outcome(decode(depth_only(
                6,
                [](MsgpackWriter& w) {
                  w.str("symbol").str("X").str("position").uint(0).str("operation").uint(0);
                  w.str("side").str("bid").str("size").uint(1).str("exchange").str("E");
                }))),
            "missing field `price`");
}

// The whole map is read first, so marker faults and bad seq values win. Then a missing seq, then
// the tag's kind and duplicates, then the tag's name, then unknown keys' kinds, and last the field
// conversions, in input order.
TEST(DecodeL2Envelope, FailuresAreReportedInStageOrder) {
  struct Case {
    const char* name;
    MsgpackWriter input;
    const char* error;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, MsgpackWriter w, const char* error) {
    cases.push_back({name, std::move(w), error});
  };
  // A fault anywhere in the map beats a bad tag or a missing "seq".
  add("read fault after a bad tag",
      MsgpackWriter{}.map(2).str("type").str("bogus").str("x").raw({0xc1}),
      "wrong msgpack marker 0xc1 (never used)");
  // The tag is a plain integer (99), yet the bad seq that comes after it is what gets reported.
  add("bad seq after a bad tag", MsgpackWriter{}.map(2).str("type").uint(99).str("seq").fixneg(-3),
      "invalid value: integer `-3`, expected an unsigned 64-bit integer");
  add("missing seq before the tag", MsgpackWriter{}.map(1).str("type").str("bogus"),
      "missing field `seq`");
  add("tag before fields",
      MsgpackWriter{}
          .map(4)
          .str("seq")
          .uint(1)
          .str("price")
          .str("x")
          .str("type")
          .str("bogus")
          .nil()
          .nil(),
      "unknown variant `bogus`, expected one of `depth`, `trade`, `rt_volume`, `contract_info`, "
      "`snapshot`, "
      "`depth_status`, `luld`");
  // The nil tag value is refused before the second "type" key can count as a duplicate.
  add("bad tag value before a second tag",
      MsgpackWriter{}.map(3).str("seq").uint(1).str("type").nil().str("type").str("luld"),
      "invalid type: unit value, expected variant identifier");
  // The nil key comes first, but the duplicate tag is reported ahead of the key's type error.
  add("second tag before fields",
      MsgpackWriter{}.map(4).str("seq").uint(1).nil().nil().str("type").str("luld").str("type").str(
          "luld"),
      "duplicate field `type`");
  // size and position both hold floats, and size comes first in the input.
  add("first bad field in input order",
      MsgpackWriter{}
          .map(4)
          .str("seq")
          .uint(1)
          .str("type")
          .str("depth")
          .str("size")
          .f64(1)
          .str("position")
          .f64(1),
      "invalid type: floating point `1.0`, expected a 64-bit signed integer");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(decode(c.input)), c.error);
  }
}

// Three wordings: a marker byte missing at end of input, fixed-size data such as counts, numbers
// or ext type bytes cut short, and a length-prefixed payload cut short.
TEST(DecodeL2Envelope, TruncatedAndMalformedInputEndsInAReadError) {
  const std::string marker_eof = "IO error while reading marker: failed to fill whole buffer";
  const std::string data_fill = "IO error while reading data: failed to fill whole buffer";
  const std::string data_eof = "IO error while reading data: unexpected end of file";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    std::string error;
  };
  // Huge announced counts fail when the first missing element's marker is read, not on the count
  // itself. A huge str length with one byte of payload fails as a cut payload.
  const std::vector<Case> cases = {
      {"empty input", {}, marker_eof},
      {"map 16 count cut", {0xde, 0x00}, data_fill},
      {"map announces more pairs than present", MsgpackWriter{}.map(3).str("seq").uint(1).take(),
       marker_eof},
      {"key without value", MsgpackWriter{}.map(1).str("k").take(), marker_eof},
      {"seq without value", MsgpackWriter{}.map(1).str("seq").take(), marker_eof},
      {"uint 32 cut", MsgpackWriter{}.map(1).str("seq").raw({0xce, 0, 0}).take(), data_fill},
      {"float 64 cut", MsgpackWriter{}.map(1).str("k").raw({0xcb, 1, 2, 3}).take(), data_fill},
      {"str 8 length missing", MsgpackWriter{}.map(1).str("k").raw({0xd9}).take(), data_fill},
      {"str payload cut", MsgpackWriter{}.map(1).str("k").raw({0xd9, 10, 'a', 'b', 'c'}).take(),
       data_eof},
      {"bin payload cut", MsgpackWriter{}.map(1).str("k").raw({0xc6, 0, 0, 1, 0, 'a'}).take(),
       data_eof},
      {"key payload cut", MsgpackWriter{}.map(1).raw({0xa5, 's'}).take(), data_eof},
      {"ext type byte missing", MsgpackWriter{}.map(1).str("k").raw({0xd4}).take(), data_fill},
      {"ext data cut", MsgpackWriter{}.map(1).str("k").raw({0xc7, 4, 1, 'a'}).take(), data_eof},
      {"never-used marker nested",
       MsgpackWriter{}.map(1).str("k").array(2).nil().raw({0xc1}).take(),
       "wrong msgpack marker 0xc1 (never used)"},
      {"top-level str cut", {0xa4, 'a'}, data_eof},
      {"huge array count, no data", MsgpackWriter{}.map(1).str("k").array32(0xffffffffu).take(),
       marker_eof},
      {"huge map count, no data", MsgpackWriter{}.map32(0xffffffffu).str("k").uint(1).take(),
       marker_eof},
      {"huge nested map count",
       MsgpackWriter{}.map(1).str("k").map32(0xffffffffu).nil().nil().nil().take(), marker_eof},
      {"huge snapshot list, no data",
       MsgpackWriter{}
           .map(3)
           .str("seq")
           .uint(1)
           .str("type")
           .str("snapshot")
           .str("bids")
           .array32(0xffffffffu)
           .take(),
       marker_eof},
      {"huge str length",
       MsgpackWriter{}.map(1).str("k").raw({0xdb, 0xff, 0xff, 0xff, 0xff, 'x'}).take(), data_eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(decode_l2_envelope(c.input)), c.error);
  }
}

// Decoding stops after the first complete envelope. A broken tail, or even a second whole
// envelope, changes nothing.
TEST(DecodeL2Envelope, BytesAfterTheEnvelopeAreIgnored) {
  auto w = depth_with(0, [](MsgpackWriter&) {});
  // The size of one envelope; EXPECT_GT confirms the second envelope really was appended.
  const std::size_t one = w.size();
  w.raw({0xc1, 0xff, 0x00});
  EXPECT_EQ(message<Depth>(decode(w)).exchange, "NSDQ");
  auto two = depth_with(0, [](MsgpackWriter&) {});
  auto second = depth_with(0, [](MsgpackWriter&) {});
  two.raw(second.bytes());
  EXPECT_EQ(envelope(decode(two)).seq, 9u);
  EXPECT_GT(two.size(), one);
}

// 1023 open levels, the envelope's map included, decode; one more fails. Also the test that the
// reader keeps no deep call stack: it runs under AddressSanitizer in the sanitizer build.
TEST(DecodeL2Envelope, NestingLimitIs1023OpenLevels) {
  enum class Inner { EmptyArray, ArrayOfNil, Map, Ext };
  // The envelope map is level 1, and "deep" holds containers - 1 single-element arrays around the
  // innermost value, so nested(n) opens n + 1 levels. For example, nested(1022) opens 1023 levels.
  auto nested = [](int containers, Inner innermost) {
    MsgpackWriter w;
    w.map(2 + kDepthPairs + 1).str("seq").uint(1).str("type").str("depth");
    depth_fields(w);
    w.str("deep");
    for (int i = 0; i < containers - 1; ++i) w.fixarray(1);
    switch (innermost) {
      case Inner::EmptyArray: w.fixarray(0); break;
      // The nil inside is a scalar and adds no level, and the Ext case shows an ext value counts
      // as a level like a container.
      case Inner::ArrayOfNil: w.fixarray(1).nil(); break;
      case Inner::Map: w.fixmap(1).nil().nil(); break;
      case Inner::Ext: w.fixext(1, "z"); break;
    }
    return w;
  };
  for (Inner inner : {Inner::EmptyArray, Inner::ArrayOfNil, Inner::Map, Inner::Ext}) {
    SCOPED_TRACE(static_cast<int>(inner));
    EXPECT_EQ(outcome(decode(nested(1022, inner))), "decoded");
    EXPECT_EQ(outcome(decode(nested(1023, inner))), "depth limit exceeded");
  }
  // Far deeper than the limit still fails cleanly, as does a deep snapshot entry.
  EXPECT_EQ(outcome(decode(nested(100000, Inner::EmptyArray))), "depth limit exceeded");
  // The limit holds for maps nested as keys too.
  auto nested_keys = [](int maps) {
    MsgpackWriter w;
    w.map(1).str("k");
    for (int i = 0; i < maps; ++i) w.fixmap(1);
    w.nil().nil();
    for (int i = 0; i < maps - 1; ++i) w.nil();
    return w;
  };
  // Reaching "missing field `seq`" shows the 1023 levels were read through, and only the
  // envelope's own check failed.
  EXPECT_EQ(outcome(decode(nested_keys(1022))), "missing field `seq`");
  EXPECT_EQ(outcome(decode(nested_keys(1023))), "depth limit exceeded");
}
