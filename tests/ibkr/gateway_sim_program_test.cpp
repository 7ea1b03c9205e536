// The gateway-sim program: started on a free port (printed first), it serves the real feed.
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "tarnwell_test_paths.hpp"

#include "feed_test_support.hpp"
#include "ibkr/ibkr.hpp"

using namespace tarnwell;
using namespace std::chrono_literals;

namespace {

using SimProcess = tarnwell::test::ChildProcess;

}  // namespace

TEST(GatewaySimProgram, PrintsItsPortAndServesTheFeed) {
  // Port 0 lets the system choose a free port; the simulator prints that number alone on its first
  // line and then its listening line.
  SimProcess sim({std::string(TARNWELL_BINARY_DIR) + "/tools/gateway-sim/gateway-sim", "--port",
                  "0", "--server-version", "187", "--interval-ms", "5", "--conflicts", "1",
                  "--max-seconds", "60"});
  ASSERT_TRUE(sim.started());
  const std::string first = sim.line();
  ASSERT_FALSE(first.empty());
  const int port = std::stoi(first);
  ASSERT_GT(port, 0);
  EXPECT_EQ(sim.line(), "gateway-sim listening on 127.0.0.1:" + first + " (server version 187)");

  auto capture = core::install_capture();
  core::Runtime rt(3);
  auto signal = feed::ShutdownSignal::create();
  feed::Args args;
  args.host = "127.0.0.1";
  args.port = static_cast<std::uint16_t>(port);
  // With --conflicts 1, connecting is expected to log a move from client_id 1100 to 1101.
  auto result = test::run(rt, ibkr::connect_ibkr_and_subscribe("ABAT", args, signal.receiver));
  ASSERT_TRUE(result.ok()) << result.error().message;
  auto feed = std::move(result).value();
  EXPECT_TRUE(
      test::logged(capture, "Connected with alternate client_id=1101 (original 1100 was in use)"));
  // Each stream must yield one item within the default 5 seconds.
  EXPECT_TRUE(test::next_item(rt, feed.depth_rx).has_value());
  EXPECT_TRUE(test::next_item(rt, feed.trade_rx).has_value());
  EXPECT_TRUE(test::next_item(rt, feed.volume_rx).has_value());
  auto contract = test::next_item(rt, feed.contract_rx);
  // Items on contract_rx are themselves optional, so both the received item and its contained
  // value must be present.
  ASSERT_TRUE(contract && contract->has_value());
  EXPECT_EQ((*contract)->long_name, "ABAT Holdings Inc");
  // Sending true on the shutdown signal should make the feed log that it released the connection
  // and then close the depth channel.
  signal.sender.send(true);
  EXPECT_TRUE(test::logged(capture, "IBKR direct connection released for ABAT"));
  EXPECT_TRUE(test::closes_within(rt, feed.depth_rx));
}
