/*
 * Tests the watch channel from make_watch: the sender counts its receivers and refuses sends when
 * none remain, each receiver's changed() wakes on a new value or fails once the sender closes, and
 * wait_unwatched blocks until the last receiver is gone or a time limit passes. Receivers are
 * copied into coroutines driven by an io_context, or moved onto another thread.
 */
#include "core/watch.hpp"
#include "core/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace asio = boost::asio;
using tarnwell::core::make_watch;

TEST(Watch, SetIsSkippedWithoutReceivers) {
  // The receiver handed back by make_watch is counted as the first one.
  auto [tx, rx] = make_watch(false);
  EXPECT_EQ(tx.receiver_count(), 1u);
  { auto dropped = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  // With its only receiver destroyed, send reports false.
  EXPECT_FALSE(tx.send(true));
}

TEST(Watch, ChangeWakesEveryWaiterAndMarksSeen) {
  asio::io_context io;
  auto [tx, rx] = make_watch(false);
  // Copying a receiver adds a second receiver of the same value.
  auto rx2 = rx;
  int woken = 0;
  auto waiter = [&](tarnwell::core::WatchReceiver<bool> r) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await r.changed());
    EXPECT_TRUE(r.peek());
    EXPECT_FALSE(r.has_changed());
    ++woken;
  };
  asio::co_spawn(io, waiter(std::move(rx)), asio::detached);
  asio::co_spawn(io, waiter(std::move(rx2)), asio::detached);
  // poll runs both coroutines to their suspended changed() waits, so none can wake before send.
  io.poll();
  EXPECT_EQ(woken, 0);
  EXPECT_TRUE(tx.send(true));
  io.run();
  EXPECT_EQ(woken, 2);
}

TEST(Watch, ClosingWakesWaitersWithFailureAndLaterWaitsFail) {
  asio::io_context io;
  auto [tx, rx] = make_watch(false);
  std::vector<bool> results;
  // The coroutine lambda is named: its captures must outlive the coroutine.
  auto waiter = [&](tarnwell::core::WatchReceiver<bool> r) -> asio::awaitable<void> {
    results.push_back(co_await r.changed());
    // The second wait fails too: a closed watch stays failed instead of waiting again.
    results.push_back(co_await r.changed());
  };
  asio::co_spawn(io, waiter(std::move(rx)), asio::detached);
  io.poll();
  tx.close();
  io.run();
  EXPECT_EQ(results, (std::vector<bool>{false, false}));
}

TEST(Watch, ValueSetBeforeWaitCompletesAtOnce) {
  asio::io_context io;
  auto [tx, rx] = make_watch(false);
  // A send before any wait leaves the receiver marked changed, so changed() completes without
  // suspending and then clears the mark.
  tx.send(true);
  EXPECT_TRUE(rx.has_changed());
  bool changed = false;
  auto& receiver = rx;
  auto waiter = [&]() -> asio::awaitable<void> { changed = co_await receiver.changed(); };
  asio::co_spawn(io, waiter(), asio::detached);
  io.run();
  EXPECT_TRUE(changed);
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, WaitUnwatchedEndsWhenTheLastReceiverGoesOrAtTheLimit) {
  auto [tx, rx] = make_watch(false);
  auto held = rx;
  // A receiver that stays: the wait gives up at its limit.
  EXPECT_FALSE(tx.wait_unwatched(std::chrono::milliseconds(20)));
  std::thread leaver([r = std::move(rx), h = std::move(held)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    { auto gone = std::move(r); }
    // The thread drops r and then h after 20 ms; only dropping h brings the count to zero and ends
    // the sender's wait.
    auto gone = std::move(h);
  });
  EXPECT_TRUE(tx.wait_unwatched(std::chrono::seconds(30)));
  leaver.join();
  // With no receivers left, even a zero limit returns true.
  EXPECT_TRUE(tx.wait_unwatched(std::chrono::seconds(0)));
}
