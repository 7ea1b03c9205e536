// The parsed command line, with the saved settings laid over it: what the shell and the feeds
// read of their configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwell::feed {

struct Args {
  std::optional<std::string> symbol;   // stock symbol (positional)
  std::optional<std::string> host;     // broker host; "127.0.0.1" when absent
  std::optional<std::uint16_t> port;   // broker port; 4001 when absent
  std::int32_t client_id = 1100;       // broker client id
  std::int32_t ibkr_rows = 10;         // depth rows requested from the broker; also the depth limit
  std::uint64_t depth = 10;            // initial display depth
  bool luld_enabled = false;           // LULD line on at start
  bool chart = false;                  // price chart on at start
  std::string remote;                  // WebSocket relay URL
  std::optional<std::string> api_key;  // relay API key
  bool direct = false;                 // broker mode regardless of protocol
  std::string quic_url;                // QUIC relay URL
  std::string protocol = "quic";       // "ws", "quic", "quic-tunnel" or "direct"
  std::string tunnel_quic_url;         // QUIC tunnel URL
  std::optional<std::string> tunnel_ibkr_host;  // gateway host behind the tunnel (log lines only)
  std::string log_level = "info";               // log filter level
  std::string log_file = "/tmp/tarnwell-tui.log";  // log file path
  bool log_file_given = false;                     // log_file came from --log-file
};

}  // namespace tarnwell::feed
