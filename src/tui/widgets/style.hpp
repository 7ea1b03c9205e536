// Colours and styles of screen cells: the terminal's sixteen named colours as foreground, bold
// on or off, never a background colour.
#pragma once

#include <cstdint>
#include <optional>

namespace tarnwell::tui {

// The terminal's named colours; Reset is the terminal's own default foreground.
enum class Color : std::uint8_t {
  Reset,
  Black,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  Gray,      // the normal-intensity white of the 8-colour set
  DarkGray,  // bright black
  LightRed,
  LightGreen,
  LightYellow,
  LightBlue,
  LightMagenta,
  LightCyan,
  White,  // bright white
};

// What a span or a widget asks of the cells it draws. An absent colour keeps the cell's colour,
// so a style can be laid over another (a span over its block's title style).
struct Style {
  std::optional<Color> fg;  // foreground; absent keeps what the cell has
  bool bold = false;        // adds bold; never removes it

  // This style with `over` laid on top of it.
  constexpr Style patch(Style over) const {
    return Style{over.fg ? over.fg : fg, bold || over.bold};
  }
  bool operator==(const Style&) const = default;
};

constexpr Style fg(Color c) { return Style{c, false}; }
constexpr Style fg_bold(Color c) { return Style{c, true}; }

}  // namespace tarnwell::tui
