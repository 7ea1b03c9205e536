// The real program in "quic-tunnel" mode, in tmux: the relay simulator program's tunnel endpoint
// in front of the gateway simulator program, the test CA handed to the viewer through
// SSL_CERT_FILE; and the two settings the mode cannot run without.
#include "e2e_support.hpp"

using namespace tarnwell::test;
using namespace std::chrono_literals;

namespace {

// The relay simulator with only its tunnel endpoint, bridging to `gateway` ("host:port").
struct TunnelRelayProcess {
  TunnelRelayProcess(const std::string& gateway, const std::string& api_key,
                     const std::filesystem::path& cert_dir,
                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{relay_sim_program(),
                                  "--tunnel-port",
                                  "0",
                                  "--tunnel-gateway",
                                  gateway,
                                  "--tunnel-api-key",
                                  api_key,
                                  "--cert-dir",
                                  cert_dir.string(),
                                  "--max-seconds",
                                  "60"};
    args.insert(args.end(), extra.begin(), extra.end());
    child = std::make_unique<ChildProcess>(args);
    for (std::string line = child->line(); !line.empty() && line != "ready"; line = child->line()) {
      const auto space = line.find(' ');
      const std::string key = line.substr(0, space), value = line.substr(space + 1);
      if (key == "tunnel") url = value;
      if (key == "ca") ca_file = value;
    }
  }
  std::unique_ptr<ChildProcess> child;
  std::string url, ca_file;
};

class TunnelMode : public ViewerFixture {
 protected:
  struct Ended {
    std::optional<int> status;  // none: it did not start or did not end in time
    std::string err;            // standard error
    std::size_t attempts = 0;   // start-ups of the broker connection in the log
  };
  // The program through `relay` with `api_key`, until it exits.
  Ended run_until_exit(const TunnelRelayProcess& relay, const std::string& api_key) {
    const std::string err = (home_ / "stderr").string();
    TmuxSession tmux(
        viewer_command({"ABAT", "--protocol", "quic-tunnel", "--tunnel-quic-url", relay.url,
                        "--tunnel-ibkr-host", "gw.internal", "--api-key", api_key},
                       "SSL_CERT_FILE=" + shell_quote(relay.ca_file)) +
            " 2> " + shell_quote(err),
        140, 40);
    Ended ended;
    if (!tmux.started()) return ended;
    ended.status = tmux.wait_exit();
    ended.err = read_file(err);
    const std::string log = log_text();
    for (auto at = log.find("Connecting to IBKR at "); at != std::string::npos;
         at = log.find("Connecting to IBKR at ", at + 1))
      ++ended.attempts;
    return ended;
  }
};

std::size_t position(const std::string& text, const std::string& what) { return text.find(what); }

}  // namespace

TEST_F(TunnelMode, ShowsTheGatewaysBookThroughTheTunnelThenQuits) {
  ChildProcess gateway(
      {gateway_sim_program(), "--port", "0", "--interval-ms", "20", "--max-seconds", "60"});
  ASSERT_TRUE(gateway.started());
  const std::string gateway_port = gateway.line();
  ASSERT_FALSE(gateway_port.empty());
  TunnelRelayProcess relay("127.0.0.1:" + gateway_port, "k3y", home_ / "certs");
  ASSERT_FALSE(relay.url.empty());
  ASSERT_FALSE(relay.ca_file.empty());

  TmuxSession tmux(viewer_command({"abat", "--protocol", "quic-tunnel", "--tunnel-quic-url",
                                   relay.url, "--tunnel-ibkr-host", "gw.internal", "--api-key",
                                   "k3y", "--client-id", "7", "--log-level", "debug"},
                                  "SSL_CERT_FILE=" + shell_quote(relay.ca_file)),
                   140, 40);
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(tmux.wait_for(" ABAT L2 Book ")) << tmux.screen();
  ASSERT_TRUE(tmux.wait_for(" ABAT L2 | Depth: 10 | Spread: $")) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for(" Vol: ")) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for(" Pressure: ")) << tmux.screen();
  // The settings show the configured broker address, not the tunnel's local port.
  tmux.type("o");
  ASSERT_TRUE(tmux.wait_for(" Settings ")) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for("IBKR Host  127.0.0.1")) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for("IBKR Port  4001")) << tmux.screen();
  tmux.keys("Escape");
  // The popup must be gone before "q" is typed: Escape and a quick "q" would read as Alt+q.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (tmux.screen().find(" Settings ") != std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(tmux.screen().find(" Settings "), std::string::npos) << tmux.screen();
  tmux.type("q");
  EXPECT_EQ(tmux.wait_exit(), 0);
  EXPECT_TRUE(wait_for_line(*relay.child,
                            "tunnel client close: closed by peer: application error 0 (shutdown)"));

  const std::string log = log_text();
  const auto bound =
      position(log, " INFO tarnwell::tunnel_client: Tunnel listener bound on 127.0.0.1:");
  ASSERT_NE(bound, std::string::npos) << log;
  const auto port_at =
      bound +
      std::string(" INFO tarnwell::tunnel_client: Tunnel listener bound on 127.0.0.1:").size();
  const std::string port = log.substr(port_at, log.find('\n', port_at) - port_at);
  const auto banner =
      position(log, " INFO tarnwell_tui: QUIC tunnel mode: " + relay.url + " -> gw.internal");
  const auto started = position(log, " INFO tarnwell_tui: Tunnel started: 127.0.0.1:" + port +
                                         " -> " + relay.url + " -> gw.internal");
  const auto connecting = position(
      log, " INFO tarnwell::ibkr: Connecting to IBKR at 127.0.0.1:" + port + " (client_id=7)");
  EXPECT_NE(banner, std::string::npos) << log;
  EXPECT_NE(started, std::string::npos) << log;
  EXPECT_NE(connecting, std::string::npos) << log;
  EXPECT_LT(bound, started);
  EXPECT_LT(started, connecting);
  EXPECT_NE(log.find("tarnwell::tunnel_client: Tunnel authenticated with " + relay.url),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("tarnwell::tunnel_client: Tunnel established: 127.0.0.1:"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Market depth subscription active for ABAT"), std::string::npos) << log;
  EXPECT_EQ(log.find("k3y"), std::string::npos) << "the API key reached the log";
}

TEST_F(TunnelMode, MissingHostOrKeyEndsTheProgramBeforeTheTunnelStarts) {
  struct Case {
    std::vector<std::string> args;
    const char* report;
  };
  const Case cases[] = {
      // Without either setting the gateway host is reported first.
      {{"ABAT", "--protocol", "quic-tunnel"},
       "Error: --tunnel-ibkr-host is required for quic-tunnel mode\n"},
      {{"ABAT", "--protocol", "quic-tunnel", "--tunnel-ibkr-host", "gw.internal"},
       "Error: --api-key is required for quic-tunnel mode\n"},
  };
  for (const auto& c : cases) {
    const std::string err = (home_ / "stderr").string();
    TmuxSession tmux(viewer_command(c.args) + " 2> " + shell_quote(err), 100, 30);
    ASSERT_TRUE(tmux.started());
    EXPECT_EQ(tmux.wait_exit(), 1);
    EXPECT_EQ(read_file(err), c.report);
    const std::string log = log_text();
    EXPECT_NE(log.find("tarnwell_tui: QUIC tunnel mode: "), std::string::npos)
        << log;  // the checks follow the banner
    EXPECT_EQ(log.find("Tunnel listener bound"), std::string::npos) << log;
  }
}

// A key the relay refuses ends the program at once with the tunnel's own error, after one
// attempt: not with ten client ids taken for conflicts.
TEST_F(TunnelMode, ARefusedKeyEndsTheProgramWithTheTunnelsError) {
  ChildProcess gateway(
      {gateway_sim_program(), "--port", "0", "--interval-ms", "20", "--max-seconds", "60"});
  const std::string gateway_port = gateway.line();
  ASSERT_FALSE(gateway_port.empty());
  TunnelRelayProcess relay("127.0.0.1:" + gateway_port, "k3y", home_ / "certs");
  ASSERT_FALSE(relay.url.empty());

  const auto ended = run_until_exit(relay, "not-the-key");
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.err.rfind("Error: Tunnel auth failed: ", 0), 0u) << ended.err;
  EXPECT_EQ(ended.attempts, 1u) << log_text();
}

// The relay resets the tunnel's stream, or closes the connection, while the gateway holds the
// start-up: the program ends at once with the tunnel's error and status 1, after the one start-up
// (not ten client ids, each blamed on a conflict).
TEST_F(TunnelMode, AQuicFailureDuringTheStartUpEndsTheProgramWithTheTunnelsError) {
  struct Case {
    const char* fault;
    std::string error_end;
  };
  const Case cases[] = {
      {"reset", ": tunnel stream failed: quic read failed: stream reset by peer: error code 3"},
      {"close",
       ": tunnel stream failed: quic read failed: connection lost: closed by peer: application "
       "error 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ChildProcess gateway(
        {gateway_sim_program(), "--port", "0", "--hold-startups", "--max-seconds", "60"});
    const std::string gateway_port = gateway.line();
    ASSERT_FALSE(gateway_port.empty());
    TunnelRelayProcess relay("127.0.0.1:" + gateway_port, "k3y", home_ / "certs",
                             {"--tunnel-fault", c.fault, "--tunnel-fault-after-ms", "300"});
    ASSERT_FALSE(relay.url.empty());

    const auto ended = run_until_exit(relay, "k3y");
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.err.rfind("Error: Tunnel connection to " + relay.url + c.error_end, 0), 0u)
        << ended.err;
    EXPECT_EQ(ended.attempts, 1u) << log_text();
  }
}
