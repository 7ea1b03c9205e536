#include "tui/terminal/curses_terminal.hpp"

#include "tui/terminal/terminal_restore.hpp"
#include "tui/widgets/buffer_diff.hpp"

#include <curses.h>
#include <term.h>

#include <fmt/format.h>

#include <poll.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>

// term.h defines macros named after terminfo capabilities; a few clash with ordinary words.
#undef clear
#undef lines
#undef columns

namespace tarnwell::tui {

namespace {

core::Error curses_error(std::string_view call) {
  return core::Error(fmt::format("terminal I/O error: {} failed", call));
}

// Index of a named colour in the 16-colour palette; -1 for the default.
int palette_index(Color c) {
  switch (c) {
    case Color::Reset: return -1;
    case Color::Black: return 0;
    case Color::Red: return 1;
    case Color::Green: return 2;
    case Color::Yellow: return 3;
    case Color::Blue: return 4;
    case Color::Magenta: return 5;
    case Color::Cyan: return 6;
    case Color::Gray: return 7;
    case Color::DarkGray: return 8;
    case Color::LightRed: return 9;
    case Color::LightGreen: return 10;
    case Color::LightYellow: return 11;
    case Color::LightBlue: return 12;
    case Color::LightMagenta: return 13;
    case Color::LightCyan: return 14;
    case Color::White: return 15;
  }
  return -1;
}

std::string capability(const char* name) {
  char* s = tigetstr(const_cast<char*>(name));
  // tigetstr's "not a string capability" is (char*)-1.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  if (s == nullptr || s == reinterpret_cast<char*>(-1)) return {};
  return s;
}

}  // namespace

TerminalEvent decode_curses_key(bool is_key_code, long c, long next) {
  if (is_key_code) {
    switch (c) {
      case KEY_RESIZE: return ResizeEvent{};
      case KEY_BACKSPACE: return KeyEvent::key(KeyCode::Backspace);
      case KEY_ENTER: return KeyEvent::key(KeyCode::Enter);
      case KEY_BTAB: return KeyEvent::key(KeyCode::BackTab, kShift);
      case KEY_LEFT: return KeyEvent::key(KeyCode::Left);
      case KEY_RIGHT: return KeyEvent::key(KeyCode::Right);
      case KEY_UP: return KeyEvent::key(KeyCode::Up);
      case KEY_DOWN: return KeyEvent::key(KeyCode::Down);
      case KEY_HOME: return KeyEvent::key(KeyCode::Home);
      case KEY_END: return KeyEvent::key(KeyCode::End);
      case KEY_PPAGE: return KeyEvent::key(KeyCode::PageUp);
      case KEY_NPAGE: return KeyEvent::key(KeyCode::PageDown);
      case KEY_IC: return KeyEvent::key(KeyCode::Insert);
      case KEY_DC: return KeyEvent::key(KeyCode::Delete);
      default:
        if (c >= KEY_F0 && c <= KEY_F(63)) return KeyEvent::key(KeyCode::Function);
        return KeyEvent::key(KeyCode::Other);
    }
  }
  if (c == 27) {
    // Alt arrives as an Esc prefix: Esc directly followed by a character is Alt+character.
    if (next >= 0 && next != 27) {
      TerminalEvent inner = decode_curses_key(false, next, -1);
      if (auto* k = std::get_if<KeyEvent>(&inner)) {
        k->modifiers |= kAlt;
        return *k;
      }
    }
    return KeyEvent::key(KeyCode::Esc);
  }
  switch (c) {
    case 9: return KeyEvent::key(KeyCode::Tab);
    case 10:
    case 13: return KeyEvent::key(KeyCode::Enter);
    case 8:
    case 127: return KeyEvent::key(KeyCode::Backspace);
    case 0: return KeyEvent::character(U' ', kControl);
    default: break;
  }
  if (c >= 1 && c <= 26)
    return KeyEvent::character(static_cast<char32_t>(U'a' + (c - 1)), kControl);
  if (c >= 28 && c <= 31)
    return KeyEvent::character(static_cast<char32_t>(U'4' + (c - 28)), kControl);
  return KeyEvent::character(static_cast<char32_t>(c));
}

CursesTerminal::CursesTerminal(CursesConfig config) : config_(std::move(config)) {}

CursesTerminal::~CursesTerminal() {
  if (screen_ != nullptr && !ended_) endwin();
  release();
}

core::Status CursesTerminal::create_screen() {
  if (screen_ != nullptr) return {};
  const char* term = config_.term.empty() ? nullptr : config_.term.c_str();
  if (term == nullptr) {
    const char* env = std::getenv("TERM");
    if (env == nullptr || *env == '\0') return core::Error("terminal I/O error: TERM is not set");
  }
  screen_ = newterm(term, config_.output, config_.input);
  if (screen_ == nullptr) {
    const char* name = term ? term : std::getenv("TERM");
    return core::Error(fmt::format(
        "terminal I/O error: cannot set up terminal type \"{}\" (newterm failed)", name));
  }
  set_term(screen_);
  // A full screen is drawn by moving the cursor to each change; a terminal that cannot (dumb,
  // an editor's shell buffer) would get the frame as one garbled stream.
  if (capability("cup").empty()) {
    const std::string name = term ? term : std::getenv("TERM");
    delscreen(screen_);
    screen_ = nullptr;
    return core::Error(fmt::format(
        "terminal I/O error: terminal type \"{}\" cannot move the cursor (no cup in its terminfo "
        "entry); run the viewer in a full-screen terminal or set TERM to its type",
        name));
  }
  // The cursor is hidden only where it can be shown again.
  can_hide_cursor_ = !capability("civis").empty() && !capability("cnorm").empty();
  // Without this, curses polls the keyboard and flushes its output between the lines of an
  // update, to break off when a key is waiting; a frame is drawn whole and quickly anyway.
  typeahead(-1);
  return {};
}

core::Status CursesTerminal::enable_raw_mode() {
  // Told before anything is set up, so nothing is written into the file or pipe.
  if (!isatty(fileno(config_.output))) {
    return core::Error(config_.output == stdout
                           ? "terminal I/O error: standard output is not a terminal (the screen "
                             "cannot be drawn into a file or a pipe)"
                           : "terminal I/O error: the screen's output is not a terminal");
  }
  if (tcgetattr(fileno(config_.input), &saved_modes_) == 0) have_saved_modes_ = true;
  const bool restore = config_.restore_on_signals && have_saved_modes_;
  // Our handlers go in before the screen is set up: curses installs its own for SIGINT and
  // SIGTERM only where it finds the default action, and those end the process with status 1
  // instead of by the signal.
  if (restore) {
    install_terminal_restore(fileno(config_.output), saved_modes_, {});
    restore_installed_ = true;
  }
  if (auto s = create_screen(); !s) return s;
  if (restore) {
    // What a signal handler writes: attributes off, cursor on, keypad mode off, the alternate
    // screen left; the terminal's own sequences, known once the screen is set up.
    std::string seq =
        capability("sgr0") + capability("cnorm") + capability("rmkx") + capability("rmcup");
    set_terminal_restore_sequence(seq);
  }
  if (raw() == ERR) return curses_error("raw");
  if (noecho() == ERR) return curses_error("noecho");
  nonl();
  if (keypad(stdscr, TRUE) == ERR) return curses_error("keypad");
  set_escdelay(config_.escape_delay_ms);
  // Until a screen has once been left and resumed, this ncurses flushes its output after every
  // cursor move: a frame went out in fifty small writes. Leaving and resuming it now, before
  // anything is drawn, makes each frame one write.
  endwin();
  doupdate();
  return {};
}

core::Status CursesTerminal::enter_alternate_screen() {
  // curses switches to the alternate screen with its first refresh.
  if (wrefresh(stdscr) == ERR) return curses_error("refresh");
  return {};
}

core::Status CursesTerminal::open_screen() {
  if (screen_ == nullptr) return core::Error("terminal I/O error: no terminal screen");
  init_colours();
  leaveok(stdscr, TRUE);  // no frame places the cursor
  scrollok(stdscr, FALSE);
  return {};
}

void CursesTerminal::init_colours() {
  colours_ = false;
  if (!has_colors() || start_color() == ERR) return;
  use_default_colors();
  if (COLOR_PAIRS < 17) return;
  bright_colours_ = COLORS >= 16;
  for (int i = 0; i < 16; ++i) {
    int colour = bright_colours_ ? i : i % 8;
    if (init_pair(static_cast<short>(i + 1), static_cast<short>(colour), -1) == ERR) return;
  }
  colours_ = true;
}

int CursesTerminal::colour_attrs(const ScreenCell& cell, short& pair) const {
  int attrs = cell.bold ? A_BOLD : A_NORMAL;
  pair = 0;
  int idx = palette_index(cell.fg);
  if (idx >= 0 && colours_) {
    pair = static_cast<short>(idx + 1);
    if (!bright_colours_ && idx >= 8) attrs |= A_BOLD;  // bright colours as bold on 8 colours
  }
  return attrs;
}

core::Status CursesTerminal::clear() {
  if (werase(stdscr) == ERR) return curses_error("erase");
  clearok(stdscr, TRUE);
  have_previous_ = false;
  return {};
}

core::Result<TerminalSize> CursesTerminal::size() {
  if (screen_ == nullptr) return core::Error("terminal I/O error: no terminal screen");
  int h = 0, w = 0;
  getmaxyx(stdscr, h, w);
  if (h < 0 || w < 0) return curses_error("getmaxyx");
  return TerminalSize{w, h};
}

core::Status CursesTerminal::draw(const Buffer& frame) {
  if (screen_ == nullptr) return core::Error("terminal I/O error: no terminal screen");
  const bool resized = have_previous_ &&
                       (previous_.width() != frame.width() || previous_.height() != frame.height());
  if (resized) {
    werase(stdscr);
    clearok(stdscr, TRUE);
  }
  const Buffer empty;
  std::vector<CellChange> changes =
      diff_buffers(have_previous_ && !resized ? previous_ : empty, frame);
  for (const CellChange& ch : changes) {
    // The character with its combining marks: curses keeps them in the one cell.
    const auto text = ch.cell.wide_text();
    short pair = 0;
    int attrs = colour_attrs(ch.cell, pair);
    cchar_t cc;
    if (setcchar(&cc, text.data(), static_cast<attr_t>(attrs), pair, nullptr) == ERR) continue;
    // Writing the bottom-right cell reports ERR (the cursor cannot advance); the cell is set.
    mvwadd_wch(stdscr, ch.y, ch.x, &cc);
  }
  if (!cursor_hidden_ && can_hide_cursor_) cursor_hidden_ = curs_set(0) != ERR;
  if (wnoutrefresh(stdscr) == ERR) return curses_error("wnoutrefresh");
  if (doupdate() == ERR) return curses_error("doupdate");
  previous_ = frame;
  have_previous_ = true;
  return {};
}

core::Result<std::optional<TerminalEvent>> CursesTerminal::poll_event(
    std::chrono::milliseconds timeout) {
  if (screen_ == nullptr) return core::Error("terminal I/O error: no terminal screen");
  return read_key(static_cast<int>(timeout.count()));
}

core::Result<std::optional<TerminalEvent>> CursesTerminal::read_key(int timeout_ms) {
  const auto started = std::chrono::steady_clock::now();
  wtimeout(stdscr, timeout_ms);
  wint_t wc = 0;
  int rc = wget_wch(stdscr, &wc);
  if (rc == ERR) {
    // ERR is also what a closed input gives, at once and forever: tell it from a quiet
    // keyboard so the loop does not spin on a dead terminal.
    auto waited = std::chrono::steady_clock::now() - started;
    if (waited < std::chrono::milliseconds(timeout_ms) / 2) {
      pollfd p{fileno(config_.input), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLIN)))
        return core::Error("terminal I/O error: reading the terminal failed (input closed)");
    }
    return std::optional<TerminalEvent>{};
  }
  long next = -1;
  if (rc == OK && wc == 27) {
    wtimeout(stdscr, 0);
    wint_t w2 = 0;
    int rc2 = wget_wch(stdscr, &w2);
    if (rc2 == OK) {
      next = static_cast<long>(w2);
    } else if (rc2 == KEY_CODE_YES) {
      // Esc followed by a named key: keep the key for the next poll.
      ungetch(static_cast<int>(w2));
    }
  }
  return std::optional<TerminalEvent>{
      decode_curses_key(rc == KEY_CODE_YES, static_cast<long>(wc), next)};
}

core::Status CursesTerminal::disable_raw_mode() {
  if (screen_ == nullptr) return {};
  if (noraw() == ERR) return curses_error("noraw");
  echo();
  return {};
}

core::Status CursesTerminal::leave_alternate_screen() {
  if (screen_ == nullptr || ended_) return {};
  ended_ = true;
  if (endwin() == ERR) return curses_error("endwin");
  return {};
}

void CursesTerminal::release() {
  if (restore_installed_) {
    remove_terminal_restore();
    restore_installed_ = false;
  }
  if (screen_ == nullptr) return;
  if (cursor_hidden_) {
    if (curs_set(1) == ERR)
      std::fprintf(stderr, "Failed to show the cursor: %s\n", "curs_set failed");
    std::fflush(config_.output);
    cursor_hidden_ = false;
  }
  delscreen(screen_);
  screen_ = nullptr;
}

}  // namespace tarnwell::tui
