// The screen is drawn in UTF-8 whatever the environment's locale: under LANG=C (common over
// ssh and in containers) curses would silently leave out every bar, border and separator.
#pragma once

namespace tarnwell::tui {

// Takes the locale from the environment; when its character type is not UTF-8, switches the
// character type alone to a UTF-8 one (C.UTF-8, or another the system has). Returns whether the
// character type is UTF-8 afterwards. Call before curses sets up its screen.
bool use_environment_locale_with_utf8();

}  // namespace tarnwell::tui
