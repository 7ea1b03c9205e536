// The wait between two relay sessions, cut short by a change of the shutdown signal.
#pragma once

#include "feed/shutdown_signal.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace tarnwell::relay {

enum class ReconnectWait { DelayElapsed, SignalChanged };

// Waits for the delay or a change of the signal (a sender that is gone counts as a change),
// whichever comes first; neither has priority, but a change that came with the delay's end is
// reported. The signal's value is not examined.
boost::asio::awaitable<ReconnectWait> select_reconnect_delay(
    std::chrono::steady_clock::duration delay, feed::ShutdownReceiver& shutdown);

}  // namespace tarnwell::relay
