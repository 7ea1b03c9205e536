// Letter case of ASCII text, for names that protocols and filters match without regard to it.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwell::core {

// True when `text` equals `lower` (written in lower case) with ASCII letters of either case;
// other bytes must match exactly.
inline bool equals_ascii_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace tarnwell::core
