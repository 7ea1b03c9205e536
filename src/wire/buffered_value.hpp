// The decoder's copy of MessagePack values, keeping the kind each one was encoded with.
//
// Values are stored flat, in input order (a container first, then everything it nests), in one
// BufferedValues buffer; a value knows where its subtree ends, so the elements of a list or the
// pairs of a map are found by stepping from one subtree end to the next. Text, bytes and extension
// data refer into the input in place: a buffer is only valid while the decoded bytes are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace tarnwell::wire {

// The kind of a value as the input encoded it; the conversion rules depend on it.
enum class ValueKind : std::uint8_t {
  U8,     // positive fixint, uint 8
  U16,    // uint 16
  U32,    // uint 32
  U64,    // uint 64
  I8,     // negative fixint, int 8
  I16,    // int 16
  I32,    // int 32
  I64,    // int 64
  F32,    // float 32 (held widened to 64 bits)
  F64,    // float 64
  Nil,    // nil
  Bool,   // false, true
  Text,   // str whose bytes are valid UTF-8
  Bytes,  // bin, or str whose bytes are not valid UTF-8
  List,   // array
  Map,    // map: key/value pairs in input order
  Ext,    // extension value: type byte and data
};

constexpr bool is_unsigned(ValueKind k) { return k <= ValueKind::U64; }
constexpr bool is_signed(ValueKind k) { return k >= ValueKind::I8 && k <= ValueKind::I64; }
constexpr bool is_integer(ValueKind k) { return k <= ValueKind::I64; }
constexpr bool is_float(ValueKind k) { return k == ValueKind::F32 || k == ValueKind::F64; }

struct BufferedValue {
  ValueKind kind;
  std::int8_t ext_type;  // the extension's type byte (Ext only)
  std::uint32_t length;  // elements of a List, pairs of a Map, bytes of Text, Bytes and Ext data
  std::size_t end;       // index just past this value and all it nests, in its buffer
  union {
    std::uint64_t u;           // unsigned kinds
    std::int64_t i;            // signed kinds
    double f;                  // float kinds
    bool b;                    // Bool
    const std::uint8_t* data;  // Text, Bytes, Ext: points into the input
  };

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), length}; }
  bool is_text_or_bytes() const { return kind == ValueKind::Text || kind == ValueKind::Bytes; }
  // True for text or bytes holding exactly `name`.
  bool names(std::string_view name) const { return is_text_or_bytes() && bytes() == name; }
};

// A growable flat buffer of values. The first few live inline so that a typical relay message
// needs no heap allocation; past that it grows geometrically as values are actually read.
class BufferedValues {
 public:
  BufferedValues() = default;
  BufferedValues(const BufferedValues&) = delete;
  BufferedValues& operator=(const BufferedValues&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  BufferedValue& operator[](std::size_t i) { return data_[i]; }
  const BufferedValue& operator[](std::size_t i) const { return data_[i]; }
  const BufferedValue* data() const { return data_; }

  // Appends a value left for the caller to fill and returns its index. `hint` bounds how many
  // values may still come (derived from the input's remaining size, never from a declared count).
  std::size_t emplace(std::size_t hint) {
    if (size_ == capacity_) grow(hint);
    return size_++;
  }

  void pop_back() { --size_; }

  std::size_t push(const BufferedValue& v, std::size_t hint) {
    const std::size_t i = emplace(hint);
    data_[i] = v;
    return i;
  }

 private:
  friend class MsgpackReader;  // its read loop keeps size and capacity in locals

  static constexpr std::size_t kInline = 48;
  // The most ever reserved ahead in one step: 1 MiB of values.
  static constexpr std::size_t kMaxReserve = (1u << 20) / sizeof(BufferedValue);

  // Doubles, or when the rest of the input may hold many more values, reserves for a third of
  // its bytes (a value takes at least one byte; most take three or more).
  void grow(std::size_t hint) {
    std::size_t want = capacity_ * 2;
    std::size_t ahead = hint / 3 < kMaxReserve ? hint / 3 : kMaxReserve;
    if (size_ + ahead > want) want = size_ + ahead;
    auto bigger = std::make_unique_for_overwrite<BufferedValue[]>(want);
    std::memcpy(bigger.get(), data_, size_ * sizeof(BufferedValue));
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ = want;
  }

  BufferedValue inline_[kInline];
  BufferedValue* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = kInline;
  std::unique_ptr<BufferedValue[]> heap_;
};

// A run of key/value pairs inside a buffer: the pairs set aside from the envelope's map, or the
// pairs of one map value. Each pair is a key subtree followed by a value subtree.
class BufferedPairs {
 public:
  BufferedPairs(const BufferedValue* values, std::size_t first, std::size_t count)
      : values_(values), first_(first), count_(count) {}

  // The pairs of a Map value held at `index` of `values`.
  static BufferedPairs of_map(const BufferedValue* values, std::size_t index) {
    return {values, index + 1, values[index].length};
  }

  struct Pair {
    const BufferedValue& key;
    const BufferedValue& value;
    std::size_t key_index;    // where the key sits in the buffer
    std::size_t value_index;  // where the value sits in the buffer
  };

  class Iterator {
   public:
    Iterator(const BufferedValue* values, std::size_t at, std::size_t left)
        : values_(values), at_(at), left_(left) {}
    Pair operator*() const {
      const std::size_t v = values_[at_].end;
      return {values_[at_], values_[v], at_, v};
    }
    Iterator& operator++() {
      at_ = values_[values_[at_].end].end;
      --left_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return left_ == o.left_; }

   private:
    const BufferedValue* values_;
    std::size_t at_;
    std::size_t left_;
  };

  Iterator begin() const { return {values_, first_, count_}; }
  Iterator end() const { return {values_, 0, 0}; }
  std::size_t size() const { return count_; }
  const BufferedValue* values() const { return values_; }

 private:
  const BufferedValue* values_;
  std::size_t first_;
  std::size_t count_;
};

// The elements of a List value held at `index` of `values`, in order.
class BufferedList {
 public:
  BufferedList(const BufferedValue* values, std::size_t index) : values_(values), index_(index) {}

  class Iterator {
   public:
    Iterator(const BufferedValue* values, std::size_t at, std::size_t left)
        : values_(values), at_(at), left_(left) {}
    std::size_t operator*() const { return at_; }  // index of the element in the buffer
    Iterator& operator++() {
      at_ = values_[at_].end;
      --left_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return left_ == o.left_; }

   private:
    const BufferedValue* values_;
    std::size_t at_;
    std::size_t left_;
  };

  Iterator begin() const { return {values_, index_ + 1, values_[index_].length}; }
  Iterator end() const { return {values_, 0, 0}; }
  std::size_t size() const { return values_[index_].length; }

 private:
  const BufferedValue* values_;
  std::size_t index_;
};

}  // namespace tarnwell::wire
