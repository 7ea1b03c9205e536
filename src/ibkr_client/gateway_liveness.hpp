// Whether a gateway whose TCP connection stands still answers. Keep-alive probes find a host
// that vanished, but not a hung TWS or a middlebox that keeps the connection open while nothing
// moves. So after a quiet spell the connection asks for the gateway's clock, which any live
// gateway answers; no answer in time marks the gateway silent until anything comes from it. The
// connection is never closed for this (the gateway modes do not reconnect).
//
// Socket-free: the connection reports what it hears and asks, at `next_check`, what is due.
#pragma once

#include <chrono>
#include <optional>

namespace tarnwell::ibkr_client {

struct LivenessTimings {
  // Nothing heard from the gateway this long: the clock request goes out.
  std::chrono::milliseconds probe_after{std::chrono::seconds(15)};
  // No answer (nor anything else) this long after the request: the gateway counts as silent.
  std::chrono::milliseconds answer_within{std::chrono::seconds(10)};
};

class GatewayLiveness {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Due {
    Nothing,  // not yet
    Probe,    // send the clock request now
    Silent,   // the request went unanswered: the gateway is silent from now on
  };

  GatewayLiveness(LivenessTimings timings, Clock::time_point now)
      : timings_(timings), last_heard_(now) {}

  // Something came from the gateway (or the reader was busy with what had come). When the
  // gateway had been marked silent, how long nothing had come.
  std::optional<Clock::duration> heard(Clock::time_point now);

  // What is due at `now`. While silent the request is repeated every `probe_after`, so a gateway
  // that recovers in a quiet market is still heard again.
  Due check(Clock::time_point now);

  // When `check` may have something to do.
  Clock::time_point next_check() const;

  bool silent() const { return silent_; }
  Clock::duration quiet_for(Clock::time_point now) const { return now - last_heard_; }

 private:
  LivenessTimings timings_;
  Clock::time_point last_heard_;
  std::optional<Clock::time_point> probe_sent_;  // the latest unanswered request
  bool silent_ = false;
};

}  // namespace tarnwell::ibkr_client
