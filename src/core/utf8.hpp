// UTF-8 validity of byte strings that reach us from the process (arguments, environment) or from
// the relay, where the rest of the program takes every text as Unicode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwell::core {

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

// True when `bytes` is well-formed UTF-8.
inline bool is_valid_utf8(std::string_view bytes) {
  Utf8Checker checker;
  return checker.feed(bytes) && checker.complete();
}

}  // namespace tarnwell::core
