// relay-sim: the relay service's side of the WebSocket depth and LULD endpoints, the QUIC depth
// endpoint and the QUIC tunnel endpoint, on 127.0.0.1, with a generated market. For the demo and
// the end-to-end tests; never listens anywhere but loopback.
//
//   relay-sim --ws-port 0                      plain "ws" endpoints on a free port
//   relay-sim --ws-port 0 --quic-port 0 --cert-dir DIR
//   relay-sim --tunnel-port 0 --tunnel-gateway 127.0.0.1:4001 --tunnel-api-key KEY
//
// It prints one line per endpoint ("ws <url>", "quic <url>", "ca <file>", ...) and then
// "ready", and runs until SIGINT or SIGTERM, or until --max-seconds have passed.
#include "core/runtime.hpp"
#include "quic/errors.hpp"
#include "relay-sim/quic_relay_endpoint.hpp"
#include "relay-sim/tunnel_endpoint.hpp"
#include "relay-sim/ws_relay_sim.hpp"
#include "sim/l2_encode.hpp"
#include "sim/market.hpp"
#include "sim/test_ca.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

using namespace tarnwell;
using namespace std::chrono_literals;

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

// Depth updates over 20 rows a side and trades, at fixed rates, for load measurements; as the
// relay sends them, the depth updates go as datagrams and the trades each on a stream.
class LoadGenerator {
 public:
  // With `stamp`, each depth update's exchange text is "@" and the moment it was made, in
  // nanoseconds of the steady clock (the same on every process of the machine), so a receiver
  // can tell its age.
  LoadGenerator(double depth_per_s, double trades_per_s, bool stamp = false)
      : depth_rate_(depth_per_s), trade_rate_(trades_per_s), stamp_(stamp) {}

  struct Due {
    std::vector<std::vector<std::uint8_t>> depth;   // for datagrams
    std::vector<std::vector<std::uint8_t>> trades;  // for streams
  };

  Due due(std::chrono::steady_clock::time_point now) {
    if (!started_) {
      started_ = true;
      start_ = now;
    }
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    Due out;
    while (depth_sent_ < elapsed * depth_rate_) {
      std::string exchange = "NSDQ";
      if (stamp_) exchange = "@" + std::to_string(now.time_since_epoch().count());
      out.depth.push_back(
          sim::encode_l2_envelope({++seq_, depth_update(depth_sent_, std::move(exchange))}));
      ++depth_sent_;
    }
    while (trades_sent_ < elapsed * trade_rate_) {
      const double price = trades_sent_ % 2 ? 10.00 : 10.01;
      out.trades.push_back(
          sim::encode_l2_envelope({++seq_, wire::Trade{"LOAD", "10:00:00", price, 100, "ARCA"}}));
      ++trades_sent_;
    }
    return out;
  }

  // The depth updates that due() would make, without stamps, as binary frames ready for one
  // write. Each is a copy of its update's encoding, made once, with the sequence number filled
  // in (in its 8-byte form), so that the sender costs little next to the client's reading.
  std::string due_depth_frames(std::chrono::steady_clock::time_point now) {
    if (!started_) {
      started_ = true;
      start_ = now;
    }
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    std::string out;
    while (depth_sent_ < elapsed * depth_rate_) {
      const std::string& encoded = encoding_of(depth_sent_);
      out.push_back(static_cast<char>(0x82));  // FIN, Binary; no mask from a relay
      if (encoded.size() < 126) {
        out.push_back(static_cast<char>(encoded.size()));
      } else {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(encoded.size() >> 8));
        out.push_back(static_cast<char>(encoded.size() & 0xFF));
      }
      const std::size_t at = out.size() + kSeqAt;
      out += encoded;
      const std::uint64_t seq = ++seq_;
      for (int i = 0; i < 8; ++i) out[at + i] = static_cast<char>(seq >> (56 - 8 * i));
      ++depth_sent_;
    }
    return out;
  }

 private:
  // The `n`th depth update: 40 rows in turn, inserted first, then updated with sizes that vary.
  static wire::Depth depth_update(std::uint64_t n, std::string exchange) {
    const int row = static_cast<int>(n % 40);
    const bool bid = row < 20;
    const int level = row % 20;
    const double price = bid ? 10.00 - 0.01 * level : 10.01 + 0.01 * level;
    const std::int64_t size = 100 + static_cast<std::int64_t>((n * 37) % 900);
    return {"LOAD", level, n < 40 ? 0 : 1, bid ? "bid" : "ask", price, size, std::move(exchange)};
  }

  // Where the 8 bytes of the sequence number start in an encoding: behind the map's first byte,
  // the key "seq" and the byte of the 8-byte form.
  static constexpr std::size_t kSeqAt = 1 + 4 + 1;

  // The `n`th update's encoding with a sequence number of the 8-byte form, made once for each
  // row, operation and size.
  const std::string& encoding_of(std::uint64_t n) {
    const std::size_t key = ((n < 40 ? 0 : 40) + n % 40) * 900 + (n * 37) % 900;
    if (encodings_.empty()) encodings_.resize(2 * 40 * 900);
    auto& encoded = encodings_[key];
    if (encoded.empty()) {
      const auto bytes = sim::encode_l2_envelope({std::uint64_t{1} << 40, depth_update(n, "NSDQ")});
      encoded.assign(bytes.begin(), bytes.end());
    }
    return encoded;
  }

  std::vector<std::string> encodings_;
  double depth_rate_, trade_rate_;
  bool stamp_ = false;
  bool started_ = false;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t depth_sent_ = 0, trades_sent_ = 0, seq_ = 0;
};

// How many of something sent at a fixed rate are due by `now`, the clock starting at the first
// call.
class Pace {
 public:
  explicit Pace(double per_s) : rate_(per_s) {}
  std::uint64_t due(std::chrono::steady_clock::time_point now) {
    if (!started_) {
      started_ = true;
      start_ = now;
    }
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const auto total = static_cast<std::uint64_t>(elapsed * rate_);
    const std::uint64_t n = total > sent_ ? total - sent_ : 0;
    sent_ += n;
    return n;
  }
  // Seconds since the first call.
  double seconds(std::chrono::steady_clock::time_point now) const {
    return started_ ? std::chrono::duration<double>(now - start_).count() : 0;
  }

 private:
  double rate_;
  bool started_ = false;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t sent_ = 0;
};

// Appends the Close frames from clients seen since the first `recorded` ones; returns the count.
std::size_t record_closes(const relay_sim::WsRelaySim& ws, const std::string& path,
                          std::size_t recorded) {
  std::size_t seen = 0;
  std::FILE* out = nullptr;
  for (const auto& f : ws.observed().frames) {
    if (f.kind != relay_sim::ReceivedFrame::Kind::Close || ++seen <= recorded) continue;
    if (out == nullptr && (out = std::fopen(path.c_str(), "a")) == nullptr) return recorded;
    std::fprintf(out, "%s %zu\n", f.endpoint == relay_sim::WsEndpointKind::Depth ? "depth" : "luld",
                 f.connection);
  }
  if (out != nullptr) std::fclose(out);
  return std::max(seen, recorded);
}

// A stream message that stops after its first bytes: a length of 100 and 10 of them.
std::vector<std::uint8_t> stalled_bytes() {
  std::vector<std::uint8_t> bytes{0, 0, 0, 100};
  bytes.resize(14, 7);
  return bytes;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Relay simulator for tests and the demo (loopback only)", "relay-sim"};
  int ws_port = -1;
  bool ws_tls = false;
  int quic_port = -1;
  std::string cert_dir;
  std::string api_key;
  int interval_ms = 40;
  int max_seconds = 0;
  int text_ping_ms = 0;
  std::string closes_file;
  app.add_option("--ws-port", ws_port,
                 "WebSocket endpoints' port (0: any free port; absent: none)");
  app.add_flag("--ws-tls", ws_tls,
               "Serve the WebSocket endpoints over TLS with the test certificate");
  app.add_option("--quic-port", quic_port,
                 "QUIC depth endpoint's port (0: any free port; absent: none)");
  app.add_option("--cert-dir", cert_dir,
                 "Folder for the generated test CA (ca.pem), certificate and key");
  app.add_option("--api-key", api_key,
                 "API key the WebSocket endpoints require (empty: not checked)");
  app.add_option("--interval-ms", interval_ms, "Milliseconds between two generated messages")
      ->check(CLI::Range(0, 60000));
  app.add_option("--text-ping-ms", text_ping_ms,
                 "Send \"Ping\" text messages this often (0: never)");
  app.add_option("--max-seconds", max_seconds,
                 "Stop after this many seconds (0: run until signalled)");
  app.add_option("--record-closes", closes_file,
                 "Append a line (\"depth N\" or \"luld N\") to this file for each Close frame a "
                 "WebSocket client sends");
  bool quic_quiet = false;
  double load_depth_per_s = 0, load_trades_per_s = 0;
  app.add_flag("--quic-quiet", quic_quiet, "The QUIC endpoint subscribes but sends no market data");
  app.add_option("--quic-load-depth", load_depth_per_s,
                 "Instead of the generated market: depth updates per second, as datagrams")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--quic-load-trades", load_trades_per_s,
                 "Instead of the generated market: trades per second, each on a stream of its own")
      ->check(CLI::NonNegativeNumber);
  double reset_streams_per_s = 0;
  app.add_option("--quic-reset-streams", reset_streams_per_s,
                 "Besides the market data: unidirectional streams per second opened and reset "
                 "before their first byte (the count is told at the end)")
      ->check(CLI::NonNegativeNumber);
  bool stamp_depth = false;
  app.add_flag("--quic-stamp-depth", stamp_depth,
               "With the fixed load: each depth update's exchange is \"@\" and the steady "
               "clock's nanoseconds when it was sent, for a receiver to tell its age");
  int trickle_streams = 0;
  double trickle_seconds = 5;
  app.add_option("--quic-trickle-streams", trickle_streams,
                 "Besides the market data: this many unidirectional streams, opened first, that "
                 "announce 1,000,000 bytes and then send one byte every --quic-trickle-seconds")
      ->check(CLI::Range(0, 100));
  app.add_option("--quic-trickle-seconds", trickle_seconds, "Seconds between two trickled bytes")
      ->check(CLI::PositiveNumber);
  int stall_streams = 0;
  double stall_renew_seconds = 10;
  app.add_option("--quic-stall-streams", stall_streams,
                 "Besides the market data: this many unidirectional streams that stop after their "
                 "first bytes, renewed as the client drops them (this many every "
                 "--quic-stall-renew-seconds)")
      ->check(CLI::Range(0, 1000));
  app.add_option("--quic-stall-renew-seconds", stall_renew_seconds,
                 "The client's stall limit: stalled streams are opened again at this pace")
      ->check(CLI::PositiveNumber);
  int pinning_streams = 0;
  app.add_option("--quic-pinning-streams", pinning_streams,
                 "Besides the market data: this many unidirectional streams, opened once, that "
                 "announce 1,000,000 bytes, send 999,000 of them and stall")
      ->check(CLI::Range(0, 100));
  int pinning_bidi_streams = 0;
  app.add_option("--quic-pinning-bidi-streams", pinning_bidi_streams,
                 "Besides the market data: this many bidirectional streams, opened once (as far as "
                 "the client allows), each sending 1,200,000 bytes and left open")
      ->check(CLI::Range(0, 100));
  bool load_over_ws = false;
  app.add_flag("--load-over-ws", load_over_ws,
               "Send that fixed load on the WebSocket depth endpoint instead");
  int ws_pace_us = 0;
  app.add_option("--ws-pace-us", ws_pace_us,
                 "With --load-over-ws: hand the due frames to the WebSocket endpoint every this "
                 "many microseconds, each frame still a write of its own, as a relay forwarding "
                 "updates one by one would (0: every 5 ms)")
      ->check(CLI::Range(0, 5000));
  bool ws_batch = false;
  app.add_flag("--ws-batch", ws_batch,
               "With --load-over-ws: the depth updates due at each turn (no trades, no stamps) "
               "leave together in one write, as from a relay that batches its writes (while 200 "
               "such writes wait for a slow client, more are dropped)");
  bool ws_no_delay = false;
  app.add_flag("--ws-no-delay", ws_no_delay,
               "Every WebSocket frame (each written by a send of its own) leaves at once in a TCP "
               "segment of its own: the system does not hold small frames back to merge them");
  // -- tunnel endpoint options (below) --
  int tunnel_port = -1;
  std::string tunnel_gateway = "127.0.0.1:4001";
  std::string tunnel_api_key;
  app.add_option("--tunnel-port", tunnel_port,
                 "QUIC tunnel endpoint's port (0: any free port; absent: none)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--tunnel-gateway", tunnel_gateway,
                 "HOST:PORT the tunnel bridges \"ibkr\" streams to");
  app.add_option("--tunnel-api-key", tunnel_api_key,
                 "API key the tunnel endpoint requires (empty: not checked)");
  std::string tunnel_fault;
  int tunnel_fault_after_ms = 300;
  app.add_option("--tunnel-fault", tunnel_fault,
                 "Once a stream has been bridged for --tunnel-fault-after-ms: \"reset\" resets "
                 "the bridged streams (code 3), \"close\" closes the connections (application "
                 "error 7)")
      ->check(CLI::IsMember({"reset", "close"}));
  app.add_option("--tunnel-fault-after-ms", tunnel_fault_after_ms,
                 "Milliseconds after the first bridge before the --tunnel-fault")
      ->check(CLI::NonNegativeNumber);
  CLI11_PARSE(app, argc, argv);

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);

  const bool needs_cert = ws_tls || quic_port >= 0 || tunnel_port >= 0;
  sim::TestPki pki;
  if (needs_cert) {
    auto made = sim::make_test_pki({"localhost"}, {"127.0.0.1", "::1"});
    if (!made) {
      std::fprintf(stderr, "relay-sim: %s\n", made.error().message.c_str());
      return 1;
    }
    pki = std::move(*made);
    const std::filesystem::path dir =
        cert_dir.empty()
            ? std::filesystem::temp_directory_path() / ("relay-sim-" + std::to_string(getpid()))
            : std::filesystem::path(cert_dir);
    auto files = sim::write_test_pki(pki, dir);
    if (!files) {
      std::fprintf(stderr, "relay-sim: %s\n", files.error().message.c_str());
      return 1;
    }
    say("ca " + files->ca_cert.string());
  }

  std::unique_ptr<relay_sim::WsRelaySim> ws;
  if (ws_port >= 0) {
    if (ws_port != 0)
      std::fprintf(stderr, "relay-sim: --ws-port takes 0 (a free port is chosen)\n");
    relay_sim::WsRelayConfig config;
    config.api_key = api_key;
    config.generate_market = !load_over_ws;
    config.market_interval = std::chrono::milliseconds(interval_ms);
    config.text_ping_interval = std::chrono::milliseconds(text_ping_ms);
    config.frame_per_segment = ws_no_delay;
    if (ws_tls) {
      config.cert_pem = pki.server_cert_pem;
      config.key_pem = pki.server_key_pem;
    }
    auto started = relay_sim::WsRelaySim::start(config);
    if (!started) {
      std::fprintf(stderr, "relay-sim: %s\n", started.error().message.c_str());
      return 1;
    }
    ws = std::move(*started);
    say("ws " + ws->url());
    say("luld " + ws->url(relay_sim::kLuldPath));
  }

  core::Runtime runtime(2);
  std::unique_ptr<relay_sim::QuicRelaySim> quic;
  if (quic_port >= 0) {
    relay_sim::QuicRelaySimOptions options;
    options.cert_pem = pki.server_cert_pem;
    options.key_pem = pki.server_key_pem;
    auto started = relay_sim::QuicRelaySim::start(runtime.executor(), options);
    if (!started) {
      std::fprintf(stderr, "relay-sim: %s\n", started.error().message.c_str());
      return 1;
    }
    quic = std::move(*started);
    say("quic " + quic->url());
  }

  // -- tunnel endpoint (below) --
  std::unique_ptr<relay_sim::TunnelRelaySim> tunnel;
  if (tunnel_port >= 0) {
    relay_sim::TunnelRelaySimOptions options;
    options.cert_pem = pki.server_cert_pem;
    options.key_pem = pki.server_key_pem;
    options.api_key = tunnel_api_key;
    options.gateway = tunnel_gateway;
    options.port = static_cast<std::uint16_t>(tunnel_port);
    auto started = relay_sim::TunnelRelaySim::start(runtime.executor(), options);
    if (!started) {
      std::fprintf(stderr, "relay-sim: %s\n", started.error().message.c_str());
      return 1;
    }
    tunnel = std::move(*started);
    say("tunnel " + tunnel->url());
  }

  say("ready");

  // The QUIC endpoint sends one shared generated market (a new subscriber first gets the book),
  // or, for load measurements, depth updates and trades at fixed rates.
  // Every CONNECTION_CLOSE a client sends is told on a line of its own ("quic client close: ..."),
  // so a test can see that a quitting viewer said goodbye.
  std::size_t quic_closes_told = 0;
  std::size_t tunnel_closes_told = 0;
  std::optional<std::chrono::steady_clock::time_point> bridged_at;  // for --tunnel-fault
  bool tunnel_faulted = false;
  auto tell_closes = [](const char* endpoint, const std::vector<quic::PeerClose>& closes,
                        std::size_t& told) {
    for (; told < closes.size(); ++told) {
      say(std::string(endpoint) + " client close: " + quic::describe_peer_close(closes[told]));
    }
  };

  sim::Market market;
  LoadGenerator load(load_depth_per_s, load_trades_per_s, stamp_depth);
  Pace resets(reset_streams_per_s);
  Pace stall_renewals(stall_streams / stall_renew_seconds);
  bool held_up = false;  // the trickling and stalled streams are under way
  bool pinned = false;   // the pinning streams are opened
  std::chrono::steady_clock::time_point held_up_at;
  const bool fixed_load = load_depth_per_s > 0 || load_trades_per_s > 0;
  std::size_t subscribers = 0;
  const auto started_at = std::chrono::steady_clock::now();
  const std::chrono::microseconds interval =
      load_over_ws && ws_pace_us > 0 ? std::chrono::microseconds(ws_pace_us)
      : fixed_load                   ? std::chrono::milliseconds(5)
                                     : std::chrono::milliseconds(interval_ms > 0 ? interval_ms : 1);
  std::size_t closes_recorded = 0;
  std::optional<std::chrono::steady_clock::time_point> batches_from;  // for --ws-batch
  // On a fixed schedule, so a late wake-up does not slow the pace down.
  auto next_turn = started_at;
  while (!g_stop) {
    next_turn += interval;
    std::this_thread::sleep_until(next_turn);
    const auto now = std::chrono::steady_clock::now();
    if (now - next_turn > std::chrono::milliseconds(100)) next_turn = now;
    if (max_seconds > 0 && now - started_at > std::chrono::seconds(max_seconds)) break;
    if (quic) tell_closes("quic", quic->client_closes(), quic_closes_told);
    if (tunnel) tell_closes("tunnel", tunnel->client_closes(), tunnel_closes_told);
    if (tunnel && !tunnel_fault.empty() && !tunnel_faulted) {
      if (!bridged_at && tunnel->bridges_made() > 0) bridged_at = now;
      if (bridged_at && now - *bridged_at >= std::chrono::milliseconds(tunnel_fault_after_ms)) {
        tunnel_faulted = true;
        if (tunnel_fault == "reset") tunnel->reset_tunnel_streams(3);
        else tunnel->close_connections(7, "");
      }
    }
    if (ws && !closes_file.empty())
      closes_recorded = record_closes(*ws, closes_file, closes_recorded);
    if (load_over_ws) {
      // The clock of the load starts with the first subscriber, as over QUIC.
      if (ws && fixed_load && ws->observed().depth_open > 0) {
        // One connection carries both, in the order of their sequence numbers.
        if (ws_batch) {
          // The runs are written below the WebSocket layer, which answers a client's Ping by a
          // write of its own: they begin once the client has subscribed and its Ping behind the
          // subscription is answered. The client sends nothing more while frames keep coming.
          if (!batches_from) {
            const auto seen = ws->observed();
            if (!seen.texts(relay_sim::WsEndpointKind::Depth).empty() &&
                seen.count(relay_sim::ReceivedFrame::Kind::Ping, relay_sim::WsEndpointKind::Depth) >
                    0)
              batches_from = now + std::chrono::milliseconds(100);
          }
          if (!batches_from || now < *batches_from) continue;
          // Depth only, the trades left out.
          auto frames = load.due_depth_frames(now);
          if (!frames.empty()) ws->push_frames(relay_sim::WsEndpointKind::Depth, std::move(frames));
          continue;
        }
        auto batch = load.due(now);
        for (auto& bytes : batch.depth)
          ws->push_binary(relay_sim::WsEndpointKind::Depth, std::move(bytes));
        for (auto& bytes : batch.trades)
          ws->push_binary(relay_sim::WsEndpointKind::Depth, std::move(bytes));
      }
      continue;
    }
    if (!quic || quic_quiet) continue;
    const std::size_t now_subscribed = quic->subscribers();
    if (now_subscribed > subscribers && !fixed_load) {
      wire::L2Envelope snapshot{0, market.snapshot()};
      quic->send_stream(sim::encode_l2_envelope(snapshot));
    }
    subscribers = now_subscribed;
    if (subscribers == 0) continue;
    if (reset_streams_per_s > 0) quic->reset_new_streams(resets.due(now));
    if (!held_up && (trickle_streams > 0 || stall_streams > 0)) {
      // Opened in this order, so the trickling ones get their slots first.
      held_up = true;
      held_up_at = now;
      const auto trickled = std::chrono::milliseconds(static_cast<long>(trickle_seconds * 1000));
      std::vector<std::uint8_t> announced(4 + 1'000'000, 0);
      announced[1] = 0x0f;  // 1,000,000 as the 4-byte big-endian length
      announced[2] = 0x42;
      announced[3] = 0x40;
      for (int i = 0; i < trickle_streams; ++i)
        quic->trickle_stream_bytes(announced, 1'000'000, trickled, false, 4);
      for (int i = 0; i < stall_streams; ++i) quic->send_stream_bytes(stalled_bytes(), false);
    }
    if (!pinned && (pinning_streams > 0 || pinning_bidi_streams > 0)) {
      pinned = true;
      std::vector<std::uint8_t> announced(4 + 999'000, 0);
      announced[1] = 0x0f;  // 1,000,000 as the 4-byte big-endian length
      announced[2] = 0x42;
      announced[3] = 0x40;
      for (int i = 0; i < pinning_streams; ++i) quic->send_stream_bytes(announced, false);
      quic->open_bidi_streams(static_cast<std::size_t>(pinning_bidi_streams),
                              std::vector<std::uint8_t>(1'200'000, 0));
    }
    if (held_up && stall_streams > 0 &&
        now - held_up_at >= std::chrono::duration<double>(stall_renew_seconds)) {
      for (std::uint64_t n = stall_renewals.due(now); n > 0; --n)
        quic->send_stream_bytes(stalled_bytes(), false);
    }
    if (fixed_load) {
      auto batch = load.due(now);
      if (!batch.depth.empty()) quic->send_datagrams(batch.depth);
      if (!batch.trades.empty()) quic->send_streams(batch.trades);
    } else {
      quic->send_generated(market, 1, false);
    }
  }
  if (quic && reset_streams_per_s > 0) {
    say("quic streams reset: " + std::to_string(quic->streams_reset()) + " in " +
        std::to_string(resets.seconds(std::chrono::steady_clock::now())) + " s");
  }
  std::fflush(stdout);
  _exit(0);
}
