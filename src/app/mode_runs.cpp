// The mode runs: each creates the run's cells and shutdown signal, starts its feed, spawns the
// forwarding tasks, shows the screen and, when the screen returns, sets and closes the signal.
// Nothing is joined: the feed and the tasks end on their own on the worker threads.
#include "app/connecting_line.hpp"
#include "app/forwarding.hpp"
#include "app/shell.hpp"
#include "core/log.hpp"
#include "feed/channels.hpp"
#include "feed/shutdown_signal.hpp"
#include "ibkr/ibkr.hpp"
#include "relay/luld/luld_client.hpp"
#include "relay/luld/luld_url.hpp"
#include "relay/quic_client/quic_relay_client.hpp"
#include "relay/shared/url_redaction.hpp"
#include "relay/tunnel_client/tunnel_client.hpp"
#include "relay/ws_client/ws_client.hpp"
#include "tui/run_tui.hpp"
#include "tui/view_state.hpp"

#include <chrono>
#include <memory>

namespace tarnwell::app {

namespace {

tui::ViewState make_run_cells(const std::string& symbol, const feed::Args& args) {
  return tui::make_view_cells(
      {symbol, static_cast<std::size_t>(args.depth), args.luld_enabled, args.chart});
}

// The connection values shown in the settings popup, the depth limit and the shell's note.
void fill_connection_values(tui::ViewState& view, const feed::Args& args, const std::string& remote,
                            const std::string& quic_url, const std::string& notice) {
  view.notice = notice;
  view.host = args.host.value_or("127.0.0.1");
  view.api_key = args.api_key.value_or("");
  view.protocol = args.protocol;
  view.remote = remote;
  view.quic_url = quic_url;
  // A negative row count converts by two's complement to a limit "+" never reaches.
  view.max_depth = static_cast<std::size_t>(static_cast<std::int64_t>(args.ibkr_rows));
  view.port = args.port.value_or(4001);
}

// How a feed sends the day's volume and VWAP: the relay both in one record, the broker feed one
// per record with 0 in the other.
enum class VolumeRecords { Both, OneAtATime };

// One forwarding task per channel that every feed has, each filling its cells of the view; the
// tasks take the receivers.
void spawn_forwarding(core::Executor& ex, feed::FeedReceivers& rx, VolumeRecords volume,
                      const tui::ViewState& view) {
  core::spawn(ex, forward_depth_updates(std::move(rx.depth_rx), view.order_book));
  core::spawn(ex,
              forward_trade_ticks(std::move(rx.trade_rx), view.price_history, view.time_and_sales));
  if (volume == VolumeRecords::Both) {
    core::spawn(ex, forward_volume_ticks(std::move(rx.volume_rx), view.total_volume, view.vwap));
  } else {
    core::spawn(ex,
                forward_broker_volume_ticks(std::move(rx.volume_rx), view.total_volume, view.vwap));
  }
  core::spawn(ex, forward_contract_summary(std::move(rx.contract_rx), view.contract));
  core::spawn(ex, forward_feed_status(std::move(rx.status_rx), view.status_text));
}

// How long a quit waits for the feeds to close their connections (CONNECTION_CLOSE on QUIC, a
// Close frame on WebSocket), so the relay does not keep a ghost subscriber until its idle
// timeout. A task lets go of the signal only once its goodbye is on the wire.
constexpr auto kQuitCloseWait = std::chrono::milliseconds(100);

// Shows the screen, then orders the run's tasks to stop.
core::Result<tui::TuiOutcome> show_screen_then_stop(tui::ViewState view,
                                                    feed::ShutdownSignal& signal) {
  auto result = tui::run_tui(std::move(view));
  signal.sender.send(true);  // skipped when no receiver remains
  if (result.ok() && result->kind == tui::TuiOutcome::Kind::Quit)
    signal.sender.wait_unwatched(kQuitCloseWait);
  signal.sender.close();
  return result;
}

// The relay modes' common part once the relay client has started.
core::Result<tui::TuiOutcome> run_relay_mode(core::Executor ex, const ShellState& state,
                                             feed::ShutdownSignal& signal,
                                             relay::RelayClientHandle handle) {
  const feed::Args& args = state.args;
  tui::ViewState view = make_run_cells(state.symbol, args);
  signal.receiver = {};  // only the feed holds the signal from here on
  spawn_forwarding(ex, handle, VolumeRecords::Both, view);
  core::spawn(ex, forward_relay_luld_bands(std::move(handle.luld_rx), view.luld_connected,
                                           view.luld_up, view.luld_down, handle.connected));
  fill_connection_values(view, args, state.remote, state.quic_url, state.notice);
  view.feed_connected = handle.connected;
  return show_screen_then_stop(std::move(view), signal);
}

// The broker modes' common part once the gateway arguments are known.
core::Result<tui::TuiOutcome> run_broker_mode(
    core::Executor ex, const std::string& symbol, const feed::Args& args,
    const feed::Args& gateway_args, ibkr::FeedOptions feed_options,
    const std::string& connecting_text, feed::ShutdownSignal& signal, const std::string& remote,
    const std::string& quic_url, const std::string& notice) {
  tui::ViewState view = make_run_cells(symbol, args);
  ConnectingLine connecting(connecting_text);
  auto feed =
      core::block_on(ex, ibkr::connect_ibkr_and_subscribe(symbol, gateway_args, signal.receiver,
                                                          std::move(feed_options)));
  connecting.clear();
  if (!feed.ok()) {
    signal.sender.close();
    return std::move(feed).error();
  }
  spawn_forwarding(ex, *feed, VolumeRecords::OneAtATime, view);
  auto bands = luld::start_luld_client(ex, luld::luld_url_from_relay_url(args.remote), symbol,
                                       view.luld_connected, view.luld_enabled, args.api_key,
                                       signal.receiver);
  core::spawn(ex, forward_luld_bands(std::move(bands), view.luld_up, view.luld_down));
  signal.receiver = {};
  fill_connection_values(view, args, remote, quic_url, notice);
  view.feed_connected = feed->depth_active;
  return show_screen_then_stop(std::move(view), signal);
}

}  // namespace

core::Result<tui::TuiOutcome> run_quic_relay_mode(core::Executor ex, const ShellState& state) {
  auto signal = feed::ShutdownSignal::create();
  auto handle = quic_client::start_quic_client(ex, state.quic_url, state.symbol, state.args.api_key,
                                               state.args.luld_enabled, signal.receiver);
  return run_relay_mode(std::move(ex), state, signal, std::move(handle));
}

core::Result<tui::TuiOutcome> run_ws_relay_mode(core::Executor ex, const ShellState& state) {
  auto signal = feed::ShutdownSignal::create();
  auto handle = ws_client::start_ws_client(ex, state.remote, state.symbol, state.args.api_key,
                                           state.args.luld_enabled, signal.receiver);
  return run_relay_mode(std::move(ex), state, signal, std::move(handle));
}

core::Result<tui::TuiOutcome> run_direct_mode(core::Executor ex, const ShellState& state) {
  auto signal = feed::ShutdownSignal::create();
  const std::string connecting =
      fmt::format("Connecting to the gateway at {} (client id {})...",
                  ibkr::gateway_address(state.args), state.args.client_id);
  return run_broker_mode(std::move(ex), state.symbol, state.args, state.args, {}, connecting,
                         signal, state.remote, state.quic_url, state.notice);
}

core::Result<tui::TuiOutcome> run_quic_tunnel_mode(core::Executor ex,
                                                   const std::string& tunnel_quic_url,
                                                   const std::string& symbol,
                                                   const feed::Args& args,
                                                   const std::string& notice) {
  if (!args.tunnel_ibkr_host)
    return core::Error("--tunnel-ibkr-host is required for quic-tunnel mode");
  if (!args.api_key) return core::Error("--api-key is required for quic-tunnel mode");
  // The signal exists before the tunnel, whose accept loop stops on it.
  auto signal = feed::ShutdownSignal::create();
  // A connection the tunnel cannot carry ends the start-up with the tunnel's own error.
  auto tunnel_failure = std::make_shared<feed::TunnelFailure>();
  tunnel_client::TunnelOptions tunnel_options;
  tunnel_options.failures = tunnel_failure;
  auto local = tunnel_client::start_tunnel(ex, tunnel_quic_url, *args.api_key,
                                           std::string(tunnel_client::kIbkrService),
                                           signal.receiver, std::move(tunnel_options));
  if (!local.ok()) {
    signal.sender.close();
    return std::move(local).error();
  }
  TW_INFO(kShellTarget, "Tunnel started: 127.0.0.1:{} -> {} -> {}", local->port(),
          relay::strip_api_key(tunnel_quic_url), *args.tunnel_ibkr_host);
  // Only the broker connection goes to the listener; the screen shows the configured values.
  feed::Args gateway_args = args;
  gateway_args.host = local->address().to_string();
  gateway_args.port = local->port();
  ibkr::FeedOptions feed_options;
  feed_options.tunnel_failure = std::move(tunnel_failure);
  const std::string connecting =
      fmt::format("Connecting to the gateway {} through the relay at {} (client id {})...",
                  *args.tunnel_ibkr_host, relay::strip_api_key(tunnel_quic_url), args.client_id);
  return run_broker_mode(std::move(ex), symbol, args, gateway_args, std::move(feed_options),
                         connecting, signal, args.remote, args.quic_url, notice);
}

}  // namespace tarnwell::app
