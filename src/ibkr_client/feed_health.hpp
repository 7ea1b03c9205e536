// The broker feed's connected flag as the screen reads it. It is true while the depth
// subscription runs, the gateway is connected to IB (no error 1100 or 2110 still waiting for its
// 1101 or 1102) and the gateway answers (see GatewayLiveness). Each writer changes its own part:
// the connection's reader the last two, the depth task and the release watcher the first, which
// once ended stays ended; the flag is their conjunction.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace tarnwell::ibkr_client {

// Shared flag (the same type as the view's atomic flags).
using ActiveFlag = std::shared_ptr<std::atomic<bool>>;

class FeedHealth {
 public:
  FeedHealth() : shown_(std::make_shared<std::atomic<bool>>(true)) {}
  FeedHealth(const FeedHealth&) = delete;
  FeedHealth& operator=(const FeedHealth&) = delete;

  // The flag the screen reads.
  const ActiveFlag& shown() const { return shown_; }

  // The depth subscription failed or ended, or the feed was released: for good.
  void end_depth() {
    change([](FeedHealth& h) { h.depth_ended_ = true; });
  }
  void set_ib_connectivity_lost(bool lost) {
    change([lost](FeedHealth& h) { h.ib_connectivity_lost_ = lost; });
  }
  void set_gateway_silent(bool silent) {
    change([silent](FeedHealth& h) { h.gateway_silent_ = silent; });
  }

 private:
  template <class Change>
  void change(Change c) {
    std::lock_guard lock(mutex_);
    c(*this);
    shown_->store(!depth_ended_ && !ib_connectivity_lost_ && !gateway_silent_);
  }

  std::mutex mutex_;
  bool depth_ended_ = false;
  bool ib_connectivity_lost_ = false;
  bool gateway_silent_ = false;
  ActiveFlag shown_;
};

}  // namespace tarnwell::ibkr_client
