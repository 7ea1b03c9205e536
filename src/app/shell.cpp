/*
 * Runs start-up and the mode loop. async_main lays the saved settings over the parsed arguments,
 * requires a symbol, sets up logging, marks in SavedOrigin which values came from the file, then
 * takes the URLs and mode into ShellState. run_mode_loop dispatches one run per pass by mode: Quit
 * ends with success, SwitchSymbol changes only the symbol, and SettingsChanged rereads the file
 * and takes the URLs and mode afresh before the next run. A failed run's error gains a cause
 * naming the saved keys behind it.
 */
#include "app/shell.hpp"

#include "app/logging_setup.hpp"
#include "core/log.hpp"
#include "relay/shared/url_redaction.hpp"
#include "tui/settings/saved_settings.hpp"
#include "tui/widgets/unicode_upper.hpp"

#include <vector>

namespace tarnwell::app {

// WebSocketRelay breaks out to the return below the switch, so any mode not returned inside it
// gets the WebSocket line. The host and port defaults match those the settings popup shows.
std::string mode_banner(const ShellState& state) {
  const feed::Args& a = state.args;
  switch (state.mode) {
    case Mode::QuicRelay:
      return fmt::format("QUIC relay mode: {}", relay::strip_api_key(state.quic_url));
    case Mode::QuicTunnel:
      return fmt::format("QUIC tunnel mode: {} -> {}", relay::strip_api_key(state.tunnel_quic_url),
                         a.tunnel_ibkr_host.value_or("(not set)"));
    case Mode::Direct:
      return fmt::format("Direct IBKR mode: {}:{} (client_id={})", a.host.value_or("127.0.0.1"),
                         a.port.value_or(4001), a.client_id);
    case Mode::WebSocketRelay: break;
  }
  return fmt::format("WebSocket relay mode: {}", relay::strip_api_key(state.remote));
}

// The tunnel marks and `file` stay as they were, since the popup does not set them.
void SavedOrigin::forget_popup_values() { protocol = host = port = remote = quic_url = false; }

void SavedOrigin::take(const tui::LoadedSettings& loaded) {
  const tui::SavedSettings& s = loaded.settings;
  // Each load says afresh what the file decided: a value it no longer holds is not blamed on it.
  const bool from_file = loaded.path.has_value();
  // Without a path every mark below is false, even for values present in `s`.
  file = from_file ? loaded.path->string() : std::string();
  protocol = from_file && s.protocol.has_value();
  host = from_file && s.host.has_value();
  port = from_file && s.port.has_value();
  remote = from_file && s.remote.has_value();
  quic_url = from_file && s.quic_url.has_value();
  tunnel_quic_url = from_file && s.tunnel_quic_url.has_value();
  tunnel_ibkr_host = from_file && s.tunnel_ibkr_host.has_value();
}

// `protocol` is named for every mode; the other keys only for the mode this run used, e.g. Direct
// adds `host` and `port` but never `quic_url`.
core::Error with_saved_origin(core::Error error, const ShellState& state) {
  const SavedOrigin& o = state.saved;
  // The file's own key names, for the values this mode's run used.
  std::vector<std::string_view> keys;
  if (o.protocol) keys.emplace_back("protocol");
  switch (state.mode) {
    case Mode::QuicRelay:
      if (o.quic_url) keys.emplace_back("quic_url");
      break;
    case Mode::QuicTunnel:
      if (o.tunnel_quic_url) keys.emplace_back("tunnel_quic_url");
      if (o.tunnel_ibkr_host) keys.emplace_back("tunnel_ibkr_host");
      break;
    case Mode::Direct:
      if (o.host) keys.emplace_back("host");
      if (o.port) keys.emplace_back("port");
      break;
    case Mode::WebSocketRelay:
      if (o.remote) keys.emplace_back("remote");
      break;
  }
  // A file recorded in `o.file` that decided none of this mode's values adds no cause.
  if (keys.empty()) return error;
  std::string names;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Joins with commas and a final "and": {protocol, host, port} gives "protocol, host and port
    // ... were", and a single key gives "protocol was".
    if (i > 0) names += i + 1 == keys.size() ? " and " : ", ";
    names += keys[i];
  }
  error.causes.push_back(fmt::format(
      "{} {} taken from the saved settings {} (saved settings win over the command line)", names,
      keys.size() == 1 ? "was" : "were", o.file));
  return error;
}

namespace {

// A settings file that was there but not used is told in the log; called once logging is up.
void report_refused_settings(const tui::LoadedSettings& loaded) {
  // A refusal is read as coming with the path of the refused file, which is dereferenced here.
  if (loaded.refusal) {
    TW_WARN(kShellTarget, "Saved settings {} refused, not used: {}", loaded.path->string(),
            *loaded.refusal);
  }
}

// Rerun after every settings change, so the URLs and mode always follow the current `args`.
void take_urls_and_mode(ShellState& state) {
  state.remote = state.args.remote;
  state.quic_url = state.args.quic_url;
  state.tunnel_quic_url = state.args.tunnel_quic_url;
  state.mode = mode_of(state.args);
}

core::Result<tui::TuiOutcome> run_mode(core::Executor ex, const ShellState& state) {
  switch (state.mode) {
    case Mode::QuicRelay: return run_quic_relay_mode(ex, state);
    case Mode::QuicTunnel:
      return run_quic_tunnel_mode(ex, state.tunnel_quic_url, state.symbol, state.args,
                                  state.notice);
    case Mode::Direct: return run_direct_mode(ex, state);
    // Falls through to the WebSocket run, the default mode of ShellState.
    case Mode::WebSocketRelay: break;
  }
  return run_ws_relay_mode(ex, state);
}

}  // namespace

void take_settings_change(ShellState& state, const tui::TuiOutcome& outcome) {
  const tui::LoadedSettings loaded = tui::read_saved_settings();
  report_refused_settings(loaded);
  tui::apply_saved_settings(loaded.settings, state.args);
  state.saved.take(loaded);
  // Cleared on each change, so a notice from an earlier failed save never outlives a later
  // successful one.
  state.notice.clear();
  if (outcome.unsaved) {
    // The file lacks what the user confirmed; the restart uses it all the same, and the popup's
    // values are no longer the file's.
    tui::apply_saved_settings(outcome.unsaved->settings, state.args);
    state.saved.forget_popup_values();
    state.notice = "settings not saved: " + outcome.unsaved->reason;
  }
  take_urls_and_mode(state);
  TW_INFO(kShellTarget, "Settings reloaded (protocol={}, remote={}, quic={}, tunnel_quic={})",
          protocol_text(state.args), relay::strip_api_key(state.remote),
          relay::strip_api_key(state.quic_url), relay::strip_api_key(state.tunnel_quic_url));
}

core::Status run_mode_loop(core::Runtime& runtime, ShellState& state) {
  for (;;) {
    auto outcome = run_mode(runtime.executor(), state);
    // The error goes out with the saved-settings cause for this run's mode.
    if (!outcome.ok()) return with_saved_origin(std::move(outcome).error(), state);
    switch (outcome->kind) {
      case tui::TuiOutcome::Kind::Quit: return {};
      case tui::TuiOutcome::Kind::SwitchSymbol:
        // Only the symbol changes; args, URLs and mode carry over to the next run.
        TW_INFO(kShellTarget, "Switching symbol: {} -> {}", state.symbol, outcome->symbol);
        state.symbol = outcome->symbol;
        break;
      case tui::TuiOutcome::Kind::SettingsChanged: take_settings_change(state, *outcome); break;
    }
  }
}

core::Status async_main(core::Runtime& runtime, feed::Args args) {
  const tui::LoadedSettings loaded = tui::read_saved_settings();
  tui::apply_saved_settings(loaded.settings, args);
  // Checked after the saved settings are applied, so the test sees the merged arguments.
  if (!args.symbol) return core::Error("Symbol is required. Usage: tarnwell-tui ABAT");
  ShellState state;
  state.symbol = tui::to_upper_unicode(*args.symbol);
  // `args` is still read here, so it is moved into the state only afterwards.
  if (auto st = setup_logging(args.log_file, args.log_level, !args.log_file_given); !st.ok())
    return st;
  // Reported only now, once logging is up.
  report_refused_settings(loaded);
  state.saved.take(loaded);
  state.args = std::move(args);
  take_urls_and_mode(state);
  TW_INFO(kShellTarget, "{}", mode_banner(state));
  return run_mode_loop(runtime, state);
}

}  // namespace tarnwell::app
