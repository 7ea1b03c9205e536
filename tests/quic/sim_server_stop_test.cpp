// Stopping the simulators' QUIC server while a connection of its still lives: the connection
// keeps the shared socket until its own I/O has stopped, so the close it sends from the
// stopping thread reaches the client, and the socket goes once the last connection has.
#include "test_server.hpp"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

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

// True when a socket of our own can take the address: nobody holds it any more.
bool address_free(const asio::ip::udp::endpoint& at) {
  asio::io_context io;
  asio::ip::udp::socket probe(io);
  boost::system::error_code ec;
  probe.open(at.protocol(), ec);
  if (!ec) probe.bind(at, ec);
  return !ec;
}

TEST(SimServerStop, AConnectionOutlivingTheStopStillSendsItsCloseAndTheSocketGoesAfterIt) {
  Runtime rt(4);
  auto certs = TestCerts::make();
  auto confirmed = std::make_shared<std::atomic<bool>>(false);
  TestServer server(rt, certs, [confirmed](Connection c) -> asio::awaitable<void> {
    if (!co_await c.handshake()) co_return;
    *confirmed = true;
    co_await until_closed(c);
  });
  ASSERT_TRUE(server.server);
  const auto at = server.endpoint();
  auto conn = connect(rt, at, certs);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  ASSERT_TRUE(eventually([&] { return confirmed->load(); }));

  server.server->stop();
  // The socket stays while the connection lives; a server that closed it at once would have
  // freed the address by now.
  EXPECT_FALSE(eventually([&] { return address_free(at); }, 200ms));

  // Sent from this thread, not the server's: it must still find the socket open.
  server.first().close(9, "stopped");
  ASSERT_TRUE(eventually([&] { return conn->peer_close().has_value(); }));
  EXPECT_EQ(conn->peer_close()->code, 9u);
  EXPECT_EQ(conn->peer_close()->reason, "stopped");
  EXPECT_TRUE(eventually([&] { return address_free(at); }));
}

}  // namespace
