// The direct path of decode_l2_envelope (see l2_decode_paths.hpp). Every test here mirrors a
// rule of the two-stage path; where the input strays from the relay's shape it declines rather
// than deciding.
#include "wire/l2_decode_paths.hpp"
#include "wire/l2_field_names.hpp"

#include "core/utf8.hpp"
#include "wire/msgpack_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

namespace tarnwell::wire {

namespace {

using namespace field_names;

class Cursor {
 public:
  Cursor(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  bool byte(std::uint8_t& b) {
    if (p_ == end_) return false;
    b = *p_++;
    return true;
  }

  // A scalar header, or a str's length; false when cut off.
  bool header(std::uint8_t m, detail::Header& h) {
    return detail::take_header(p_, end_, m, h) == ReadFault::None;
  }

  // The next value as text: a str whose bytes are valid UTF-8.
  bool text(std::string_view& out) {
    std::uint8_t m;
    if (!byte(m)) return false;
    std::uint32_t n;
    if (m >= 0xa0 && m <= 0xbf) {
      n = m & 0x1f;
    } else if (m == 0xd9) {
      if (p_ == end_) return false;
      n = *p_++;
    } else if (m == 0xda || m == 0xdb) {
      detail::Header h;
      if (!header(m, h)) return false;
      n = h.length;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end_ - p_) < n || !detail::is_text(p_, n)) return false;
    out = {reinterpret_cast<const char*>(p_), n};
    p_ += n;
    return true;
  }

  // Takes the next value when it is `name` written as a short str, the way the relay writes its
  // keys; otherwise leaves it. A match is text by construction: no UTF-8 check is needed.
  [[gnu::always_inline]] bool take_key(std::string_view name) {
    const std::size_t n = name.size();
    if (static_cast<std::size_t>(end_ - p_) <= n || *p_ != (0xa0 | n)) return false;
    if (std::memcmp(p_ + 1, name.data(), n) != 0) return false;
    p_ += n + 1;
    return true;
  }

  // The header of a map of at most 15 pairs, the way the relay writes small maps.
  [[gnu::always_inline]] bool small_map(std::uint32_t& pairs) {
    if (p_ == end_ || (*p_ & 0xf0) != 0x80) return false;
    pairs = *p_++ & 0x0f;
    return true;
  }

  // A key: a text of at most 255 bytes.
  bool key(std::string_view& out) {
    if (p_ == end_) return false;
    const std::uint8_t m = *p_;
    if (!((m >= 0xa0 && m <= 0xbf) || m == 0xd9)) return false;
    return text(out);
  }

  bool integer(bool& is_unsigned, std::uint64_t& bits) {
    std::uint8_t m;
    if (!byte(m)) return false;
    if (m <= 0x7f) {  // positive fixint, the common case
      is_unsigned = true;
      bits = m;
      return true;
    }
    detail::Header h;
    if (!header(m, h) || !is_integer(h.kind)) return false;
    is_unsigned = wire::is_unsigned(h.kind);
    bits = h.bits;
    return true;
  }

  bool i32(std::int32_t& out) {
    bool u;
    std::uint64_t bits;
    if (!integer(u, bits)) return false;
    if (u) {
      if (bits > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
    } else {
      const auto v = static_cast<std::int64_t>(bits);
      if (v < std::numeric_limits<std::int32_t>::min() ||
          v > std::numeric_limits<std::int32_t>::max())
        return false;
    }
    out = static_cast<std::int32_t>(static_cast<std::int64_t>(bits));
    return true;
  }

  bool i64(std::int64_t& out) {
    bool u;
    std::uint64_t bits;
    if (!integer(u, bits)) return false;
    if (u && bits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return false;
    out = static_cast<std::int64_t>(bits);
    return true;
  }

  bool u64(std::uint64_t& out) {
    bool u;
    std::uint64_t bits;
    if (!integer(u, bits)) return false;
    if (!u && static_cast<std::int64_t>(bits) < 0) return false;
    out = bits;
    return true;
  }

  bool f64(double& out) {
    std::uint8_t m;
    if (!byte(m)) return false;
    if (m == 0xcb && end_ - p_ >= 8) {  // float 64, as the relay writes prices
      std::uint64_t be;
      std::memcpy(&be, p_, 8);
      const std::uint64_t bits = __builtin_bswap64(be);
      std::memcpy(&out, &bits, 8);
      p_ += 8;
      return true;
    }
    detail::Header h;
    if (!header(m, h)) return false;
    if (is_float(h.kind)) std::memcpy(&out, &h.bits, 8);
    else if (wire::is_unsigned(h.kind)) out = static_cast<double>(h.bits);
    else if (is_signed(h.kind)) out = static_cast<double>(static_cast<std::int64_t>(h.bits));
    else return false;
    return true;
  }

  // The header of an array or a map: its count.
  bool container(bool map, std::uint32_t& count) {
    std::uint8_t m;
    if (!byte(m)) return false;
    detail::Header h;
    if (!header(m, h) || h.kind != (map ? ValueKind::Map : ValueKind::List)) return false;
    count = h.length;
    return true;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

template <class Word>
Word load(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Equality of short names by word compares (the first and last words overlap for odd sizes).
[[gnu::always_inline]] inline bool same(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8) {
    if (n > 16) return std::memcmp(x, y, n) == 0;
    return load<std::uint64_t>(x) == load<std::uint64_t>(y) &&
           load<std::uint64_t>(x + n - 8) == load<std::uint64_t>(y + n - 8);
  }
  if (n >= 4) {
    return load<std::uint32_t>(x) == load<std::uint32_t>(y) &&
           load<std::uint32_t>(x + n - 4) == load<std::uint32_t>(y + n - 4);
  }
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// The field `key` names, or -1. `expected` is the field the relay's order puts here: tried first.
template <std::size_t N>
[[gnu::always_inline]] inline int field_of(const std::array<std::string_view, N>& names,
                                           std::string_view key, std::size_t expected = N) {
  if (expected < N && same(names[expected], key)) return static_cast<int>(expected);
  for (std::size_t i = 0; i < N; ++i)
    if (same(names[i], key)) return static_cast<int>(i);
  return -1;
}

[[gnu::always_inline]] inline bool assign_text(Cursor& c, std::string& out) {
  std::string_view t;
  if (!c.text(t)) return false;
  out.assign(t.data(), t.size());
  return true;
}

[[gnu::always_inline]] inline bool entry_field(Cursor& c, SnapshotEntry& e, int field) {
  switch (field) {
    case 0: return c.i32(e.position);
    case 1: return assign_text(c, e.side);
    case 2: return c.f64(e.price);
    case 3: return c.i64(e.size);
    default: return assign_text(c, e.exchange);
  }
}

bool entries(Cursor& c, std::vector<SnapshotEntry>& out) {
  std::uint32_t count;
  if (!c.container(false, count)) return false;
  // An entry takes at least five bytes, so a count the input cannot hold fails anyway; that and
  // a count past 1 MiB of entries are left to the two-stage path.
  constexpr std::size_t kMaxEntries = (1u << 20) / sizeof(SnapshotEntry);
  if (count > c.remaining() / 5 || count > kMaxEntries) return false;
  out.reserve(out.size() + count);
  for (std::uint32_t k = 0; k < count; ++k) {
    // Filled where it stays, so its texts are copied once. Made from `SnapshotEntry{}`, which
    // sets each field from its initialiser: a value-initialised entry is zero-filled first.
    SnapshotEntry& e = out.emplace_back(SnapshotEntry{});
    std::uint8_t m;
    {
      Cursor peek = c;
      if (!peek.byte(m)) return false;
    }
    if (m >= 0x80 && m <= 0x8f) {  // a map of fields
      std::uint32_t pairs;
      if (!c.small_map(pairs)) return false;
      std::uint32_t seen = 0;
      for (std::uint32_t i = 0; i < pairs; ++i) {
        // The relay's order first; any other key is looked up.
        int f = -1;
        if (i < kEntryFields.size() && c.take_key(kEntryFields[i])) {
          f = static_cast<int>(i);
        } else {
          std::string_view key;
          if (!c.key(key)) return false;
          f = field_of(kEntryFields, key, i);
        }
        if (f < 0 || (seen & (1u << f))) return false;
        seen |= 1u << f;
        if (!entry_field(c, e, f)) return false;
      }
      if ((seen & 0b01111) != 0b01111) return false;
    } else if (m == 0x94 || m == 0x95) {  // positional
      std::uint32_t n;
      if (!c.container(false, n)) return false;
      for (std::uint32_t f = 0; f < n; ++f)
        if (!entry_field(c, e, static_cast<int>(f))) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads one field of `variant` named by `key` into `m`; false to decline. `seen` has a bit per
// field read so far and `count` their number, the field the relay's order puts next (kept apart:
// without a popcount instruction in the baseline target, counting the bits is a library call).
bool message_field(Cursor& c, L2Message& msg, std::string_view key, std::uint32_t& seen,
                   std::size_t& count) {
  const std::size_t next = count;
  auto once = [&](int f) {
    if (f < 0 || (seen & (1u << f))) return false;
    seen |= 1u << f;
    ++count;
    return true;
  };
  switch (msg.index()) {
    case 0: {
      auto& m = std::get<Depth>(msg);
      const int f = field_of(kDepthFields, key, next);
      if (!once(f)) return false;
      switch (f) {
        case 0: return assign_text(c, m.symbol);
        case 1: return c.i32(m.position);
        case 2: return c.i32(m.operation);
        case 3: return assign_text(c, m.side);
        case 4: return c.f64(m.price);
        case 5: return c.i64(m.size);
        default: return assign_text(c, m.exchange);
      }
    }
    case 1: {
      auto& m = std::get<Trade>(msg);
      const int f = field_of(kTradeFields, key, next);
      if (!once(f)) return false;
      switch (f) {
        case 0: return assign_text(c, m.symbol);
        case 1: return assign_text(c, m.time);
        case 2: return c.f64(m.price);
        case 3: return c.i64(m.size);
        default: return assign_text(c, m.exchange);
      }
    }
    case 2: {
      auto& m = std::get<RtVolume>(msg);
      const int f = field_of(kRtVolumeFields, key, next);
      if (!once(f)) return false;
      return f == 0 ? assign_text(c, m.symbol) : c.f64(f == 1 ? m.total_volume : m.vwap);
    }
    case 3: {
      auto& m = std::get<ContractInfo>(msg);
      const int f = field_of(kContractFields, key, next);
      if (!once(f)) return false;
      std::string* fields[] = {&m.symbol, &m.long_name, &m.industry, &m.category};
      return assign_text(c, *fields[f]);
    }
    case 4: {
      auto& m = std::get<Snapshot>(msg);
      const int f = field_of(kSnapshotFields, key, next);
      if (!once(f)) return false;
      return f == 0 ? assign_text(c, m.symbol) : entries(c, f == 1 ? m.bids : m.asks);
    }
    case 5: {
      auto& m = std::get<DepthStatus>(msg);
      const int f = field_of(kStatusFields, key, next);
      if (!once(f)) return false;
      return assign_text(c, f == 0 ? m.symbol : m.message);
    }
    default: {
      auto& m = std::get<Luld>(msg);
      const int f = field_of(kLuldFields, key, next);
      if (!once(f)) return false;
      switch (f) {
        case 0: return assign_text(c, m.symbol);
        case 1: return c.f64(m.limit_up);
        case 2: return c.f64(m.limit_down);
        default: {
          Cursor peek = c;
          std::uint8_t b;
          if (peek.byte(b) && b == 0xc0) {
            c = peek;
            m.indicator.reset();
            return true;
          }
          return assign_text(c, m.indicator.emplace());
        }
      }
    }
  }
}

// Required fields of each variant, bit i for field i.
constexpr std::uint32_t kRequired[] = {0b0111111, 0b01111, 0b111, 0b1111, 0b111, 0b11, 0b0111};

void select_variant(L2Message& msg, int variant) {
  if (static_cast<int>(msg.index()) == variant) return;  // already a fresh default of that kind
  switch (variant) {
    case 0: msg.emplace<Depth>(); break;
    case 1: msg.emplace<Trade>(); break;
    case 2: msg.emplace<RtVolume>(); break;
    case 3: msg.emplace<ContractInfo>(); break;
    case 4: msg.emplace<Snapshot>(); break;
    case 5: msg.emplace<DepthStatus>(); break;
    default: msg.emplace<Luld>(); break;
  }
}

}  // namespace

bool decode_l2_envelope_directly(std::span<const std::uint8_t> bytes, L2Envelope& out) {
  Cursor c(bytes.data(), bytes.data() + bytes.size());
  std::uint32_t pairs;
  if (!c.container(true, pairs)) return false;
  bool have_seq = false;
  bool have_type = false;
  std::uint32_t seen = 0;
  std::size_t fields = 0;
  for (std::uint32_t i = 0; i < pairs; ++i) {
    std::string_view key;
    if (!c.key(key)) return false;
    if (same(key, "seq")) {
      if (have_seq || !c.u64(out.seq)) return false;
      have_seq = true;
    } else if (same(key, "type")) {
      std::string_view tag;
      if (have_type || !c.text(tag)) return false;
      const int variant = field_of(kTags, tag);
      if (variant < 0) return false;
      select_variant(out.message, variant);
      have_type = true;
    } else {
      if (!have_type || !message_field(c, out.message, key, seen, fields)) return false;
    }
  }
  if (!have_seq || !have_type) return false;
  const std::uint32_t required = kRequired[out.message.index()];
  return (seen & required) == required;
}

}  // namespace tarnwell::wire
