// Trimming of Unicode white space (the White_Space property: ASCII blanks and controls
// \t \n \v \f \r, U+0085, no-break space and the other Unicode spaces) at both ends of UTF-8 text.
#pragma once

#include <string_view>

namespace tarnwell::tui {

bool is_unicode_white_space(char32_t c);

// `text` without white space at its start and end.
std::string_view trim_white_space(std::string_view text);

}  // namespace tarnwell::tui
