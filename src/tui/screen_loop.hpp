// The screen loop over any terminal: set-up, one frame per turn, a key wait of at most the poll
// interval, the keys of the input mode, and the restore steps on every end.
#pragma once

#include "core/result.hpp"
#include "tui/input/key_handling.hpp"
#include "tui/input_mode.hpp"
#include "tui/terminal/terminal.hpp"
#include "tui/view_state.hpp"

#include <chrono>

namespace tarnwell::tui {

struct ScreenLoopConfig {
  std::chrono::milliseconds poll_interval{100};  // longest wait for a key between two frames
};

// Runs the screen for one mode run on `terminal` and returns the user's outcome, or the first
// terminal error (or poisoned cell). The terminal is restored on every end; a set-up step that
// fails undoes the steps before it. A failing restore step's error replaces the result.
core::Result<TuiOutcome> run_screen(Terminal& terminal, ViewState view, const SettingsStore& store,
                                    ScreenLoopConfig config = {});

}  // namespace tarnwell::tui
