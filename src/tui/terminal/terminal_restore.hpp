// Restores the user's terminal when a signal ends the process while the screen owns it, so a
// shell is never left in raw mode on the alternate screen with the cursor hidden.
//
// One handler of ours takes every signal whose default action ends the process (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGALRM, the real-time signals, the crash signals,
// ...). It does only async-signal-safe work: it writes the prepared escape sequence, puts the
// saved terminal modes back with tcsetattr, writes the log's pending fold counts and its note on
// lines it could not write (core::flush_on_signal), and then ends the process by that same
// signal, so a shell sees status 128 + n. It runs once even when signals arrive on several threads.
// A crash signal goes on to a handler that was there before (a sanitizer's report), which ends the
// process in its own way. Installed before curses sets up its screen, it keeps curses from
// installing handlers of its own for SIGINT and SIGTERM (which would end the process with
// status 1).
#pragma once

#include <termios.h>
#include <string_view>

namespace tarnwell::tui {

// Installs the handlers for the terminal on `fd`. `saved` are the modes to put back;
// `restore_sequence` (at most 255 bytes, longer is cut) is written to `fd` first. Replaces
// an earlier installation. A signal the process was started with ignored stays ignored.
void install_terminal_restore(int fd, const termios& saved, std::string_view restore_sequence);

// Replaces the sequence of the installed handlers (the terminal's own capabilities are known
// only once curses has set up the screen); nothing when none are installed.
void set_terminal_restore_sequence(std::string_view restore_sequence);

// Puts the previous handlers back; nothing when none are installed.
void remove_terminal_restore();

}  // namespace tarnwell::tui
