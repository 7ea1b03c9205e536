// UTF-8 validity of byte strings that reach us from the process (arguments, environment) or from
// the relay, where the rest of the program takes every text as Unicode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwell::core {

// The length of the well-formed UTF-8 sequence at `i` (1 for an ASCII byte), or 0 when the bytes
// there are no such sequence: no overlong forms, no surrogates, nothing above U+10FFFF.
inline std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const unsigned char c = s[i];
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (n - i < len) return 0;
  if (s[i + 1] < lo || s[i + 1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (s[i + k] < 0x80 || s[i + k] > 0xBF) return 0;
  }
  return len;
}

// True when `bytes` is well-formed UTF-8.
inline bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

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
      if (c < 0x80) continue;
      if (c >= 0xC2 && c <= 0xDF) {
        need_ = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        need_ = 2;
        if (c == 0xE0) lo_ = 0xA0;  // overlong
        if (c == 0xED) hi_ = 0x9F;  // surrogates
      } else if (c >= 0xF0 && c <= 0xF4) {
        need_ = 3;
        if (c == 0xF0) lo_ = 0x90;  // overlong
        if (c == 0xF4) hi_ = 0x8F;  // above U+10FFFF
      } else {
        return false;
      }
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
