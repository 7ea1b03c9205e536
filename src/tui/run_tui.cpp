#include "tui/run_tui.hpp"

#include "tui/screen_loop.hpp"
#include "tui/settings/saved_settings.hpp"
#include "tui/terminal/curses_terminal.hpp"
#include "tui/terminal/utf8_locale.hpp"

namespace tarnwell::tui {

SettingsStore file_settings_store() {
  return SettingsStore{[] { return load_saved_settings(); },
                       [](const SavedSettings& s) { return save_saved_settings(s); }};
}

core::Result<TuiOutcome> run_tui(ViewState view) {
  // curses draws wide characters (box drawing, braille) only under a UTF-8 locale.
  (void)use_environment_locale_with_utf8();
  CursesTerminal terminal;
  return run_screen(terminal, std::move(view), file_settings_store());
}

}  // namespace tarnwell::tui
