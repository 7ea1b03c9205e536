/*
 * Builds the texts of L2DecodeError from the pieces a decoder reports. describe turns a buffered
 * value into a short phrase, using format_float for floats and quote_text for strings. marker_name
 * gives a MessagePack marker byte as hex plus its format name. Each builder joins these pieces
 * into a fixed template. Every call builds a fresh string and keeps no state.
 */
#include "wire/decode_error.hpp"

#include "core/utf8.hpp"

#include <charconv>
#include <cmath>

namespace tarnwell::wire::decode_error {

std::string format_float(double f) {
  // NaN and the infinities are named here because "inf" has no '.' or 'e', so the check below
  // would otherwise turn it into "inf.0".
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a format argument std::to_chars writes the shortest form that reads back to the same
  // double: 1.0 gives "1", 1e300 gives "1e+300".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  std::string out(buf, end);
  // "1" has neither '.' nor 'e' and becomes "1.0"; "1.5" and "1e+300" are left as they are.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string quote_text(std::string_view text) {
  std::string out;
  // The two extra bytes are for the quotes; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string describe(const BufferedValue& v) {
  switch (v.kind) {
    case ValueKind::U8:
    case ValueKind::U16:
    case ValueKind::U32:
    // Unsigned kinds are printed from `u` and signed kinds from `i`, so a stored -3 reads "integer
    // `-3`".
    case ValueKind::U64: return "integer `" + std::to_string(v.u) + "`";
    case ValueKind::I8:
    case ValueKind::I16:
    case ValueKind::I32:
    case ValueKind::I64: return "integer `" + std::to_string(v.i) + "`";
    case ValueKind::F32:
    // Both float widths are held in `f` and printed as a double.
    case ValueKind::F64: return "floating point `" + format_float(v.f) + "`";
    case ValueKind::Bool: return v.b ? "boolean `true`" : "boolean `false`";
    case ValueKind::Nil: return "unit value";
    case ValueKind::Text: return "string " + quote_text(v.bytes());
    case ValueKind::Bytes: return "byte array";
    case ValueKind::List: return "sequence";
    case ValueKind::Map: return "map";
    case ValueKind::Ext: return "newtype struct";
  }
  // Only reached for a kind outside the listed enumerators.
  return "unknown value";
}

std::string marker_name(std::uint8_t m) {
  auto hex = [](std::uint8_t b) {
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string{'0', 'x', kHex[b >> 4], kHex[b & 0xf]};
  };
  const char* name = nullptr;
  // The single-byte MessagePack ranges are tested first. Whatever reaches the else branch lies in
  // 0xc0–0xdf.
  if (m <= 0x7f) name = "positive fixint";
  else if (m <= 0x8f) name = "fixmap";
  else if (m <= 0x9f) name = "fixarray";
  else if (m <= 0xbf) name = "fixstr";
  else if (m >= 0xe0) name = "negative fixint";
  else {
    static constexpr const char* kNames[] = {
        "nil",      "never used", "false",    "true",      "bin 8",    "bin 16", "bin 32",
        "ext 8",    "ext 16",     "ext 32",   "float 32",  "float 64", "uint 8", "uint 16",
        "uint 32",  "uint 64",    "int 8",    "int 16",    "int 32",   "int 64", "fixext 1",
        "fixext 2", "fixext 4",   "fixext 8", "fixext 16", "str 8",    "str 16", "str 32",
        "array 16", "array 32",   "map 16",   "map 32"};
    // 0xc0–0xdf is 32 markers, one kNames entry each in marker order. For example 0xd9 - 0xc0 = 25
    // picks "str 8".
    name = kNames[m - 0xc0];
  }
  return hex(m) + " (" + name + ")";
}

L2DecodeError invalid_type(const BufferedValue& found, std::string_view expected) {
  return {"invalid type: " + describe(found) + ", expected " + std::string(expected)};
}

L2DecodeError invalid_value(const BufferedValue& found, std::string_view expected) {
  return {"invalid value: " + describe(found) + ", expected " + std::string(expected)};
}

L2DecodeError invalid_length(std::uint64_t length, std::string_view expected) {
  return {"invalid length " + std::to_string(length) + ", expected " + std::string(expected)};
}

L2DecodeError missing_field(std::string_view name) {
  return {"missing field `" + std::string(name) + "`"};
}

L2DecodeError duplicate_field(std::string_view name) {
  return {"duplicate field `" + std::string(name) + "`"};
}

L2DecodeError unknown_variant(std::string_view tag) {
  return {"unknown variant `" + core::utf8_lossy(tag) +
          "`, expected one of `depth`, `trade`, `rt_volume`, `contract_info`, `snapshot`, "
          "`depth_status`, `luld`"};
}

L2DecodeError marker_read(std::string_view reason) {
  return {"IO error while reading marker: " + std::string(reason)};
}

L2DecodeError data_read(std::string_view reason) {
  return {"IO error while reading data: " + std::string(reason)};
}

L2DecodeError wrong_marker(std::uint8_t marker) {
  return {"wrong msgpack marker " + marker_name(marker)};
}

L2DecodeError invalid_utf8(std::string_view bytes) {
  core::Utf8Fault fault;
  // Called for the fault it fills in; the validity flag it returns is not used here.
  core::is_valid_utf8(bytes, &fault);
  return {"string found to be invalid utf8: " + core::describe_utf8_fault(fault)};
}

L2DecodeError depth_limit_exceeded() { return {"depth limit exceeded"}; }

}  // namespace tarnwell::wire::decode_error
