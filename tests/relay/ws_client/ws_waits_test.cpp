// The read loop's waits of the WebSocket clients over a frame queue of the test's own, on a
// single-threaded context whose turns are counted, and the queue's hand-over to a sink.
#include "relay/ws_client/ws_waits.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarnwell::ws_client::FrameWaits;
using tarnwell::ws_client::WsConnection;
using tarnwell::ws_client::WsFrame;
using tarnwell::ws_client::WsFrameBatch;
using tarnwell::ws_client::WsFrameKind;
using tarnwell::ws_client::WsFrameQueue;
using tarnwell::ws_client::WsFrameSink;
using Clock = std::chrono::steady_clock;

struct Feed {
  Feed() { connection.emplace(nullptr, frames); }  // frames without a socket behind them

  static WsFrameBatch batch(std::initializer_list<const char*> payloads) {
    WsFrameBatch out;
    for (const char* p : payloads) out.push_back({WsFrameKind::Binary, p});
    return out;
  }

  // As the reader hands over the frames of one read.
  void offer(std::initializer_list<const char*> payloads) {
    auto b = batch(payloads);
    frames->offer(b);
  }

  asio::io_context io;
  std::shared_ptr<WsFrameQueue> frames = std::make_shared<WsFrameQueue>();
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
// per frame; the turns go to handing over the batches (the producer's own turn and one wake of
// the task a batch).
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
      feed.frames->offer(batch);
      // Turns for the task to take it all and wait again, as between two reads of a socket.
      while (feed.frames->waiting()) co_await asio::post(feed.io, asio::use_awaitable);
    }
    feed.frames->end();  // the stream ends
  };
  asio::co_spawn(feed.io, produce(), asio::detached);
  const std::size_t turns = run(feed, consume());

  ASSERT_EQ(got.size(), std::size_t{kBatches * kPerBatch});
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], std::to_string(i));
  EXPECT_LE(turns, std::size_t{3 * kBatches + 8});
}

// A change of the signal is reported before frames that are ready, and costs none of them.
TEST(FrameWaits, TheSignalComesFirstAndNoFrameIsLostToIt) {
  Feed feed;
  std::vector<std::string> seen;
  feed.offer({"a", "b"});
  feed.signal.sender.send(false);  // a change, though no order to stop
  run(feed, [&]() -> asio::awaitable<void> {
    FrameWaits waits(co_await asio::this_coro::executor);
    const auto next = [&]() -> asio::awaitable<std::string> {
      auto wait = co_await waits.next(*feed.connection, feed.signal.receiver, std::nullopt);
      co_return wait.signal_changed ? "signal" : wait.frame->payload;
    };
    for (int i = 0; i < 3; ++i) seen.push_back(co_await next());
    // The order to stop, while a frame is ready.
    feed.offer({"c"});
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
    asio::post(feed.io, [&] { feed.offer({"late"}); });
    seen.push_back(co_await next(Clock::now() + 1h));
    seen.push_back(co_await next(Clock::now() + 10ms));
    feed.offer({"ready"});
    seen.push_back(co_await next(Clock::now() - 1s));
    seen.push_back(co_await next(Clock::now() - 1s));
  }());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"timed out", "late", "timed out", "ready", "timed out"}));
}

// A sink that takes frames up to the first "stop" and, while it has one, nothing.
struct StopAtMark : WsFrameSink {
  std::size_t take(std::span<WsFrame> frames) override {
    std::size_t n = 0;
    while (n < frames.size() && frames[n].payload != "stop") taken.push_back(frames[n++].payload);
    return n;
  }
  std::vector<std::string> taken;
};

// The sink takes what it can the moment a read brings it; from the first frame it leaves, the
// frames wait for the task in order, also those of later reads, and the sink is not asked again
// until the task has taken them all and asked once more: nothing overtakes a frame in hand.
TEST(WsFrameQueue, TheSinkTakesFramesAtOnceAndNothingOvertakesOneLeftToTheTask) {
  WsFrameQueue queue;
  StopAtMark sink;
  queue.set_sink(&sink);
  auto read = [&](std::initializer_list<const char*> payloads) {
    auto b = Feed::batch(payloads);
    return queue.offer(b);
  };
  auto take = [&] {
    auto f = queue.take();
    return f ? f->payload : std::string("none");
  };
  EXPECT_FALSE(read({"1", "2"}));
  EXPECT_TRUE(read({"3", "stop", "4"}));
  EXPECT_TRUE(read({"5"}));  // a read while frames wait: behind them, not to the sink
  EXPECT_EQ(sink.taken, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(take(), "stop");
  EXPECT_EQ(take(), "4");
  EXPECT_EQ(take(), "5");
  EXPECT_FALSE(queue.waiting());
  EXPECT_EQ(take(), "none");
  EXPECT_FALSE(read({"6"}));
  EXPECT_EQ(sink.taken.back(), "6");
  EXPECT_TRUE(read({"stop"}));
  queue.end();
  EXPECT_EQ(take(), "stop");
  auto end = queue.take();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, WsFrameKind::End);
}

}  // namespace
