// The wait between two relay sessions.
#include "relay/reconnect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace {

namespace asio = boost::asio;
using namespace tarnwell;

// Each case uses its own fresh signal, so no change from an earlier case is still pending.
TEST(ReconnectDelay, EndsOnTheDelayOrOnAnySignalChange) {
  using namespace std::chrono_literals;
  using quic_client::ReconnectWait;
  // The wait runs on a private io_context, so the test thread drives it and `before` runs between
  // the two steps.
  auto wait = [](feed::ShutdownSignal& signal, std::chrono::milliseconds delay, auto before) {
    asio::io_context io;
    std::optional<ReconnectWait> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result = co_await quic_client::select_reconnect_delay(delay, signal.receiver);
        },
        asio::detached);
    // poll() runs the coroutine until it suspends, so the change made by `before` lands while the
    // wait is already parked on both the delay and the signal.
    io.poll();
    before();
    io.run();
    return result;
  };
  auto quiet = feed::ShutdownSignal::create();
  EXPECT_EQ(wait(quiet, 10ms, [] {}), ReconnectWait::DelayElapsed);
  auto set = feed::ShutdownSignal::create();
  // With a 10 s delay only the send can end the wait within the test; it is sent as false.
  EXPECT_EQ(wait(set, 10s, [&] { set.sender.send(false); }),
            ReconnectWait::SignalChanged);  // whatever the value
  auto gone = feed::ShutdownSignal::create();
  // Closing the sender ends the wait the same way as a sent value.
  EXPECT_EQ(wait(gone, 10s, [&] { gone.sender.close(); }), ReconnectWait::SignalChanged);
}

}  // namespace
