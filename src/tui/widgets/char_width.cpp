/*
 * Decodes and encodes UTF-8 and measures how many terminal columns a character takes, using two
 * sorted range tables searched by binary search. next_code_point is the one decoder; text_width
 * calls it to walk through text, and on bad input it moves on by exactly one byte, so a loop over
 * any string always advances. char_width and is_combining_mark share the zero-width table, and
 * is_combining_mark leaves out the format characters in it.
 */
#include "tui/widgets/char_width.hpp"

#include <algorithm>
#include <iterator>
#include <string>

namespace tarnwell::tui {

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  // Bytes are read as unsigned so that the lead-byte masks below see values 0x80 to 0xFF rather
  // than negative chars.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The caller must keep pos below s.size(); this first byte is read without a check.
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte fixes the length and its payload bits. min is the smallest code point that needs
  // this length, so an overlong form such as C0 80 (decoding to 0, below 0x80) is rejected further
  // down.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  // Only the lead byte of a cut-off sequence is skipped; each byte after it is then a stray
  // continuation and gives its own U+FFFD.
  if (pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    // Each following byte must be 10xxxxxx and adds six bits: E2 82 AC gives 0x2, then 0x82, then
    // 0x20AC.
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF (which an F4 to F7 lead can reach) and
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  // Invalid values are replaced first, so every branch below writes a well-formed sequence; 0x20AC
  // takes the three-byte branch and gives E2 82 AC.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// An inclusive range. in_table needs each table sorted by first with no overlapping ranges.
struct Range {
  char32_t first;
  char32_t last;
};

// Combining marks and other characters that take no column of their own.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED},   {0x0711, 0x0711},
    {0x0730, 0x074A}, {0x07A6, 0x07B0}, {0x0900, 0x0902}, {0x093C, 0x093C},   {0x0941, 0x0948},
    {0x094D, 0x094D}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},   {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// East Asian wide and fullwidth characters, and the emoji blocks.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <std::size_t N>
bool in_table(const Range (&table)[N], char32_t c) {
  // The first range starting after c is found; only the range before it can hold c. For 0x05C0 in
  // kZeroWidth that is {0x05BF, 0x05BF}, which ends below it, so the answer is false.
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  // c lies below every range in the table.
  if (it == std::begin(table)) return false;
  --it;
  return c <= it->last;
}

}  // namespace

int char_width(char32_t c) {
  // C0 controls, DEL and C1 controls take no column. Anything else below U+0300 takes one, without
  // a table search.
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  if (c < 0x300) return 1;
  if (in_table(kZeroWidth, c)) return 0;
  if (in_table(kWide, c)) return 2;
  return 1;
}

bool is_combining_mark(char32_t c) {
  // The zero-width format characters (spaces, joiners, direction marks and overrides, the
  // byte-order mark) are no part of the character before them, and a direction override kept in
  // a cell could turn the rest of the terminal's line around.
  const bool format = (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
                      (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
  // The lower bound keeps out controls, which char_width also gives width 0.
  return c >= 0x300 && !format && in_table(kZeroWidth, c);
}

int text_width(std::string_view text) {
  int w = 0;
  std::size_t pos = 0;
  while (pos < text.size()) w += char_width(next_code_point(text, pos));
  return w;
}

}  // namespace tarnwell::tui
