// How the WebSocket clients tell a quiet relay from a dead path. A connection that goes silent
// both ways (a dropped Wi-Fi or NAT entry, a half-open TCP connection) shows no error: the
// client asks with a WebSocket Ping after a while with nothing from the relay, and a connection
// that stays silent after that is treated as a read error. Any byte counts, so a large message
// that is slow to arrive is no silence. Socket-free: the clients feed it the times they heard
// something and ask it what is due.
#pragma once

#include "relay/shared/duration_text.hpp"

#include <chrono>
#include <string>

namespace tarnwell::ws_client {

struct WsLiveness {
  // Nothing from the relay for this long: send a Ping.
  std::chrono::steady_clock::duration ping_after = std::chrono::seconds(15);
  // Nothing from the relay for this long after the Ping: the connection is dead.
  std::chrono::steady_clock::duration answer_within = std::chrono::seconds(10);
};

class SilenceWatch {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Due {
    Nothing,  // wait until deadline()
    Ping,     // send a Ping now (once per silence)
    Dead,     // no answer: the connection is lost
  };

  SilenceWatch(WsLiveness liveness, Clock::time_point now) : liveness_(liveness), heard_(now) {}

  // Something came from the relay at `at`: any byte (a piece of a message still arriving too),
  // a frame of any kind. A moment before the last one heard of changes nothing.
  void heard(Clock::time_point at) {
    if (at <= heard_) return;
    heard_ = at;
    pinged_ = false;
  }

  // When the next step falls due.
  Clock::time_point deadline() const {
    return heard_ + liveness_.ping_after +
           (pinged_ ? liveness_.answer_within : Clock::duration::zero());
  }

  // What is due at `now`; a Ping counts as sent once it is reported.
  Due due(Clock::time_point now) {
    if (now < deadline()) return Due::Nothing;
    if (pinged_) return Due::Dead;
    pinged_ = true;
    return Due::Ping;
  }

  // The read error's text once the connection is dead, e.g. "no data from the relay for 25s".
  std::string dead_text() const;

 private:
  WsLiveness liveness_;
  Clock::time_point heard_;
  bool pinged_ = false;
};

}  // namespace tarnwell::ws_client
