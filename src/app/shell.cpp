#include "app/shell.hpp"

#include "app/logging_setup.hpp"
#include "core/log.hpp"
#include "relay/url_redaction.hpp"
#include "tui/saved_settings.hpp"
#include "tui/unicode_upper.hpp"

namespace tarnwell::app {

std::string mode_of(const feed::Args& args) {
  return args.direct ? std::string("direct") : args.protocol;
}

std::string mode_banner(const ShellState& state) {
  const feed::Args& a = state.args;
  if (state.mode == "quic")
    return fmt::format("QUIC relay mode: {}", relay::strip_api_key(state.quic_url));
  if (state.mode == "quic-tunnel") {
    return fmt::format("QUIC tunnel mode: {} -> {}", relay::strip_api_key(state.tunnel_quic_url),
                       a.tunnel_ibkr_host.value_or("(not set)"));
  }
  if (state.mode == "direct") {
    return fmt::format("Direct IBKR mode: {}:{} (client_id={})", a.host.value_or("127.0.0.1"),
                       a.port.value_or(4001), a.client_id);
  }
  return fmt::format("WebSocket relay mode: {}", relay::strip_api_key(state.remote));
}

namespace {

void take_urls_and_mode(ShellState& state) {
  state.remote = state.args.remote;
  state.quic_url = state.args.quic_url;
  state.tunnel_quic_url = state.args.tunnel_quic_url;
  state.mode = mode_of(state.args);
}

core::Result<tui::TuiOutcome> run_mode(core::Executor ex, const ShellState& state) {
  if (state.mode == "quic") return run_quic_relay_mode(ex, state);
  if (state.mode == "quic-tunnel")
    return run_quic_tunnel_mode(ex, state.tunnel_quic_url, state.symbol, state.args);
  if (state.mode == "direct") return run_direct_mode(ex, state);
  return run_ws_relay_mode(ex, state);
}

}  // namespace

core::Status run_mode_loop(core::Runtime& runtime, ShellState& state) {
  for (;;) {
    auto outcome = run_mode(runtime.executor(), state);
    if (!outcome.ok()) return std::move(outcome).error();
    switch (outcome->kind) {
      case tui::TuiOutcome::Kind::Quit: return {};
      case tui::TuiOutcome::Kind::SwitchSymbol:
        TW_INFO(kShellTarget, "Switching symbol: {} -> {}", state.symbol, outcome->symbol);
        state.symbol = outcome->symbol;
        break;
      case tui::TuiOutcome::Kind::SettingsChanged:
        tui::apply_saved_settings(tui::load_saved_settings(), state.args);
        take_urls_and_mode(state);
        TW_INFO(kShellTarget, "Settings reloaded (protocol={}, remote={}, quic={}, tunnel_quic={})",
                state.mode, relay::strip_api_key(state.remote),
                relay::strip_api_key(state.quic_url), relay::strip_api_key(state.tunnel_quic_url));
        break;
    }
  }
}

core::Status async_main(core::Runtime& runtime, feed::Args args) {
  tui::apply_saved_settings(tui::load_saved_settings(), args);
  if (!args.symbol) return core::Error("Symbol is required. Usage: tarnwell-tui ABAT");
  ShellState state;
  state.symbol = tui::to_upper_unicode(*args.symbol);
  if (auto st = setup_logging(args.log_file, args.log_level); !st.ok()) return st;
  state.args = std::move(args);
  take_urls_and_mode(state);
  TW_INFO(kShellTarget, "{}", mode_banner(state));
  return run_mode_loop(runtime, state);
}

}  // namespace tarnwell::app
