// Input events as the screen loop sees them, independent of the terminal backend.
#pragma once

#include <cstdint>
#include <variant>

namespace tarnwell::tui {

enum class KeyCode : std::uint8_t {
  Char,  // a character; see KeyEvent::ch
  Backspace,
  Enter,
  Tab,
  BackTab,  // Shift+Tab
  Esc,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  Function,  // F1 to F63
  Other,     // a key the backend knows no name for
};

// Modifier flags of a key event.
enum KeyModifier : std::uint8_t {
  kNoModifier = 0,
  kShift = 1 << 0,
  kControl = 1 << 1,
  kAlt = 1 << 2,
  kSuper = 1 << 3,
};

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code = KeyCode::Other;
  char32_t ch = 0;                       // the character, for KeyCode::Char
  std::uint8_t modifiers = kNoModifier;  // KeyModifier flags
  KeyKind kind = KeyKind::Press;

  static KeyEvent character(char32_t c, std::uint8_t mods = kNoModifier) {
    return KeyEvent{KeyCode::Char, c, mods, KeyKind::Press};
  }
  static KeyEvent key(KeyCode code, std::uint8_t mods = kNoModifier) {
    return KeyEvent{code, 0, mods, KeyKind::Press};
  }
  bool operator==(const KeyEvent&) const = default;
};

// The terminal changed size; the next frame is drawn at the new size.
struct ResizeEvent {
  bool operator==(const ResizeEvent&) const = default;
};

// Anything else the terminal reports (focus, mouse, paste): it only causes a redraw.
struct OtherEvent {
  bool operator==(const OtherEvent&) const = default;
};

using TerminalEvent = std::variant<KeyEvent, ResizeEvent, OtherEvent>;

}  // namespace tarnwell::tui
