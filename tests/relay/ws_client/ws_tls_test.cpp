// "wss" against the relay simulator serving a certificate of a throw-away CA, trusted through
// SSL_CERT_FILE.
#include "relay/ws_client/ws_client.hpp"

#include "relay-sim/ws_relay_sim.hpp"
#include "relay/ws_client/ws_test_support.hpp"
#include "sim/test_ca.hpp"
#include "support/no_folding.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace tarnwell;
using namespace std::chrono_literals;
using relay_sim::WsEndpointKind;
using relay_sim::WsRelayObserved;

// Log target whose lines count_lines filters when checking that a trusted connection logged no
// connect failure.
constexpr auto kTlsTarget = "tarnwell::ws_client";

// Only the reconnect delay is changed, to 20ms, so a refused client tries again soon within the
// test's waits; the other timings keep their defaults.
ws_client::WsRelayTiming fast_reconnect() {
  ws_client::WsRelayTiming timing;
  timing.reconnect_delay = 20ms;
  return timing;
}

class WsTlsTest : public ::testing::Test {
 protected:
  void SetUp() override { capture = core::install_capture(); }
  // The shared signal stops every client of start_client before the waits below, which need each
  // task to have let go of its flag.
  void TearDown() override {
    // Tasks left parked when the runtime goes would hold their own frames: let each one end.
    signal.sender.send(true);
    for (const auto& flag : started)
      EXPECT_TRUE(test::eventually([&] { return flag.use_count() == 1; }));
    core::uninstall();
    // setenv changes the whole process, so the trust file must not outlive this test.
    unsetenv("SSL_CERT_FILE");
  }

  // A fresh CA and a server certificate for the names and addresses; the CA's file path.
  std::pair<sim::TestPki, std::string> make_pki(const std::string& name,
                                                std::vector<std::string> dns,
                                                std::vector<std::string> ips) {
    auto pki = sim::make_test_pki(dns, ips);
    EXPECT_TRUE(pki.ok()) << pki.error().message;
    auto files = sim::write_test_pki(*pki, scratch / name);
    EXPECT_TRUE(files.ok()) << files.error().message;
    return {*pki, files->ca_cert.string()};
  }

  // The simulator serves TLS with the given server certificate and key, so its trust hangs on
  // which CA file SSL_CERT_FILE names.
  std::unique_ptr<relay_sim::WsRelaySim> start_tls_sim(const sim::TestPki& pki) {
    auto sim = relay_sim::WsRelaySim::start(
        {.cert_pem = pki.server_cert_pem, .key_pem = pki.server_key_pem});
    EXPECT_TRUE(sim.ok()) << sim.error().message;
    return std::move(sim).value();
  }

  // The connected flag is kept so TearDown can wait until this client's task has released it.
  relay::RelayClientHandle start_client(const std::string& url) {
    auto handle = ws_client::start_ws_client(rt.executor(), url, "ABAT", std::nullopt, false,
                                             signal.receiver, fast_reconnect());
    started.push_back(handle.connected);
    return handle;
  }

  test::ScratchDir scratch{"tarnwell-ws-tls"};  // the CA files of make_pki
  core::Runtime rt{2};
  std::shared_ptr<core::Capture> capture;
  feed::ShutdownSignal signal = feed::ShutdownSignal::create();
  std::vector<relay::ConnectionFlag> started;  // one per client started on `signal`
};

TEST_F(WsTlsTest, TrustedCertificateConnectsByHostNameAndByAddress) {
  auto [pki, ca_file] = make_pki("trusted", {"localhost"}, {"127.0.0.1"});
  setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  auto sim = start_tls_sim(pki);
  auto by_name = start_client(sim->url(relay_sim::kDepthPath, "localhost"));
  auto by_address = start_client(sim->url());
  // Each client has reached the depth endpoint and sent it one text, which only happens after its
  // handshake succeeded.
  ASSERT_TRUE(sim->wait_until(
      [](const WsRelayObserved& o) { return o.texts(WsEndpointKind::Depth).size() == 2; }));
  EXPECT_TRUE(
      test::eventually([&] { return by_name.connected->load() && by_address.connected->load(); }));
  EXPECT_EQ(test::count_lines(*capture, kTlsTarget, "L2 WS connect failed"), 0u);
}

// Each refusal names the verification's own reason, so a trader can tell an expired certificate
// from a relay of another name.
TEST_F(WsTlsTest, ARefusedCertificateSaysWhy) {
  const tarnwell::test::NoFolding no_folding;  // each of the repeated lines is checked
  using Validity = sim::ServerCertificateOptions::Validity;
  // A second CA that signs none of the case certificates; the cases with trust_its_ca false trust
  // only it, so their server chain has no trusted issuer.
  const auto [other_pki, other_ca] = make_pki("other", {"localhost"}, {"127.0.0.1"});
  struct Case {
    const char* name;
    std::vector<std::string> dns, ips;
    sim::ServerCertificateOptions options;
    bool trust_its_ca;  // false: only a CA that did not issue it is trusted
    const char* host;
    const char* reason;
  };
  const Case cases[] = {
      {"expired",
       {"localhost"},
       {"127.0.0.1"},
       {Validity::Expired},
       true,
       "localhost",
       "certificate has expired"},
      {"not yet valid",
       {"localhost"},
       {"127.0.0.1"},
       {Validity::NotYetValid},
       true,
       "127.0.0.1",
       "certificate is not yet valid"},
      {"for another name",
       {"relay.example"},
       {"192.0.2.1"},
       {},
       true,
       "localhost",
       "hostname mismatch"},
      {"for another address",
       {"relay.example"},
       {"192.0.2.1"},
       {},
       true,
       "127.0.0.1",
       "IP address mismatch"},
      {"self-signed",
       {"localhost"},
       {"127.0.0.1"},
       {Validity::Current, true},
       false,
       "localhost",
       "self-signed certificate"},
      {"issued by an unknown CA",
       {"localhost"},
       {"127.0.0.1"},
       {},
       false,
       "localhost",
       "unable to get local issuer certificate"},
  };
  // Gives each case its own scratch subdirectory, so one case's files never overwrite another's.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied per case so the log line awaited below can only come from this case's client.
    capture->clear();
    auto pki = sim::make_test_pki(c.dns, c.ips, c.options);
    ASSERT_TRUE(pki.ok()) << pki.error().message;
    auto files = sim::write_test_pki(*pki, scratch / ("case" + std::to_string(n++)));
    ASSERT_TRUE(files.ok()) << files.error().message;
    const std::string trusted = c.trust_its_ca ? files->ca_cert.string() : other_ca;
    // Set before this case's client starts, since each case trusts a different CA file.
    setenv("SSL_CERT_FILE", trusted.c_str(), 1);
    auto sim = start_tls_sim(*pki);
    // A signal of the case's own, so this client can be stopped at the end of its case without
    // touching the fixture's signal; it is not added to `started`.
    auto shutdown = feed::ShutdownSignal::create();
    const auto url = sim->url(relay_sim::kDepthPath, c.host);
    auto handle = ws_client::start_ws_client(rt.executor(), url, "ABAT", std::nullopt, false,
                                             shutdown.receiver, fast_reconnect());
    EXPECT_TRUE(test::log_line_appears(
        *capture, "L2 WS connect failed (" + url +
                      "): TLS handshake: certificate verify failed: " + c.reason));
    shutdown.sender.send(true);
    // After the stop the depth channel ends instead of timing out, and the client never counted as
    // connected.
    EXPECT_EQ(test::recv_for(rt.executor(), handle.depth_rx).status, test::RecvStatus::Closed);
    EXPECT_FALSE(handle.connected->load());
    // No upgrade reached the simulator: the refusal happened in the TLS handshake, before any
    // WebSocket request.
    EXPECT_EQ(sim->observed().depth_upgrades, 0u);
  }
}

}  // namespace
