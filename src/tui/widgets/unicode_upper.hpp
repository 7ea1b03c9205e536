// Full Unicode upper-casing of UTF-8 text: every character takes its default upper-case
// mapping, which may be several characters ("ß" becomes "SS", "ŉ" becomes "ʼN", "ﬃ" becomes
// "FFI"). Used for the symbol typed in the symbol popup and given on the command line.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell::tui {

// The upper case of `text`. Bytes that are not valid UTF-8 are copied unchanged.
std::string to_upper_unicode(std::string_view text);

// Appends the upper case of one character.
void append_upper(std::string& out, char32_t c);

}  // namespace tarnwell::tui
