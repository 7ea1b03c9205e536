// The wait between two relay sessions.
#include "relay/shared/reconnect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace tarnwell;

TEST(ReconnectDelay, EndsOnTheDelayOrOnAnySignalChange) {
  using namespace std::chrono_literals;
  using relay::ReconnectWait;
  auto wait = [](feed::ShutdownSignal& signal, std::chrono::milliseconds delay, auto before) {
    asio::io_context io;
    std::optional<ReconnectWait> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result = co_await relay::select_reconnect_delay(delay, signal.receiver);
        },
        asio::detached);
    io.poll();
    before();
    io.run();
    return result;
  };
  auto quiet = feed::ShutdownSignal::create();
  EXPECT_EQ(wait(quiet, 10ms, [] {}), ReconnectWait::DelayElapsed);
  auto set = feed::ShutdownSignal::create();
  EXPECT_EQ(wait(set, 10s, [&] { set.sender.send(false); }),
            ReconnectWait::SignalChanged);  // whatever the value
  auto gone = feed::ShutdownSignal::create();
  EXPECT_EQ(wait(gone, 10s, [&] { gone.sender.close(); }), ReconnectWait::SignalChanged);
}

// A change that lands as the delay runs out is not lost: the wait either reports it or leaves it
// to be seen. (The change used to be marked seen by the wait while the delay was reported.)
TEST(ReconnectDelay, AChangeAtTheSameMomentAsTheDelayIsNeverSwallowed) {
  using namespace std::chrono_literals;
  using relay::ReconnectWait;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  int swallowed = 0;
  for (int i = 0; i < 2000; ++i) {
    auto signal = feed::ShutdownSignal::create();
    std::promise<ReconnectWait> done;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          done.set_value(co_await relay::select_reconnect_delay(
              std::chrono::microseconds(100 + i % 100), signal.receiver));
        },
        asio::detached);
    std::this_thread::sleep_for(std::chrono::microseconds(100 + i % 100));
    signal.sender.send(true);
    const auto result = done.get_future().get();
    if (result == ReconnectWait::DelayElapsed && !signal.receiver.has_changed()) ++swallowed;
  }
  work.reset();
  runner.join();
  EXPECT_EQ(swallowed, 0);
}

}  // namespace
