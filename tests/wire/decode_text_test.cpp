// The texts that fill the error templates: floats, quoted text, markers and UTF-8 faults.
#include "core/utf8.hpp"
#include "wire/decode_error.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace tarnwell::wire;

// Whole values keep a ".0", 1.1f widened to double shows every digit it needs, large exponents use
// "e+", and infinities and NaN get fixed words.
TEST(DecodeText, FloatsAreWrittenShortestWithADecimalPoint) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {1.5, "1.5"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1e300, "1e+300"},
      {4.2, "4.2"},
      {static_cast<double>(1.1f), "1.100000023841858"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error::format_float(c.value), c.text);
}

TEST(DecodeText, TextIsQuotedWithEscapes) {
  EXPECT_EQ(decode_error::quote_text("bid"), "\"bid\"");
  EXPECT_EQ(decode_error::quote_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The explicit length of 6 keeps the embedded NUL, where a plain C string would end.
  EXPECT_EQ(decode_error::quote_text(std::string_view("\n\t\r\0\x01\x7f", 6)),
            "\"\\n\\t\\r\\0\\u{01}\\u{7f}\"");
  EXPECT_EQ(decode_error::quote_text("\xC3\xA9"), "\"\xC3\xA9\"");
}

// A name is the marker byte in lowercase hex, followed by its MessagePack format in parentheses.
TEST(DecodeText, MarkersAreNamedByByteAndFormat) {
  EXPECT_EQ(decode_error::marker_name(0xc1), "0xc1 (never used)");
  EXPECT_EQ(decode_error::marker_name(0xa0), "0xa0 (fixstr)");
  EXPECT_EQ(decode_error::marker_name(0xdb), "0xdb (str 32)");
  EXPECT_EQ(decode_error::marker_name(0x9f), "0x9f (fixarray)");
  EXPECT_EQ(decode_error::marker_name(0xd8), "0xd8 (fixext 16)");
  EXPECT_EQ(decode_error::marker_name(0xff), "0xff (negative fixint)");
}

// valid_up_to is the index where the bad sequence starts and fault_length is how many bytes it
// spans. A length of 0 means the input ended partway through a sequence that was well-formed so
// far.
TEST(Utf8, AcceptsOnlyWellFormedSequences) {
  struct Case {
    std::string_view bytes;
    bool valid;
    std::size_t valid_up_to;
    std::size_t fault_length;
  };
  const Case cases[] = {
      {"plain ascii, longer than eight bytes", true, 0, 0},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, 0, 0},  // é € 😀
      {"\xF4\x8F\xBF\xBF", true, 0, 0},                      // U+10FFFF
      {"ab\x80", false, 2, 1},                               // lone continuation
      {"\xC0\x80", false, 0, 1},                             // overlong NUL
      {"\xE0\x80\x80", false, 0, 1},                         // overlong
      {"\xED\xA0\x80", false, 0, 1},                         // surrogate
      {"\xF4\x90\x80\x80", false, 0, 1},                     // above U+10FFFF
      {"\xF5\x80", false, 0, 1},
      {"x\xE2\x82y", false, 1, 2},        // cut by a non-continuation
      {"abcdefgh\xE2\x82", false, 8, 0},  // cut by the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bytes));
    tarnwell::core::Utf8Fault fault;
    ASSERT_EQ(tarnwell::core::is_valid_utf8(c.bytes, &fault), c.valid);
    // The fault fields are checked only for invalid input.
    if (c.valid) continue;
    EXPECT_EQ(fault.valid_up_to, c.valid_up_to);
    EXPECT_EQ(fault.fault_length, c.fault_length);
  }
  // The pair is {valid_up_to, fault_length}. A zero length selects the "incomplete" wording, and
  // "byte" becomes plural for lengths above one.
  EXPECT_EQ(tarnwell::core::describe_utf8_fault({2, 1}),
            "invalid UTF-8 sequence of 1 byte at index 2");
  EXPECT_EQ(tarnwell::core::describe_utf8_fault({0, 3}),
            "invalid UTF-8 sequence of 3 bytes at index 0");
  EXPECT_EQ(tarnwell::core::describe_utf8_fault({8, 0}), "incomplete UTF-8 sequence at index 8");
}

// A byte that cannot start a sequence gets its own U+FFFD, so two such bytes give two. A cut-short
// prefix of a valid sequence gives a single U+FFFD, both mid-text and at the end.
TEST(Utf8, LossyConversionReplacesEachInvalidSequenceOnce) {
  EXPECT_EQ(tarnwell::core::utf8_lossy("depth"), "depth");
  EXPECT_EQ(tarnwell::core::utf8_lossy("d\xFF\xFEx"), "d\xEF\xBF\xBD\xEF\xBF\xBDx");
  EXPECT_EQ(tarnwell::core::utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(tarnwell::core::utf8_lossy("a\xF0\x9F\x98"), "a\xEF\xBF\xBD");
  EXPECT_EQ(tarnwell::core::utf8_lossy("\xC3\xA9"), "\xC3\xA9");
}
