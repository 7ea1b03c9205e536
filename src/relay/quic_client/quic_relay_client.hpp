// The QUIC relay client: the default depth feed. One task per mode run connects to the relay's
// QUIC endpoint, authenticates and subscribes on the control stream, then turns every envelope
// that arrives as a datagram or as a length-prefixed unidirectional stream into channel records,
// reconnecting after each lost connection until the run's shutdown signal ends it.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "feed/shutdown_signal.hpp"
#include "quic/transport_config.hpp"
#include "relay/shared/relay_channels.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::quic_client {

inline constexpr std::string_view kLogTarget = "tarnwell::quic_client";

// The largest envelope a unidirectional stream may announce.
inline constexpr std::uint32_t kMaxStreamPayload = 1'000'000;

// The longest a message waits behind a stream accepted before it that is still being read: then
// that stream is given up (see StreamOrder). Long enough for a large snapshot sent just before
// its updates to arrive whole over a wide-area link; short enough that a stalled stream holds the
// book back by no more than a tenth of a second.
inline constexpr std::chrono::milliseconds kStreamWaitBound{100};

// Payload bytes the unfinished stream messages of a session may announce together before a
// stream has to wait to read its payload (the first in the order never waits).
inline constexpr std::size_t kStreamPayloadCap = 16 * 1024 * 1024;

// Bytes the relay may send on a new stream before the client admits its payload under the cap
// and raises the stream's window to the whole message.
inline constexpr std::uint64_t kStreamOpeningWindow = 64 * 1024;

// Settings the shell leaves at their defaults; tests shorten the waits and name a CA.
struct QuicClientConfig {
  std::optional<std::filesystem::path>
      ca_file;  // tests only: trust this CA file instead of the process's roots
  std::chrono::steady_clock::duration reconnect_delay =
      std::chrono::seconds(3);  // wait after a lost connection
  std::chrono::steady_clock::duration stream_stall_limit =
      std::chrono::seconds(10);     // a stream message with no new byte for this long is dropped
  quic::TransportConfig transport;  // transport parameters the relay expects
  std::chrono::nanoseconds auth_reply_limit =
      std::chrono::seconds(30);  // the relay's answer to the auth line must come within this
  std::chrono::nanoseconds keep_alive =
      std::chrono::seconds(10);  // a PING after this long without a packet from the relay
  std::chrono::steady_clock::duration stream_wait_bound =
      kStreamWaitBound;  // a message waits no longer behind an earlier stream
};

class LoopWaker;

// What the client task owns for its whole life.
struct QuicRelayTask {
  std::string url;                     // "quic://host:port"
  std::string symbol;                  // as the shell passes it (upper-cased there)
  std::optional<std::string> api_key;  // sent on the authentication line; never logged
  bool luld = false;                   // also subscribe to LULD messages
  feed::ShutdownReceiver shutdown;     // the mode run's signal
  relay::ConnectionFlag connected;     // true while subscribed
  relay::RelaySenders senders;         // the six channels' sending ends
  QuicClientConfig config;
  std::shared_ptr<LoopWaker> waker;  // how a change of the signal reaches a waiting session
};

// The subscription lines written after the authentication line: relay::symbol_command and a
// line feed.
std::string subscribe_line(std::string_view symbol);
std::string luld_subscribe_line(std::string_view symbol);

// Warns about missed sequence numbers and moves `last` to `seq`. No gap when last is 0 or
// last + 1 >= seq, so older and repeated numbers pass silently.
void check_quic_seq_gap(std::uint64_t seq, std::uint64_t& last);

// Creates the channels and the flag, spawns the task on `executor` and returns at once.
relay::RelayClientHandle start_quic_client(core::Executor executor, std::string url,
                                           std::string symbol, std::optional<std::string> api_key,
                                           bool luld, feed::ShutdownReceiver shutdown,
                                           QuicClientConfig config = {});

// The task body: relay sessions with the reconnect wait between them.
boost::asio::awaitable<void> run_quic_relay_task(QuicRelayTask task);

// One connection from connect to end: success for a clean end (shutdown, a receiver gone).
boost::asio::awaitable<core::Status> run_quic_relay_session(QuicRelayTask& task);

// The relay feed's transport: the relay may open no bidirectional stream (the client never takes
// one), and a unidirectional stream opens with kStreamOpeningWindow at most.
quic::TransportConfig relay_feed_transport(quic::TransportConfig transport);

// "3s", "0.05s": the reconnect delay as the disconnect line shows it.
std::string delay_text(std::chrono::steady_clock::duration delay);

}  // namespace tarnwell::quic_client
