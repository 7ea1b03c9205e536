// A MessagePack writer for the simulators and tests: every encoding can be chosen explicitly,
// so a test can build any input (odd integer widths, bin strings, extension values, deep
// nesting, cut-off data), and the compact writers pick the smallest form as a typical encoder
// does.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarnwell::sim {

class MsgpackWriter {
 public:
  // ---- smallest encodings ----
  MsgpackWriter& nil();
  MsgpackWriter& boolean(bool v);
  MsgpackWriter& uint(std::uint64_t v);  // positive fixint, uint 8/16/32/64
  MsgpackWriter& integer(
      std::int64_t v);  // non-negative as uint(), negative as fixint or int 8/16/32/64
  MsgpackWriter& str(std::string_view s);               // fixstr, str 8/16/32
  MsgpackWriter& bin(std::span<const std::uint8_t> b);  // bin 8/16/32
  MsgpackWriter& bin(std::string_view b);
  MsgpackWriter& array(std::uint32_t count);  // header only: fixarray, array 16/32
  MsgpackWriter& map(std::uint32_t count);    // header only: fixmap, map 16/32
  MsgpackWriter& ext(std::int8_t type,
                     std::span<const std::uint8_t> data);  // fixext 1/2/4/8/16, ext 8/16/32

  // ---- exact encodings (a value that does not fit the chosen form is truncated to it) ----
  MsgpackWriter& fixpos(std::uint8_t v);  // 0..127
  MsgpackWriter& fixneg(std::int8_t v);   // -32..-1
  MsgpackWriter& u8(std::uint8_t v);
  MsgpackWriter& u16(std::uint16_t v);
  MsgpackWriter& u32(std::uint32_t v);
  MsgpackWriter& u64(std::uint64_t v);
  MsgpackWriter& i8(std::int8_t v);
  MsgpackWriter& i16(std::int16_t v);
  MsgpackWriter& i32(std::int32_t v);
  MsgpackWriter& i64(std::int64_t v);
  MsgpackWriter& f32(float v);
  MsgpackWriter& f64(double v);
  MsgpackWriter& fixstr(std::string_view s);  // up to 31 bytes
  MsgpackWriter& str8(std::string_view s);
  MsgpackWriter& str16(std::string_view s);
  MsgpackWriter& str32(std::string_view s);
  MsgpackWriter& bin8(std::string_view b);
  MsgpackWriter& bin16(std::string_view b);
  MsgpackWriter& bin32(std::string_view b);
  MsgpackWriter& fixarray(std::uint8_t count);  // up to 15
  MsgpackWriter& array16(std::uint16_t count);
  MsgpackWriter& array32(std::uint32_t count);
  MsgpackWriter& fixmap(std::uint8_t count);  // up to 15
  MsgpackWriter& map16(std::uint16_t count);
  MsgpackWriter& map32(std::uint32_t count);
  // fixext 1/2/4/8/16 by the data's size, which must be one of those.
  MsgpackWriter& fixext(std::int8_t type, std::string_view data);
  MsgpackWriter& ext8(std::int8_t type, std::string_view data);
  MsgpackWriter& ext16(std::int8_t type, std::string_view data);
  MsgpackWriter& ext32(std::int8_t type, std::string_view data);

  // Bytes as given, e.g. a lone marker, a header without its payload, or garbage.
  MsgpackWriter& raw(std::span<const std::uint8_t> bytes);
  MsgpackWriter& raw(std::initializer_list<std::uint8_t> bytes);
  MsgpackWriter& raw(std::string_view bytes);

  const std::vector<std::uint8_t>& bytes() const { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }
  std::size_t size() const { return out_.size(); }
  void clear() { out_.clear(); }
  void reserve(std::size_t n) { out_.reserve(n); }

 private:
  void byte(std::uint8_t b) { out_.push_back(b); }
  void be(std::uint64_t v, unsigned width);
  void append(std::string_view s);

  std::vector<std::uint8_t> out_;
};

}  // namespace tarnwell::sim
