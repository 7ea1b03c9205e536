// The per-run order to stop: false at the start of a mode run, set true once when the screen
// returns (skipped when no receiver remains), then closed.
#pragma once

#include "core/watch.hpp"

namespace tarnwell::feed {

using ShutdownSender = core::WatchSender<bool>;
using ShutdownReceiver = core::WatchReceiver<bool>;

struct ShutdownSignal {
  ShutdownSender sender;
  ShutdownReceiver receiver;  // the run's own receiver; copy it for every task that stops on it

  static ShutdownSignal create() {
    auto [tx, rx] = core::make_watch(false);
    return {std::move(tx), std::move(rx)};
  }
};

}  // namespace tarnwell::feed
