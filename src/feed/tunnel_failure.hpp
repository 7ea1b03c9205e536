// Handed from the QUIC tunnel to the broker feed in quic-tunnel mode. When the tunnel cannot
// carry a local connection to the gateway (the relay refused the key, cannot be reached, the
// QUIC connection failed), it closes that connection; to the broker feed's start-up that close
// would look like a gateway refusing a taken client id. So the tunnel leaves its own error here
// before it closes the connection, and the feed, seeing the close, ends with that error.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "core/result.hpp"

namespace tarnwell::feed {

class TunnelFailure {
 public:
  // The latest error replaces an earlier one still waiting.
  void report(core::Error error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }

  // The waiting error, if any; it is taken.
  std::optional<core::Error> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(error_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<core::Error> error_;
};

}  // namespace tarnwell::feed
