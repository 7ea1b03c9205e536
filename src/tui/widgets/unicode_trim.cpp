/*
 * Trims by decoding code points with next_code_point. A malformed byte decodes to U+FFFD, which is
 * not white space, so it stays in the result.
 */
#include "tui/widgets/unicode_trim.hpp"

#include "tui/widgets/char_width.hpp"

namespace tarnwell::tui {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    if (!is_unicode_white_space(next_code_point(text, pos))) break;
    begin = pos;
  }
  // end moves only past characters that are not white space. When everything is white space, begin
  // reaches the end and the result is empty.
  std::size_t end = begin;  // one past the last character that is not white space
  std::size_t pos = begin;
  while (pos < text.size()) {
    char32_t c = next_code_point(text, pos);
    if (!is_unicode_white_space(c)) end = pos;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tarnwell::tui
