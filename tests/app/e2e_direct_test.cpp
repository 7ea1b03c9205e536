// The real program in "direct" mode against the gateway simulator program, in tmux.
#include "e2e_support.hpp"

using namespace tarnwell::test;
using namespace std::chrono_literals;

namespace {

class DirectMode : public ViewerFixture {};

}  // namespace

TEST_F(DirectMode, ShowsTheGatewaysBookTradesAndContractThenQuits) {
  ChildProcess gateway(
      {gateway_sim_program(), "--port", "0", "--interval-ms", "20", "--max-seconds", "60"});
  ASSERT_TRUE(gateway.started());
  const std::string port = gateway.line();
  ASSERT_FALSE(port.empty());

  TmuxSession tmux(viewer_command({"abat", "--direct", "--port", port, "--client-id", "7"}), 140,
                   40);
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(tmux.wait_for(" ABAT L2 Book ")) << tmux.screen();
  ASSERT_TRUE(tmux.wait_for(" ABAT L2 | Depth: 10 | Spread: $")) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for(" Vol: ")) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for(" Pressure: ")) << tmux.screen();
  tmux.type("-");
  EXPECT_TRUE(tmux.wait_for("| Depth: 9 |")) << tmux.screen();
  tmux.type("q");
  EXPECT_EQ(tmux.wait_exit(), 0);

  const std::string log = log_text();
  EXPECT_NE(log.find(" INFO tarnwell_tui: Direct IBKR mode: 127.0.0.1:" + port + " (client_id=7)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" INFO tarnwell::ibkr: Connected to IBKR at 127.0.0.1:" + port),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Market depth subscription active for ABAT"), std::string::npos) << log;
}

// The LULD client's connection says goodbye on quit too.
TEST_F(DirectMode, QuitSendsACloseFrameToTheLuldEndpoint) {
  ChildProcess gateway(
      {gateway_sim_program(), "--port", "0", "--interval-ms", "20", "--max-seconds", "60"});
  const std::string port = gateway.line();
  ASSERT_FALSE(port.empty());
  const auto closes = home_ / "closes";
  RelaySimProcess relay({"--ws-port", "0", "--record-closes", closes.string()});
  ASSERT_FALSE(relay.ws_url.empty());

  TmuxSession tmux(viewer_command({"ABAT", "--direct", "--port", port, "--remote", relay.ws_url,
                                   "--luld-enabled"}),
                   140, 40);
  ASSERT_TRUE(wait_for_log("LULD WS connected, subscribed to ABAT")) << log_text();
  tmux.type("q");
  EXPECT_EQ(tmux.wait_exit(), 0);
  EXPECT_TRUE(wait_for_file_text(closes, "luld 1\n", 5s)) << read_file(closes);
}

TEST_F(DirectMode, RefusedGatewayEndsWithTheBrokerError) {
  // A port with nothing listening: the connection is refused, no screen, status 1.
  TmuxSession tmux(viewer_command({"ABAT", "--direct", "--port", "1"}) + " 2> " +
                       shell_quote((home_ / "stderr").string()),
                   100, 30);
  ASSERT_TRUE(tmux.started());
  EXPECT_EQ(tmux.wait_exit(), 1);
  EXPECT_EQ(read_file(home_ / "stderr").rfind("Error: ", 0), 0u) << read_file(home_ / "stderr");
}

// While the gateway holds the start-up (a TWS waiting for its user), one line on the terminal
// names it; the screen replaces it, and the terminal left after quitting does not show it. The
// gateway's refusal of the depth request is shown with the book.
TEST_F(DirectMode, AHeldStartUpIsNamedOnTheTerminalAndARefusedDepthRequestOnTheScreen) {
  ChildProcess gateway({gateway_sim_program(), "--port", "0", "--interval-ms", "20",
                        "--max-seconds", "60", "--hold-startups", "--refuse-depth",
                        "309:Max number (3) of market depth requests has been reached"});
  ASSERT_TRUE(gateway.started());
  const std::string port = gateway.line();
  ASSERT_FALSE(port.empty());

  TmuxSession tmux(viewer_command({"ABAT", "--direct", "--port", port, "--client-id", "7"}), 140,
                   40);
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(tmux.wait_for("Connecting to the gateway at 127.0.0.1:" + port + " (client id 7)..."))
      << tmux.screen();
  kill(gateway.pid(), SIGUSR1);  // the user accepts the connection
  ASSERT_TRUE(tmux.wait_for(" ABAT L2 Book ")) << tmux.screen();
  EXPECT_TRUE(
      tmux.wait_for("⚠ Depth: TWS error 309: Max number (3) of market depth requests has been "
                    "reached"))
      << tmux.screen();
  EXPECT_EQ(tmux.screen().find("Connecting to the gateway"), std::string::npos) << tmux.screen();
  tmux.type("q");
  EXPECT_EQ(tmux.wait_exit(), 0);
  EXPECT_EQ(tmux.screen().find("Connecting to the gateway"), std::string::npos) << tmux.screen();
}
