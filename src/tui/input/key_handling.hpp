// The keys of each input mode, as a step over events: given a key and the current mode, it
// changes the mode or the view state's toggles and may end the loop with an outcome. No
// terminal is involved, so every key rule is tested by feeding events.
#pragma once

#include "core/result.hpp"
#include "tui/input_mode.hpp"
#include "tui/settings/saved_settings.hpp"
#include "tui/terminal/terminal_event.hpp"
#include "tui/view_state.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tarnwell::tui {

// Where the settings popup reads and writes the saved settings.
struct SettingsStore {
  std::function<SavedSettings()> load;                     // never fails
  std::function<core::Status(const SavedSettings&)> save;  // a failure goes into the outcome
};

// Handles one key press or repeat (releases must be filtered out before). Returns the outcome
// that ends the loop, or nothing.
std::optional<TuiOutcome> handle_key(const KeyEvent& key, InputMode& mode, const ViewState& view,
                                     const SettingsStore& store);

// The settings form pre-filled from the view state, focus on the first field.
SettingsForm settings_form_from(const ViewState& view);

// The port text as typed: an optional leading "+", then one or more decimal digits (leading
// zeros allowed), at most 65535. Anything else is refused.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace tarnwell::tui
