// UTF-8 decoding and the number of terminal columns a character takes.
//
// The widths are our own table rather than the C library's wcwidth, so that what the buffer
// lays out does not depend on the process locale.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwell::tui {

// Decodes the character at `pos` and advances `pos` past it. A malformed or truncated sequence
// gives U+FFFD and advances by one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of `c` (code points above U+10FFFF and surrogates become U+FFFD).
void append_utf8(std::string& out, char32_t c);

// 0 for combining marks, zero-width and control characters, 2 for East Asian wide and fullwidth
// characters and emoji, 1 for everything else.
int char_width(char32_t c);

// A zero-width character that belongs with the character before it (a combining accent, a
// variation selector); not a control, nor a zero-width space, joiner or direction mark.
bool is_combining_mark(char32_t c);

// Columns that `text` takes on the screen.
int text_width(std::string_view text);

}  // namespace tarnwell::tui
