// The real program against the relay simulator program, in tmux: the WebSocket relay mode (as the
// demo runs it), its keys, a symbol switch, a settings change into the QUIC relay mode, and the
// start-up failures.
#include "e2e_support.hpp"

using namespace tarnwell::test;
using namespace std::chrono_literals;

namespace {

class RelayModes : public ViewerFixture {};

}  // namespace

TEST_F(RelayModes, WebSocketScreenKeysSymbolSwitchAndQuit) {
  RelaySimProcess sim({"--ws-port", "0"});
  ASSERT_FALSE(sim.ws_url.empty());
  TmuxSession tmux(viewer_command({"abat", "--protocol", "ws", "--remote", sim.ws_url}), 160, 50);
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(tmux.wait_for(" ABAT L2 | Depth: 10 | Spread: $")) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for(" Pressure: ")) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for(" Vol: ")) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for(" ABAT HOLDINGS INC | Industrial / Electrical Components"))
      << tmux.screen();
  EXPECT_TRUE(tmux.wait_for(" Time     Price     Size    Exch")) << tmux.screen();

  tmux.type("+");  // already at the broker row limit of 10: nothing changes
  tmux.type("-");
  EXPECT_TRUE(tmux.wait_for("| Depth: 9 |")) << tmux.screen();
  tmux.type("+");
  EXPECT_TRUE(tmux.wait_for("| Depth: 10 |")) << tmux.screen();
  tmux.type("l");
  EXPECT_TRUE(tmux.wait_for(" LULD: ")) << tmux.screen();
  tmux.type("c");
  EXPECT_TRUE(tmux.wait_for("┌ Price ")) << tmux.screen();
  tmux.type("?");
  EXPECT_TRUE(tmux.wait_for(" Keybindings ")) << tmux.screen();
  tmux.type("x");  // any key closes the help
  EXPECT_TRUE(tmux.wait_for("┌ Price ")) << tmux.screen();

  tmux.type("s");
  EXPECT_TRUE(tmux.wait_for(" Change Symbol ")) << tmux.screen();
  tmux.type("msft");
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_for(" MSFT L2 | Depth: 10 | Spread: $")) << tmux.screen();
  // The new run starts from the command line's toggles: no chart.
  EXPECT_EQ(tmux.screen().find("┌ Price "), std::string::npos) << tmux.screen();

  tmux.type("q");
  EXPECT_EQ(tmux.wait_exit(), 0);
  const std::string log = log_text();
  EXPECT_NE(log.find("tarnwell_tui: WebSocket relay mode: " + sim.ws_url), std::string::npos)
      << log;
  EXPECT_NE(log.find("tarnwell_tui: Switching symbol: ABAT -> MSFT"), std::string::npos) << log;
  EXPECT_NE(log.find("tarnwell::ws_client: L2 WS connected, subscribed to MSFT"), std::string::npos)
      << log;
}

// Under LANG=C (common over ssh and in containers) the screen is still drawn in UTF-8: borders,
// bars and separators used to come out blank.
TEST_F(RelayModes, DrawsInUtf8UnderTheCLocale) {
  RelaySimProcess sim({"--ws-port", "0"});
  ASSERT_FALSE(sim.ws_url.empty());
  TmuxSession tmux(
      viewer_command({"ABAT", "--protocol", "ws", "--remote", sim.ws_url}, "LANG=C LC_ALL=C"), 120,
      40);
  ASSERT_TRUE(tmux.wait_for(" ABAT L2 | Depth: 10 | Spread: $")) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for("┌ ABAT L2 Book ─")) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for("█")) << tmux.screen();  // the size bars
  tmux.type("q");
  EXPECT_EQ(tmux.wait_exit(), 0);
}

// Quitting says goodbye: the relay sees the Close frame before the program is gone, and does not
// keep a ghost subscriber until its idle timeout.
TEST_F(RelayModes, QuitSendsACloseFrameToTheRelay) {
  const auto closes = home_ / "closes";
  RelaySimProcess sim({"--ws-port", "0", "--record-closes", closes.string()});
  ASSERT_FALSE(sim.ws_url.empty());
  TmuxSession tmux(viewer_command({"ABAT", "--protocol", "ws", "--remote", sim.ws_url}), 120, 40);
  ASSERT_TRUE(wait_for_log("L2 WS connected, subscribed to ABAT")) << log_text();
  tmux.type("q");
  EXPECT_EQ(tmux.wait_exit(), 0);
  EXPECT_TRUE(wait_for_file_text(closes, "depth 1\n", 5s)) << read_file(closes);
  EXPECT_TRUE(wait_for_log("L2 WS task: shutdown signal for ABAT, closing")) << log_text();
}

TEST_F(RelayModes, SettingsPopupSavesAndRestartsInTheChosenMode) {
  RelaySimProcess sim(
      {"--ws-port", "0", "--quic-port", "0", "--cert-dir", (home_ / "certs").string()});
  ASSERT_FALSE(sim.quic_url.empty());
  TmuxSession tmux(
      viewer_command({"ABAT", "--protocol", "ws", "--remote", sim.ws_url, "--api-key", "k3y"},
                     "SSL_CERT_FILE=" + shell_quote(sim.ca_file)),
      160, 50);
  ASSERT_TRUE(tmux.wait_for(" ABAT L2 | Depth: 10 | Spread: $")) << tmux.screen();
  tmux.type("o");
  ASSERT_TRUE(tmux.wait_for(" Settings ")) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for("API Key    ***")) << tmux.screen();
  // Protocol: replace "ws" with "quic"; then the QUIC URL field gets the simulator's.
  tmux.keys("BSpace BSpace");
  tmux.type("quic");
  tmux.keys("Tab Tab");
  for (int i = 0; i < 64; ++i) tmux.keys("BSpace");
  tmux.type(sim.quic_url);
  tmux.keys("Enter");
  // The screen of the new run looks like the old one; the log tells when the QUIC feed is up.
  ASSERT_TRUE(wait_for_log("tarnwell::quic_client: L2 QUIC: authenticated and subscribed to ABAT"))
      << log_text();
  ASSERT_TRUE(tmux.wait_for(" ABAT L2 | Depth: 10 | Spread: $")) << tmux.screen();
  tmux.type("q");
  EXPECT_EQ(tmux.wait_exit(), 0);
  // The quit closed the QUIC connection: the relay keeps no subscriber until its idle timeout.
  EXPECT_TRUE(wait_for_line(*sim.child,
                            "quic client close: closed by peer: application error 0 (shutdown)"));

  const std::string saved = read_file(settings_file());
  EXPECT_NE(saved.find("\"protocol\": \"quic\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"quic_url\": \"" + sim.quic_url + "\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"api_key\": \"k3y\""), std::string::npos) << saved;
  const std::string log = log_text();
  EXPECT_NE(
      log.find("Settings reloaded (protocol=quic, remote=" + sim.ws_url + ", quic=" + sim.quic_url),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("tarnwell::quic_client: L2 QUIC: authenticated and subscribed to ABAT"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("k3y"), std::string::npos) << "the API key reached the log";
}

TEST_F(RelayModes, StartUpFailuresEndWithStatusOneAndAReport) {
  struct Case {
    std::vector<std::string> args;
    const char* report;
    bool log_file_expected;
  };
  const Case cases[] = {
      {{}, "Error: Symbol is required. Usage: tarnwell-tui ABAT\n", false},
      {{"ABAT", "--log-level", "verbose"},
       "Error: error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
       "\"debug\", "
       "\"trace\", or a number 0-5\n\nCaused by:\n    error parsing level filter",
       true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log_);
    const std::string err = (home_ / "stderr").string();
    TmuxSession tmux(viewer_command(c.args) + " 2> " + shell_quote(err), 100, 30);
    EXPECT_EQ(tmux.wait_exit(), 1);
    EXPECT_EQ(read_file(err).rfind(c.report, 0), 0u) << read_file(err);
    EXPECT_EQ(std::filesystem::exists(log_), c.log_file_expected);
    if (c.log_file_expected) {
      EXPECT_EQ(std::filesystem::file_size(log_), 0u);
    }
  }
  const std::string err = (home_ / "stderr").string();
  TmuxSession missing_folder("HOME=" + shell_quote(home_.string()) + " " +
                                 shell_quote(viewer_program()) + " ABAT --log-file " +
                                 shell_quote((home_ / "no-such-folder" / "x.log").string()) +
                                 " 2> " + shell_quote(err),
                             100, 30);
  EXPECT_EQ(missing_folder.wait_exit(), 1);
  EXPECT_EQ(read_file(err), "Error: cannot use the log file " +
                                (home_ / "no-such-folder" / "x.log").string() +
                                ": No such file or directory (os error 2); choose another with "
                                "--log-file\n");
}

// HOME's .config is a plain file, so the save fails: the restart still uses what was typed (the
// WebSocket relay in place of a QUIC relay nobody answers at), and the status line says why it
// was not saved.
TEST_F(RelayModes, AFailedSaveStillRestartsWithTheTypedValues) {
  RelaySimProcess sim({"--ws-port", "0"});
  ASSERT_FALSE(sim.ws_url.empty());
  std::ofstream(home_ / ".config") << "not a folder";
  TmuxSession tmux(viewer_command({"ABAT", "--protocol", "quic", "--quic-url", "quic://127.0.0.1:1",
                                   "--remote", "ws://127.0.0.1:1/api/ws/l2"}),
                   200, 50);
  ASSERT_TRUE(tmux.wait_for(" ABAT L2 | DISCONNECTED")) << tmux.screen();
  tmux.type("o");
  ASSERT_TRUE(tmux.wait_for(" Settings ")) << tmux.screen();
  for (int i = 0; i < 4; ++i) tmux.keys("BSpace");
  tmux.type("ws");
  tmux.keys("Tab");
  for (int i = 0; i < 64; ++i) tmux.keys("BSpace");
  tmux.type(sim.ws_url);
  tmux.keys("Enter");
  ASSERT_TRUE(wait_for_log("tarnwell::ws_client: L2 WS connected, subscribed to ABAT"))
      << log_text();
  EXPECT_TRUE(tmux.wait_for(" | settings not saved: create folder /")) << tmux.screen();
  tmux.type("q");
  EXPECT_EQ(tmux.wait_exit(), 0);
  const std::string log = log_text();
  EXPECT_NE(log.find("Saving settings to " + settings_file().string() + " failed: create folder"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Settings reloaded (protocol=ws, remote=" + sim.ws_url), std::string::npos)
      << log;
  EXPECT_FALSE(std::filesystem::is_directory(home_ / ".config"));
}

// A terminal the screen cannot be drawn on is refused with words that say why; one that cannot
// hide its cursor runs without a complaint at exit. What reaches stderr from TARNWELL_LOG is
// escaped.
TEST_F(RelayModes, TerminalsTheScreenCannotUseAreRefusedInWords) {
  const std::vector<std::string> args{"ABAT", "--protocol", "ws", "--remote",
                                      "ws://127.0.0.1:1/api/ws/l2"};
  const std::string err = (home_ / "stderr").string();
  const std::string out = (home_ / "stdout").string();
  struct Case {
    const char* name;
    std::string env;
    std::string redirect;
    const char* report;
  };
  const Case cases[] = {
      {"TERM=dumb", "TERM=dumb", "",
       "Error: terminal I/O error: terminal type \"dumb\" cannot move the cursor"},
      {"stdout into a file", "", " > " + shell_quote(out),
       "Error: terminal I/O error: standard output is not a terminal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TmuxSession tmux(viewer_command(args, c.env) + c.redirect + " 2> " + shell_quote(err), 100, 30);
    EXPECT_EQ(tmux.wait_exit(), 1);
    EXPECT_EQ(read_file(err).rfind(c.report, 0), 0u) << read_file(err);
  }
  EXPECT_EQ(read_file(out), "");  // nothing of a screen went into the file

  // vt100 has no cursor visibility to set: nothing on stderr but the escaped filter report.
  TmuxSession vt100(
      viewer_command(args, "TERM=vt100 TARNWELL_LOG=\"$(printf 'x=\\033]0;PWN\\007')\"") + " 2> " +
          shell_quote(err),
      100, 30);
  ASSERT_TRUE(vt100.wait_for(" ABAT L2 | DISCONNECTED")) << vt100.screen();
  vt100.type("q");
  EXPECT_EQ(vt100.wait_exit(), 0);
  const std::string report = read_file(err);
  EXPECT_EQ(report.rfind("ignoring `x=\\u{1b}]0;PWN\\u{7}`: ", 0), 0u) << report;
  EXPECT_EQ(report.find('\x1b'), std::string::npos) << report;
  EXPECT_EQ(report.find("cursor"), std::string::npos) << report;
}
