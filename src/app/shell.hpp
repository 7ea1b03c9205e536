// The top of the program: start-up, the mode loop and the mode runs.
#pragma once

#include "app/mode.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "feed/args.hpp"
#include "tui/input_mode.hpp"
#include "tui/settings/saved_settings.hpp"

#include <string>
#include <string_view>

namespace tarnwell::app {

inline constexpr std::string_view kShellTarget = "tarnwell_tui";

// Which values that choose the mode or its peer were taken from the saved-settings file (they
// win over the command line), so that a failed run can say where they came from. Each load of the
// file decides anew: a value the file no longer holds is no longer marked.
struct SavedOrigin {
  std::string file;               // the settings file; empty while no value came from it
  bool protocol = false;          // the mode
  bool host = false;              // broker host
  bool port = false;              // broker port
  bool remote = false;            // WebSocket relay URL
  bool quic_url = false;          // QUIC relay URL
  bool tunnel_quic_url = false;   // QUIC tunnel URL
  bool tunnel_ibkr_host = false;  // gateway host behind the tunnel

  // Marks the values present in `loaded`, and only those.
  void take(const tui::LoadedSettings& loaded);
  // Unmarks the values the settings popup sets, for a confirmed popup whose save failed.
  void forget_popup_values();
};

// What start-up keeps until exit; the mode loop changes some of it between runs.
struct ShellState {
  feed::Args args;                   // the command line with the saved settings laid over it
  std::string symbol;                // upper-cased symbol of the current run
  std::string remote;                // WebSocket relay URL
  std::string quic_url;              // QUIC relay URL
  std::string tunnel_quic_url;       // QUIC tunnel URL
  Mode mode = Mode::WebSocketRelay;  // mode_of(args)
  SavedOrigin saved;                 // what of the above the saved settings decided
  std::string notice;  // for the runs' status line: why the confirmed settings are not saved
};

// The error of a failed mode run, with a last cause naming the settings file when the saved
// settings decided the run's mode or an address it uses; otherwise the error unchanged.
core::Error with_saved_origin(core::Error error, const ShellState& state);

// The info line naming the mode (URLs without their api_key parameter).
std::string mode_banner(const ShellState& state);

// Start-up after the command line was parsed: saved settings, symbol, logging, banner, then the
// mode loop until the user quits or an error ends it.
core::Status async_main(core::Runtime& runtime, feed::Args args);

// After a confirmed settings popup: the saved settings reloaded and laid over `args`, then, when
// the save failed, the confirmed record over them, with the status line's notice saying so; the
// URLs and the mode taken afresh.
void take_settings_change(ShellState& state, const tui::TuiOutcome& outcome);

// Runs mode after mode until Quit (success) or an error.
core::Status run_mode_loop(core::Runtime& runtime, ShellState& state);

// One mode run each; they return the screen's outcome or the run's error. The screen's status
// line shows the shell's notice (ShellState::notice; `notice` for the tunnel run).
core::Result<tui::TuiOutcome> run_quic_relay_mode(core::Executor ex, const ShellState& state);
core::Result<tui::TuiOutcome> run_ws_relay_mode(core::Executor ex, const ShellState& state);
core::Result<tui::TuiOutcome> run_direct_mode(core::Executor ex, const ShellState& state);
core::Result<tui::TuiOutcome> run_quic_tunnel_mode(core::Executor ex,
                                                   const std::string& tunnel_quic_url,
                                                   const std::string& symbol,
                                                   const feed::Args& args,
                                                   const std::string& notice = {});

}  // namespace tarnwell::app
