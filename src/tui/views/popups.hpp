// The popups that the input mode puts over the main view: key help, symbol entry and the
// settings form. Each is centred on the whole frame and blanks its rectangle first, so nothing
// of the main view shows through.
#pragma once

#include "tui/input_mode.hpp"
#include "tui/widgets/buffer.hpp"
#include "tui/widgets/layout.hpp"

#include <string_view>

namespace tarnwell::tui {

// The rectangle of a popup of nominal size w x h on `screen`: cut to the screen, centred
// (rounded down) when it fits, at the screen's edge when it does not.
Rect popup_rect(Rect screen, int w, int h);

void draw_help_popup(Buffer& frame);
void draw_symbol_popup(Buffer& frame, std::string_view typed);
void draw_settings_popup(Buffer& frame, const SettingsForm& form);

}  // namespace tarnwell::tui
