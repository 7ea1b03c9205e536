#include "wire/msgpack_reader.hpp"

#include <vector>

namespace tarnwell::wire {

L2DecodeError read_fault_error(ReadFault fault, std::uint8_t marker) {
  namespace de = decode_error;
  switch (fault) {
    case ReadFault::MarkerMissing: return de::marker_read(de::kFillWholeBuffer);
    case ReadFault::NumberCut: return de::data_read(de::kFillWholeBuffer);
    case ReadFault::PayloadCut: return de::data_read(de::kUnexpectedEof);
    case ReadFault::NeverUsed: return de::wrong_marker(marker);
    case ReadFault::TooDeep: return de::depth_limit_exceeded();
    case ReadFault::None: break;
  }
  return {"no fault"};
}

namespace {

// The enclosing containers of the one being read, innermost last. A few live inline; deep
// nesting spills to the heap as it is actually met, one level per container read.
class OpenContainers {
 public:
  struct Open {
    std::size_t index;         // the container's place in the buffer
    std::uint64_t items_left;  // values still to read: elements, or keys and values of pairs
  };

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void push(Open o) {
    if (size_ < kInline) inline_[size_] = o;
    else spill_.push_back(o);
    ++size_;
  }
  Open pop() {
    --size_;
    if (size_ < kInline) return inline_[size_];
    Open o = spill_.back();
    spill_.pop_back();
    return o;
  }

 private:
  static constexpr std::size_t kInline = 16;
  Open inline_[kInline];
  std::vector<Open> spill_;
  std::size_t size_ = 0;
};

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

}  // namespace

bool MsgpackReader::read_value(BufferedValues& out, unsigned open_levels) {
  // Everything hot lives in locals, written back once at the end.
  const std::uint8_t* p = at_;
  const std::uint8_t* const end = end_;
  BufferedValue* values = out.data_;
  std::size_t size = out.size_;
  std::size_t capacity = out.capacity_;

  OpenContainers outer;         // containers enclosing the current one
  std::size_t current = kNone;  // the innermost open container
  std::uint64_t left = 0;       // values it still holds
  ReadFault f = ReadFault::None;
  std::uint8_t marker = 0;

  for (;;) {
    if (p == end) [[unlikely]] {
      f = ReadFault::MarkerMissing;
      break;
    }
    marker = *p++;
    detail::Header h;
    if ((f = detail::take_header(p, end, marker, h)) != ReadFault::None) [[unlikely]]
      break;
    std::int8_t ext_type = 0;
    const std::uint8_t* data = nullptr;
    std::uint64_t items = 0;
    const bool nests =
        h.kind == ValueKind::List || h.kind == ValueKind::Map || h.kind == ValueKind::Ext;
    if (nests) {
      const std::size_t open = open_levels + outer.size() + (current != kNone);
      if (open >= kMaxOpenLevels) [[unlikely]] {
        f = ReadFault::TooDeep;
        break;
      }
      items = h.kind == ValueKind::Map    ? std::uint64_t{h.length} * 2
              : h.kind == ValueKind::List ? h.length
                                          : 0;
    }
    const bool has_payload =
        h.kind == ValueKind::Text || h.kind == ValueKind::Bytes || h.kind == ValueKind::Ext;
    if (has_payload) {
      if ((f = detail::take_payload(p, end, h, ext_type, data)) != ReadFault::None) [[unlikely]]
        break;
    }

    if (size == capacity) [[unlikely]] {
      out.size_ = size;
      out.grow(static_cast<std::size_t>(end - p));
      values = out.data_;
      capacity = out.capacity_;
    }
    const std::size_t index = size++;
    BufferedValue& v = values[index];
    v.kind = h.kind;
    v.ext_type = ext_type;
    v.length = h.length;
    v.end = index + 1;
    if (has_payload) v.data = data;
    else v.u = h.bits;

    if (items > 0) {
      if (current != kNone) outer.push({current, left});
      current = index;
      left = items;
      continue;
    }
    // A value is complete: close every container it completes.
    bool done = current == kNone;
    while (!done) {
      if (--left > 0) break;
      values[current].end = size;
      if (outer.empty()) {
        done = true;
      } else {
        const auto o = outer.pop();
        current = o.index;
        left = o.items_left;
      }
    }
    if (done) break;
  }

  at_ = p;
  out.size_ = size;
  if (f != ReadFault::None) return fault(f, marker);
  return true;
}

}  // namespace tarnwell::wire
