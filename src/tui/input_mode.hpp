// What the screen loop is doing: its input mode (which selects the key handling and the popup
// drawn over the main view), the settings form, and the outcome it returns to the shell.
#pragma once

#include "tui/settings/saved_settings.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tarnwell::tui {

// Settings the user confirmed that could not be written to the file.
struct UnsavedSettings {
  SavedSettings settings;  // the record the save was given
  std::string reason;      // the save's error on one line
  bool operator==(const UnsavedSettings&) const = default;
};

// What run_tui returns when the user ends the screen.
struct TuiOutcome {
  enum class Kind : std::uint8_t {
    Quit,             // the program ends with success
    SwitchSymbol,     // restart the same mode with `symbol`
    SettingsChanged,  // the settings popup was confirmed: reload the settings and restart
  };
  Kind kind = Kind::Quit;
  std::string symbol;  // SwitchSymbol only: trimmed, upper-cased, never empty
  // SettingsChanged only: set when the save failed, so the restart still uses what the user
  // confirmed although the file does not hold it.
  std::optional<UnsavedSettings> unsaved;

  static TuiOutcome quit() { return {Kind::Quit, {}, {}}; }
  static TuiOutcome switch_symbol(std::string s) { return {Kind::SwitchSymbol, std::move(s), {}}; }
  static TuiOutcome settings_changed() { return {Kind::SettingsChanged, {}, {}}; }
  static TuiOutcome settings_not_saved(SavedSettings settings, std::string reason) {
    return {Kind::SettingsChanged, {}, UnsavedSettings{std::move(settings), std::move(reason)}};
  }
  bool operator==(const TuiOutcome&) const = default;
};

// The six fields of the settings popup, by index, and which one takes typed characters.
struct SettingsForm {
  static constexpr std::size_t kProtocol = 0;
  static constexpr std::size_t kRemote = 1;
  static constexpr std::size_t kQuicUrl = 2;
  static constexpr std::size_t kIbkrHost = 3;
  static constexpr std::size_t kIbkrPort = 4;
  static constexpr std::size_t kApiKey = 5;
  static constexpr std::size_t kFieldCount = 6;

  std::array<std::string, kFieldCount>
      fields;              // protocol, remote, quic_url, ibkr_host, ibkr_port, api_key
  std::uint8_t focus = 0;  // index of the focused field, 0 to 5

  std::string& protocol() { return fields[kProtocol]; }
  std::string& remote() { return fields[kRemote]; }
  std::string& quic_url() { return fields[kQuicUrl]; }
  std::string& ibkr_host() { return fields[kIbkrHost]; }
  std::string& ibkr_port() { return fields[kIbkrPort]; }
  std::string& api_key() { return fields[kApiKey]; }
  const std::string& field(std::size_t i) const { return fields[i]; }
  bool operator==(const SettingsForm&) const = default;
};

namespace input_mode {
struct Normal {
  bool operator==(const Normal&) const = default;
};
// The symbol popup, with the text typed so far.
struct Symbol {
  std::string text;
  bool operator==(const Symbol&) const = default;
};
// The key help popup.
struct Help {
  bool operator==(const Help&) const = default;
};
// The settings popup.
struct Settings {
  SettingsForm form;
  bool operator==(const Settings&) const = default;
};
}  // namespace input_mode

using InputMode =
    std::variant<input_mode::Normal, input_mode::Symbol, input_mode::Help, input_mode::Settings>;

}  // namespace tarnwell::tui
