// The broker feed through the tunnel: the feed connects to the tunnel's local port, the relay
// simulator bridges the stream to the gateway simulator, and the generated market arrives.
#include "core/log.hpp"
#include "gateway-sim/gateway_sim.hpp"
#include "ibkr/ibkr.hpp"
#include "relay-sim/tunnel_endpoint.hpp"
#include "relay/tunnel_client/tunnel_client.hpp"
#include "tunnel_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>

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
  auto capture = core::install_capture();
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
  core::uninstall();
}

// Starts the tunnel (key "k" unless told) with `failures`, and the broker feed on its port.
struct TunnelledFeed {
  feed::ShutdownSignal signal = feed::ShutdownSignal::create();
  std::shared_ptr<feed::TunnelFailure> failures = std::make_shared<feed::TunnelFailure>();
  std::uint16_t port = 0;

  TunnelledFeed(core::Runtime& rt, const quic_test::TestCerts& certs, const std::string& url,
                const std::string& api_key = "k") {
    // A relay that does not answer is given up soon; one that is there is kept alive well
    // within that, so only the reply limit ends a wait for an answer it does not give. The idle
    // timeout leaves a sanitizer build on a busy machine time for the handshake.
    tunnel_client::TunnelOptions options{certs.files.ca_cert, {}, failures, 500ms, 100ms};
    options.transport.idle_timeout = 1s;
    auto local = tunnel_client::start_tunnel(rt.executor(), url, api_key, "ibkr", signal.receiver,
                                             std::move(options));
    EXPECT_TRUE(local.ok());
    if (local.ok()) port = local->port();
  }
  ~TunnelledFeed() {
    signal.sender.send(true);
    signal.sender.close();
  }

  boost::asio::awaitable<core::Result<ibkr::IbkrFeed>> start_up() {
    feed::Args args;
    args.host = "127.0.0.1";
    args.port = port;
    ibkr::FeedOptions feed_options;
    feed_options.tunnel_failure = failures;
    // Awaited here: the feed takes the arguments by reference.
    co_return co_await ibkr::connect_ibkr_and_subscribe("ABAT", args, signal.receiver,
                                                        feed_options);
  }
};

// The tunnel's own words in its warn line (which may come after the start-up has ended: the
// session ends once the feed has let go of its connection), and one start-up attempt.
void expect_the_tunnels_error(const core::Capture& capture, const std::string& error) {
  EXPECT_TRUE(eventually([&] {
    for (const auto& m : capture.messages("tarnwell::tunnel_client")) {
      if (m.rfind("Tunnel session from ", 0) == 0 && m.ends_with(" ended: " + error)) return true;
    }
    return false;
  })) << error;
  std::size_t attempts = 0;
  for (const auto& m : capture.messages("tarnwell::ibkr"))
    attempts += m.rfind("Connecting to IBKR at ", 0) == 0;
  EXPECT_EQ(attempts, 1u);
}

// A tunnel that cannot carry the feed's connection (the relay refuses the key, nothing listens
// on its port, it never answers, it leaves the auth line unanswered while keeping the connection
// alive, it takes the key and then leaves the service request unanswered) ends the start-up at once
// with the tunnel's own error, naming the relay and the step, not with ten client ids taken for
// conflicts.
TEST(TunnelBroker, ARefusedTunnelEndsTheStartUpWithItsOwnError) {
  core::Runtime rt(4);
  auto capture = core::install_capture();
  auto certs = quic_test::TestCerts::make();
  auto gateway = gateway_sim::GatewaySim::start({});
  ASSERT_TRUE(gateway.ok());
  auto relay = start_relay(rt, certs, **gateway);
  ASSERT_TRUE(relay);
  const std::string closed_url = fmt::format("quic://127.0.0.1:{}", quic_test::closed_udp_port());

  enum class Fault { None, Silent, AuthUnanswered, ServiceUnanswered };
  struct Case {
    const char* what;
    std::string url;
    std::string api_key;
    Fault fault;
    std::string error;  // whole, or its start when it ends in ": "
  };
  const Case cases[] = {
      {"key refused", relay->url(), "wrong", Fault::None, "Tunnel auth failed: "},
      {"nothing listens", closed_url, "k", Fault::None,
       "Tunnel connection to " + closed_url + ": refused by the relay (port unreachable)"},
      {"no answer", relay->url(), "k", Fault::Silent,
       "Tunnel connection to " + relay->url() + ": no answer from the relay in 1 s"},
      {"auth unanswered, the connection kept alive", relay->url(), "k", Fault::AuthUnanswered,
       "Tunnel connection to " + relay->url() + ": no answer to the authentication in 0.5 s"},
      {"service unanswered", relay->url(), "k", Fault::ServiceUnanswered,
       "Tunnel connection to " + relay->url() + ": no answer to the service request in 0.5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture->clear();
    relay->set_silent(c.fault == Fault::Silent);
    relay->set_auth_unanswered(c.fault == Fault::AuthUnanswered);
    relay->set_service_unanswered(c.fault == Fault::ServiceUnanswered);
    TunnelledFeed tunnel(rt, certs, c.url, c.api_key);
    auto feed = quic_test::run(rt.executor(), tunnel.start_up());
    ASSERT_FALSE(feed.ok());
    if (c.error.ends_with(": ")) {
      EXPECT_EQ(feed.error().message.rfind(c.error, 0), 0u) << feed.error().message;
    } else {
      EXPECT_EQ(feed.error().message, c.error);
    }
    expect_the_tunnels_error(*capture, feed.error().message);
    EXPECT_TRUE((*gateway)->start_api_client_ids().empty());
  }
  relay.reset();
  core::uninstall();
}

// A gateway holding the broker's start-up (a TWS waiting for its user) sends nothing for longer
// than the connection's idle timeout: the tunnel's connection is kept alive meanwhile, and the
// start-up goes on once the gateway lets it.
TEST(TunnelBroker, AGatewayHoldingTheStartUpLongerThanTheIdleTimeoutIsWaitedFor) {
  core::Runtime rt(4);
  auto capture = core::install_capture();
  auto certs = quic_test::TestCerts::make();
  gateway_sim::GatewaySimConfig config;
  config.hold_startups = true;
  auto gateway = gateway_sim::GatewaySim::start(config);
  ASSERT_TRUE(gateway.ok());
  auto relay = start_relay(rt, certs, **gateway);
  ASSERT_TRUE(relay);
  TunnelledFeed tunnel(rt, certs, relay->url());
  auto feed = std::async(std::launch::async,
                         [&] { return quic_test::run(rt.executor(), tunnel.start_up()); });
  ASSERT_TRUE(eventually([&] { return (*gateway)->start_api_client_ids().size() == 1; }));
  EXPECT_EQ(feed.wait_for(3s), std::future_status::timeout);  // three idle timeouts
  EXPECT_FALSE(capture->contains("Tunnel session from"));
  (*gateway)->release_startups();
  ASSERT_EQ(feed.wait_for(5s), std::future_status::ready);
  auto result = feed.get();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(relay->handshakes(), 1u);
  core::uninstall();
}

// The tunnel lost once the feed is running: the status line shows the tunnel's error, which
// names the relay and the step, not a close by the gateway.
TEST(TunnelBroker, ATunnelLostMidSessionShowsItsReasonWithTheBook) {
  core::Runtime rt(4);
  auto capture = core::install_capture();
  auto certs = quic_test::TestCerts::make();
  auto gateway = gateway_sim::GatewaySim::start({});
  ASSERT_TRUE(gateway.ok());
  auto relay = start_relay(rt, certs, **gateway);
  ASSERT_TRUE(relay);
  TunnelledFeed tunnel(rt, certs, relay->url());
  auto feed = quic_test::run(rt.executor(), tunnel.start_up());
  ASSERT_TRUE(feed.ok()) << feed.error().message;
  relay->close_connections(7, "maintenance");
  std::optional<feed::FeedStatus> status;
  ASSERT_TRUE(eventually([&] { return (status = feed->status_rx.try_receive()).has_value(); }));
  EXPECT_EQ(status->text, "Tunnel connection to " + relay->url() +
                              ": tunnel stream failed: quic read failed: connection lost: closed "
                              "by peer: application error 7 (maintenance)");
  EXPECT_TRUE(eventually([&] { return !feed->depth_active->load(); }));
  core::uninstall();
}

// The relay resets the tunnel's stream, or closes the connection, while the gateway holds the
// broker's start-up: that is the tunnel's failure, and the start-up ends with it at once, after
// the one start-up the gateway saw (not ten client ids, each blamed on a conflict).
TEST(TunnelBroker, AQuicFailureDuringTheStartUpEndsItWithTheTunnelsError) {
  core::Runtime rt(4);
  auto capture = core::install_capture();
  auto certs = quic_test::TestCerts::make();
  struct Case {
    const char* what;
    std::function<void(relay_sim::TunnelRelaySim&)> fault;
    std::string error_end;
  };
  const Case cases[] = {
      {"stream reset", [](relay_sim::TunnelRelaySim& r) { r.reset_tunnel_streams(3); },
       ": tunnel stream failed: quic read failed: stream reset by peer: error code 3"},
      {"connection closed", [](relay_sim::TunnelRelaySim& r) { r.close_connections(7, ""); },
       ": tunnel stream failed: quic read failed: connection lost: closed by peer: application "
       "error 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture->clear();
    gateway_sim::GatewaySimConfig config;
    config.hold_startups = true;
    auto gateway = gateway_sim::GatewaySim::start(config);
    ASSERT_TRUE(gateway.ok());
    auto relay = start_relay(rt, certs, **gateway);
    ASSERT_TRUE(relay);
    TunnelledFeed tunnel(rt, certs, relay->url());
    auto feed = std::async(std::launch::async,
                           [&] { return quic_test::run(rt.executor(), tunnel.start_up()); });
    ASSERT_TRUE(eventually([&] { return (*gateway)->start_api_client_ids().size() == 1; }));
    c.fault(*relay);
    ASSERT_EQ(feed.wait_for(5s), std::future_status::ready);
    auto result = feed.get();
    ASSERT_FALSE(result.ok());
    const std::string expected = "Tunnel connection to " + relay->url() + c.error_end;
    EXPECT_EQ(result.error().message, expected);
    expect_the_tunnels_error(*capture, expected);
    EXPECT_EQ((*gateway)->start_api_client_ids(),
              (std::vector<std::int32_t>{feed::Args{}.client_id}));
    EXPECT_FALSE(capture->contains("Client ID"));
  }
  core::uninstall();
}

}  // namespace
