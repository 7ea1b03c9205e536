// The saved-settings file: connection settings confirmed in the settings popup, laid over the
// command line at every start and after every settings change.
#pragma once

#include "core/result.hpp"
#include "feed/args.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::tui {

struct SavedSettings {
  std::optional<std::string> host;              // broker host
  std::optional<std::uint16_t> port;            // broker port
  std::optional<std::string> api_key;           // relay API key (a secret: the file is 0600)
  std::optional<std::string> protocol;          // feed mode text; also sets the direct flag
  std::optional<std::string> remote;            // WebSocket relay URL
  std::optional<std::string> quic_url;          // QUIC relay URL
  std::optional<std::uint64_t> depth;           // initial display depth
  std::optional<std::string> tunnel_quic_url;   // QUIC tunnel URL
  std::optional<std::string> tunnel_ibkr_host;  // gateway host behind the tunnel

  bool operator==(const SavedSettings&) const = default;
};

// $HOME/.config/sablecrest/tarnwell-tui.json; none without a usable HOME.
std::optional<std::filesystem::path> settings_path();

// Reads the file's text: one JSON object (or an array of the nine values in order) with nothing
// after it but white space. A refusal names its reason (e.g. "duplicate field `host`").
core::Result<SavedSettings> parse_saved_settings(std::string_view json);

// The largest settings file read; a real one is a few hundred bytes.
inline constexpr std::size_t kMaxSettingsFileBytes = 1024 * 1024;

// What loading found.
struct LoadedSettings {
  SavedSettings settings;                     // every field absent unless the file was used
  std::optional<std::filesystem::path> path;  // the file looked at; none without a usable HOME
  std::optional<std::string> refusal;         // why a file at `path` was not used; none when
                                              // it was, or when there is no file at all
};

// Reads the file at settings_path(). Only a regular file of at most kMaxSettingsFileBytes is
// read: a FIFO, a device, a folder or a larger file is refused, and opening never waits (a FIFO
// without a writer). Never fails.
LoadedSettings read_saved_settings();

// read_saved_settings() without the account: a missing, unreadable or refused file gives every
// field absent.
SavedSettings load_saved_settings();

// Writes the whole file (mode 0600) in place of the old one, which survives any failure whole;
// success without writing when there is no path. A failure also leaves a warn line in the log
// naming the file and the cause.
core::Status save_saved_settings(const SavedSettings& settings);

// Every present field replaces the Args value; a present protocol also sets the direct flag.
void apply_saved_settings(const SavedSettings& settings, feed::Args& args);

}  // namespace tarnwell::tui
