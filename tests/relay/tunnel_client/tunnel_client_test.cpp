// The QUIC tunnel between a local TCP client and a TCP gateway behind the relay simulator, all on
// loopback: the shared connection, the service handshake, both copy legs and their ends,
// reconnecting, refusals and shutdown.
#include "relay/tunnel_client/tunnel_client.hpp"
#include "core/log.hpp"
#include "feed/flag.hpp"
#include "quic/client.hpp"
#include "relay-sim/tunnel_endpoint.hpp"
#include "relay/quic_client/relay_alpn.hpp"
#include "tunnel_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;
using namespace tarnwell;
using quic_test::eventually;
using quic_test::TestCerts;
using relay_sim::TunnelRelaySim;
using tunnel_test::EchoGateway;
using tunnel_test::LocalClient;

// Log target that lines(), count(), index_of(), any_starting_with() and any_warning() filter on;
// level_of() does not filter, and looks at every target.
constexpr std::string_view kTarget = "tarnwell::tunnel_client";
// API key given to both the relay simulator and the tunnel; the first test checks that the relay
// saw it in the auth line and that no captured log message contains it.
constexpr const char* kKey = "tunnel-key";

// Each test gets a fresh four-thread runtime, test certificates, an echo gateway and a relay
// simulator that forwards tunnel streams to that gateway; tests either start the whole tunnel
// through start() or spawn the accept loop directly.
class TunnelTest : public ::testing::Test {
 protected:
  // The capture is installed first, so every line from the gateway, relay and tunnel is recorded.
  // The gateway is created before the relay because the relay's options need the gateway's
  // address.
  void SetUp() override {
    capture_ = core::install_capture();
    gateway_ = std::make_unique<EchoGateway>(rt_.executor());
    relay_ = start_relay({});
  }
  void TearDown() override {
    // Shutdown is signalled before the relay and gateway are destroyed, so accept loops still
    // running from the test stop while their peers still exist.
    signal_.sender.send(true);
    signal_.sender.close();
    relay_.reset();  // closes every connection, so the tunnel's sessions and keepers end
    gateway_.reset();
    // The capture is removed only after the relay and gateway are gone, so lines logged during
    // their teardown are still collected.
    core::uninstall();
  }

  // Tests in this file only pass a default transport config.
  std::unique_ptr<TunnelRelaySim> start_relay(quic::TransportConfig transport) {
    relay_sim::TunnelRelaySimOptions options;
    options.cert_pem = certs_.pki.server_cert_pem;
    options.key_pem = certs_.pki.server_key_pem;
    options.api_key = kKey;
    // New tunnel streams are bridged to this address; a test that swaps gateway_ must call
    // set_gateway() to redirect later streams.
    options.gateway = gateway_->address();
    options.transport = transport;
    auto started = TunnelRelaySim::start(rt_.executor(), options);
    EXPECT_TRUE(started.ok());
    return std::move(started).value();
  }

  // Starts the tunnel towards the relay simulator; its listener's port.
  std::uint16_t start() {
    // Service "ibkr" and the fixture's shutdown receiver; the TLS options trust the test CA and
    // leave the other two fields empty.
    auto local = tunnel_client::start_tunnel(rt_.executor(), relay_->url(), kKey, "ibkr",
                                             signal_.receiver, {certs_.files.ca_cert, {}, {}});
    EXPECT_TRUE(local.ok());
    // The listener must bind to loopback only.
    EXPECT_EQ(local->address().to_string(), "127.0.0.1");
    return local->port();
  }

  // One echo round trip through the tunnel.
  static bool round_trip(LocalClient& client, const std::string& text) {
    // The gateway echoes bytes unchanged, so getting back exactly the sent text within the read
    // timeout shows that both copy legs carried it.
    return client.send(text) && client.read(text.size()) == text;
  }

  // Messages of the tunnel's target only, in the order they were logged.
  std::vector<std::string> lines() const { return capture_->messages(kTarget); }
  bool has_line(std::string_view text) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  // Polls until the line appears or eventually() gives up.
  bool logged(std::string_view text) const {
    return eventually([&] { return has_line(text); });
  }
  std::size_t count(std::string_view text) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
  }
  // An absent line yields the list's size, so it sorts after every present line. For example, with
  // six lines a missing text gives 6.
  std::ptrdiff_t index_of(std::string_view text) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), text) - all.begin();
  }
  // rfind at position 0 matches only at the start, which makes this a starts-with test.
  bool any_starting_with(std::string_view prefix) const {
    for (const auto& l : lines()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Returns the level of the first event with this exact message, from any target.
  std::optional<core::Level> level_of(std::string_view text) const {
    for (const auto& e : capture_->events()) {
      if (e.message == text) return e.level;
    }
    return std::nullopt;
  }
  // Counts tunnel events whose level orders at or below Warn.
  bool any_warning() const {
    for (const auto& e : capture_->events()) {
      if (e.target == kTarget && e.level <= core::Level::Warn) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the runtime declared first outlives the gateway,
  // relay and signal that use its executor.
  core::Runtime rt_{4};
  TestCerts certs_ = TestCerts::make();
  std::shared_ptr<core::Capture> capture_;
  std::unique_ptr<EchoGateway> gateway_;
  std::unique_ptr<TunnelRelaySim> relay_;
  // One sender and one receiver per test; the tunnel gets copies of the receiver.
  feed::ShutdownSignal signal_ = feed::ShutdownSignal::create();
};

TEST_F(TunnelTest, FirstConnectionMakesTheSharedConnectionAndCarriesBytes) {
  const auto port = start();
  LocalClient client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(round_trip(client, "hello gateway\n"));

  const std::string url = relay_->url();
  const std::string relay_at = "127.0.0.1:" + std::to_string(relay_->port());
  const std::string me = client.local_address();
  // The order shows that the shared connection is made lazily: the QUIC connect only starts after
  // the first TCP client has been accepted, not when the tunnel starts.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Tunnel listener bound on 127.0.0.1:" + std::to_string(port),
                         "Tunnel accepted TCP from " + me,
                         "Tunnel connecting to " + url + " (" + relay_at + ")",
                         "Tunnel QUIC connected to " + relay_at,
                         "Tunnel authenticated with " + url,
                         "Tunnel established: " + me + " -> " + url + " (service: ibkr)",
                     }));
  // Per-connection lines are Debug, while authentication of the shared connection is Info.
  EXPECT_EQ(level_of("Tunnel accepted TCP from " + me), core::Level::Debug);
  EXPECT_EQ(level_of("Tunnel authenticated with " + url), core::Level::Info);
  EXPECT_EQ(level_of("Tunnel established: " + me + " -> " + url + " (service: ibkr)"),
            core::Level::Debug);
  EXPECT_EQ(relay_->auth_lines(),
            (std::vector<std::string>{R"({"action":"auth","api_key":"tunnel-key"})"}));
  EXPECT_EQ(relay_->service_lines(), (std::vector<std::string>{R"({"service":"ibkr"})"}));
  EXPECT_FALSE(capture_->contains(kKey));
}

TEST_F(TunnelTest, LocalHalfCloseFinishesAtOnceAndTheGatewaysLastBytesStillArrive) {
  // The old gateway is destroyed here, and this one holds back its farewell until release().
  gateway_ = std::make_unique<EchoGateway>(rt_.executor(), /*hold_farewell=*/true);
  relay_->set_gateway(gateway_->address());
  LocalClient client(start());
  ASSERT_TRUE(round_trip(client, "ping\n"));

  client.close_sending();
  // The end reached the gateway while its side is still open and nothing has ended here.
  ASSERT_TRUE(eventually([&] { return gateway_->ends_seen() == 1; }));
  // Gives the tunnel time to end the session wrongly; no "Tunnel closed" line afterwards shows
  // that the half close alone did not finish it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(any_starting_with("Tunnel closed"));

  gateway_->release();
  std::string rest;
  ASSERT_TRUE(client.read_to_end(rest));
  EXPECT_EQ(rest, "bye\n");
  // tcp->quic is "ping\n", 5 bytes; quic->tcp is the echoed "ping\n" (5) plus the farewell "bye\n"
  // (4), giving 9.
  const std::string closed =
      "Tunnel closed: " + client.local_address() + " (tcp->quic: Ok(5), quic->tcp: Ok(9))";
  ASSERT_TRUE(logged(closed));
  EXPECT_EQ(level_of(closed), core::Level::Debug);
  EXPECT_FALSE(any_warning());
}

TEST_F(TunnelTest, ConnectionsArrivingTogetherShareOneAuthenticatedConnection) {
  const auto port = start();
  // Both clients connect before either sends, so both sessions need the connection at about the
  // same time.
  LocalClient a(port);
  LocalClient b(port);
  ASSERT_TRUE(round_trip(a, "from a\n"));
  ASSERT_TRUE(round_trip(b, "from b\n"));

  // One QUIC handshake and one authentication carry two bridged streams.
  EXPECT_EQ(relay_->handshakes(), 1u);
  EXPECT_EQ(relay_->authentications(), 1u);
  EXPECT_EQ(relay_->bridges_made(), 2u);
  const std::string authenticated = "Tunnel authenticated with " + relay_->url();
  EXPECT_EQ(count(authenticated), 1u);
  // Both were accepted before the connection stood: the second waited for the first's connect.
  EXPECT_LT(index_of("Tunnel accepted TCP from " + a.local_address()), index_of(authenticated));
  EXPECT_LT(index_of("Tunnel accepted TCP from " + b.local_address()), index_of(authenticated));
}

TEST_F(TunnelTest, ConnectionClosedByTheRelayIsReplacedByTheNextSession) {
  const auto port = start();
  {
    // The scope closes the first client before the relay closes its connections.
    LocalClient first(port);
    ASSERT_TRUE(round_trip(first, "one\n"));
  }
  // Application close with code 7 and reason "maintenance" on every relay connection.
  relay_->close_connections(7, "maintenance");
  // Nothing notices the loss, and nothing reconnects, until a TCP connection needs the tunnel.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(relay_->handshakes(), 1u);
  EXPECT_FALSE(capture_->contains("reconnecting"));

  LocalClient second(port);
  ASSERT_TRUE(round_trip(second, "two\n"));
  EXPECT_EQ(relay_->handshakes(), 2u);
  EXPECT_EQ(relay_->authentications(), 2u);
  // The lost connection is only found and reported when the second session tries to use the stored
  // one.
  EXPECT_EQ(count("Tunnel QUIC connection lost, reconnecting..."), 1u);
  EXPECT_EQ(level_of("Tunnel QUIC connection lost, reconnecting..."), core::Level::Info);
  EXPECT_EQ(count("Tunnel authenticated with " + relay_->url()), 2u);
}

// A reset is the relay's failure: the session ends with the tunnel's error (after the local leg
// has ended too), where a gateway's own end of its side is no failure at all.
TEST_F(TunnelTest, ResetStreamEndsTheRelayLegAndFailsTheSessionWhileTheLocalLegGoesOn) {
  // tcp->quic will total 10 bytes: "ping\n" and "more\n", 5 each.
  LocalClient client(start());
  ASSERT_TRUE(round_trip(client, "ping\n"));
  ASSERT_TRUE(eventually([&] { return relay_->bridges_open() == 1; }));

  // Error code 3 on the relay's side of the tunnel streams; the same code appears in both the
  // closed line and the warning.
  relay_->reset_tunnel_streams(3);
  std::string rest;
  ASSERT_TRUE(client.read_to_end(rest));  // the TCP write half was shut down
  EXPECT_EQ(rest, "");
  // Waits long enough that a wrongly ended session would have logged its close.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(any_starting_with("Tunnel closed"));  // the other leg still runs
  ASSERT_TRUE(client.send("more\n"));

  client.close_sending();
  ASSERT_TRUE(logged("Tunnel closed: " + client.local_address() +
                     " (tcp->quic: Ok(10), quic->tcp: Err(quic read failed: stream reset by peer: "
                     "error code 3))"));
  const std::string warn = "Tunnel session from " + client.local_address() +
                           " ended: Tunnel connection to " + relay_->url() +
                           ": tunnel stream failed: quic read failed: stream reset by peer: error "
                           "code 3";
  ASSERT_TRUE(logged(warn));
  EXPECT_EQ(level_of(warn), core::Level::Warn);
}

TEST_F(TunnelTest, ShutdownWithoutAStoredConnectionOnlyStopsAccepting) {
  // No client has connected, so no connection exists yet when shutdown arrives.
  const auto port = start();
  signal_.sender.send(true);
  ASSERT_TRUE(logged("Tunnel accept loop shutting down"));
  EXPECT_EQ(level_of("Tunnel accept loop shutting down"), core::Level::Info);
  // The listener closes asynchronously, so connects are retried, each with a new client, until one
  // is refused.
  EXPECT_TRUE(eventually([&] { return !LocalClient(port).connected(); }));  // refused from now on
  EXPECT_EQ(relay_->handshakes(), 0u);
  // No stored connection means the relay sees no close from the client.
  EXPECT_TRUE(relay_->client_closes().empty());
}

TEST_F(TunnelTest, ShutdownClosesTheStoredConnectionAndEndsRunningSessions) {
  const auto port = start();
  LocalClient client(port);
  ASSERT_TRUE(round_trip(client, "ping\n"));

  signal_.sender.send(true);
  ASSERT_TRUE(eventually([&] { return !relay_->client_closes().empty(); }));
  const auto close = relay_->client_closes().front();
  EXPECT_TRUE(close.application);
  // Shutdown closes the shared connection as an application close with code 0 and reason
  // "shutdown".
  EXPECT_EQ(close.code, 0u);
  EXPECT_EQ(close.reason, "shutdown");
  std::string rest;
  EXPECT_TRUE(client.read_to_end(rest));  // the session's stream ended with the connection
  client.close_sending();
  // The byte count sent towards QUIC is fixed at 5, but the error text of the other leg is not, so
  // only the prefix is matched.
  EXPECT_TRUE(eventually([&] {
    return any_starting_with("Tunnel closed: " + client.local_address() +
                             " (tcp->quic: Ok(5), quic->tcp: Err(");
  }));
  EXPECT_TRUE(eventually([&] { return !LocalClient(port).connected(); }));
  EXPECT_EQ(relay_->handshakes(), 1u);
}

// A quit, as in the relay client's test: once the accept loop has let go of the signal, the
// shared connection's close is on the wire, though nothing of the tunnel runs afterwards.
TEST_F(TunnelTest, QuitSendsTheCloseBeforeTheAcceptLoopLetsGoOfTheSignal) {
  // A separate runtime lets the test destroy the tunnel's executor while the fixture's relay keeps
  // running.
  auto tunnel_rt = std::make_unique<core::Runtime>(2);
  auto local = tunnel_client::start_tunnel(tunnel_rt->executor(), relay_->url(), kKey, "ibkr",
                                           signal_.receiver, {certs_.files.ca_cert, {}, {}});
  ASSERT_TRUE(local.ok());
  // Dropping the fixture's receiver leaves the tunnel's copy as the only watcher, so
  // wait_unwatched() returns only once the accept loop has released it.
  signal_.receiver = {};  // as in the shell, only the tunnel holds the signal
  {
    LocalClient client(local->port());
    ASSERT_TRUE(round_trip(client, "ping\n"));
    signal_.sender.send(true);
    ASSERT_TRUE(signal_.sender.wait_unwatched(5s));
    // The client is still open and no tunnel code can run after this, so a close seen by the relay
    // must have been sent before the loop let go.
    tunnel_rt.reset();
  }
  ASSERT_TRUE(eventually([&] { return !relay_->client_closes().empty(); }));
  const auto close = relay_->client_closes().front();
  EXPECT_TRUE(close.application);
  EXPECT_EQ(close.code, 0u);
  EXPECT_EQ(close.reason, "shutdown");
}

TEST_F(TunnelTest, AcceptErrorEndsTheLoopWithOneWarning) {
  boost::asio::ip::tcp::acceptor listener(rt_.executor(),
                                          {boost::asio::ip::address_v4::loopback(), 0});
  // The listener is closed before the loop starts.
  listener.close();  // every accept now fails at once
  tunnel_client::TunnelConfig config{
      relay_->url(), kKey, "ibkr", std::make_shared<tunnel_client::SharedTunnelConnection>(), {}};
  core::spawn(rt_.executor(),
              tunnel_client::run_tunnel_accept_loop(std::move(listener), config, signal_.receiver));
  ASSERT_TRUE(eventually([&] { return any_starting_with("Tunnel accept error: "); }));
  signal_.sender.send(true);
  std::this_thread::sleep_for(50ms);
  // The loop is gone: one warning, and no shutdown of its own afterwards.
  std::size_t warnings = 0;
  // Counts Warn events from every target, not only the tunnel's.
  for (const auto& e : capture_->events()) warnings += e.level == core::Level::Warn;
  EXPECT_EQ(warnings, 1u);
  // The loop has already ended, so the later signal produces no shutdown line.
  EXPECT_FALSE(has_line("Tunnel accept loop shutting down"));
}

TEST_F(TunnelTest, RefusedAuthenticationClosesTheClientAndStoresNothing) {
  // The tunnel does not accept this reply; the warning must quote it in full.
  const std::string refusal = R"({"status":"denied","hint":"okay"})";
  relay_->set_auth_reply(refusal);
  const auto port = start();
  LocalClient refused(port);
  std::string nothing;
  ASSERT_TRUE(refused.read_to_end(nothing));
  EXPECT_EQ(nothing, "");
  const std::string warn =
      "Tunnel session from " + refused.local_address() + " ended: Tunnel auth failed: " + refusal;
  ASSERT_TRUE(logged(warn));
  EXPECT_EQ(level_of(warn), core::Level::Warn);
  EXPECT_FALSE(has_line("Tunnel authenticated with " + relay_->url()));

  // Nothing was stored, so the next connection tries again, and without a "lost" line.
  relay_->set_auth_reply(std::nullopt);
  LocalClient next(port);
  ASSERT_TRUE(round_trip(next, "again\n"));
  // The refused attempt stored nothing, so the next client makes a second handshake instead of
  // reusing a connection.
  EXPECT_EQ(relay_->handshakes(), 2u);
  EXPECT_FALSE(capture_->contains("reconnecting"));
}

TEST_F(TunnelTest, ServiceReplyMustHoldConnectedInQuotes) {
  const auto port = start();
  struct Case {
    std::string reply;
    bool accepted;
  };
  // Unquoted connected, bare text and an error status are refused; a quoted "connected" nested
  // inside another object is accepted.
  const Case cases[] = {
      {R"({"status":"error","message":"unknown service"})", false},
      {R"({"status":connected})", false},
      {R"(connected)", false},
      {R"({"result":{"state":"connected"}})", true},
  };
  for (const auto& c : cases) {
    relay_->set_service_reply(c.reply);
    // Each case is a new TCP client and a new stream on the same shared connection.
    LocalClient client(port);
    std::string got;
    ASSERT_TRUE(client.read_to_end(got))
        << c.reply;  // refused: closed; accepted: the relay finished
    EXPECT_EQ(got, "") << c.reply;
    const std::string me = client.local_address();
    const std::string warn =
        "Tunnel session from " + me + " ended: Tunnel handshake failed: " + c.reply;
    if (c.accepted) {
      EXPECT_TRUE(logged("Tunnel established: " + me + " -> " + relay_->url() + " (service: ibkr)"))
          << c.reply;
      EXPECT_FALSE(has_line(warn));
    } else {
      EXPECT_TRUE(logged(warn)) << c.reply;
      EXPECT_FALSE(any_starting_with("Tunnel established: " + me));
    }
  }
  // Four stream handshakes, three of them refused, all on one QUIC connection.
  EXPECT_EQ(relay_->handshakes(), 1u);  // refusals of a stream leave the connection in use
}

TEST_F(TunnelTest, ManyTunnelledConnectionsLeaveNoStreamsBehind) {
  // The accept loop run directly, so the test can look at the shared connection.
  boost::asio::ip::tcp::acceptor listener(rt_.executor(),
                                          {boost::asio::ip::address_v4::loopback(), 0});
  const auto port = listener.local_endpoint().port();
  tunnel_client::TunnelConfig config{relay_->url(),
                                     kKey,
                                     "ibkr",
                                     std::make_shared<tunnel_client::SharedTunnelConnection>(),
                                     {certs_.files.ca_cert, {}, {}}};
  auto shared = config.shared;
  core::spawn(rt_.executor(),
              tunnel_client::run_tunnel_accept_loop(std::move(listener), config, signal_.receiver));

  // Clients run one after another, and each session is fully ended before the next one starts.
  constexpr int kConnections = 250;  // well over the 100 streams the relay lets be open at once
  for (int i = 0; i < kConnections; ++i) {
    LocalClient client(port);
    ASSERT_TRUE(round_trip(client, "x")) << i;
    client.close_sending();
    std::string rest;
    ASSERT_TRUE(client.read_to_end(rest)) << i;
    // Closing the sending side lets the gateway finish, so every session ends with the farewell.
    ASSERT_EQ(rest, "bye\n") << i;
  }
  EXPECT_EQ(relay_->handshakes(), 1u);

  // Only the control stream is left, on both sides, in our tables and in the library's.
  auto client_counts = [&] {
    // try_lock fails while a session holds the lock, and the slot may hold no connection; either
    // case yields the 99/99 pair, which never passes, so eventually() tries again.
    auto slot = shared->try_lock();
    if (!slot || !*slot || !**slot) return quic::Connection::StreamCounts{99, 99};
    return (**slot)->stream_counts();
  };
  EXPECT_TRUE(eventually([&] {
    const auto c = client_counts();
    // Both counts must fall to 1, the control stream alone, in the tunnel's own table and in the
    // QUIC library's.
    return c.tracked == 1 && c.library == 1;
  })) << client_counts().tracked
      << " " << client_counts().library;
  EXPECT_TRUE(eventually([&] {
    const auto r = relay_->stream_counts();
    return r.tracked == 1 && r.library == 1;
  })) << relay_->stream_counts().tracked
      << " " << relay_->stream_counts().library;
}

TEST_F(TunnelTest, AuthStreamKeeperHoldsTheConnectionOpenUntilItEnds) {
  // Connects with the tunnel ALPN and the test CA, outside the tunnel, to test the keeper task
  // alone.
  quic::ConnectOptions options{std::string(quic_client::kTunnelAlpn), {certs_.files.ca_cert}, {}};
  auto connected = quic_test::run(rt_.executor(), quic::connect_quic(relay_->url(), options));
  ASSERT_TRUE(connected.ok()) << connected.error().message;
  quic::Connection connection = connected->connection;
  auto control = quic_test::run(
      rt_.executor(),
      quic_client::authenticate(connection, std::string(kKey), "Tunnel auth failed", 5s));
  ASSERT_TRUE(control.ok()) << control.error().message;

  // Set only after tunnel_auth_stream_task returns.
  auto ended = feed::make_flag(false);
  auto watched = [](quic_client::RelayControlStream c, quic::Connection conn,
                    std::shared_ptr<std::atomic<bool>> ended) -> boost::asio::awaitable<void> {
    co_await tunnel_client::tunnel_auth_stream_task(std::move(c), std::move(conn));
    *ended = true;
  };
  core::spawn(rt_.executor(), watched(std::move(*control), connection, ended));
  connection = {};  // the keeper's stream halves are all that hold the connection now
  // The connect result holds its own handle, which must be cleared as well.
  connected->connection = {};

  // During this wait the keeper must neither return nor let the connection close.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(*ended);
  EXPECT_TRUE(relay_->client_closes().empty());  // still open: nothing closed it implicitly
  // Only the relay closing the connection ends the keeper.
  relay_->close_connections(0, "bye");
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
}

}  // namespace
