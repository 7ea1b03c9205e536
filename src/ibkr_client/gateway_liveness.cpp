/*
 * Tracks a quiet gateway with three fields: heard clears the probe and the silent mark, and check
 * probes after probe_after of quiet, then marks silent once answer_within passes unanswered.
 */
#include "ibkr_client/gateway_liveness.hpp"

namespace tarnwell::ibkr_client {

std::optional<GatewayLiveness::Clock::duration> GatewayLiveness::heard(Clock::time_point now) {
  std::optional<Clock::duration> silence;
  if (silent_) silence = now - last_heard_;
  last_heard_ = now;
  probe_sent_.reset();
  silent_ = false;
  return silence;
}

// With the defaults and a heard at 0s: probe at 15s, silent at 25s, then probes at 30s, 45s and so
// on.
GatewayLiveness::Clock::time_point GatewayLiveness::next_check() const {
  if (!probe_sent_) return last_heard_ + timings_.probe_after;
  if (!silent_) return *probe_sent_ + timings_.answer_within;
  return *probe_sent_ + timings_.probe_after;
}

GatewayLiveness::Due GatewayLiveness::check(Clock::time_point now) {
  if (now < next_check()) return Due::Nothing;
  if (probe_sent_ && !silent_) {
    silent_ = true;
    return Due::Silent;
  }
  probe_sent_ = now;
  return Due::Probe;
}

}  // namespace tarnwell::ibkr_client
