// A one-pass MessagePack reader over a byte string that keeps each value's encoded kind.
//
// Reading is split at the marker so that callers can reject a kind before anything after its
// marker is read (the sequence number does this), and at the payload so that a header can be
// judged before its bytes are taken. Nothing here recurses: nested values are read with an
// explicit stack of open containers. Faults are plain codes while reading; the text of the
// failure is built only once one occurs.
#pragma once

#include "core/utf8.hpp"
#include "wire/buffered_value.hpp"
#include "wire/decode_error.hpp"
#include "wire/l2_decode.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace tarnwell::wire {

// What follows a marker, and so how a value with that marker is read.
enum class MarkerFamily : std::uint8_t { Scalar, Str, Bin, Array, Map, Ext, NeverUsed };

constexpr MarkerFamily marker_family(std::uint8_t m) {
  if (m <= 0x7f || m >= 0xe0) return MarkerFamily::Scalar;
  if (m <= 0x8f) return MarkerFamily::Map;
  if (m <= 0x9f) return MarkerFamily::Array;
  if (m <= 0xbf) return MarkerFamily::Str;
  switch (m) {
    case 0xc1: return MarkerFamily::NeverUsed;
    case 0xc4:
    case 0xc5:
    case 0xc6: return MarkerFamily::Bin;
    case 0xc7:
    case 0xc8:
    case 0xc9:
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8: return MarkerFamily::Ext;
    case 0xd9:
    case 0xda:
    case 0xdb: return MarkerFamily::Str;
    case 0xdc:
    case 0xdd: return MarkerFamily::Array;
    case 0xde:
    case 0xdf: return MarkerFamily::Map;
    default: return MarkerFamily::Scalar;
  }
}

// The most levels (maps, arrays, extension values) open at once, the outermost map included.
inline constexpr unsigned kMaxOpenLevels = 1023;

// Why a read stopped.
enum class ReadFault : std::uint8_t {
  None,
  MarkerMissing,  // the input ends where a value should begin
  NumberCut,      // the input ends inside a length, a number or an extension's type byte
  PayloadCut,     // a str, bin or extension value announces more bytes than remain
  NeverUsed,      // the marker 0xc1
  TooDeep,        // one more level than kMaxOpenLevels would open
};

// The failure text of a fault; `marker` names the marker for NeverUsed.
L2DecodeError read_fault_error(ReadFault fault, std::uint8_t marker);

namespace detail {

// A value's header: kind, count or byte length, and the number of a scalar (as bits).
struct Header {
  ValueKind kind;
  std::uint32_t length;
  std::uint64_t bits;
};

[[gnu::always_inline]] inline bool take_be(const std::uint8_t*& p, const std::uint8_t* end,
                                           unsigned width, std::uint64_t& n) {
  if (static_cast<std::size_t>(end - p) < width) return false;
  std::uint64_t v = 0;
  for (unsigned k = 0; k < width; ++k) v = (v << 8) | p[k];
  p += width;
  n = v;
  return true;
}

// Reads what follows marker `m` up to the payload.
[[gnu::always_inline]] inline ReadFault take_header(const std::uint8_t*& p, const std::uint8_t* end,
                                                    std::uint8_t m, Header& h) {
  h.length = 0;
  h.bits = 0;
  // The common markers first: short strings, small integers, small maps and arrays.
  if (m >= 0xa0 && m <= 0xbf) {
    h.kind = ValueKind::Text;
    h.length = m & 0x1f;
    return ReadFault::None;
  }
  if (m <= 0x7f) {
    h.kind = ValueKind::U8;
    h.bits = m;
    return ReadFault::None;
  }
  if (m <= 0x8f) {
    h.kind = ValueKind::Map;
    h.length = m & 0x0f;
    return ReadFault::None;
  }
  if (m <= 0x9f) {
    h.kind = ValueKind::List;
    h.length = m & 0x0f;
    return ReadFault::None;
  }
  if (m >= 0xe0) {
    h.kind = ValueKind::I8;
    h.bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(m)));
    return ReadFault::None;
  }
  std::uint64_t n = 0;
  auto number = [&](unsigned width, ValueKind kind) {
    h.kind = kind;
    if (!take_be(p, end, width, n)) return ReadFault::NumberCut;
    return ReadFault::None;
  };
  auto sign_extend = [&](unsigned width) {
    const unsigned shift = 64 - 8 * width;
    h.bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(n << shift) >> shift);
  };
  ReadFault f = ReadFault::None;
  switch (m) {
    case 0xcb: {  // float 64, the relay's prices
      if ((f = number(8, ValueKind::F64)) != ReadFault::None) return f;
      h.bits = n;
      return f;
    }
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
      if ((f = number(1u << (m - 0xcc), static_cast<ValueKind>(static_cast<int>(ValueKind::U8) +
                                                               (m - 0xcc)))) != ReadFault::None)
        return f;
      h.bits = n;
      return f;
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3: {
      const unsigned width = 1u << (m - 0xd0);
      if ((f = number(width, static_cast<ValueKind>(static_cast<int>(ValueKind::I8) +
                                                    (m - 0xd0)))) != ReadFault::None)
        return f;
      sign_extend(width);
      return f;
    }
    case 0xc0: h.kind = ValueKind::Nil; return f;
    case 0xc1: return ReadFault::NeverUsed;
    case 0xc2:
    case 0xc3:
      h.kind = ValueKind::Bool;
      h.bits = m == 0xc3;
      return f;
    case 0xc4:
    case 0xc5:
    case 0xc6: f = number(1u << (m - 0xc4), ValueKind::Bytes); break;
    case 0xc7:
    case 0xc8:
    case 0xc9: f = number(1u << (m - 0xc7), ValueKind::Ext); break;
    case 0xca: {
      if ((f = number(4, ValueKind::F32)) != ReadFault::None) return f;
      float v;
      const auto bits32 = static_cast<std::uint32_t>(n);
      std::memcpy(&v, &bits32, 4);
      const double wide = v;
      std::memcpy(&h.bits, &wide, 8);
      return f;
    }
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      h.kind = ValueKind::Ext;
      n = 1u << (m - 0xd4);
      break;
    case 0xd9:
    case 0xda:
    case 0xdb: f = number(1u << (m - 0xd9), ValueKind::Text); break;
    case 0xdc:
    case 0xdd: f = number(2u << (m - 0xdc), ValueKind::List); break;
    default:  // 0xde, 0xdf
      f = number(2u << (m - 0xde), ValueKind::Map);
      break;
  }
  h.length = static_cast<std::uint32_t>(n);  // every MessagePack length fits 32 bits
  return f;
}

// Most relay texts are short and plain ASCII: those are checked here, before the full check.
[[gnu::always_inline]] inline bool is_text(const std::uint8_t* data, std::uint32_t n) {
  if (n <= 16) {
    std::uint8_t any = 0;
    for (std::uint32_t k = 0; k < n; ++k) any |= data[k];
    if (any < 0x80) return true;
  }
  return core::is_valid_utf8({reinterpret_cast<const char*>(data), n});
}

// Takes the payload of a Text, Bytes or Ext header (for Ext the type byte first). A str payload
// that is not valid UTF-8 makes the value Bytes.
[[gnu::always_inline]] inline ReadFault take_payload(const std::uint8_t*& p,
                                                     const std::uint8_t* end, Header& h,
                                                     std::int8_t& ext_type,
                                                     const std::uint8_t*& data) {
  if (h.kind == ValueKind::Ext) {
    if (p == end) return ReadFault::NumberCut;
    ext_type = static_cast<std::int8_t>(*p++);
  }
  if (static_cast<std::size_t>(end - p) < h.length) return ReadFault::PayloadCut;
  data = p;
  p += h.length;
  if (h.kind == ValueKind::Text && !is_text(data, h.length)) h.kind = ValueKind::Bytes;
  return ReadFault::None;
}

}  // namespace detail

// Every read returns false on failure, and the failure is kept until `take_failure`.
class MsgpackReader {
 public:
  explicit MsgpackReader(std::span<const std::uint8_t> input)
      : at_(input.data()), end_(input.data() + input.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - at_); }

  // Records a failure met by the caller while reading; always false.
  bool fail(L2DecodeError failure) {
    failure_ = std::move(failure);
    return false;
  }
  L2DecodeError take_failure() { return std::move(failure_); }

  bool read_marker(std::uint8_t& marker) {
    if (at_ == end_) [[unlikely]]
      return fault(ReadFault::MarkerMissing, 0);
    marker = *at_++;
    return true;
  }

  // Reads what follows `marker` up to the payload into `out` (all but `end`): the number of a
  // scalar, the length of a str, bin or extension value, the count of an array or map. The
  // payload of a str, bin or extension value is then read by `read_payload`.
  bool read_header(std::uint8_t marker, BufferedValue& out) {
    detail::Header h;
    if (const ReadFault f = detail::take_header(at_, end_, marker, h); f != ReadFault::None)
        [[unlikely]]
      return fault(f, marker);
    out.kind = h.kind;
    out.ext_type = 0;
    out.length = h.length;
    out.u = h.bits;
    return true;
  }

  bool read_payload(BufferedValue& v) {
    detail::Header h{v.kind, v.length, 0};
    const std::uint8_t* data = nullptr;
    if (const ReadFault f = detail::take_payload(at_, end_, h, v.ext_type, data);
        f != ReadFault::None) [[unlikely]]
      return fault(f, 0);
    v.kind = h.kind;
    v.data = data;
    return true;
  }

  // Reads one whole value, with everything it nests, onto the end of `out`. `open_levels` is
  // how many levels the caller already has open; opening one more than kMaxOpenLevels fails.
  bool read_value(BufferedValues& out, unsigned open_levels);

 private:
  bool fault(ReadFault f, std::uint8_t marker) { return fail(read_fault_error(f, marker)); }

  const std::uint8_t* at_;
  const std::uint8_t* end_;
  L2DecodeError failure_;
};

}  // namespace tarnwell::wire
