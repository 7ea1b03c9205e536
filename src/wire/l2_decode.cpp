// decode_l2_envelope: the direct path for the relay's own shape, else the two stages (the
// envelope's map into buffered values, then the message from them), which decide every failure.
#include "wire/l2_decode.hpp"

#include "wire/decode_error.hpp"
#include "wire/l2_decode_paths.hpp"
#include "wire/l2_field_names.hpp"
#include "wire/msgpack_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace tarnwell::wire {

namespace {

using namespace field_names;

namespace de = decode_error;
using Names = std::span<const std::string_view>;

// Records `e` as the failure; always false, so that `return fail(err, ...)` ends a conversion.
bool fail(L2DecodeError& err, L2DecodeError e) {
  err = std::move(e);
  return false;
}

// The largest size_t is never a real value index. It serves as "skip no key" for snapshot entries
// and as "no type key seen yet".
constexpr std::size_t kNoKey = std::numeric_limits<std::size_t>::max();
constexpr int kUnknownField = -1;

// ---- conversions of one buffered value to a field's type -------------------------------------

bool to_i32(const BufferedValue& v, std::int32_t& out, L2DecodeError& err) {
  // An unsigned value past INT32_MAX, e.g. 3000000000, is an invalid value rather than an invalid
  // type. Only non-integers get invalid type.
  if (is_unsigned(v.kind)) {
    if (v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return fail(err, de::invalid_value(v, de::kI32));
    out = static_cast<std::int32_t>(v.u);
    return true;
  }
  if (is_signed(v.kind)) {
    // Signed values are range-checked on both sides, so -2147483649 is rejected.
    if (v.i < std::numeric_limits<std::int32_t>::min() ||
        v.i > std::numeric_limits<std::int32_t>::max())
      return fail(err, de::invalid_value(v, de::kI32));
    out = static_cast<std::int32_t>(v.i);
    return true;
  }
  return fail(err, de::invalid_type(v, de::kI32));
}

bool to_i64(const BufferedValue& v, std::int64_t& out, L2DecodeError& err) {
  // Only unsigned values can overflow an int64: 2^63 fails, while 2^63-1 is accepted.
  if (is_unsigned(v.kind)) {
    if (v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(err, de::invalid_value(v, de::kI64));
    out = static_cast<std::int64_t>(v.u);
    return true;
  }
  if (is_signed(v.kind)) {
    out = v.i;
    return true;
  }
  return fail(err, de::invalid_type(v, de::kI64));
}

bool to_f64(const BufferedValue& v, double& out, L2DecodeError& err) {
  // Any integer kind is accepted and converted, so a large value rounds: 2^53+1 becomes 2^53.
  if (is_unsigned(v.kind)) out = static_cast<double>(v.u);
  else if (is_signed(v.kind)) out = static_cast<double>(v.i);
  else if (is_float(v.kind)) out = v.f;
  else return fail(err, de::invalid_type(v, de::kF64));
  return true;
}

bool to_text(const BufferedValue& v, std::string& out, L2DecodeError& err) {
  if (v.kind == ValueKind::Text) {
    out.assign(v.bytes());
    return true;
  }
  // A bin is accepted as text only when its bytes are valid UTF-8. Otherwise it is an invalid
  // value.
  if (v.kind == ValueKind::Bytes) {
    if (!core::is_valid_utf8(v.bytes())) return fail(err, de::invalid_value(v, de::kString));
    out.assign(v.bytes());
    return true;
  }
  return fail(err, de::invalid_type(v, de::kString));
}

bool to_optional_text(const BufferedValue& v, std::optional<std::string>& out, L2DecodeError& err) {
  if (v.kind == ValueKind::Nil) {
    out.reset();
    return true;
  }
  // emplace gives `out` an empty string first; to_text only assigns on success.
  return to_text(v, out.emplace(), err);
}

// ---- struct reading by key --------------------------------------------------------------------

bool same_name(std::string_view name, std::string_view key) {
  if (name.size() != key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i)
    if (name[i] != key[i]) return false;
  return true;
}

// The field a key names: its index, or kUnknownField for a key to skip.
bool match_key(const BufferedValue& key, Names names, int& field, L2DecodeError& err) {
  // Names are compared in declared order and the first match wins. An unrecognised name is skipped
  // rather than rejected.
  if (key.is_text_or_bytes()) {
    const std::string_view k = key.bytes();
    field = kUnknownField;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (same_name(names[i], k)) {
        field = static_cast<int>(i);
        break;
      }
    }
    return true;
  }
  // Only the U8 and U64 kinds act as numeric keys; other integer kinds fall through to invalid
  // type. An index past the names is skipped: key 2 picks field 2 of five, key 9 is ignored.
  if (key.kind == ValueKind::U8 || key.kind == ValueKind::U64) {
    field = key.u < names.size() ? static_cast<int>(key.u) : kUnknownField;
    return true;
  }
  return fail(err, de::invalid_type(key, de::kFieldIdentifier));
}

// Walks `pairs` in order (leaving out the pair whose key sits at `skip_key`), hands each field's
// value to `set(field, value_index)` once, then reports the first absent required field in
// declared order. `required` has bit i set when field i must be present.
template <class Set>
bool read_fields(const BufferedPairs& pairs, std::size_t skip_key, Names names,
                 std::uint32_t required, L2DecodeError& err, Set&& set) {
  // One bit per field, so this works for at most 32 names.
  std::uint32_t seen = 0;
  for (const auto& pair : pairs) {
    // The "type" pair is left out so it is never matched as a field of the variant.
    if (pair.key_index == skip_key) continue;
    int field;
    if (!match_key(pair.key, names, field, err)) return false;
    if (field == kUnknownField) continue;
    const std::uint32_t bit = 1u << field;
    // A repeated field fails before its second value is converted.
    if (seen & bit) return fail(err, de::duplicate_field(names[field]));
    seen |= bit;
    if (!set(field, pair.value_index)) return false;
  }
  const std::uint32_t absent = required & ~seen;
  // countr_zero picks the lowest missing bit, the first absent field in declared order. With
  // required 0b01111 and seen 0b00101, absent is 0b01010 and field 1 is reported.
  if (absent != 0) return fail(err, de::missing_field(names[std::countr_zero(absent)]));
  return true;
}

// ---- snapshot entries -------------------------------------------------------------------------

constexpr std::uint32_t kEntryRequired = 0b01111;
// Never reserve more than 1 MiB of entries ahead.
constexpr std::size_t kMaxEntriesReserved = (1u << 20) / sizeof(SnapshotEntry);

// The field numbers follow kEntryFields order; 4 and anything above it land on exchange.
bool set_entry_field(SnapshotEntry& e, int field, const BufferedValue& v, L2DecodeError& err) {
  switch (field) {
    case 0: return to_i32(v, e.position, err);
    case 1: return to_text(v, e.side, err);
    case 2: return to_f64(v, e.price, err);
    case 3: return to_i64(v, e.size, err);
    default: return to_text(v, e.exchange, err);
  }
}

bool to_entry(const BufferedValue* values, std::size_t index, SnapshotEntry& out,
              L2DecodeError& err) {
  const BufferedValue& v = values[index];
  // In map form, fields 0–3 are required and field 4 (exchange) may be left out.
  if (v.kind == ValueKind::Map) {
    return read_fields(
        BufferedPairs::of_map(values, index), kNoKey, kEntryFields, kEntryRequired, err,
        [&](int field, std::size_t at) { return set_entry_field(out, field, values[at], err); });
  }
  if (v.kind == ValueKind::List) {
    // In list form, elements are converted by position and those past the fifth are not converted.
    // The length is checked only after the loop, so a bad earlier element is reported first. Three
    // elements are converted and then fail with length 3; six elements convert five and then fail.
    int field = 0;
    for (std::size_t at : BufferedList(values, index)) {
      if (field == static_cast<int>(kEntryFields.size())) break;
      if (!set_entry_field(out, field, values[at], err)) return false;
      ++field;
    }
    if (v.length < 4) return fail(err, de::invalid_length(v.length, de::kSnapshotEntryLength));
    if (v.length > 5) return fail(err, de::invalid_length(v.length, "5 elements in sequence"));
    return true;
  }
  return fail(err, de::invalid_type(v, de::kSnapshotEntry));
}

bool to_entries(const BufferedValue* values, std::size_t index, std::vector<SnapshotEntry>& out,
                L2DecodeError& err) {
  const BufferedValue& v = values[index];
  if (v.kind != ValueKind::List) return fail(err, de::invalid_type(v, de::kSequence));
  // A count claimed by the input is capped before reserving; the vector still grows as entries
  // actually arrive.
  out.reserve(std::min<std::size_t>(v.length, kMaxEntriesReserved));
  for (std::size_t at : BufferedList(values, index)) {
    // Each entry is built in place at the back of `out` and then filled.
    if (!to_entry(values, at, out.emplace_back(), err)) return false;
  }
  return true;
}

// ---- the seven variants -----------------------------------------------------------------------

// Reads the fields of one variant into `out` (an L2Message holding that variant).
template <class Message, std::size_t N, class Set>
bool read_message(const BufferedPairs& pairs, std::size_t tag_key,
                  const std::array<std::string_view, N>& names, std::uint32_t required,
                  L2Message& out, L2DecodeError& err, Set&& set) {
  // Whatever `out` held is replaced by a default Message, so fields that are absent keep their
  // defaults.
  Message& m = out.emplace<Message>();
  return read_fields(pairs, tag_key, names, required, err, [&](int field, std::size_t at) {
    // The value's index is passed along for Snapshot, whose entries are nested values walked in
    // the flat array.
    return set(m, field, pairs.values()[at], at);
  });
}

bool read_variant(int variant, const BufferedPairs& pairs, std::size_t tag_key, L2Message& out,
                  L2DecodeError& err) {
  const BufferedValue* vs = pairs.values();
  switch (variant) {
    case 0:
      // Fields 0–5 are required; field 6 (exchange) is optional.
      return read_message<Depth>(pairs, tag_key, kDepthFields, 0b0111111, out, err,
                                 [&](Depth& m, int f, const BufferedValue& v, std::size_t) {
                                   switch (f) {
                                     case 0: return to_text(v, m.symbol, err);
                                     case 1: return to_i32(v, m.position, err);
                                     case 2: return to_i32(v, m.operation, err);
                                     case 3: return to_text(v, m.side, err);
                                     case 4: return to_f64(v, m.price, err);
                                     case 5: return to_i64(v, m.size, err);
                                     default: return to_text(v, m.exchange, err);
                                   }
                                 });
    case 1:
      // Exchange, field 4, is optional.
      return read_message<Trade>(pairs, tag_key, kTradeFields, 0b01111, out, err,
                                 [&](Trade& m, int f, const BufferedValue& v, std::size_t) {
                                   switch (f) {
                                     case 0: return to_text(v, m.symbol, err);
                                     case 1: return to_text(v, m.time, err);
                                     case 2: return to_f64(v, m.price, err);
                                     case 3: return to_i64(v, m.size, err);
                                     default: return to_text(v, m.exchange, err);
                                   }
                                 });
    case 2:
      return read_message<RtVolume>(pairs, tag_key, kRtVolumeFields, 0b111, out, err,
                                    [&](RtVolume& m, int f, const BufferedValue& v, std::size_t) {
                                      switch (f) {
                                        case 0: return to_text(v, m.symbol, err);
                                        case 1: return to_f64(v, m.total_volume, err);
                                        default: return to_f64(v, m.vwap, err);
                                      }
                                    });
    case 3:
      return read_message<ContractInfo>(
          pairs, tag_key, kContractFields, 0b1111, out, err,
          [&](ContractInfo& m, int f, const BufferedValue& v, std::size_t) {
            switch (f) {
              case 0: return to_text(v, m.symbol, err);
              case 1: return to_text(v, m.long_name, err);
              case 2: return to_text(v, m.industry, err);
              default: return to_text(v, m.category, err);
            }
          });
    case 4:
      return read_message<Snapshot>(
          pairs, tag_key, kSnapshotFields, 0b111, out, err,
          [&](Snapshot& m, int f, const BufferedValue& v, std::size_t at) {
            switch (f) {
              case 0: return to_text(v, m.symbol, err);
              case 1: return to_entries(vs, at, m.bids, err);
              default: return to_entries(vs, at, m.asks, err);
            }
          });
    case 5:
      return read_message<DepthStatus>(
          pairs, tag_key, kStatusFields, 0b11, out, err,
          [&](DepthStatus& m, int f, const BufferedValue& v, std::size_t) {
            return f == 0 ? to_text(v, m.symbol, err) : to_text(v, m.message, err);
          });
    default:
      // The indicator, field 3, is optional and may also be nil.
      return read_message<Luld>(pairs, tag_key, kLuldFields, 0b0111, out, err,
                                [&](Luld& m, int f, const BufferedValue& v, std::size_t) {
                                  switch (f) {
                                    case 0: return to_text(v, m.symbol, err);
                                    case 1: return to_f64(v, m.limit_up, err);
                                    case 2: return to_f64(v, m.limit_down, err);
                                    default: return to_optional_text(v, m.indicator, err);
                                  }
                                });
  }
}

// The variant that the value of "type" selects.
bool resolve_tag(const BufferedValue& v, int& variant, L2DecodeError& err) {
  // The index of the matching name in kTags is the variant number, so a numeric tag 1 and the name
  // kTags[1] select the same variant.
  if (v.is_text_or_bytes()) {
    const std::string_view tag = v.bytes();
    for (std::size_t i = 0; i < kTags.size(); ++i) {
      if (same_name(kTags[i], tag)) {
        variant = static_cast<int>(i);
        return true;
      }
    }
    return fail(err, de::unknown_variant(tag));
  }
  if (v.kind == ValueKind::U8 || v.kind == ValueKind::U64) {
    // The numeric form is limited to the U8 and U64 kinds and must be below the number of tags.
    if (v.u >= kTags.size()) return fail(err, de::invalid_value(v, de::kVariantIndex));
    variant = static_cast<int>(v.u);
    return true;
  }
  return fail(err, de::invalid_type(v, de::kVariantIdentifier));
}

// The second stage, into `out`.
bool read_l2message(const BufferedPairs& entries, L2Message& out, L2DecodeError& err) {
  std::size_t tag_key = kNoKey;
  int variant = 0;
  // Every pair is scanned for "type" before any field is read, so the tag may come after the
  // fields. A second "type" fails as a duplicate before its value is resolved.
  for (const auto& pair : entries) {
    if (!pair.key.names("type")) continue;
    if (tag_key != kNoKey) return fail(err, de::duplicate_field("type"));
    tag_key = pair.key_index;
    if (!resolve_tag(pair.value, variant, err)) return false;
  }
  // The variant's fields are read only after the tag has been found and resolved.
  if (tag_key == kNoKey) return fail(err, de::missing_field("type"));
  return read_variant(variant, entries, tag_key, out, err);
}

// ---- the first stage: the envelope's map ------------------------------------------------------

// "seq", read straight from the input rather than from a buffered value.
bool read_seq(MsgpackReader& in, std::uint64_t& seq) {
  std::uint8_t marker;
  if (!in.read_marker(marker)) return false;
  // Only scalar markers can hold the number; a str, array or map fails as a wrong marker before
  // any header is read.
  if (marker_family(marker) != MarkerFamily::Scalar) return in.fail(de::wrong_marker(marker));
  BufferedValue v;
  if (!in.read_header(marker, v)) return false;
  if (is_unsigned(v.kind)) {
    seq = v.u;
    return true;
  }
  if (is_signed(v.kind)) {
    // Negative signed values are rejected. A non-negative one, e.g. int 8 holding 5, is accepted
    // as seq 5.
    if (v.i < 0) return in.fail(de::invalid_value(v, de::kU64));
    seq = static_cast<std::uint64_t>(v.i);
    return true;
  }
  return in.fail(de::invalid_type(v, de::kU64));
}

// The failure for a first value that is not a map, its header already read.
L2DecodeError not_an_envelope(MsgpackReader& in, std::uint8_t marker, BufferedValue& v) {
  const MarkerFamily family = marker_family(marker);
  // For a str or bin the payload is read so the error can show the string. A str whose payload
  // came back as Bytes is reported as invalid UTF-8 rather than as the wrong type, and a failed
  // payload read reports that failure.
  if (family == MarkerFamily::Str || family == MarkerFamily::Bin) {
    if (!in.read_payload(v)) return in.take_failure();
    if (family == MarkerFamily::Str && v.kind == ValueKind::Bytes)
      return de::invalid_utf8(v.bytes());
  }
  return de::invalid_type(v, de::kEnvelope);
}

// Reads the envelope's map: "seq" into `seq`, every other pair into `set_aside`.
bool read_envelope_map(MsgpackReader& in, BufferedValues& set_aside, std::uint64_t& seq,
                       std::size_t& pairs) {
  std::uint8_t marker;
  if (!in.read_marker(marker)) return false;
  BufferedValue head;
  head.length = 0;
  if (!in.read_header(marker, head)) return false;
  if (head.kind != ValueKind::Map) return in.fail(not_an_envelope(in, marker, head));

  // The envelope's map is the first open level.
  constexpr unsigned kEnvelopeLevels = 1;
  bool have_seq = false;
  for (std::uint32_t n = 0; n < head.length; ++n) {
    std::uint8_t key_marker;
    if (!in.read_marker(key_marker)) return false;
    // The key gets its slot before its header is read. Its index `k` is the key_index the second
    // stage sees, and `end` one past it marks a key with no nested values.
    const std::size_t k = set_aside.emplace(in.remaining());
    BufferedValue& key = set_aside[k];
    key.length = 0;
    key.ext_type = 0;
    key.end = k + 1;
    if (!in.read_header(key_marker, key)) return false;
    switch (key.kind) {
      case ValueKind::List:
      case ValueKind::Map:
      // Container keys are rejected at once; other scalars are buffered and judged by match_key in
      // the second stage.
      case ValueKind::Ext: return in.fail(de::invalid_type(key, de::kFieldIdentifier));
      case ValueKind::Text:
      case ValueKind::Bytes:
        if (!in.read_payload(key)) return false;
        // The "seq" key's slot is popped, so seq never enters `set_aside` and is not counted in
        // `pairs`.
        if (key.bytes() == "seq") {
          set_aside.pop_back();
          if (have_seq) return in.fail(de::duplicate_field("seq"));
          if (!read_seq(in, seq)) return false;
          have_seq = true;
          continue;
        }
        break;
      default: break;
    }
    // The value is buffered right after its key, and only buffered pairs are counted.
    if (!in.read_value(set_aside, kEnvelopeLevels)) return false;
    ++pairs;
  }
  // The missing-seq check comes after all pairs, so an earlier read failure is reported instead.
  if (!have_seq) return in.fail(de::missing_field("seq"));
  return true;
}

}  // namespace

L2MessageResult deserialize_l2message(const BufferedPairs& entries) {
  // The result starts out holding a default L2Message; on failure the error is returned in its
  // place.
  L2MessageResult result{std::in_place_type<L2Message>};
  L2DecodeError err;
  if (!read_l2message(entries, std::get<L2Message>(result), err)) return err;
  return result;
}

L2DecodeResult decode_l2_envelope(std::span<const std::uint8_t> bytes) {
  L2DecodeResult result{std::in_place_type<L2Envelope>};
  // If the direct path declines, the two-stage path starts over from the same bytes with a fresh
  // envelope, and this result is discarded.
  if (decode_l2_envelope_directly(bytes, std::get<L2Envelope>(result))) return result;
  return decode_l2_envelope_in_two_stages(bytes);
}

L2DecodeResult decode_l2_envelope_in_two_stages(std::span<const std::uint8_t> bytes) {
  MsgpackReader in(bytes);
  BufferedValues set_aside;
  std::size_t pairs = 0;
  L2DecodeResult result{std::in_place_type<L2Envelope>};
  L2Envelope& env = std::get<L2Envelope>(result);
  if (!read_envelope_map(in, set_aside, env.seq, pairs)) return in.take_failure();
  L2DecodeError err;
  // The buffered pairs start at index 0 of `set_aside` and exclude seq.
  if (!read_l2message(BufferedPairs(set_aside.data(), 0, pairs), env.message, err)) return err;
  return result;
}

}  // namespace tarnwell::wire
