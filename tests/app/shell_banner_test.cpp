/*
 * Tests the shell's start-up text and checks. `mode_banner` picks the mode line from the exact
 * protocol text and the direct switch, and the WebSocket line leaves out the API key in every
 * spelling. The checks before start-up fail in a fixed order: the symbol comes before any log file
 * is made, and the tunnel host comes before the key.
 */
#include "app/shell.hpp"

#include <gtest/gtest.h>

using namespace tarnwell::app;
namespace feed = tarnwell::feed;

namespace {

// This fills the URL fields and the mode from `args` in the form `mode_banner` reads them, with
// the mode taken from `mode_of`.
ShellState state_for(feed::Args args) {
  ShellState s;
  s.args = args;
  s.remote = args.remote;
  s.quic_url = args.quic_url;
  s.tunnel_quic_url = args.tunnel_quic_url;
  s.mode = mode_of(args);
  return s;
}

}  // namespace

TEST(ShellBanner, NamesTheModeChosenByExactText) {
  feed::Args base;
  // The `api_key` parameter must be cut from the query while `x=1` is kept.
  base.remote = "wss://relay.example/api/ws/l2?api_key=SECRET&x=1";
  base.quic_url = "quic://relay.example:4433";
  base.tunnel_quic_url = "quic://tunnel.example:4433";

  struct Case {
    const char* protocol;
    bool direct;
    const char* banner;
  };
  const Case cases[] = {
      {"quic", false, "QUIC relay mode: quic://relay.example:4433"},
      {"QUIC", false, "WebSocket relay mode: wss://relay.example/api/ws/l2?x=1"},
      {"ws", false, "WebSocket relay mode: wss://relay.example/api/ws/l2?x=1"},
      {"", false, "WebSocket relay mode: wss://relay.example/api/ws/l2?x=1"},
      {"quic", true, "Direct IBKR mode: 127.0.0.1:4001 (client_id=1100)"},
      {"quic-tunnel", false, "QUIC tunnel mode: quic://tunnel.example:4433 -> (not set)"},
  };
  for (const auto& c : cases) {
    feed::Args a = base;
    a.protocol = c.protocol;
    a.direct = c.direct;
    EXPECT_EQ(mode_banner(state_for(a)), c.banner) << c.protocol << " direct=" << c.direct;
  }

  feed::Args a = base;
  a.direct = true;
  a.host = "10.1.2.3";
  a.port = 7497;
  // A negative client id is shown as given, not rejected or clamped.
  a.client_id = -5;
  EXPECT_EQ(mode_banner(state_for(a)), "Direct IBKR mode: 10.1.2.3:7497 (client_id=-5)");
  a.direct = false;
  a.protocol = "quic-tunnel";
  a.tunnel_ibkr_host = "gw.internal:4001";
  EXPECT_EQ(mode_banner(state_for(a)),
            "QUIC tunnel mode: quic://tunnel.example:4433 -> gw.internal:4001");

  // The key in another letter case, or in a fragment, stays out of the line as well.
  a.protocol = "ws";
  a.remote = "wss://relay.example/api/ws/l2?API_KEY=SECRET&x=1#api_key=SECRET";
  EXPECT_EQ(mode_banner(state_for(a)), "WebSocket relay mode: wss://relay.example/api/ws/l2?x=1");
}

TEST(ShellStartUp, MissingSymbolFailsBeforeAnyLogFile) {
  tarnwell::core::Runtime runtime(2);
  feed::Args a;
  a.log_file = ::testing::TempDir() + "tarnwell-shell-no-symbol.log";
  // Removing any earlier file means the `access` check below reflects only this run.
  std::remove(a.log_file.c_str());
  // HOME points into the test's temporary directory, so anything the start-up resolves from HOME
  // stays there.
  setenv("HOME", ::testing::TempDir().c_str(), 1);
  auto st = async_main(runtime, a);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Symbol is required. Usage: tarnwell-tui ABAT");
  EXPECT_TRUE(st.error().causes.empty());
  // A non-zero result from `access` means the log file was never created.
  EXPECT_NE(access(a.log_file.c_str(), F_OK), 0);
}

TEST(ShellStartUp, QuicTunnelRequirementsComeInOrder) {
  tarnwell::core::Runtime runtime(2);
  feed::Args a;
  // Neither the host nor the key is set, and the host is reported first. The URL is not reached in
  // either call.
  auto missing_both = run_quic_tunnel_mode(runtime.executor(), "quic://127.0.0.1:1", "ABAT", a);
  ASSERT_FALSE(missing_both.ok());
  EXPECT_EQ(missing_both.error().message, "--tunnel-ibkr-host is required for quic-tunnel mode");
  a.tunnel_ibkr_host = "gw:4001";
  auto missing_key = run_quic_tunnel_mode(runtime.executor(), "quic://127.0.0.1:1", "ABAT", a);
  ASSERT_FALSE(missing_key.ok());
  EXPECT_EQ(missing_key.error().message, "--api-key is required for quic-tunnel mode");
}
