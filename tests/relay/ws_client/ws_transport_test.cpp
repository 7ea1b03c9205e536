// The WebSocket transport against a relay written by hand, which decides exactly which bytes
// arrive together: what follows the upgrade answer, a burst of frames in one piece, a run of
// pings, a protocol fault and the relay's Close.
#include "relay/ws_client/ws_transport.hpp"

#include "relay/ws_client/ws_raw_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace tarnwell;
using test::binary_frame;
using test::kFin;
using test::server_frame;
using ws_client::WsFrameBatch;
using ws_client::WsFrameKind;

// Connects to `url`, then runs `body` with the connection on the same strand.
template <class Body>
void with_connection(core::Runtime& rt, const std::string& url, Body body,
                     ws_client::WsTransportTiming timing = {}) {
  core::block_on(rt.executor(), [&]() -> asio::awaitable<void> {
    auto attempt = ws_client::start_ws_connect(co_await asio::this_coro::executor, url, timing);
    auto outcome = co_await attempt.outcome().recv();
    if (!outcome || !outcome->ok()) {
      ADD_FAILURE() << "connect: " << (outcome ? outcome->error().message : "no outcome");
      co_return;
    }
    auto connection = std::move(*outcome).value();
    co_await body(connection);
  }());
}

// Frames until `count` have come or the stream ended (End is not counted); `batches` counts the
// wake-ups it took.
asio::awaitable<std::vector<ws_client::WsFrame>> frames(ws_client::WsConnection& connection,
                                                        std::size_t count, std::size_t* batches) {
  std::vector<ws_client::WsFrame> out;
  asio::steady_timer wake(co_await asio::this_coro::executor);
  while (out.size() < count) {
    if (auto frame = connection.frames().take()) {
      if (frame->kind == WsFrameKind::End) break;
      out.push_back(std::move(*frame));
      continue;
    }
    ++*batches;
    wake.expires_after(std::chrono::seconds(5));
    connection.frames().wake_task_with(&wake);
    auto [ec] = co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    connection.frames().wake_task_with(nullptr);
    if (!ec) break;  // nothing within the wait
  }
  co_return out;
}

class WsTransportTest : public ::testing::Test {
 protected:
  core::Runtime rt{2};
  test::RawWsRelay raw;
};

TEST_F(WsTransportTest, TakesWhatFollowsTheAnswerABurstInOneBatchAndAnswersOnlyTheLatestPing) {
  std::string burst;
  for (int i = 0; i < 50; ++i) burst += binary_frame(std::to_string(i));
  std::string pings;
  for (int i = 1; i <= 5; ++i) pings += server_frame(kFin | 0x9, "p" + std::to_string(i));
  std::vector<test::RawWsRelay::ClientFrame> from_client;
  std::thread relay([&] {
    // Should anything fail, the connection ends: the client never waits for what cannot come.
    EXPECT_TRUE(raw.accept_and_answer(binary_frame("first") + server_frame(kFin | 0x1, "second")));
    while (auto f = raw.next_client_frame()) {
      if (f->payload == "go") break;
    }
    raw.send(burst);
    raw.send(pings);
    while (auto f = raw.next_client_frame()) {
      from_client.push_back(*f);
      if (f->payload == "after") break;
    }
    raw.close();
  });
  std::vector<ws_client::WsFrame> first, burst_frames;
  std::size_t burst_batches = 0;
  with_connection(rt, raw.url(), [&](ws_client::WsConnection& c) -> asio::awaitable<void> {
    std::size_t batches = 0;
    first = co_await frames(c, 2, &batches);
    (void)co_await c.send_text("go");
    burst_frames = co_await frames(c, 55, &burst_batches);
    (void)co_await c.send_text("after");
  });
  relay.join();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].kind, WsFrameKind::Binary);
  EXPECT_EQ(first[0].payload, "first");
  EXPECT_EQ(first[1].kind, WsFrameKind::Text);
  EXPECT_EQ(first[1].payload, "second");
  ASSERT_EQ(burst_frames.size(), 55u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(burst_frames[i].payload, std::to_string(i));
  EXPECT_EQ(burst_frames[54].kind, WsFrameKind::Ping);
  EXPECT_LE(burst_batches, 3u);  // a piece, or two if the system cut it; never one a frame
  ASSERT_EQ(from_client.size(), 2u);
  EXPECT_EQ(from_client[0].opcode, 0xA);  // one pong, for the latest ping
  EXPECT_EQ(from_client[0].payload, "p5");
  EXPECT_EQ(from_client[1].payload, "after");
}

// A fault in the relay's framing is a read error, and the relay hears of it with a Close of 1002.
TEST_F(WsTransportTest, AProtocolFaultIsAReadErrorAndEndsOurSideWithItsCodeInOrder) {
  std::optional<test::RawWsRelay::ClientFrame> close;
  bool ended = false, reset = true;
  std::thread relay([&] {
    EXPECT_TRUE(raw.accept_and_answer());
    // A masked frame, and more behind it than one read takes: bytes the client has not read
    // when it gives up. Had it closed on them, the system would answer with a reset, which
    // may lose the Close on its way.
    raw.send(binary_frame("ok") + std::string("\x82\x81\x01\x02\x03\x04x", 7) +
             binary_frame(std::string(200000, 'z')));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close = raw.next_client_frame();
    ended = raw.client_ended();
    reset = raw.client_reset();
    raw.close();
  });
  std::vector<ws_client::WsFrame> got;
  with_connection(rt, raw.url(), [&](ws_client::WsConnection& c) -> asio::awaitable<void> {
    std::size_t batches = 0;
    got = co_await frames(c, 3, &batches);
  });
  relay.join();
  ASSERT_EQ(got.size(), 2u);  // and then the end
  EXPECT_EQ(got[0].payload, "ok");
  EXPECT_EQ(got[1].kind, WsFrameKind::Error);
  EXPECT_EQ(got[1].payload, "WebSocket protocol error: a masked frame from the server");
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 0x8);
  EXPECT_EQ(close->payload, std::string("\x03\xEA", 2));
  EXPECT_TRUE(ended);
  EXPECT_FALSE(reset);
}

TEST_F(WsTransportTest, TheRelaysCloseIsAnsweredWithItsCodeAndTheRelayClosesFirst) {
  std::optional<test::RawWsRelay::ClientFrame> answer;
  bool waited = false;
  std::thread relay([&] {
    EXPECT_TRUE(raw.accept_and_answer());
    raw.send(server_frame(kFin | 0x8, std::string("\x0F\xA1", 2) + "maintenance"));
    answer = raw.next_client_frame();
    // The relay ends the TCP connection first, as the closing handshake has it: the client
    // waits for that rather than closing at once.
    waited = !raw.client_ends_within(std::chrono::milliseconds(200));
    raw.close();
  });
  std::vector<ws_client::WsFrame> got;
  with_connection(rt, raw.url(), [&](ws_client::WsConnection& c) -> asio::awaitable<void> {
    std::size_t batches = 0;
    got = co_await frames(c, 2, &batches);
  });
  relay.join();
  ASSERT_EQ(got.size(), 1u);  // and then the end
  EXPECT_EQ(got[0].kind, WsFrameKind::Close);
  EXPECT_EQ(got[0].payload, "maintenance");
  EXPECT_EQ(got[0].code, 4001);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->opcode, 0x8);
  EXPECT_EQ(answer->payload, std::string("\x0F\xA1", 2));  // 4001 echoed
  EXPECT_TRUE(waited);
}

// A relay that stops reading: a write that cannot get out within the limit gives the
// connection up, the write and the reading both end with the reason.
TEST(WsTransportLimits, AWriteThatCannotFinishGivesTheConnectionUp) {
  core::Runtime rt{2};
  test::RawWsRelay raw;
  std::atomic<bool> done{false};
  std::thread relay([&] {
    EXPECT_TRUE(raw.accept_and_answer());
    // Reads nothing more, until the test is over (or a while has passed).
    for (int i = 0; i < 500 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    raw.close();
  });
  std::optional<core::Status> sent;
  std::vector<ws_client::WsFrame> got;
  ws_client::WsTransportTiming timing;
  timing.write_limit = std::chrono::milliseconds(200);
  with_connection(
      rt, raw.url(),
      [&](ws_client::WsConnection& c) -> asio::awaitable<void> {
        // More than the system's buffers on both sides hold.
        sent = co_await c.send_text(std::string(8 * 1024 * 1024, 'x'));
        std::size_t batches = 0;
        got = co_await frames(c, 1, &batches);
      },
      timing);
  done = true;
  relay.join();
  ASSERT_TRUE(sent);
  ASSERT_FALSE(sent->ok());
  EXPECT_EQ(sent->error().message, "WebSocket write: a write not finished within 200ms");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, WsFrameKind::Error);
  EXPECT_EQ(got[0].payload, "a write not finished within 200ms");
}

}  // namespace
