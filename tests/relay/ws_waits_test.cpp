// The read loop's waits of the WebSocket clients over a frame channel of the test's own, on a
// single-threaded context whose turns are counted.
#include "relay/ws_waits.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarnwell::relay::FrameWaits;
using tarnwell::relay::WsConnection;
using tarnwell::relay::WsFrame;
using tarnwell::relay::WsFrameBatch;
using tarnwell::relay::WsFrameKind;
using Clock = std::chrono::steady_clock;

struct Feed {
  Feed() {
    auto [tx, rx] = tarnwell::core::make_channel<WsFrameBatch>(tarnwell::relay::kWsBatchQueue);
    frames = std::move(tx);
    connection.emplace(nullptr, std::move(rx));  // frames without a socket behind them
  }

  WsFrameBatch batch(std::initializer_list<const char*> payloads) {
    WsFrameBatch out;
    for (const char* p : payloads) out.push_back({WsFrameKind::Binary, p});
    return out;
  }

  asio::io_context io;
  tarnwell::core::Sender<WsFrameBatch> frames;
  std::optional<WsConnection> connection;
  tarnwell::feed::ShutdownSignal signal = tarnwell::feed::ShutdownSignal::create();
};

// Runs `body` on the feed's context to its end; the turns of the loop it took.
std::size_t run(Feed& feed, asio::awaitable<void> body) {
  asio::co_spawn(feed.io, std::move(body), asio::detached);
  std::size_t turns = 0;
  while (feed.io.run_one()) ++turns;
  return turns;
}

// A relay streaming small frames: the waits arm nothing per frame and take no turn of the loop
// per frame or per wait; the turns go to handing over the batches (the producer's own turn and
// one wake of the reader a batch).
TEST(FrameWaits, AStreamOfFramesTakesNoTurnOfTheLoopPerFrame) {
  Feed feed;
  constexpr int kBatches = 200, kPerBatch = 20;
  std::vector<std::string> got;
  auto consume = [&]() -> asio::awaitable<void> {
    FrameWaits waits(co_await asio::this_coro::executor);
    for (;;) {
      auto wait = co_await waits.next(*feed.connection, feed.signal.receiver, Clock::now() + 1h);
      EXPECT_FALSE(wait.signal_changed || wait.timed_out);
      if (!wait.frame || wait.frame->kind == WsFrameKind::End) co_return;
      got.push_back(std::move(wait.frame->payload));
    }
  };
  auto produce = [&]() -> asio::awaitable<void> {
    int n = 0;
    for (int b = 0; b < kBatches; ++b) {
      WsFrameBatch batch;
      for (int i = 0; i < kPerBatch; ++i)
        batch.push_back({WsFrameKind::Binary, std::to_string(n++)});
      EXPECT_TRUE(co_await feed.frames.send(std::move(batch)));
      // A turn for the reader to take it all and wait again, as between two reads of a socket.
      co_await asio::post(feed.io, asio::use_awaitable);
    }
    feed.frames.reset();  // the stream ends
  };
  asio::co_spawn(feed.io, produce(), asio::detached);
  const std::size_t turns = run(feed, consume());

  ASSERT_EQ(got.size(), std::size_t{kBatches * kPerBatch});
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], std::to_string(i));
  EXPECT_LE(turns, std::size_t{2 * kBatches + 8});
}

// A change of the signal is reported before frames that are ready, and costs none of them.
TEST(FrameWaits, TheSignalComesFirstAndNoFrameIsLostToIt) {
  Feed feed;
  std::vector<std::string> seen;
  auto ready = feed.batch({"a", "b"});
  ASSERT_EQ(feed.frames.try_send(ready), tarnwell::core::Sender<WsFrameBatch>::TrySend::Sent);
  feed.signal.sender.send(false);  // a change, though no order to stop
  run(feed, [&]() -> asio::awaitable<void> {
    FrameWaits waits(co_await asio::this_coro::executor);
    const auto next = [&]() -> asio::awaitable<std::string> {
      auto wait = co_await waits.next(*feed.connection, feed.signal.receiver, std::nullopt);
      co_return wait.signal_changed ? "signal" : wait.frame->payload;
    };
    for (int i = 0; i < 3; ++i) seen.push_back(co_await next());
    // The order to stop, while a frame is ready.
    auto more = feed.batch({"c"});
    feed.frames.try_send(more);
    feed.signal.sender.send(true);
    seen.push_back(co_await next());
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"signal", "a", "b", "signal"}));
}

// The deadline passes with no frame: timed out, also when it is earlier than the one the timer
// was set for. A frame that is ready is taken first, since the relay is not silent then.
TEST(FrameWaits, ADeadlineTimesOutUnlessAFrameIsReady) {
  Feed feed;
  std::vector<std::string> seen;
  run(feed, [&]() -> asio::awaitable<void> {
    FrameWaits waits(co_await asio::this_coro::executor);
    const auto next = [&](Clock::time_point deadline) -> asio::awaitable<std::string> {
      auto wait = co_await waits.next(*feed.connection, feed.signal.receiver, deadline);
      co_return wait.timed_out ? "timed out" : wait.frame ? wait.frame->payload : "other";
    };
    seen.push_back(co_await next(Clock::now() + 20ms));
    // A frame comes while the timer is set an hour ahead; then the deadline is near.
    asio::post(feed.io, [&] {
      auto late = feed.batch({"late"});
      feed.frames.try_send(late);
    });
    seen.push_back(co_await next(Clock::now() + 1h));
    seen.push_back(co_await next(Clock::now() + 10ms));
    auto ready = feed.batch({"ready"});
    feed.frames.try_send(ready);
    seen.push_back(co_await next(Clock::now() - 1s));
    seen.push_back(co_await next(Clock::now() - 1s));
  }());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"timed out", "late", "timed out", "ready", "timed out"}));
}

}  // namespace
