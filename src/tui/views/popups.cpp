/*
 * Draws the three popups of the input modes. Each one goes through open_popup, which centres a
 * rectangle on the whole frame, blanks it, draws a block with a coloured border and a bold title,
 * and returns the inner area. render_paragraph then fills that area with the popup's lines. The
 * settings popup builds one line per form field, marks the focused field with a trailing
 * underscore and yellow text, and masks the key field.
 */
#include "tui/views/popups.hpp"

#include "tui/widgets/block.hpp"
#include "tui/widgets/char_width.hpp"
#include "tui/widgets/paragraph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace tarnwell::tui {

namespace {

// Blanks the popup's rectangle and draws its block; returns the area inside the borders.
Rect open_popup(Buffer& frame, int w, int h, Color colour, std::string title) {
  // The rectangle is centred on the full frame, not on any panel.
  Rect r = popup_rect(frame.area(), w, h);
  // Blanking first keeps characters of the main view from showing through the popup's gaps.
  frame.clear(r);
  Block block;
  block.border_style = fg(colour);
  block.title_style = fg_bold(colour);
  block.title = Line{{std::move(title), {}}};
  block.render(frame, r);
  return Block::inner(r);
}

}  // namespace

Rect popup_rect(Rect screen, int w, int h) {
  // For an 80 x 24 screen and a 36 x 17 popup, x is offset by 22 and y by 3. On a 30-wide screen,
  // x is offset by 0 and the width is cut to 30.
  const int W = screen.width, H = screen.height;
  return Rect{screen.x + (W >= w ? (W - w) / 2 : 0), screen.y + (H >= h ? (H - h) / 2 : 0),
              std::min(w, W), std::min(h, H)};
}

void draw_help_popup(Buffer& frame) {
  Rect inner = open_popup(frame, 36, 17, Color::Cyan, " Keybindings ");
  // Each key line has two spans: the keys in cyan and the action in white.
  auto key_line = [](const char* key, const char* what) {
    return Line{{key, fg(Color::Cyan)}, {what, fg(Color::White)}};
  };
  std::vector<Line> lines = {
      Line{},
      key_line("  /  s", "    Change symbol"),
      key_line("  +  =", "    Increase depth"),
      key_line("  -   ", "    Decrease depth"),
      key_line("  l   ", "    Toggle LULD bands"),
      key_line("  c   ", "    Toggle price chart"),
      key_line("  o   ", "    Settings"),
      key_line("  ?  h", "    This help"),
      key_line("  q   ", "    Quit"),
      Line{},
      Line{{"    Press any key to close", fg(Color::Gray)}},
      Line{},
  };
  render_paragraph(frame, inner, lines);
}

void draw_symbol_popup(Buffer& frame, std::string_view typed) {
  Rect inner = open_popup(frame, 34, 3, Color::Yellow, " Change Symbol ");
  render_paragraph(frame, inner, {Line{{fmt::format(" Symbol: {}_ ", typed), fg(Color::White)}}});
}

void draw_settings_popup(Buffer& frame, const SettingsForm& form) {
  Rect inner = open_popup(frame, 64, 17, Color::Yellow, " Settings ");
  auto field_line = [&](const char* label, std::size_t index) {
    // Only one field can match focus, so at most one line gets the cursor and the yellow value.
    const bool focused = form.focus == index;
    std::string value;
    if (index == SettingsForm::kApiKey) {
      // one asterisk per character of the key, never the key itself
      std::size_t pos = 0;
      const std::string& key = form.field(index);
      // next_code_point advances pos past one whole character. A multi-byte character therefore
      // gives one asterisk, not one per byte.
      while (pos < key.size()) {
        next_code_point(key, pos);
        value.push_back('*');
      }
    } else {
      value = form.field(index);
    }
    // The underscore acts as the cursor at the end of the focused value.
    if (focused) value.push_back('_');
    return Line{{label, fg(Color::Gray)},
                {std::move(value), fg(focused ? Color::Yellow : Color::White)}};
  };
  Line protocol = field_line("  Protocol   ", SettingsForm::kProtocol);
  // The hint is added after the value and cursor, so it moves right as the protocol text grows.
  protocol.add("  (ws/quic/direct)", fg(Color::DarkGray));
  std::vector<Line> lines = {
      Line{},
      std::move(protocol),
      field_line("  Remote URL ", SettingsForm::kRemote),
      field_line("  QUIC URL   ", SettingsForm::kQuicUrl),
      Line{},
      field_line("  IBKR Host  ", SettingsForm::kIbkrHost),
      field_line("  IBKR Port  ", SettingsForm::kIbkrPort),
      Line{},
      field_line("  API Key    ", SettingsForm::kApiKey),
      Line{},
      Line{{"  Tab: next field   Enter: save   Esc: cancel", fg(Color::DarkGray)}},
      Line{},
  };
  render_paragraph(frame, inner, lines);
}

}  // namespace tarnwell::tui
