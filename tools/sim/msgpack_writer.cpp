/*
 * Encodes MessagePack values into the byte vector out_, appending each marker byte and then its
 * big-endian length or value and any payload. The compact writers (uint, integer, str, bin, array,
 * map, ext) compare the value or size against each form's limit in ascending order and hand off to
 * the exact writer for the first form that fits. The exact writers emit their form
 * unconditionally, masking or cutting down what does not fit. array and map write only headers, so
 * the caller must follow them with the stated number of elements or pairs; every writer returns
 * *this for chaining.
 */
#include "sim/msgpack_writer.hpp"

#include <cassert>
#include <cstring>

namespace tarnwell::sim {

// Writes the low `width` bytes of v, most significant first, with k counting down from width-1 to
// 0: be(0x1234, 2) pushes 0x12 then 0x34, and bits above width*8 are dropped.
void MsgpackWriter::be(std::uint64_t v, unsigned width) {
  for (unsigned k = width; k-- > 0;) out_.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

void MsgpackWriter::append(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

MsgpackWriter& MsgpackWriter::nil() {
  byte(0xc0);
  return *this;
}
MsgpackWriter& MsgpackWriter::boolean(bool v) {
  byte(v ? 0xc3 : 0xc2);
  return *this;
}

MsgpackWriter& MsgpackWriter::uint(std::uint64_t v) {
  // The limits ascend, so the first one that fits gives the shortest form: 200 fails the fixint
  // test and becomes cc c8, and 300 becomes cd 01 2c.
  if (v <= 0x7f) return fixpos(static_cast<std::uint8_t>(v));
  if (v <= 0xff) return u8(static_cast<std::uint8_t>(v));
  if (v <= 0xffff) return u16(static_cast<std::uint16_t>(v));
  if (v <= 0xffffffffu) return u32(static_cast<std::uint32_t>(v));
  return u64(v);
}

MsgpackWriter& MsgpackWriter::integer(std::int64_t v) {
  // Non-negative values take the unsigned forms, so 5 is the single byte 05. Negatives go by
  // range: -5 gives fb and -100 gives d0 9c.
  if (v >= 0) return uint(static_cast<std::uint64_t>(v));
  if (v >= -32) return fixneg(static_cast<std::int8_t>(v));
  if (v >= INT8_MIN) return i8(static_cast<std::int8_t>(v));
  if (v >= INT16_MIN) return i16(static_cast<std::int16_t>(v));
  if (v >= INT32_MIN) return i32(static_cast<std::int32_t>(v));
  return i64(v);
}

MsgpackWriter& MsgpackWriter::str(std::string_view s) {
  // Sizes count bytes of the view, not characters; 31 is the most that the five-bit fixstr length
  // can hold.
  if (s.size() <= 31) return fixstr(s);
  if (s.size() <= 0xff) return str8(s);
  if (s.size() <= 0xffff) return str16(s);
  return str32(s);
}

MsgpackWriter& MsgpackWriter::bin(std::span<const std::uint8_t> b) {
  // Views the bytes as a string_view so that both overloads share one size dispatch.
  return bin({reinterpret_cast<const char*>(b.data()), b.size()});
}

MsgpackWriter& MsgpackWriter::bin(std::string_view b) {
  // bin has no fixed short form, so even an empty payload costs the header c4 00.
  if (b.size() <= 0xff) return bin8(b);
  if (b.size() <= 0xffff) return bin16(b);
  return bin32(b);
}

MsgpackWriter& MsgpackWriter::array(std::uint32_t n) {
  // Writes only a header: 3 gives 93 and 16 gives dc 00 10, and the caller then writes that many
  // elements.
  if (n <= 15) return fixarray(static_cast<std::uint8_t>(n));
  if (n <= 0xffff) return array16(static_cast<std::uint16_t>(n));
  return array32(n);
}

MsgpackWriter& MsgpackWriter::map(std::uint32_t n) {
  // The count is of key-value pairs, so the caller writes 2n values after it.
  if (n <= 15) return fixmap(static_cast<std::uint8_t>(n));
  if (n <= 0xffff) return map16(static_cast<std::uint16_t>(n));
  return map32(n);
}

MsgpackWriter& MsgpackWriter::ext(std::int8_t type, std::span<const std::uint8_t> data) {
  std::string_view d{reinterpret_cast<const char*>(data.data()), data.size()};
  // Only sizes 1, 2, 4, 8 and 16 have a fixext form without a length byte; any other size,
  // including 0 and 3, falls through to ext8/16/32.
  switch (d.size()) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16: return fixext(type, d);
    default: break;
  }
  if (d.size() <= 0xff) return ext8(type, d);
  if (d.size() <= 0xffff) return ext16(type, d);
  return ext32(type, d);
}

MsgpackWriter& MsgpackWriter::fixpos(std::uint8_t v) {
  // Masking keeps the byte inside the positive fixint range, so 200 comes out as 0x48.
  byte(v & 0x7f);
  return *this;
}
MsgpackWriter& MsgpackWriter::fixneg(std::int8_t v) {
  // The low five bits of the two's-complement byte follow the e0 prefix: -1 gives ff and -32 gives
  // e0.
  byte(0xe0 | (static_cast<std::uint8_t>(v) & 0x1f));
  return *this;
}
MsgpackWriter& MsgpackWriter::u8(std::uint8_t v) {
  byte(0xcc);
  be(v, 1);
  return *this;
}
MsgpackWriter& MsgpackWriter::u16(std::uint16_t v) {
  byte(0xcd);
  be(v, 2);
  return *this;
}
MsgpackWriter& MsgpackWriter::u32(std::uint32_t v) {
  byte(0xce);
  be(v, 4);
  return *this;
}
MsgpackWriter& MsgpackWriter::u64(std::uint64_t v) {
  byte(0xcf);
  be(v, 8);
  return *this;
}
MsgpackWriter& MsgpackWriter::i8(std::int8_t v) {
  byte(0xd0);
  // The value is cast to unsigned first so its two's-complement pattern is written; for example,
  // i16(-2) gives d1 ff fe.
  be(static_cast<std::uint8_t>(v), 1);
  return *this;
}
MsgpackWriter& MsgpackWriter::i16(std::int16_t v) {
  byte(0xd1);
  be(static_cast<std::uint16_t>(v), 2);
  return *this;
}
MsgpackWriter& MsgpackWriter::i32(std::int32_t v) {
  byte(0xd2);
  be(static_cast<std::uint32_t>(v), 4);
  return *this;
}
MsgpackWriter& MsgpackWriter::i64(std::int64_t v) {
  byte(0xd3);
  be(static_cast<std::uint64_t>(v), 8);
  return *this;
}

MsgpackWriter& MsgpackWriter::f32(float v) {
  std::uint32_t bits;
  // memcpy takes the float's bit pattern without an aliasing cast, and that pattern is then
  // written big-endian like an integer.
  std::memcpy(&bits, &v, 4);
  byte(0xca);
  be(bits, 4);
  return *this;
}

MsgpackWriter& MsgpackWriter::f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  byte(0xcb);
  be(bits, 8);
  return *this;
}

MsgpackWriter& MsgpackWriter::fixstr(std::string_view s) {
  assert(s.size() <= 31);
  // The assert only checks in debug builds; otherwise the length in the marker is masked to its
  // low five bits.
  byte(static_cast<std::uint8_t>(0xa0 | (s.size() & 0x1f)));
  append(s);
  return *this;
}
MsgpackWriter& MsgpackWriter::str8(std::string_view s) {
  byte(0xd9);
  // be keeps one byte of the size, so this form fits sizes up to 255.
  be(s.size(), 1);
  append(s);
  return *this;
}
MsgpackWriter& MsgpackWriter::str16(std::string_view s) {
  byte(0xda);
  be(s.size(), 2);
  append(s);
  return *this;
}
MsgpackWriter& MsgpackWriter::str32(std::string_view s) {
  byte(0xdb);
  be(s.size(), 4);
  append(s);
  return *this;
}
MsgpackWriter& MsgpackWriter::bin8(std::string_view b) {
  byte(0xc4);
  be(b.size(), 1);
  append(b);
  return *this;
}
MsgpackWriter& MsgpackWriter::bin16(std::string_view b) {
  byte(0xc5);
  be(b.size(), 2);
  append(b);
  return *this;
}
MsgpackWriter& MsgpackWriter::bin32(std::string_view b) {
  byte(0xc6);
  be(b.size(), 4);
  append(b);
  return *this;
}
MsgpackWriter& MsgpackWriter::fixarray(std::uint8_t n) {
  // The count is masked to four bits, so 15 is the largest count the header can carry.
  byte(0x90 | (n & 0x0f));
  return *this;
}
MsgpackWriter& MsgpackWriter::array16(std::uint16_t n) {
  byte(0xdc);
  be(n, 2);
  return *this;
}
MsgpackWriter& MsgpackWriter::array32(std::uint32_t n) {
  byte(0xdd);
  be(n, 4);
  return *this;
}
MsgpackWriter& MsgpackWriter::fixmap(std::uint8_t n) {
  byte(0x80 | (n & 0x0f));
  return *this;
}
MsgpackWriter& MsgpackWriter::map16(std::uint16_t n) {
  byte(0xde);
  be(n, 2);
  return *this;
}
MsgpackWriter& MsgpackWriter::map32(std::uint32_t n) {
  byte(0xdf);
  be(n, 4);
  return *this;
}

MsgpackWriter& MsgpackWriter::fixext(std::int8_t type, std::string_view data) {
  std::uint8_t marker;
  // The marker itself encodes the payload length, so no length byte follows; any other size trips
  // the assert and otherwise gets the 16-byte marker.
  switch (data.size()) {
    case 1: marker = 0xd4; break;
    case 2: marker = 0xd5; break;
    case 4: marker = 0xd6; break;
    case 8: marker = 0xd7; break;
    default:
      assert(data.size() == 16);
      marker = 0xd8;
      break;
  }
  byte(marker);
  byte(static_cast<std::uint8_t>(type));
  append(data);
  return *this;
}
MsgpackWriter& MsgpackWriter::ext8(std::int8_t type, std::string_view d) {
  // Unlike fixext, the ext forms put the length before the type byte: c7, size, type, then data.
  byte(0xc7);
  be(d.size(), 1);
  byte(static_cast<std::uint8_t>(type));
  append(d);
  return *this;
}
MsgpackWriter& MsgpackWriter::ext16(std::int8_t type, std::string_view d) {
  byte(0xc8);
  be(d.size(), 2);
  byte(static_cast<std::uint8_t>(type));
  append(d);
  return *this;
}
MsgpackWriter& MsgpackWriter::ext32(std::int8_t type, std::string_view d) {
  byte(0xc9);
  be(d.size(), 4);
  byte(static_cast<std::uint8_t>(type));
  append(d);
  return *this;
}

MsgpackWriter& MsgpackWriter::raw(std::span<const std::uint8_t> bytes) {
  // Nothing is checked here, so tests can build cut-off or malformed input.
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}
MsgpackWriter& MsgpackWriter::raw(std::initializer_list<std::uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}
MsgpackWriter& MsgpackWriter::raw(std::string_view bytes) {
  append(bytes);
  return *this;
}

}  // namespace tarnwell::sim
