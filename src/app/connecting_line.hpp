// One line on the terminal while the gateway holds the start-up (a TWS may wait for its user to
// accept the connection, with no time limit): without it the terminal stays blank. It is cleared
// before the screen takes the terminal, and before an error is reported, which then stands
// alone. Nothing is written when standard output is no terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwell::app {

// `text` as the line shows it on a terminal `columns` wide (0: the width is unknown). Its
// control characters are escaped as a log line escapes them, so a settings value never drives
// the terminal; and it is cut short of the last column at a character's start, so it stays one
// line, which one carriage return and erase clear.
std::string connecting_line_text(std::string_view text, std::size_t columns);

class ConnectingLine {
 public:
  explicit ConnectingLine(std::string_view text);
  ConnectingLine(const ConnectingLine&) = delete;
  ConnectingLine& operator=(const ConnectingLine&) = delete;
  ~ConnectingLine() { clear(); }

  void clear();

 private:
  bool shown_ = false;
};

}  // namespace tarnwell::app
