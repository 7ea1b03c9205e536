// The screen of one mode run on the process's console.
#pragma once

#include "core/result.hpp"
#include "tui/input/key_handling.hpp"
#include "tui/input_mode.hpp"
#include "tui/view_state.hpp"

namespace tarnwell::tui {

// Owns the console until the user quits, switches the symbol or confirms the settings popup,
// then restores it and returns the outcome. A terminal that cannot be set up, drawn or read,
// and a poisoned view state cell, come back as an error (the terminal restored first); the
// shell ends the program with it. Takes the view state over and releases it before returning.
core::Result<TuiOutcome> run_tui(ViewState view);

// The store over the real settings file (load_saved_settings / save_saved_settings).
SettingsStore file_settings_store();

}  // namespace tarnwell::tui
