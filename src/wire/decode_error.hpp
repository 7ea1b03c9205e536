// The texts of L2DecodeError, built only when decoding fails.
//
// Choices of our own inside the fixed templates:
// - a float is written in its shortest round-trip form, with ".0" added when that form is a
//   plain integer ("floating point `1.0`", "floating point `1.5`", "floating point `1e+300`",
//   "floating point `inf`", "floating point `nan`");
// - a text is written between double quotes with \" \\ \n \r \t \0 escaped and other control
//   characters as \u{XX} ("string \"ab\\\"c\"");
// - the numeric types are named "an unsigned 64-bit integer", "a 32-bit signed integer",
//   "a 64-bit signed integer" and "a 64-bit float";
// - a marker is named by its byte and its MessagePack format name ("0xd9 (str 8)",
//   "0xc1 (never used)");
// - a UTF-8 fault is described by its index ("invalid UTF-8 sequence of 1 byte at index 0",
//   "incomplete UTF-8 sequence at index 2").
#pragma once

#include "wire/buffered_value.hpp"
#include "wire/l2_decode.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwell::wire::decode_error {

inline constexpr std::string_view kU64 = "an unsigned 64-bit integer";
inline constexpr std::string_view kI32 = "a 32-bit signed integer";
inline constexpr std::string_view kI64 = "a 64-bit signed integer";
inline constexpr std::string_view kF64 = "a 64-bit float";
inline constexpr std::string_view kString = "a string";
inline constexpr std::string_view kSequence = "a sequence";
inline constexpr std::string_view kFieldIdentifier = "field identifier";
inline constexpr std::string_view kVariantIdentifier = "variant identifier";
inline constexpr std::string_view kVariantIndex = "variant index 0 <= i < 7";
inline constexpr std::string_view kEnvelope = "struct L2Envelope";
inline constexpr std::string_view kSnapshotEntry = "struct SnapshotEntry";
inline constexpr std::string_view kSnapshotEntryLength = "struct SnapshotEntry with 5 elements";
inline constexpr std::string_view kFillWholeBuffer = "failed to fill whole buffer";
inline constexpr std::string_view kUnexpectedEof = "unexpected end of file";

// How a found value is described: "integer `5`", "floating point `1.5`", "boolean `true`",
// "string \"x\"", "byte array", "unit value", "sequence", "map" or "newtype struct".
std::string describe(const BufferedValue& v);

std::string format_float(double f);
std::string quote_text(std::string_view text);
std::string marker_name(std::uint8_t marker);

L2DecodeError invalid_type(const BufferedValue& found, std::string_view expected);
L2DecodeError invalid_value(const BufferedValue& found, std::string_view expected);
L2DecodeError invalid_length(std::uint64_t length, std::string_view expected);
L2DecodeError missing_field(std::string_view name);
L2DecodeError duplicate_field(std::string_view name);
// `tag` is shown as it came; bytes that are not UTF-8 get replacement characters.
L2DecodeError unknown_variant(std::string_view tag);
L2DecodeError marker_read(std::string_view reason);
L2DecodeError data_read(std::string_view reason);
L2DecodeError wrong_marker(std::uint8_t marker);
L2DecodeError invalid_utf8(std::string_view bytes);
L2DecodeError depth_limit_exceeded();

}  // namespace tarnwell::wire::decode_error
