// Restores the user's terminal when the process is interrupted (SIGINT, SIGTERM, SIGHUP) or
// crashes (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) while the screen owns it, so a shell is
// never left in raw mode on the alternate screen.
//
// The handlers do only async-signal-safe work: they write the escape sequence prepared at
// installation, put the saved terminal modes back with tcsetattr, reinstate the handler that
// was there before and raise the signal again, so the process ends (or is handled) as it
// would have without us.
#pragma once

#include <string_view>
#include <termios.h>

namespace tarnwell::tui {

// Installs the handlers for the terminal on `fd`. `saved` are the modes to put back;
// `restore_sequence` (at most 255 bytes, longer is cut) is written to `fd` first. Replaces
// an earlier installation.
void install_terminal_restore(int fd, const termios& saved, std::string_view restore_sequence);

// Puts the previous handlers back; nothing when none are installed.
void remove_terminal_restore();

}  // namespace tarnwell::tui
