// The line the terminal shows while the gateway holds the start-up: what of a settings value
// reaches the terminal, and how the line is kept to one row.
#include "app/connecting_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tarnwell::app::connecting_line_text;

TEST(ConnectingLine, ControlCharactersNeverReachTheTerminalAndTheLineKeepsToOneRow) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t columns;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text, width unknown", "Connecting to the gateway at h:4001...", 0,
       "Connecting to the gateway at h:4001..."},
      {"C0 and DEL", "at \x1b[2Jh\x7f\n:1", 0, "at \\u{1b}[2Jh\\u{7f}\\n:1"},
      // U+009B is the one-byte CSI to a terminal that reads C1 controls in UTF-8.
      {"C1",
       "at h\xC2\x9B"
       "31m:1",
       0, "at h\\u{9b}31m:1"},
      {"short of the last column", "abcd", 4, "abc"},
      {"fits", "abc", 4, "abc"},
      {"never inside a character", "ab\xC3\xA9xyz", 4, "ab"},
      {"an escape is cut too", "ab\x1b", 5, "ab\\u"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connecting_line_text(c.text, c.columns), c.shown) << c.name;
  }
}

}  // namespace
