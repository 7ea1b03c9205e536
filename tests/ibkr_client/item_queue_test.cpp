// The stream of one request between the connection's reader and its subscriber.
#include "ibkr_client/item_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace asio = boost::asio;
using tarnwell::ibkr_client::ItemQueue;

namespace {

void spawn(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

}  // namespace

TEST(ItemQueue, AFullQueueHoldsTheReaderBackAndTheSubscriberGetsEveryItemInOrder) {
  // Capacity 4, 200 items past the short-string size, pushed by one coroutine and taken by
  // another: the pushes wait whenever the queue is full, and nothing is lost or reordered, also
  // when the last item goes past the capacity at the end.
  asio::io_context io;
  ItemQueue<std::string> queue(4);
  std::vector<std::string> got;
  std::size_t most_queued_without_wait = 0;
  // Named, so the captures outlive the coroutines' suspensions.
  auto reader = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      std::string item = "item " + std::to_string(i) + " of the stream";
      if (queue.try_push(item) == ItemQueue<std::string>::TryPush::Pushed) {
        ++most_queued_without_wait;
        continue;
      }
      EXPECT_TRUE(co_await queue.push(std::move(item)));
    }
    queue.end("the last word");
    EXPECT_FALSE(co_await queue.push("after the end"));
  };
  auto subscriber = [&]() -> asio::awaitable<void> {
    while (auto item = co_await queue.next()) got.push_back(std::move(*item));
  };
  spawn(io, reader());
  spawn(io, subscriber());
  io.run();
  ASSERT_EQ(got.size(), 201u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], "item " + std::to_string(i) + " of the stream");
  EXPECT_EQ(got.back(), "the last word");
  EXPECT_GT(most_queued_without_wait, 4u);  // room was used without a wait, not only the first four
}

TEST(ItemQueue, ADetachedSubscriberFailsTheWaitingPushAndDropsWhatWasQueued) {
  asio::io_context io;
  ItemQueue<int> queue(1);
  std::vector<bool> pushed;
  int one = 1;
  EXPECT_EQ(queue.try_push(one), ItemQueue<int>::TryPush::Pushed);
  int two = 2;
  EXPECT_EQ(queue.try_push(two), ItemQueue<int>::TryPush::Full);
  auto waiting_push = [&]() -> asio::awaitable<void> { pushed.push_back(co_await queue.push(2)); };
  spawn(io, waiting_push());
  io.run_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(pushed.empty());  // waiting for room
  queue.detach();
  io.restart();
  io.run();
  EXPECT_EQ(pushed, (std::vector<bool>{false}));
  EXPECT_FALSE(queue.try_next().has_value());
  int three = 3;
  EXPECT_EQ(queue.try_push(three), ItemQueue<int>::TryPush::Closed);
}
