// UTF-8 validity of byte strings that reach us from the process (arguments, environment) or from
// the relay, where the rest of the program takes every text as Unicode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwell::core {

// What a sequence's first byte says of it: its length (1 for ASCII, 0 when no well-formed
// sequence starts with that byte) and the range its second byte must lie in, which keeps out
// overlong forms, surrogates and anything above U+10FFFF; later bytes lie in 0x80 to 0xBF.
struct Utf8Lead {
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

constexpr Utf8Lead utf8_lead(unsigned char c) {
  if (c < 0x80) return {1};
  if (c >= 0xC2 && c <= 0xDF) return {2};
  if (c == 0xE0) return {3, 0xA0, 0xBF};  // overlong
  if (c == 0xED) return {3, 0x80, 0x9F};  // surrogates
  if (c >= 0xE1 && c <= 0xEF) return {3};
  if (c == 0xF0) return {4, 0x90, 0xBF};  // overlong
  if (c == 0xF4) return {4, 0x80, 0x8F};  // above U+10FFFF
  if (c >= 0xF1 && c <= 0xF3) return {4};
  return {0};
}

// The length of the well-formed UTF-8 sequence at `i` (1 for an ASCII byte), or 0 when the bytes
// there are no such sequence: no overlong forms, no surrogates, nothing above U+10FFFF.
inline std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const Utf8Lead lead = utf8_lead(s[i]);
  if (lead.length <= 1) return lead.length;
  if (bytes.size() - i < lead.length) return 0;
  if (s[i + 1] < lead.lo || s[i + 1] > lead.hi) return 0;
  for (std::size_t k = 2; k < lead.length; ++k) {
    if (s[i + k] < 0x80 || s[i + k] > 0xBF) return 0;
  }
  return lead.length;
}

// Where the first fault of a byte string lies, in the sense of the Unicode "maximal subpart"
// rule: `valid_up_to` bytes are valid, then `fault_length` bytes form one invalid sequence
// (0 when the input ends inside an otherwise valid sequence).
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::size_t fault_length = 0;
};

// True when every byte belongs to a well-formed UTF-8 sequence (no overlongs, surrogates or
// code points above U+10FFFF). Otherwise `fault` (when given) tells where the first fault is.
bool is_valid_utf8(std::string_view bytes, Utf8Fault* fault = nullptr);

// "invalid UTF-8 sequence of 1 byte at index 3" or "incomplete UTF-8 sequence at index 3".
std::string describe_utf8_fault(const Utf8Fault& fault);

// The bytes with each invalid sequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Checks UTF-8 that may arrive in pieces, a code point possibly split between two of them: each
// piece is checked as it comes, the start of an incomplete code point carried to the next.
// Well-formed means no overlong forms, no surrogates, nothing above U+10FFFF.
class Utf8Checker {
 public:
  // False once the bytes so far cannot be the start of well-formed UTF-8; the checker is of no
  // further use then.
  bool feed(std::string_view bytes) {
    for (const char ch : bytes) {
      const auto c = static_cast<unsigned char>(ch);
      if (need_ > 0) {
        if (c < lo_ || c > hi_) return false;
        lo_ = 0x80;
        hi_ = 0xBF;
        --need_;
        continue;
      }
      const Utf8Lead lead = utf8_lead(c);
      if (lead.length == 0) return false;
      need_ = static_cast<std::uint8_t>(lead.length - 1);
      lo_ = lead.lo;
      hi_ = lead.hi;
    }
    return true;
  }

  // True when the bytes so far end with a whole code point.
  bool complete() const { return need_ == 0; }

  void reset() { *this = Utf8Checker{}; }

 private:
  std::uint8_t need_ = 0;                // continuation bytes still to come
  unsigned char lo_ = 0x80, hi_ = 0xBF;  // allowed range of the next one
};

}  // namespace tarnwell::core
