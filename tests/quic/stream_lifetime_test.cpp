// What is left of the peer's streams once they are done: nothing, in our stream table or in
// ngtcp2 (its own count of open streams and the memory it holds), however many streams a long
// session sees and whether they ended or were reset before their first byte; and the slots of
// finished streams go back a quarter of the limit at a time, by each kind's own limit.
#include "core/log.hpp"
#include "quic/library_log.hpp"
#include "test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarnwell::core::Runtime;
using tarnwell::quic::Connection;
using tarnwell::quic_test::connect;
using tarnwell::quic_test::eventually;
using tarnwell::quic_test::TestCerts;
using tarnwell::quic_test::TestServer;
using tarnwell::quic_test::until_closed;

// Reads `count` streams the peer opens, each to its end, letting go of each one after it.
asio::awaitable<int> read_streams(Connection conn, int count) {
  int read = 0;
  std::array<std::uint8_t, 256> buf{};
  while (read < count) {
    auto [ec, s] = co_await conn.async_accept_uni(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    for (;;) {
      auto [rec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
    }
    ++read;
  }
  co_return read;
}

// One server stream after another, each a short message and its end, until `count`.
TestServer::Behaviour open_finished_streams(int count) {
  return [count](Connection c) -> asio::awaitable<void> {
    if (!co_await c.handshake()) co_return;
    const std::vector<std::uint8_t> message(60, 7);
    for (int i = 0; i < count; ++i) {
      auto [ec, s] = co_await c.async_open_uni(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      (void)s.write_nowait(message);
      (void)s.finish();
    }
    co_await until_closed(c);
  };
}

asio::awaitable<void> read_to_end(tarnwell::quic::RecvStream& s) {
  std::array<std::uint8_t, 256> buf{};
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// Answers every bidirectional stream the peer opens: reads it to its end, ends our half, lets go.
asio::awaitable<void> answer_bidi_streams(Connection conn) {
  for (;;) {
    auto [ec, s] = co_await conn.async_accept_bidi(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await read_to_end(s.recv);
    (void)s.send.finish();
  }
}

bool nothing_left(const Connection& c) {
  const auto counts = c.stream_counts();
  return counts.tracked == 0 && counts.library == 0;
}

std::string counts_text(const Connection& c) {
  const auto counts = c.stream_counts();
  return "tracked " + std::to_string(counts.tracked) + ", library " +
         std::to_string(counts.library);
}

// Reads every stream the peer opens to its end (or its reset), counting them, until the
// connection ends.
asio::awaitable<void> count_streams(Connection conn, std::shared_ptr<std::atomic<int>> read) {
  for (;;) {
    auto [ec, s] = co_await conn.async_accept_uni(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await read_to_end(s);
    ++*read;
  }
}

// How the peer ends each of its streams: a short message and its end, as the relay sends trades,
// or a reset before the first byte, as a relay does with a message it gave up on.
enum class PeerStreamEnd { Finished, ResetBeforeFirstByte };

class QuicStreamLifetimeByEnd : public ::testing::TestWithParam<PeerStreamEnd> {};

// Thousands of streams, every one ended the same way: afterwards nothing of them is left in our
// table or in ngtcp2's (ours goes only when the library has closed a stream), and the memory
// ngtcp2 holds is what it held after the first few hundred. Every stream is read, so every slot
// went back: the peer can open only a hundred at a time.
TEST_P(QuicStreamLifetimeByEnd, ThousandsOfPeerStreamsLeaveNothingBehind) {
  const PeerStreamEnd end = GetParam();
  Runtime rt(4);
  auto certs = TestCerts::make();
  constexpr int kWarmUp = 200;
  constexpr int kStreams = 5000;
  auto go = std::make_shared<std::atomic<bool>>(false);
  TestServer server(rt, certs, [go, end](Connection c) -> asio::awaitable<void> {
    if (!co_await c.handshake()) co_return;
    const std::vector<std::uint8_t> message(60, 7);
    for (int i = 0; i < kWarmUp + kStreams; ++i) {
      while (i == kWarmUp && !*go) co_await tarnwell::core::sleep_for(1ms);
      auto [ec, s] = co_await c.async_open_uni(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (end == PeerStreamEnd::ResetBeforeFirstByte) {
        s.reset(3);
        continue;
      }
      (void)s.write_nowait(message);
      (void)s.finish();
    }
    co_await until_closed(c);
  });
  auto conn = connect(rt, server.endpoint(), certs);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  // Read beside the test, so a stream that is never given back fails the test in bounded time
  // instead of hanging it.
  auto read = std::make_shared<std::atomic<int>>(0);
  tarnwell::core::spawn(rt.executor(), count_streams(*conn, read));

  ASSERT_TRUE(eventually([&] { return read->load() == kWarmUp; }, 20s)) << read->load();
  ASSERT_TRUE(eventually([&] { return nothing_left(*conn); })) << counts_text(*conn);
  const std::size_t baseline = conn->stream_counts().library_bytes;
  *go = true;
  ASSERT_TRUE(eventually([&] { return read->load() == kWarmUp + kStreams; }, 60s))
      << read->load() << " of " << kWarmUp + kStreams << " streams read";
  EXPECT_TRUE(eventually([&] { return nothing_left(*conn); })) << counts_text(*conn);
  // A stream the library kept would hold about 250 bytes: 5000 of them, over 1 MB. What may
  // differ is its bookkeeping of packets and acknowledgements.
  EXPECT_LT(conn->stream_counts().library_bytes, baseline + 32 * 1024)
      << "baseline " << baseline << ", now " << conn->stream_counts().library_bytes;
  conn->close(0, "done");  // ends the reader
}

INSTANTIATE_TEST_SUITE_P(, QuicStreamLifetimeByEnd,
                         ::testing::Values(PeerStreamEnd::Finished,
                                           PeerStreamEnd::ResetBeforeFirstByte),
                         [](const ::testing::TestParamInfo<PeerStreamEnd>& info) {
                           return info.param == PeerStreamEnd::Finished ? "Finished"
                                                                        : "ResetBeforeFirstByte";
                         });

// Each slot given back on its own put a MAX_STREAMS frame into the client's next ACK, which made
// the relay acknowledge that ACK: a packet each way for every trade.
TEST(QuicStreamLifetime, SlotsGoBackAQuarterOfTheLimitAtATime) {
  constexpr int kStreams = 300;  // three times the limit of 100
  auto capture = tarnwell::core::install_capture(
      tarnwell::core::filter_from_directive_list("ngtcp2=debug", [](const std::string&) {}));
  {
    Runtime rt(2);
    auto certs = TestCerts::make();
    TestServer server(rt, certs, open_finished_streams(kStreams));
    auto conn = connect(rt, server.endpoint(), certs);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    EXPECT_EQ(tarnwell::quic_test::run(rt.executor(), read_streams(*conn, kStreams)), kStreams);
    conn->close(0, "done");
  }
  int limit_raised = 0;
  for (const auto& e : capture->events()) {
    if (e.message.find("frm tx") != std::string::npos &&
        e.message.find("MAX_STREAMS(0x13)") != std::string::npos)
      ++limit_raised;
  }
  tarnwell::core::uninstall();
  // 200 slots beyond the first 100, 25 at a time: at most eight frames (fewer when one packet
  // carries the sum of several), and a few to spare for a packet lost and sent again.
  EXPECT_GE(limit_raised, 1);
  EXPECT_LE(limit_raised, 12);
}

// Streams that stay open (messages the peer is slow to send) hold most of the slots: a slot of
// a finished stream is then not held back for a batch, or the peer could open nothing more.
TEST(QuicStreamLifetime, SlotsGoBackAtOnceWhileLongLivedStreamsHoldTheRest) {
  constexpr int kLongLived = 90;  // of the 100 slots
  constexpr int kShort = 40;      // more than the rest, so their slots must come back
  Runtime rt(2);
  auto certs = TestCerts::make();
  TestServer server(rt, certs, [](Connection c) -> asio::awaitable<void> {
    if (!co_await c.handshake()) co_return;
    std::vector<tarnwell::quic::SendStream> open;
    const std::vector<std::uint8_t> byte(1, 7);
    for (int i = 0; i < kLongLived + kShort; ++i) {
      auto [ec, s] = co_await c.async_open_uni(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      (void)s.write_nowait(byte);
      if (i < kLongLived) open.push_back(std::move(s));  // never finished
      else (void)s.finish();
    }
    co_await until_closed(c);
  });
  auto conn = connect(rt, server.endpoint(), certs);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  auto finished = std::make_shared<std::atomic<int>>(0);
  // Every stream read beside the others; the long-lived ones wait for bytes that never come.
  auto read_each = [](Connection c,
                      std::shared_ptr<std::atomic<int>> done) -> asio::awaitable<void> {
    auto one = [](tarnwell::quic::RecvStream s,
                  std::shared_ptr<std::atomic<int>> done) -> asio::awaitable<void> {
      std::array<std::uint8_t, 16> buf{};
      for (;;) {
        auto [ec, n] =
            co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) ++*done;
        if (ec) co_return;
      }
    };
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto [ec, s] = co_await c.async_accept_uni(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ex, one(std::move(s), done), asio::detached);
    }
  };
  tarnwell::core::spawn(rt.executor(), read_each(*conn, finished));
  EXPECT_TRUE(eventually([&] { return finished->load() == kShort; }))
      << finished->load() << " of " << kShort << " short streams read";
  conn->close(0, "done");
}

// Slots held back are counted against each kind's own limit: with room for only two of the peer's
// bidirectional streams at a time, each of their slots goes back as soon as its stream is done
// (both ends read to the end), however many unidirectional ones are allowed.
TEST(QuicStreamLifetime, EachKindOfStreamGivesItsSlotsBackByItsOwnLimit) {
  constexpr int kStreams = 10;
  Runtime rt(2);
  auto certs = TestCerts::make();
  auto opened = std::make_shared<std::atomic<int>>(0);
  TestServer server(rt, certs, [opened](Connection c) -> asio::awaitable<void> {
    if (!co_await c.handshake()) co_return;
    const std::vector<std::uint8_t> message(10, 7);
    for (int i = 0; i < kStreams; ++i) {
      auto [ec, s] = co_await c.async_open_bidi(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      (void)s.send.write_nowait(message);
      (void)s.send.finish();
      ++*opened;
      co_await read_to_end(s.recv);
    }
    co_await until_closed(c);
  });
  tarnwell::quic::TransportConfig transport;
  transport.max_streams_bidi = 2;
  auto conn = connect(rt, server.endpoint(), certs, "localhost",
                      std::string(tarnwell::quic_test::kAlpn), transport);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  tarnwell::core::spawn(rt.executor(), answer_bidi_streams(*conn));
  EXPECT_TRUE(eventually([&] { return opened->load() == kStreams; }))
      << opened->load() << " of " << kStreams << " opened";
  conn->close(0, "done");
}

}  // namespace
