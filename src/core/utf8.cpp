/*
 * Validates UTF-8 by skipping eight ASCII bytes at a time and checking each multibyte sequence
 * with sequence_length, which reports where and how the first bad sequence fails. utf8_lossy walks
 * with the same helper, copying good sequences and writing one U+FFFD per fault.
 */
#include "core/utf8.hpp"

#include <string>

#include <cstdint>

namespace tarnwell::core {

namespace {

// Length of the well-formed sequence starting at `at`, or 0 with `fault` filled in.
std::size_t sequence_length(std::string_view s, std::size_t at, Utf8Fault& fault) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const Utf8Lead lead = utf8_lead(byte(at));
  const std::size_t need = lead.length;
  if (need == 0) {
    fault = {at, 1};
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (at + k >= s.size()) {
      fault = {at, 0};
      return 0;
    }
    const std::uint8_t b = byte(at + k);
    const bool ok = k == 1 ? (b >= lead.lo && b <= lead.hi) : (b >= 0x80 && b <= 0xbf);
    if (!ok) {
      // The fault length counts the lead and the continuation bytes accepted before the bad one,
      // so E2 82 41 gives a 2-byte fault and 41 is checked afresh.
      fault = {at, k};
      return 0;
    }
  }
  return need;
}

}  // namespace

bool is_valid_utf8(std::string_view s, Utf8Fault* fault) {
  std::size_t i = 0;
  // ASCII runs eight bytes at a time: almost every relay string is plain ASCII.
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      std::uint64_t word;
      __builtin_memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<std::uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Utf8Fault f;
    const std::size_t n = sequence_length(s, i, f);
    if (n == 0) {
      if (fault) *fault = f;
      return false;
    }
    i += n;
  }
  return true;
}

std::string describe_utf8_fault(const Utf8Fault& fault) {
  if (fault.fault_length == 0)
    return "incomplete UTF-8 sequence at index " + std::to_string(fault.valid_up_to);
  return "invalid UTF-8 sequence of " + std::to_string(fault.fault_length) +
         (fault.fault_length == 1 ? " byte" : " bytes") + " at index " +
         std::to_string(fault.valid_up_to);
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    Utf8Fault f;
    const std::size_t n = sequence_length(s, i, f);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    out.append("\xEF\xBF\xBD");
    // A truncated tail becomes one U+FFFD and ends the loop. Otherwise only the fault's bytes are
    // skipped, and scanning resumes at the byte that broke the sequence.
    i += f.fault_length == 0 ? s.size() - i : f.fault_length;
  }
  return out;
}

}  // namespace tarnwell::core
