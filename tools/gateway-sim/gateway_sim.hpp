// A gateway simulator for tests: the gateway's side of the TWS API socket protocol on
// 127.0.0.1, on a thread of its own.
//
// It answers the opening with a configurable server version, can refuse start-ups (an error such
// as 326 and a close, or a close alone) or hold them, answers requests from a script (contract
// details, refusals, the clock or not) and, when asked, streams a generated market to every
// subscription. Tests also push any message (or raw bytes) to the latest connected client and
// read back what the clients sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "gateway-sim/gateway_messages.hpp"

namespace tarnwell::gateway_sim {

// How REQ_CONTRACT_DATA is answered.
struct ContractDetailsAnswer {
  enum class Kind {
    OneForSymbol,  // one record made from the requested symbol, then the end marker
    Records,       // `records` (none: an empty answer), then the end marker
    Error,         // an error for the request
    Silent,        // nothing at all
  };
  Kind kind = Kind::OneForSymbol;
  std::vector<ContractRecord> records;
  std::int32_t error_code = 200;
  std::string error_text = "No security definition has been found for the request";
};

// A request answered with an error for its id.
struct Refusal {
  std::int32_t code = 0;
  std::string text;
};

struct GatewaySimConfig {
  int server_version = 193;                               // announced in the handshake
  std::string connection_time = "20240614 13:30:00 UTC";  // announced with it
  int conflicts = 0;  // this many start-ups (the first ones) get the conflict error and a close
  std::int32_t conflict_code = 326;  // the error of a refused start-up (502: no conflict at all)
  std::string conflict_text =
      "Unable to connect as the client id is already in use. Retry with a unique client id.";
  int startup_closes = 0;  // after the conflicts, this many start-ups get a close alone
  // Connection-wide notices (id -1) sent before each of those closes, as a gateway that reports
  // its link broken and then closes.
  std::vector<Refusal> notices_before_close;
  // Connection-wide notices sent before the next valid id of every start-up that goes on, as a
  // gateway whose farm or link is already broken when it accepts us.
  std::vector<Refusal> notices_before_ready;
  bool reject_ids_in_use = true;  // a client id held by a live session gets the conflict error too
  std::string managed_accounts = "DU1234567";
  std::int32_t next_valid_id = 1;
  bool startup_notices = true;  // the id -1 farm notices (2104, 2106, 2158) after start-up
  // Start-ups wait after START_API until release_startups(), as a TWS waiting for its user to
  // accept the connection.
  bool hold_startups = false;
  // false: current-time requests go unanswered (a hung gateway whose connection stays open).
  bool answer_current_time = true;
  ContractDetailsAnswer contract_details;
  std::optional<Refusal> refuse_depth;        // answer to REQ_MKT_DEPTH
  std::optional<Refusal> refuse_trades;       // answer to REQ_TICK_BY_TICK_DATA
  std::optional<Refusal> refuse_market_data;  // answer to REQ_MKT_DATA
  bool lively_market = false;                 // stream a generated market to every subscription
  std::chrono::milliseconds market_interval{100};  // time between two market steps
  bool flood_market =
      false;  // with lively_market: no pause between steps, as fast as the client reads
  std::uint64_t seed = 1;      // of the generated market
  double start_price = 25.0;   // of the generated market
  int socket_send_buffer = 0;  // SO_SNDBUF of every session in bytes; 0: the system's own
};

class GatewaySim {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port).
  static core::Result<std::unique_ptr<GatewaySim>> start(GatewaySimConfig config,
                                                         std::uint16_t port = 0);
  ~GatewaySim();
  GatewaySim(const GatewaySim&) = delete;
  GatewaySim& operator=(const GatewaySim&) = delete;

  std::uint16_t port() const;
  int server_version() const;

  // Every message the clients sent after their opening (START_API included), in order.
  std::vector<ClientMessage> received() const;
  // The `index`-th message with this id (0: the first), once it has arrived; nothing on timeout.
  std::optional<ClientMessage> wait_for_request(
      int message_id, std::chrono::milliseconds timeout = std::chrono::seconds(5),
      std::size_t index = 0) const;
  // Client ids of every START_API received, in order.
  std::vector<std::int32_t> start_api_client_ids() const;
  // Waits until exactly `count` sessions have completed start-up and are still open.
  bool wait_for_live_sessions(std::size_t count,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // To the latest session that completed start-up (dropped when there is none).
  void send(const Fields& fields);
  void send_raw(std::string bytes);
  // Closes the latest session's connection once what was sent before has gone out.
  void close_latest();
  // Lets every held start-up, and every later one, go on.
  void release_startups();
  // From now on the current-time request is answered, or not (see GatewaySimConfig).
  void answer_current_time(bool answer);

  // Market messages (depth rows, trades, market-data ticks) written to clients so far.
  std::uint64_t market_messages() const;
  // Times a flooding market looked and found its client had not yet taken what was queued.
  std::uint64_t flood_waits() const;

  struct Impl;

 private:
  explicit GatewaySim(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwell::gateway_sim
