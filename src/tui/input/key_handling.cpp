/*
 * Turns one key event into a change of input mode, a change to the view's shared toggles and
 * depth, or an outcome that ends the screen. handle_key drops releases and dispatches on the mode
 * variant. Normal keys toggle flags or open popups, and the Symbol popup collects a symbol. Help
 * closes on any key. Settings edits a six-field form, with focus given by index, until Enter saves
 * it through the store. Fields are UTF-8 strings, so Backspace removes one whole code point.
 */
#include "tui/input/key_handling.hpp"

#include "tui/widgets/char_width.hpp"
#include "tui/widgets/unicode_trim.hpp"
#include "tui/widgets/unicode_upper.hpp"

#include <string>

namespace tarnwell::tui {

namespace {

// A character can push the text past the cap: at 9 bytes a 4-byte character is still taken, giving
// 13.
constexpr std::size_t kSymbolMaxBytes = 10;         // a character goes in while fewer are held
// With the check at size <= 63, a field can reach 67 bytes.
constexpr std::size_t kSettingsFieldMaxBytes = 63;  // a character goes in while at most this many

void pop_last_character(std::string& text) {
  if (text.empty()) return;
  // Steps back over continuation bytes (10xxxxxx) to the lead byte and cuts there: "Aé" (41 C3 A9)
  // loses both C3 and A9.
  std::size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  text.erase(i);
}

std::optional<std::string> trimmed_or_absent(const std::string& text) {
  std::string_view t = trim_white_space(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<TuiOutcome> normal_key(const KeyEvent& key, InputMode& mode, const ViewState& view) {
  if (key.code != KeyCode::Char) return std::nullopt;
  const bool control = (key.modifiers & kControl) != 0;
  switch (key.ch) {
    case U'+':
    case U'=': {
      // Depth is shared through an atomic: + stops at max_depth and - stops at 1.
      std::size_t d = view.display_depth->load();
      if (d < view.max_depth) view.display_depth->store(d + 1);
      break;
    }
    case U'-': {
      std::size_t d = view.display_depth->load();
      if (d >= 2) view.display_depth->store(d - 1);
      break;
    }
    case U'/':
    case U's': mode = input_mode::Symbol{}; break;
    case U'?':
    case U'h': mode = input_mode::Help{}; break;
    case U'c':
      // Ctrl+C alone quits; c with Control plus other modifiers does nothing, and c without
      // Control toggles the chart.
      if (key.modifiers == kControl) return TuiOutcome::quit();
      if (!control) view.chart_enabled->store(!view.chart_enabled->load());
      break;
    case U'l': view.luld_enabled->store(!view.luld_enabled->load()); break;
    case U'o': mode = input_mode::Settings{settings_form_from(view)}; break;
    case U'q':
      if (!control) return TuiOutcome::quit();
      break;
    default: break;
  }
  return std::nullopt;
}

std::optional<TuiOutcome> symbol_key(const KeyEvent& key, InputMode& mode) {
  auto& text = std::get<input_mode::Symbol>(mode).text;
  switch (key.code) {
    case KeyCode::Char:
      if (text.size() < kSymbolMaxBytes) {
        char32_t c = key.ch;
        // Only ASCII letters are upper-cased while typing; Enter upper-cases the whole symbol.
        if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
        append_utf8(text, c);
      }
      return std::nullopt;
    case KeyCode::Backspace: pop_last_character(text); return std::nullopt;
    case KeyCode::Enter: {
      // A symbol that is blank after trimming closes the popup with no outcome.
      std::string symbol = to_upper_unicode(trim_white_space(text));
      if (!symbol.empty()) return TuiOutcome::switch_symbol(std::move(symbol));
      mode = input_mode::Normal{};
      return std::nullopt;
    }
    case KeyCode::Esc: mode = input_mode::Normal{}; return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<TuiOutcome> confirm_settings(const SettingsForm& form, const SettingsStore& store) {
  std::optional<std::uint16_t> port = parse_port(form.field(SettingsForm::kIbkrPort));
  // Settings not in the form come from the loaded record, or from defaults without a loader.
  if (!port) return std::nullopt;  // the popup stays open, silently
  SavedSettings saved = store.load ? store.load() : SavedSettings{};
  // A field that is blank after trimming becomes absent rather than empty.
  saved.host = trimmed_or_absent(form.field(SettingsForm::kIbkrHost));
  saved.api_key = trimmed_or_absent(form.field(SettingsForm::kApiKey));
  saved.protocol = trimmed_or_absent(form.field(SettingsForm::kProtocol));
  saved.remote = trimmed_or_absent(form.field(SettingsForm::kRemote));
  saved.quic_url = trimmed_or_absent(form.field(SettingsForm::kQuicUrl));
  saved.port = *port;
  if (store.save) {
    // A failed save still restarts the feed with what the user confirmed.
    if (auto status = store.save(saved); !status.ok())
      return TuiOutcome::settings_not_saved(std::move(saved), core::error_line(status.error()));
  }
  return TuiOutcome::settings_changed();
}

std::optional<TuiOutcome> settings_key(const KeyEvent& key, InputMode& mode,
                                       const SettingsStore& store) {
  SettingsForm& form = std::get<input_mode::Settings>(mode).form;
  // Taking the focus modulo the field count keeps the index in range whatever focus holds.
  std::string& field = form.fields[form.focus % SettingsForm::kFieldCount];
  switch (key.code) {
    case KeyCode::Char:
      if (field.size() <= kSettingsFieldMaxBytes) append_utf8(field, key.ch);
      return std::nullopt;
    case KeyCode::Backspace: pop_last_character(field); return std::nullopt;
    case KeyCode::Tab:
      form.focus = static_cast<std::uint8_t>((form.focus + 1) % 6);
      return std::nullopt;
    case KeyCode::BackTab:
      // Adding 5 modulo 6 steps back by one, so focus 0 wraps to 5.
      form.focus = static_cast<std::uint8_t>((form.focus + 5) % 6);
      return std::nullopt;
    case KeyCode::Enter: return confirm_settings(form, store);
    case KeyCode::Esc: mode = input_mode::Normal{}; return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

SettingsForm settings_form_from(const ViewState& view) {
  SettingsForm form;
  form.protocol() = view.protocol;
  form.remote() = view.remote;
  form.quic_url() = view.quic_url;
  form.ibkr_host() = view.host;
  form.ibkr_port() = std::to_string(view.port);
  form.api_key() = view.api_key;
  form.focus = 0;
  return form;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // "+080" gives 80; "+" alone or "" is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit stops at 65536 and keeps a long digit string from overflowing the
    // 32-bit value.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<TuiOutcome> handle_key(const KeyEvent& key, InputMode& mode, const ViewState& view,
                                     const SettingsStore& store) {
  if (key.kind == KeyKind::Release) return std::nullopt;
  if (std::holds_alternative<input_mode::Normal>(mode)) return normal_key(key, mode, view);
  if (std::holds_alternative<input_mode::Symbol>(mode)) return symbol_key(key, mode);
  // Any key that is not a release closes Help, and that key has no other effect.
  if (std::holds_alternative<input_mode::Help>(mode)) {
    mode = input_mode::Normal{};
    return std::nullopt;
  }
  // Only Settings is left, which symbol_key and settings_key rely on, since both use std::get.
  return settings_key(key, mode, store);
}

}  // namespace tarnwell::tui
