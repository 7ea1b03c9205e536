/*
 * Prints the start-up text once when standard output is a terminal and erases it later; clear
 * erases it only while shown_ is set, so the destructor's call after an explicit clear writes
 * nothing.
 */
#include "app/connecting_line.hpp"

#include "core/log.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace tarnwell::app {

std::string connecting_line_text(std::string_view text, std::size_t columns) {
  std::string line = core::escape_control_characters(text);
  // With columns 80 and a 100-byte line, cut starts at byte 79 and steps back over continuation
  // bytes, dropping a multi-byte character whole.
  if (columns > 1 && line.size() >= columns) {
    std::size_t cut = columns - 1;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
  }
  return line;
}

ConnectingLine::ConnectingLine(std::string_view text) {
  if (!isatty(STDOUT_FILENO)) return;
  winsize size{};
  // A failed size query gives 0, which leaves the line uncut.
  const std::size_t columns = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
  const std::string line = connecting_line_text(text, columns);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  shown_ = true;
}

void ConnectingLine::clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", stdout);
  std::fflush(stdout);
  shown_ = false;
}

}  // namespace tarnwell::app
