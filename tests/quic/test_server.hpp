// A QUIC server on loopback for the transport's tests, running a behaviour for every connection
// it accepts, and a client connection to it with the handshake done.
#pragma once

#include "core/runtime.hpp"
#include "quic/client.hpp"
#include "quic/connection.hpp"
#include "relay-sim/quic_server.hpp"
#include "relay/quic_client/quic_test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarnwell::quic_test {

namespace asio = boost::asio;
using tarnwell::core::Runtime;
using tarnwell::quic::Connection;
using tarnwell::relay_sim::QuicServer;
using tarnwell::relay_sim::QuicServerConfig;

inline constexpr std::string_view kAlpn = "sablecrest-l2";

// The stateless reset token the test server announces, so a test can forge a reset.
inline constexpr std::array<std::uint8_t, 16> kResetToken{
    0x5e, 0x7a, 0x11, 0x3c, 0x90, 0x0d, 0x42, 0xe8, 0x17, 0xb6, 0x2f, 0x84, 0xc3, 0x59, 0x0a, 0xd1};

// Runs `behaviour` for every connection the server accepts and keeps the handles until the end.
struct TestServer {
  using Behaviour = std::function<asio::awaitable<void>(Connection)>;
  std::shared_ptr<QuicServer> server;
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Connection>> accepted = std::make_shared<std::vector<Connection>>();
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);

  TestServer(Runtime& rt, const TestCerts& certs, Behaviour behaviour,
             tarnwell::quic::TransportConfig transport = {}, std::string host = "127.0.0.1") {
    QuicServerConfig config{host,
                            0,
                            certs.pki.server_cert_pem,
                            certs.pki.server_key_pem,
                            {std::string(kAlpn)},
                            transport,
                            kResetToken};
    auto ex = rt.executor();
    auto started = QuicServer::start(
        ex, config, [ex, behaviour, m = mutex, acc = accepted, r = running](Connection c) {
          {
            std::lock_guard lock(*m);
            acc->push_back(c);
          }
          ++*r;
          auto counted = [](asio::awaitable<void> body,
                            std::shared_ptr<std::atomic<int>> r) -> asio::awaitable<void> {
            co_await std::move(body);
            --*r;
          };
          tarnwell::core::spawn(ex, counted(behaviour(c), r));
        });
    if (!started.ok()) return;  // the test looks at `server`
    server = std::move(started).value();
  }
  // Closes what it accepted and waits for the behaviours to end, so none is left waiting on a
  // connection when the runtime goes.
  ~TestServer() {
    if (!server) return;
    server->stop();
    {
      std::lock_guard lock(*mutex);
      for (auto& c : *accepted) c.close(0, "test over");
      accepted->clear();
    }
    EXPECT_TRUE(eventually([&] { return running->load() == 0; }));
  }
  Connection first() {
    std::lock_guard lock(*mutex);
    return accepted->empty() ? Connection{} : accepted->front();
  }
  asio::ip::udp::endpoint endpoint() const { return server->local_endpoint(); }
};

inline tarnwell::core::Result<Connection> connect(Runtime& rt, asio::ip::udp::endpoint to,
                                                  const TestCerts& certs,
                                                  std::string server_name = "localhost",
                                                  std::string alpn = std::string(kAlpn),
                                                  tarnwell::quic::TransportConfig transport = {},
                                                  bool with_ca_file = true) {
  tarnwell::quic::ConnectOptions options;
  options.alpn = std::move(alpn);
  if (with_ca_file) options.trust.ca_file = certs.files.ca_cert;
  options.transport = transport;
  auto conn = tarnwell::quic::start_connect(rt.executor(), {to, std::move(server_name)}, options);
  if (!conn) return std::move(conn).error();
  auto hs = tarnwell::quic_test::run(rt.executor(), conn->handshake());
  if (!hs) return std::move(hs).error();
  return std::move(*conn);
}

// Waits until the connection ends (the peer's half of a test).
inline asio::awaitable<void> until_closed(Connection c) {
  while (!c.is_closed()) co_await c.async_receive_datagram(asio::as_tuple(asio::use_awaitable));
}

}  // namespace tarnwell::quic_test
