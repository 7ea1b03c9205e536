// The terminal backend over ncursesw.
//
// Set-up goes through newterm, never initscr (which ends the process when the terminal cannot
// be set up): every curses call is checked and a failure comes back as an error value. The
// backend keeps the previous frame and hands curses only the cells that changed; curses
// itself then writes nothing for an unchanged screen.
#pragma once

#include "tui/terminal/terminal.hpp"

#include <termios.h>
#include <cstdio>
#include <string>

struct screen;  // curses' SCREEN

namespace tarnwell::tui {

struct CursesConfig {
  std::FILE* output = stdout;  // where the screen is written
  std::FILE* input = stdin;    // where keys are read
  std::string term;            // terminal type; empty takes $TERM
  int escape_delay_ms =
      50;  // wait after Esc for the rest of a key sequence (curses' default is 1 s)
  bool restore_on_signals = true;  // restore the terminal on every signal that ends the process
};

class CursesTerminal final : public Terminal {
 public:
  explicit CursesTerminal(CursesConfig config = {});
  ~CursesTerminal() override;
  CursesTerminal(const CursesTerminal&) = delete;
  CursesTerminal& operator=(const CursesTerminal&) = delete;

  // Creates the curses screen (newterm) and switches the input to raw mode.
  core::Status enable_raw_mode() override;
  core::Status enter_alternate_screen() override;
  core::Status open_screen() override;
  core::Status clear() override;
  core::Result<TerminalSize> size() override;
  core::Status draw(const Buffer& frame) override;
  core::Result<std::optional<TerminalEvent>> poll_event(std::chrono::milliseconds timeout) override;
  core::Status disable_raw_mode() override;
  core::Status leave_alternate_screen() override;
  void release() override;

  // Creates the curses screen only, without touching the terminal modes; for measuring output
  // on a file that is no terminal. enable_raw_mode calls it.
  core::Status create_screen();

 private:
  core::Result<std::optional<TerminalEvent>> read_key(int timeout_ms);
  void init_colours();
  int colour_attrs(const ScreenCell& cell, short& pair) const;

  CursesConfig config_;
  ::screen* screen_ = nullptr;
  termios saved_modes_{};
  bool have_saved_modes_ = false;
  bool cursor_hidden_ = false;
  bool can_hide_cursor_ = false;  // the terminal can hide the cursor and show it again
  bool colours_ = false;
  bool bright_colours_ = false;  // at least 16 colours: the bright ones need no bold
  bool have_previous_ = false;
  bool ended_ = false;              // endwin done
  bool restore_installed_ = false;  // our signal handlers are in place
  Buffer previous_;
};

// Decodes one key that curses returned from get_wch: `is_key_code` for KEY_* codes, `c` the
// character or code. `next` is the character that followed an Esc (Alt as an Esc prefix), or
// negative when none was waiting; a named key after an Esc is left for the next poll, so it is
// never `next`. Keeps curses out of the tests of the key mapping.
TerminalEvent decode_curses_key(bool is_key_code, long c, long next);

}  // namespace tarnwell::tui
