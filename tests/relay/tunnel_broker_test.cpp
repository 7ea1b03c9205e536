// The broker feed through the tunnel: the feed connects to the tunnel's local port, the relay
// simulator bridges the stream to the gateway simulator, and the generated market arrives.
#include "core/log.hpp"
#include "gateway-sim/gateway_sim.hpp"
#include "ibkr/ibkr.hpp"
#include "relay-sim/tunnel_endpoint.hpp"
#include "relay/tunnel_client.hpp"
#include "tunnel_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace tarnwell;
using quic_test::eventually;

TEST(TunnelBroker, FeedThroughTheTunnelGetsTheGatewaysMarketAndIsReleasedAtShutdown) {
  core::Runtime rt(4);
  auto capture = logging::install_capture();
  auto certs = quic_test::TestCerts::make();
  gateway_sim::GatewaySimConfig gateway_config;
  gateway_config.lively_market = true;
  gateway_config.market_interval = 5ms;
  auto gateway = gateway_sim::GatewaySim::start(gateway_config);
  ASSERT_TRUE(gateway.ok());

  relay_sim::TunnelRelaySimOptions options;
  options.cert_pem = certs.pki.server_cert_pem;
  options.key_pem = certs.pki.server_key_pem;
  options.api_key = "k";
  options.gateway = "127.0.0.1:" + std::to_string((*gateway)->port());
  auto relay = relay_sim::TunnelRelaySim::start(rt.executor(), options);
  ASSERT_TRUE(relay.ok());

  auto signal = feed::ShutdownSignal::create();
  auto local = tunnel_client::start_tunnel(rt.executor(), (*relay)->url(), "k", "ibkr",
                                           signal.receiver, {certs.files.ca_cert, {}});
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
  EXPECT_TRUE(eventually([&] { return (*relay)->client_closes().size() == 1; }));
  EXPECT_TRUE((*gateway)->wait_for_live_sessions(0));
  EXPECT_EQ((*relay)->handshakes(), 1u);
  relay->reset();
  logging::uninstall();
}

}  // namespace
