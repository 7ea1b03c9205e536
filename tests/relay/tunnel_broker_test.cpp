// The broker feed through the tunnel: the feed connects to the tunnel's local port, the relay
// simulator bridges the stream to the gateway simulator, and the generated market arrives.
#include "core/log.hpp"
#include "gateway-sim/gateway_sim.hpp"
#include "ibkr/ibkr.hpp"
#include "relay-sim/tunnel_endpoint.hpp"
#include "relay/tunnel_client.hpp"
#include "tunnel_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

namespace {

using namespace std::chrono_literals;
using namespace tarnwell;
using quic_test::eventually;

// The relay simulator's tunnel endpoint, taking the key "k", in front of `gateway`.
std::unique_ptr<relay_sim::TunnelRelaySim> start_relay(core::Runtime& rt,
                                                       const quic_test::TestCerts& certs,
                                                       const gateway_sim::GatewaySim& gateway) {
  relay_sim::TunnelRelaySimOptions options;
  options.cert_pem = certs.pki.server_cert_pem;
  options.key_pem = certs.pki.server_key_pem;
  options.api_key = "k";
  options.gateway = "127.0.0.1:" + std::to_string(gateway.port());
  auto relay = relay_sim::TunnelRelaySim::start(rt.executor(), options);
  EXPECT_TRUE(relay.ok());
  return relay.ok() ? std::move(relay).value() : nullptr;
}

TEST(TunnelBroker, FeedThroughTheTunnelGetsTheGatewaysMarketAndIsReleasedAtShutdown) {
  core::Runtime rt(4);
  auto capture = logging::install_capture();
  auto certs = quic_test::TestCerts::make();
  gateway_sim::GatewaySimConfig gateway_config;
  gateway_config.lively_market = true;
  gateway_config.market_interval = 5ms;
  auto gateway = gateway_sim::GatewaySim::start(gateway_config);
  ASSERT_TRUE(gateway.ok());

  auto relay = start_relay(rt, certs, **gateway);
  ASSERT_TRUE(relay);

  auto signal = feed::ShutdownSignal::create();
  auto local = tunnel_client::start_tunnel(rt.executor(), relay->url(), "k", "ibkr",
                                           signal.receiver, {certs.files.ca_cert, {}, {}});
  ASSERT_TRUE(local.ok());
  feed::Args args;
  args.host = local->address().to_string();
  args.port = local->port();
  args.client_id = 7;
  auto feed = quic_test::run(rt.executor(),
                             ibkr::connect_ibkr_and_subscribe("ABAT", args, signal.receiver));
  ASSERT_TRUE(feed.ok()) << feed.error().message;
  EXPECT_TRUE(capture->contains(
      fmt::format("Connecting to IBKR at 127.0.0.1:{} (client_id=7)", local->port())));
  EXPECT_EQ((*gateway)->start_api_client_ids(), (std::vector<std::int32_t>{7}));

  std::size_t rows = 0;
  ASSERT_TRUE(eventually([&] {
    while (feed->depth_rx.try_receive()) ++rows;
    return rows >= 20;
  }));

  // The end of the run: the feed lets go of its connection, the tunnel closes the shared one.
  signal.sender.send(true);
  signal.sender.close();
  EXPECT_TRUE(eventually([&] { return relay->client_closes().size() == 1; }));
  EXPECT_TRUE((*gateway)->wait_for_live_sessions(0));
  EXPECT_EQ(relay->handshakes(), 1u);
  relay.reset();
  logging::uninstall();
}

// A tunnel that cannot carry the feed's connection (the relay refuses the key, or no relay
// answers) ends the start-up at once with the tunnel's own error, not with ten client ids taken
// for conflicts.
TEST(TunnelBroker, ARefusedTunnelEndsTheStartUpWithItsOwnError) {
  core::Runtime rt(4);
  auto capture = logging::install_capture();
  auto certs = quic_test::TestCerts::make();
  auto gateway = gateway_sim::GatewaySim::start({});
  ASSERT_TRUE(gateway.ok());
  auto relay = start_relay(rt, certs, **gateway);
  ASSERT_TRUE(relay);
  std::uint16_t silent_port = 0;  // a UDP port where nothing answers
  {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    silent_port = probe.local_endpoint().port();
  }

  struct Case {
    const char* what;
    std::string url;
    std::string api_key;
    std::string error_start;
  };
  const Case cases[] = {
      {"key refused", relay->url(), "wrong", "Tunnel auth failed: "},
      {"no relay", fmt::format("quic://127.0.0.1:{}", silent_port), "k", "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture->clear();
    auto signal = feed::ShutdownSignal::create();
    auto failures = std::make_shared<feed::TunnelFailure>();
    tunnel_client::TunnelOptions tunnel_options{certs.files.ca_cert, {}, failures};
    tunnel_options.transport.idle_timeout = 300ms;  // no relay: the handshake gives up soon
    auto local = tunnel_client::start_tunnel(rt.executor(), c.url, c.api_key, "ibkr",
                                             signal.receiver, std::move(tunnel_options));
    ASSERT_TRUE(local.ok());
    feed::Args args;
    args.host = local->address().to_string();
    args.port = local->port();
    ibkr::FeedOptions feed_options;
    feed_options.tunnel_failure = failures;
    auto feed = quic_test::run(rt.executor(), ibkr::connect_ibkr_and_subscribe(
                                                  "ABAT", args, signal.receiver, feed_options));
    ASSERT_FALSE(feed.ok());
    const auto warned = capture->messages("tarnwell::tunnel_client");
    ASSERT_FALSE(warned.empty());
    // The tunnel's own words, as its warn line has them.
    EXPECT_NE(warned.back().find(": " + feed.error().message), std::string::npos) << warned.back();
    EXPECT_EQ(feed.error().message.rfind(c.error_start, 0), 0u) << feed.error().message;
    std::size_t attempts = 0;
    for (const auto& m : capture->messages("tarnwell::ibkr"))
      attempts += m.rfind("Connecting to IBKR at ", 0) == 0;
    EXPECT_EQ(attempts, 1u);
    EXPECT_TRUE((*gateway)->start_api_client_ids().empty());
    signal.sender.send(true);
    signal.sender.close();
  }
  relay.reset();
  logging::uninstall();
}

}  // namespace
