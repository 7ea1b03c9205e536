// Full Unicode upper-casing and white-space trimming of UTF-8 text.
#include "tui/widgets/char_width.hpp"
#include "tui/widgets/unicode_trim.hpp"
#include "tui/widgets/unicode_upper.hpp"

#include <gtest/gtest.h>

namespace tarnwell::tui {
namespace {

TEST(UnicodeUpper, MapsLettersOfEveryScriptIncludingMultiCharacterMappings) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"abat", "ABAT"},
      {"brk.b", "BRK.B"},
      {"straße", "STRASSE"},            // ß → SS
      {"àéîõüÿ", "ÀÉÎÕÜŸ"},             // Latin-1, ÿ leaves the block (U+0178)
      {"āăąćđħ", "ĀĂĄĆĐĦ"},             // Latin Extended-A, alternating pairs
      {"ı", "I"},                       // dotless i
      {"ſ", "S"},                       // long s
      {"µ", "Μ"},                       // micro sign → Greek capital mu
      {"ŉ", "ʼN"},                      // two characters
      {"ǰ", "J̌"},                       // J + combining caron
      {"ﬀﬁﬂﬃﬄﬅﬆ", "FFFIFLFFIFFLSTST"},  // ligatures
      {"αβγωάς", "ΑΒΓΩΆΣ"},             // Greek with tonos and final sigma
      {"ΐ", "\u0399\u0308\u0301"},      // three characters
      {"ᾳ", "ΑΙ"},                      // iota subscript
      {"привет ёж", "ПРИВЕТ ЁЖ"},       // Cyrillic
      {"ǆ", "Ǆ"},                       // digraph
      {"ａｂｃ", "ＡＢＣ"},             // fullwidth
      {"𐐨", "𐐀"},                       // Deseret, outside the BMP
      {"123 -_/", "123 -_/"},           // no case: unchanged
      {"ABC", "ABC"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_upper_unicode(c.in), c.out) << c.in;
}

TEST(UnicodeUpper, KeepsBytesThatAreNoUtf8) {
  EXPECT_EQ(to_upper_unicode("a\xff"
                             "b"),
            "A\xff"
            "B");
  EXPECT_EQ(to_upper_unicode("\xc3"), "\xc3");  // truncated sequence
}

TEST(UnicodeTrim, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_white_space("  abat \t"), "abat");
  EXPECT_EQ(trim_white_space("\u00a0\u3000a b\u2003\n"), "a b");
  EXPECT_EQ(trim_white_space(" \t "), "");
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space("ß"), "ß");
}

TEST(CharWidth, TableCoversAsciiWideAndCombining) {
  EXPECT_EQ(text_width("abc"), 3);
  EXPECT_EQ(text_width("─│┼█⠿▲"), 6);
  EXPECT_EQ(text_width("漢字"), 4);
  EXPECT_EQ(text_width("e\u0301"), 1);
  EXPECT_EQ(text_width("⚠"), 1);
}

}  // namespace
}  // namespace tarnwell::tui
