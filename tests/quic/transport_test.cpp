// The transport against our own QUIC server on loopback: streams in both directions beyond the
// flow-control windows, the three ways a stream read ends, datagrams raced against timers,
// closing with a code, idle time-out, and the TLS checks.
#include "core/log.hpp"
#include "quic/client.hpp"
#include "quic/connection.hpp"
#include "quic/udp_endpoint.hpp"
#include "test_server.hpp"
#include "udp_forwarder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarnwell::core::block_on;
using tarnwell::core::Runtime;
using tarnwell::quic::Connection;
using tarnwell::quic_test::connect;
using tarnwell::quic_test::eventually;
using tarnwell::quic_test::kAlpn;
using tarnwell::quic_test::TestCerts;
using tarnwell::quic_test::TestServer;
using tarnwell::quic_test::UdpForwarder;
using tarnwell::quic_test::until_closed;

// The first datagram to be queued, waiting a while for it; empty when none came.
tarnwell::quic::Datagram first_datagram(Connection& conn) {
  tarnwell::quic::Datagram first;
  (void)eventually([&] {
    auto [ec, d] = conn.try_receive_datagram();
    first = std::move(d);
    return !ec;
  });
  return first;
}

TEST(QuicTransport, BidiStreamCarriesMoreThanTheWindowsBothWays) {
  Runtime rt(4);
  auto certs = TestCerts::make();
  // Echoes every byte, then finishes.
  TestServer server(rt, certs, [](Connection c) -> asio::awaitable<void> {
    if (!co_await c.handshake()) co_return;
    auto [ec, s] = co_await c.async_accept_bidi(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::vector<std::uint8_t> buf(8192);
    for (;;) {
      auto [rec, n] =
          co_await s.recv.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      if (!co_await s.send.write_all(std::span<const std::uint8_t>(buf.data(), n))) co_return;
    }
    (void)s.send.finish();
    co_await until_closed(c);
  });
  auto conn = connect(rt, server.endpoint(), certs);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_EQ(conn->alpn(), kAlpn);

  constexpr std::size_t kSize = 4'000'000;  // over the stream and connection windows
  std::vector<std::uint8_t> sent(kSize);
  for (std::size_t i = 0; i < kSize; ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  auto echoed = block_on(rt.executor(), [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    auto stream = co_await conn->open_bidi();
    EXPECT_TRUE(stream.ok());
    // Writer and reader at once, so neither side's window can fill up for good.
    auto writer = [](tarnwell::quic::SendStream send,
                     std::vector<std::uint8_t>* data) -> asio::awaitable<void> {
      for (std::size_t off = 0; off < data->size(); off += 100'000) {
        const auto n = std::min<std::size_t>(100'000, data->size() - off);
        EXPECT_TRUE(
            (co_await send.write_all(std::span<const std::uint8_t>(data->data() + off, n))).ok());
      }
      EXPECT_TRUE(send.finish().ok());
      // Kept until the peer has the end: dropping it would only finish it again.
      co_await tarnwell::core::sleep_for(2s);
    };
    tarnwell::core::spawn(co_await asio::this_coro::executor,
                          writer(std::move(stream->send), &sent));
    std::vector<std::uint8_t> got(kSize);
    auto read = co_await stream->recv.read_exact(got);
    EXPECT_TRUE(read.ok()) << read.error().message;
    std::array<std::uint8_t, 1> extra{};
    auto end = co_await stream->recv.read_exact(extra);
    EXPECT_FALSE(end.ok());
    if (!end.ok()) {
      EXPECT_EQ(end.error().message, "stream finished early");
    }
    co_return got;
  }());
  EXPECT_TRUE(echoed == sent);
}

TEST(QuicTransport, StreamReadsTellFinishResetAndConnectionLossApart) {
  Runtime rt(4);
  auto certs = TestCerts::make();
  TestServer server(rt, certs, [](Connection c) -> asio::awaitable<void> {
    if (!co_await c.handshake()) co_return;
    auto [e1, finished] = co_await c.async_open_uni(asio::as_tuple(asio::use_awaitable));
    (void)co_await finished.write_all(std::string_view("ab"));
    (void)finished.finish();
    auto [e2, reset] = co_await c.async_open_uni(asio::as_tuple(asio::use_awaitable));
    (void)co_await reset.write_all(std::string_view("xy"));
    co_await tarnwell::core::sleep_for(50ms);
    reset.reset(7);
    auto [e3, open] = co_await c.async_open_uni(asio::as_tuple(asio::use_awaitable));
    (void)co_await open.write_all(std::string_view("z"));
    co_await tarnwell::core::sleep_for(150ms);
    c.close(5, "bye");
  });
  auto conn = connect(rt, server.endpoint(), certs);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  auto endings = block_on(rt.executor(), [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
      auto [ec, s] = co_await conn->async_accept_uni(asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec);
      std::array<std::uint8_t, 8> buf{};
      auto read = co_await s.read_exact(buf);  // more than any of them carries
      EXPECT_FALSE(read.ok());
      if (!read.ok()) out.push_back(read.error().message);
    }
    co_return out;
  }());
  EXPECT_EQ(endings, (std::vector<std::string>{
                         "stream finished early",
                         "stream reset by peer: error code 7",
                         "connection lost: closed by peer: application error 5 (bye)",
                     }));
  ASSERT_TRUE(conn->peer_close().has_value());
  EXPECT_TRUE(conn->peer_close()->application);
}

TEST(QuicTransport, FinishedStreamsHandTheirSlotBack) {
  Runtime rt(4);
  auto certs = TestCerts::make();
  constexpr int kStreams = 350;  // several times the peer's limit of 100 open streams
  TestServer server(rt, certs, [](Connection c) -> asio::awaitable<void> {
    if (!co_await c.handshake()) co_return;
    for (int i = 0; i < kStreams; ++i) {
      auto [ec, s] = co_await c.async_open_uni(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      (void)co_await s.write_all(std::string_view("0123456789"));
      (void)s.finish();
    }
    co_await until_closed(c);
  });
  auto conn = connect(rt, server.endpoint(), certs);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  const int read = tarnwell::quic_test::run(rt.executor(), [&]() -> asio::awaitable<int> {
    int n = 0;
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    while (n < kStreams) {
      timer.expires_after(3s);
      auto [order, ec, s, tec] =
          co_await asio::experimental::make_parallel_group(
              asio::bind_executor(ex, conn->async_accept_uni(asio::deferred)),
              timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (ec) break;
      std::array<std::uint8_t, 10> buf{};
      if (!co_await s.read_exact(buf)) break;
      ++n;
    }
    co_return n;
  }());
  EXPECT_EQ(read, kStreams);
}

TEST(QuicTransport, DatagramsRacedAgainstTimersAreNeverLost) {
  Runtime rt(4);
  auto certs = TestCerts::make();
  constexpr int kCount = 3000;
  TestServer server(rt, certs, [](Connection c) -> asio::awaitable<void> {
    if (!co_await c.handshake()) co_return;
    for (int i = 0; i < kCount; ++i) {
      tarnwell::quic::Datagram d(16, static_cast<std::uint8_t>(i));
      d[0] = static_cast<std::uint8_t>(i >> 8);
      (void)c.send_datagram(std::move(d));
      if (i % 50 == 0) co_await tarnwell::core::sleep_for(1ms);
    }
    co_await until_closed(c);
  });
  auto conn = connect(rt, server.endpoint(), certs);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  auto received = block_on(rt.executor(), [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> ids;
    int timeouts = 0;
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    while (static_cast<int>(ids.size()) < kCount && timeouts < 2000) {
      timer.expires_after(std::chrono::microseconds(50));
      auto [order, ec, d, tec] =
          co_await asio::experimental::make_parallel_group(
              asio::bind_executor(ex, conn->async_receive_datagram(asio::deferred)),
              timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (!ec) ids.push_back(d[0] << 8 | d[1]);  // counted whichever finished first
      else ++timeouts;
    }
    co_return ids;
  }());
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
  std::sort(received.begin(), received.end());
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(received[i], i);
}

// A peer that may send packets of any size (a relay on the same host or on jumbo frames, a tuned
// stack) sends none larger than we announce, and the reader takes each whole: datagrams over the
// 2 KiB a packet slot once held, several packed into one packet, and a stream message in packets
// of the full size all arrive.
TEST(QuicTransport, PacketsAsLargeAsWeAnnounceArriveWhole) {
  auto capture = tarnwell::core::install_capture();
  Runtime rt(4);
  auto certs = TestCerts::make();
  std::vector<tarnwell::quic::Datagram> datagrams;
  for (std::size_t size : {3000, 4000, 1500, 1500, 1500, 1500, 1500, 1500})
    datagrams.emplace_back(size, static_cast<std::uint8_t>(datagrams.size() + 1));
  std::vector<std::uint8_t> message(300'000);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i / 7);
  tarnwell::quic::TransportConfig large;
  large.largest_packet_sent = 9000;  // more than we take: what we announce caps it
  TestServer server(
      rt, certs,
      [&](Connection c) -> asio::awaitable<void> {
        if (!co_await c.handshake()) co_return;
        EXPECT_FALSE(c.send_datagrams(datagrams));
        auto [ec, s] = co_await c.async_open_uni(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        (void)co_await s.write_all(std::span<const std::uint8_t>(message));
        (void)s.finish();
        co_await until_closed(c);
      },
      large);
  auto conn = connect(rt, server.endpoint(), certs);
  ASSERT_TRUE(conn.ok()) << conn.error().message;

  std::vector<tarnwell::quic::Datagram> received;
  EXPECT_TRUE(eventually([&] {
    for (;;) {
      auto [ec, d] = conn->try_receive_datagram();
      if (ec) break;
      received.push_back(std::move(d));
    }
    return received.size() == datagrams.size();
  }));
  EXPECT_EQ(received, datagrams);
  tarnwell::quic::RecvStream stream;
  std::vector<std::uint8_t> got;
  EXPECT_TRUE(eventually([&] {
    if (!stream) {
      auto [ec, accepted] = conn->try_accept_uni();
      if (ec) return false;
      stream = std::move(accepted);
    }
    std::array<std::uint8_t, 16384> buf{};
    for (;;) {
      auto [ec, n] = stream.try_read_some(asio::buffer(buf));
      if (ec) return ec == asio::error::eof;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }));
  EXPECT_EQ(got.size(), message.size());
  EXPECT_TRUE(got == message);
  EXPECT_FALSE(capture->contains("were dropped"));
  tarnwell::core::uninstall();
}

// A client connected to the server through a forwarder, and the server's side of it.
class ForwardedConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = tarnwell::core::install_capture();
    auto connected = connect(rt, {asio::ip::address_v4::loopback(), forwarder.port()}, certs);
    ASSERT_TRUE(connected.ok()) << connected.error().message;
    conn = std::move(*connected);
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(server.first()); }));
  }
  void TearDown() override {
    conn = {};
    tarnwell::core::uninstall();
  }

  std::shared_ptr<tarnwell::core::Capture> capture;
  Runtime rt{4};
  TestCerts certs = TestCerts::make();
  TestServer server{rt, certs, [](Connection c) -> asio::awaitable<void> {
                      if (co_await c.handshake()) co_await until_closed(c);
                    }};
  UdpForwarder forwarder{server.endpoint().port()};
  std::optional<Connection> conn;
};

// A packet larger than we take is cut short by the socket and can only be dropped; it is counted
// and said in an error line rather than lost unseen, and the connection goes on. It comes from
// the address the client sends to (a forwarder in front of the server), as only that address's
// packets reach the connection.
TEST_F(ForwardedConnection, APacketLargerThanWeTakeIsDroppedWithAnErrorLine) {
  // What no peer that heeds our transport parameters sends.
  constexpr std::size_t kSize = tarnwell::quic::PacketReader::kSlot + 1000;
  forwarder.inject(std::vector<std::uint8_t>(kSize, 0x40));
  const std::string line = fmt::format(
      "QUIC packets larger than the {} bytes we take were dropped: 1 (up to {} bytes, from "
      "127.0.0.1:{}); 1 on this connection",
      tarnwell::quic::PacketReader::kSlot, kSize, forwarder.port());
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : capture->events()) {
      if (e.message == line)
        return e.level == tarnwell::core::Level::Error && e.target == "tarnwell::quic";
    }
    return false;
  })) << fmt::format("{}", fmt::join(capture->messages(), "\n"));

  EXPECT_FALSE(server.first().send_datagram({1, 2, 3}));
  EXPECT_EQ(first_datagram(*conn), (tarnwell::quic::Datagram{1, 2, 3}));
}

// A peer that lost the connection (a relay that restarted) answers with a stateless reset: the
// connection ends at once, and its reason says so rather than "transport error 0x0".
TEST_F(ForwardedConnection, AStatelessResetEndsTheConnectionAndIsNamedAsOne) {
  // A short-header packet of random bytes ending in the token the server announced.
  std::vector<std::uint8_t> reset(43);
  for (std::size_t i = 0; i < reset.size(); ++i) reset[i] = static_cast<std::uint8_t>(i * 37 + 11);
  reset[0] = 0x40 | (reset[0] & 0x3f);
  std::copy(tarnwell::quic_test::kResetToken.begin(), tarnwell::quic_test::kResetToken.end(),
            reset.end() - 16);
  forwarder.inject(reset);
  ASSERT_TRUE(eventually([&] { return conn->is_closed(); }));
  EXPECT_EQ(conn->close_reason(), tarnwell::quic::kStatelessResetText);
  EXPECT_EQ(conn->end_cause(), tarnwell::quic::EndCause::peer_closed);
  EXPECT_FALSE(conn->peer_close().has_value());
}

// A client takes packets only from the address it sends to (RFC 9000, section 9): neither
// another local sender's packets nor the server's own from a port that changed reach the
// connection.
TEST_F(ForwardedConnection, OnlyTheAddressTheClientSendsToReachesTheConnection) {
  EXPECT_EQ(conn->local_endpoint().address().to_string(), "127.0.0.1");

  // An unrelated local port: 200 packets the reader would have to cut short.
  asio::io_context io;
  asio::ip::udp::socket stranger(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::vector<std::uint8_t> oversized(tarnwell::quic::PacketReader::kSlot + 1000, 0x40);
  for (int i = 0; i < 200; ++i) stranger.send_to(asio::buffer(oversized), conn->local_endpoint());

  // The server's packets from a port other than the one the client sends to.
  forwarder.switch_source(true);
  EXPECT_FALSE(server.first().send_datagram({1}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(std::get<0>(conn->try_receive_datagram()), asio::error::would_block)
      << "a datagram from another port";

  // From the right port again, the connection goes on as if nothing had come.
  forwarder.switch_source(false);
  EXPECT_FALSE(server.first().send_datagram({2}));
  EXPECT_EQ(first_datagram(*conn), (tarnwell::quic::Datagram{2}));
  EXPECT_FALSE(conn->is_closed());
  EXPECT_FALSE(capture->contains("were dropped"));
}

// Nothing listens on the server's port: the "port unreachable" that answers the first packet
// ends the attempt as refused, long before the 30 s a silent server takes.
TEST(QuicTransport, APortWhereNothingListensRefusesTheAttempt) {
  Runtime rt(2);
  auto certs = TestCerts::make();
  const std::uint16_t closed_port = tarnwell::quic_test::closed_udp_port();
  tarnwell::quic::ConnectOptions options;
  options.alpn = std::string(kAlpn);
  options.trust.ca_file = certs.files.ca_cert;
  auto conn = tarnwell::quic::start_connect(
      rt.executor(), {{asio::ip::address_v4::loopback(), closed_port}, "localhost"}, options);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  ASSERT_TRUE(eventually([&] { return conn->is_closed(); }, 5s)) << "still waiting";
  EXPECT_EQ(conn->end_cause(), tarnwell::quic::EndCause::refused);
  EXPECT_EQ(conn->close_reason(), tarnwell::quic::kRefusedText);
  auto handshake = tarnwell::quic_test::run(rt.executor(), conn->handshake());
  ASSERT_FALSE(handshake.ok());
  EXPECT_EQ(handshake.error().message, tarnwell::quic::kRefusedText);
}

TEST(QuicTransport, CloseCodeAndReasonReachThePeer) {
  Runtime rt(4);
  auto certs = TestCerts::make();
  TestServer server(rt, certs, [](Connection c) -> asio::awaitable<void> {
    if (co_await c.handshake()) co_await until_closed(c);
  });
  auto conn = connect(rt, server.endpoint(), certs);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  // Until the handshake is confirmed a close can only travel as a bare transport error.
  std::this_thread::sleep_for(50ms);
  conn->close(0, "shutdown");
  EXPECT_TRUE(conn->is_closed());
  EXPECT_EQ(conn->close_reason(), "closed locally");
  ASSERT_TRUE(
      eventually([&] { return server.first() && server.first().peer_close().has_value(); }));
  auto pc = *server.first().peer_close();
  EXPECT_TRUE(pc.application);
  EXPECT_EQ(pc.code, 0u);
  EXPECT_EQ(pc.reason, "shutdown");
}

TEST(QuicTransport, DroppingTheLastHandleClosesTheConnection) {
  Runtime rt(4);
  auto certs = TestCerts::make();
  TestServer server(rt, certs, [](Connection c) -> asio::awaitable<void> {
    if (co_await c.handshake()) co_await until_closed(c);
  });
  {
    auto conn = connect(rt, server.endpoint(), certs);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    std::this_thread::sleep_for(50ms);  // handshake confirmed, as in any real use
  }
  ASSERT_TRUE(eventually([&] { return server.first() && server.first().is_closed(); }));
  EXPECT_EQ(server.first().close_reason(), "closed by peer: application error 0");
}

TEST(QuicTransport, IdleConnectionsTimeOut) {
  Runtime rt(4);
  auto certs = TestCerts::make();
  tarnwell::quic::TransportConfig quick;
  quick.idle_timeout = 300ms;
  TestServer server(
      rt, certs,
      [](Connection c) -> asio::awaitable<void> {
        if (co_await c.handshake()) co_await until_closed(c);
      },
      quick);
  auto conn = connect(rt, server.endpoint(), certs, "localhost", std::string(kAlpn), quick);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  ASSERT_TRUE(eventually([&] { return conn->is_closed(); }, 3s));
  EXPECT_EQ(conn->close_reason(), "timed out");
}

TEST(QuicTransport, ServerIdentityIsVerified) {
  Runtime rt(4);
  auto certs = TestCerts::make();
  auto other_ca = TestCerts::make();
  TestServer server(rt, certs, [](Connection c) -> asio::awaitable<void> {
    if (co_await c.handshake()) co_await until_closed(c);
  });

  auto untrusted = connect(rt, server.endpoint(), other_ca);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().message.find("certificate verification failed"), std::string::npos)
      << untrusted.error().message;
  EXPECT_NE(untrusted.error().message.find("issuer"), std::string::npos)
      << untrusted.error().message;

  auto wrong_name = connect(rt, server.endpoint(), certs, "relay.other.example");
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_NE(wrong_name.error().message.find("does not match"), std::string::npos)
      << wrong_name.error().message;

  auto by_address =
      connect(rt, server.endpoint(), certs, "127.0.0.1");  // the certificate's IP address
  EXPECT_TRUE(by_address.ok()) << by_address.error().message;

  auto wrong_protocol = connect(rt, server.endpoint(), certs, "localhost", "sablecrest-tunnel");
  ASSERT_FALSE(wrong_protocol.ok());

  auto bad_name = connect(rt, server.endpoint(), certs, "bad name");
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error().message, "invalid server name: \"bad name\"");
}

TEST(QuicTransport, WithoutACaFileTheEnvironmentNamesTheTrustedRoots) {
  Runtime rt(4);
  auto certs = TestCerts::make();
  TestServer server(rt, certs, [](Connection c) -> asio::awaitable<void> {
    if (co_await c.handshake()) co_await until_closed(c);
  });
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::string previous = saved ? saved : "";
  ::setenv("SSL_CERT_FILE", certs.files.ca_cert.c_str(), 1);
  auto trusted = connect(rt, server.endpoint(), certs, "localhost", std::string(kAlpn), {}, false);
  ::unsetenv("SSL_CERT_FILE");
  auto system_roots =
      connect(rt, server.endpoint(), certs, "localhost", std::string(kAlpn), {}, false);
  if (saved) ::setenv("SSL_CERT_FILE", previous.c_str(), 1);
  EXPECT_TRUE(trusted.ok()) << trusted.error().message;
  EXPECT_FALSE(system_roots.ok());  // the test CA is in no system store
}

TEST(QuicTransport, IpV6ServersAreReachable) {
  Runtime rt(4);
  auto certs = TestCerts::make();
  TestServer server(
      rt, certs,
      [](Connection c) -> asio::awaitable<void> {
        if (co_await c.handshake()) co_await until_closed(c);
      },
      {}, "::1");
  if (!server.server) GTEST_SKIP() << "no IPv6 loopback here";
  auto url = "quic://[::1]:" + std::to_string(server.endpoint().port());
  tarnwell::quic::ConnectOptions options{std::string(kAlpn), {certs.files.ca_cert}, {}};
  auto conn = tarnwell::quic_test::run(rt.executor(), tarnwell::quic::connect_quic(url, options));
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_TRUE(conn->address.address().is_v6());
}

}  // namespace

TEST(QuicTransport, DatagramTooLargeForAPacketIsRefusedAndHoldsNothingBack) {
  Runtime rt(4);
  auto certs = TestCerts::make();
  std::atomic<bool> big_refused{false};
  TestServer server(rt, certs, [&](Connection c) -> asio::awaitable<void> {
    if (!co_await c.handshake()) co_return;
    big_refused = static_cast<bool>(c.send_datagram(tarnwell::quic::Datagram(3000, 7)));
    std::vector<tarnwell::quic::Datagram> batch;
    batch.emplace_back(4000, 8);  // refused too, while the rest of the batch goes out
    for (std::uint8_t i = 0; i < 3; ++i) batch.emplace_back(16, i);
    (void)c.send_datagrams(std::move(batch));
    co_await until_closed(c);
  });
  auto conn = connect(rt, server.endpoint(), certs);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  auto received = block_on(rt.executor(), [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> firsts;
    while (firsts.size() < 3) {
      auto [ec, d] = co_await conn->async_receive_datagram(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      firsts.push_back(d[0]);
    }
    co_return firsts;
  }());
  EXPECT_TRUE(big_refused.load());
  EXPECT_EQ(received, (std::vector<std::uint8_t>{0, 1, 2}));
}

TEST(QuicTransport, TasksParkedOnAConnectionTheyHoldGoWithTheRuntime) {
  auto certs = TestCerts::make();
  Runtime server_rt(2);
  TestServer server(server_rt, certs,
                    [](Connection c) -> asio::awaitable<void> { co_await until_closed(c); });
  std::weak_ptr<int> frame_token;
  {
    Runtime rt(2);
    auto conn = connect(rt, server.endpoint(), certs);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    auto token = std::make_shared<int>(0);
    frame_token = token;
    std::atomic<int> parked{0};
    // Each task owns the connection it waits on: only dropping the parked wait can end it.
    auto waiter = [](Connection c, std::shared_ptr<int> t, std::atomic<int>& parked,
                     int kind) -> asio::awaitable<void> {
      ++parked;
      if (kind == 0) co_await c.async_accept_uni(asio::as_tuple(asio::use_awaitable));
      if (kind == 1) co_await c.async_receive_datagram(asio::as_tuple(asio::use_awaitable));
      if (kind == 2) co_await c.async_wait_closed(asio::as_tuple(asio::use_awaitable));
      (void)t;
    };
    for (int kind = 0; kind < 3; ++kind)
      tarnwell::core::spawn(rt.executor(), waiter(*conn, token, parked, kind));
    token.reset();
    ASSERT_TRUE(eventually([&] { return parked.load() == 3; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(frame_token.expired());
  }
  EXPECT_TRUE(frame_token.expired());
}
