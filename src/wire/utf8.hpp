// UTF-8 checks for MessagePack strings: a str is text only when its bytes are valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwell::wire {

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

}  // namespace tarnwell::wire
