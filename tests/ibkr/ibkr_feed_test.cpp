// The broker feed end to end against the gateway simulator: the connection loop with its retry
// lines, the four tasks into their channels, refused and failing requests, and the release.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <thread>

#include "feed_test_support.hpp"
#include "gateway-sim/gateway_sim.hpp"
#include "ibkr/ibkr.hpp"
#include "support/no_folding.hpp"

using namespace tarnwell;
using namespace std::chrono_literals;
namespace sim = tarnwell::gateway_sim;
namespace out = tarnwell::ibkr_client::outgoing;
using core::Level;
using test::logged;
using ::testing::HasSubstr;

namespace {

class IbkrFeedTest : public ::testing::Test {
 protected:
  std::unique_ptr<sim::GatewaySim> start_sim(sim::GatewaySimConfig config = {}) {
    auto started = sim::GatewaySim::start(std::move(config));
    EXPECT_TRUE(started.ok());
    return std::move(started).value();
  }

  feed::Args args_for(const sim::GatewaySim& gateway) {
    feed::Args args;
    args.host = "127.0.0.1";
    args.port = gateway.port();
    return args;
  }

  core::Result<ibkr::IbkrFeed> connect(const feed::Args& args, const std::string& symbol = "ABAT",
                                       ibkr::FeedOptions options = {}) {
    return test::run(
        rt, ibkr::connect_ibkr_and_subscribe(symbol, args, signal.receiver, std::move(options)));
  }

  ibkr::IbkrFeed connect_ok(const sim::GatewaySim& gateway, ibkr::FeedOptions options = {}) {
    auto feed = connect(args_for(gateway), "ABAT", std::move(options));
    EXPECT_TRUE(feed.ok()) << (feed.ok() ? "" : feed.error().message);
    return feed.ok() ? std::move(feed).value() : ibkr::IbkrFeed{};
  }

  // Waits for the three streaming requests and returns their request ids.
  struct RequestIds {
    std::int32_t depth = -1, trades = -1, data = -1;
  };
  RequestIds wait_for_subscriptions(const sim::GatewaySim& gateway) {
    RequestIds ids;
    auto depth = gateway.wait_for_request(out::kReqMktDepth);
    auto trades = gateway.wait_for_request(out::kReqTickByTickData);
    auto data = gateway.wait_for_request(out::kReqMktData);
    EXPECT_TRUE(depth && trades && data);
    if (depth) ids.depth = depth->request_id;
    if (trades) ids.trades = trades->request_id;
    if (data) ids.data = data->request_id;
    EXPECT_TRUE(logged(capture, "Market depth subscription active for ABAT"));
    EXPECT_TRUE(logged(capture, "Trade tick subscription active for ABAT"));
    EXPECT_TRUE(logged(capture, "RT Volume subscription active for ABAT"));
    return ids;
  }

  // Ends the run as the shell does and waits for every task's end.
  void release() {
    signal.sender.send(true);
    signal.sender.close();
    EXPECT_TRUE(logged(capture, "IBKR direct connection released for ABAT"));
  }

  std::vector<std::string> messages(const char* target = "tarnwell::ibkr") const {
    return capture->messages(target);
  }

  // Applies what the depth channel brings to `book` until `done` holds; false after 5 s.
  bool apply_until(ibkr::IbkrFeed& feed, book::OrderBook& book,
                   const std::function<bool(const book::OrderBook&)>& done) {
    while (!done(book)) {
      auto update = test::next_item(rt, feed.depth_rx);
      if (!update) return false;
      book.apply_update(std::move(*update));
    }
    return true;
  }

  // The first event whose message starts with `prefix`, once it is there.
  std::optional<core::CapturedEvent> event_starting(const std::string& prefix) {
    std::optional<core::CapturedEvent> found;
    test::wait_until([&] {
      for (const auto& e : capture->events()) {
        if (e.message.rfind(prefix, 0) == 0) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::shared_ptr<core::Capture> capture = core::install_capture();
  feed::ShutdownSignal signal = feed::ShutdownSignal::create();
  core::Runtime rt{4};
};

}  // namespace

// A conflict (error 326, or a close during start-up) moves on to the next id at once.
class ClientIdRetry : public IbkrFeedTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ClientIdRetry, MovesToTheNextIdWithItsLogLines) {
  sim::GatewaySimConfig config;
  (GetParam() ? config.conflicts : config.startup_closes) = 1;
  auto gateway = start_sim(config);
  auto args = args_for(*gateway);
  args.client_id = 1100;
  auto feed = connect(args);
  ASSERT_TRUE(feed.ok()) << feed.error().message;
  EXPECT_TRUE(feed->depth_active->load());

  const std::string at = "127.0.0.1:" + std::to_string(gateway->port());
  const auto events = capture->events();
  std::vector<std::pair<Level, std::string>> lines;
  for (const auto& e : events) {
    // The start sequence's own lines; the tasks it starts log beside them.
    if (e.target == "tarnwell::ibkr" &&
        e.message.find("subscription active") == std::string::npos) {
      lines.emplace_back(e.level, e.message);
    }
    if (lines.size() == 7) break;
  }
  const std::vector<std::pair<Level, std::string>> expected = {
      {Level::Info, "Connecting to IBKR at " + at + " (client_id=1100)"},
      {Level::Warn, "Client ID 1100 in use, trying 1101"},
      {Level::Info, "Connecting to IBKR at " + at + " (client_id=1101, retry 2/10)"},
      {Level::Warn, "Connected with alternate client_id=1101 (original 1100 was in use)"},
      {Level::Info, "Subscribing to market depth for ABAT (10 rows, smart_depth=true)"},
      {Level::Info, "Subscribing to tick-by-tick trades for ABAT"},
      {Level::Info, "Subscribing to RT Volume for ABAT"},
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(gateway->start_api_client_ids(), (std::vector<std::int32_t>{1100, 1101}));
  wait_for_subscriptions(*gateway);
  release();
}

INSTANTIATE_TEST_SUITE_P(ErrorOrClose, ClientIdRetry, ::testing::Bool(), [](const auto& info) {
  return info.param ? "Error326" : "CloseDuringStartUp";
});

TEST_F(IbkrFeedTest, FirstAttemptSucceedsWithoutRetryLines) {
  auto gateway = start_sim();
  auto feed = connect_ok(*gateway);
  const std::string at = "127.0.0.1:" + std::to_string(gateway->port());
  const auto lines = messages();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Connecting to IBKR at " + at + " (client_id=1100)");
  EXPECT_EQ(lines[1], "Connected to IBKR at " + at);
  wait_for_subscriptions(*gateway);
  release();
}

TEST_F(IbkrFeedTest, TenConflictsReturnTheTenthError) {
  sim::GatewaySimConfig config;
  config.conflicts = 10;
  auto gateway = start_sim(config);
  auto feed = connect(args_for(*gateway));
  ASSERT_FALSE(feed.ok());
  EXPECT_THAT(feed.error().message, HasSubstr("gateway refused client id 1109: TWS error 326"));
  EXPECT_TRUE(feed.error().causes.empty());

  std::size_t connecting = 0, in_use = 0;
  for (const auto& m : messages()) {
    connecting += m.rfind("Connecting to IBKR at ", 0) == 0;
    in_use += m.find(" in use, trying ") != std::string::npos;
  }
  EXPECT_EQ(connecting, 10u);
  EXPECT_EQ(in_use, 9u);
  EXPECT_THAT(messages().back(), HasSubstr("(client_id=1109, retry 10/10)"));
  EXPECT_EQ(gateway->start_api_client_ids().size(), 10u);
  EXPECT_EQ(gateway->start_api_client_ids().back(), 1109);
}

// A free port on 127.0.0.1 whose number holds "326", as in 13260: the error text of a refused
// connection names it.
std::uint16_t free_port_holding_326() {
  for (int base : {13260, 23260, 33260, 43260, 53260, 63260, 32600}) {
    for (int port = base; port < base + 10; ++port) {
      boost::asio::io_context io;
      boost::asio::ip::tcp::acceptor probe(io);
      boost::system::error_code ec;
      probe.open(boost::asio::ip::tcp::v4(), ec);
      if (!ec)
        probe.bind({boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)},
                   ec);
      if (!ec) return static_cast<std::uint16_t>(port);
    }
  }
  return 0;
}

// An error that is no conflict (here: nothing listens) is returned after its one attempt, also
// when the address in its text holds "326".
TEST_F(IbkrFeedTest, OtherConnectionErrorsEndAfterOneAttempt) {
  auto refusing = start_sim();
  const std::uint16_t ports[] = {refusing->port(), free_port_holding_326()};
  refusing.reset();  // nothing listens on that port any more
  for (std::uint16_t port : ports) {
    ASSERT_NE(port, 0);
    capture->clear();
    feed::Args args;
    args.host = "127.0.0.1";
    args.port = port;
    auto feed = connect(args);
    ASSERT_FALSE(feed.ok());
    EXPECT_EQ(
        feed.error().message.rfind(
            "connecting to the gateway at 127.0.0.1:" + std::to_string(port) + " failed: ", 0),
        0u);
    EXPECT_TRUE(feed.error().causes.empty());
    EXPECT_EQ(messages().size(), 1u) << port;
  }
}

// The client id of an attempt never wraps past the 32-bit range: the attempt that would need an
// id beyond it ends the loop with the conflict.
TEST_F(IbkrFeedTest, ClientIdsStopAtTheTopOfTheirRange) {
  struct Case {
    std::int32_t configured;
    int conflicts;
    std::vector<std::int32_t> tried;
  };
  const Case cases[] = {
      {2147483647, 1, {2147483647}},
      {2147483646, 2, {2147483646, 2147483647}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    capture->clear();
    sim::GatewaySimConfig config;
    config.conflicts = c.conflicts;
    auto gateway = start_sim(config);
    auto args = args_for(*gateway);
    args.client_id = c.configured;
    auto feed = connect(args);
    ASSERT_FALSE(feed.ok());
    EXPECT_THAT(feed.error().message,
                HasSubstr("gateway refused client id 2147483647: TWS error 326"));
    EXPECT_EQ(gateway->start_api_client_ids(), c.tried);
    std::size_t in_use = 0;
    for (const auto& m : messages()) in_use += m.find(" in use, trying ") != std::string::npos;
    EXPECT_EQ(in_use, c.tried.size() - 1);
  }
}

// The whole road: depth rows with and without market makers, trades, volume and VWAP, the
// contract line, then the release at the end of the run ending every task.
TEST_F(IbkrFeedTest, CarriesEveryRecordKindUntilTheRelease) {
  sim::GatewaySimConfig config;
  sim::ContractRecord first, second;
  first.long_name = "ABAT Holdings Inc";
  second.long_name = "Not this one";
  config.contract_details = {sim::ContractDetailsAnswer::Kind::Records, {first, second}};
  auto gateway = start_sim(config);
  auto args = args_for(*gateway);
  args.ibkr_rows = 37;
  auto result = connect(args);
  ASSERT_TRUE(result.ok());
  auto feed = std::move(result).value();
  EXPECT_TRUE(feed.depth_active->load());
  EXPECT_TRUE(logged(capture, "Subscribing to market depth for ABAT (37 rows, smart_depth=true)"));
  const auto ids = wait_for_subscriptions(*gateway);
  EXPECT_EQ(gateway->wait_for_request(out::kReqMktDepth)->fields.at(15), "37");

  const int sv = 193;
  gateway->send(sim::market_depth_l2(sv, ids.depth, 2, "NSDQ", 0, 1, 25.10, 1200.9));
  gateway->send(sim::error_message(sv, ids.depth, 2152, "Exchanges - Depth: IEX"));
  gateway->send(sim::market_depth(sv, ids.depth, 0, 7, 0, 25.14, 300));
  gateway->send(sim::tick_by_tick_trade(sv, ids.trades, 1718409600 + 9 * 3600 + 5 * 60 + 3, 25.12,
                                        99.99, "ARCA"));
  gateway->send(sim::tick_price(sv, ids.data, 4, 25.12, 100));
  gateway->send(sim::tick_size(sv, ids.data, 0, 900));  // bid size: not the volume
  gateway->send(sim::tick_size(sv, ids.data, 8, 5000.5));
  gateway->send(sim::tick_string(ids.data, 45, "1718409600"));
  gateway->send(sim::tick_string(ids.data, 48, "25.12;100;1718409600000;5000;;false"));  // no VWAP
  gateway->send(sim::tick_string(ids.data, 48, "25.12;100;1718409600000;5100;150.1234;false"));
  gateway->send(sim::tick_generic(ids.data, 49, 0));

  auto d1 = test::next_item(rt, feed.depth_rx);
  auto d2 = test::next_item(rt, feed.depth_rx);
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(d1->position, 2);
  EXPECT_EQ(d1->operation, book::DepthOperation::Insert);
  EXPECT_EQ(d1->side, book::Side::Bid);
  EXPECT_EQ(d1->size, 1200);
  EXPECT_EQ(d1->exchange, "NSDQ");
  EXPECT_EQ(d2->operation, book::DepthOperation::Update);
  EXPECT_EQ(d2->side, book::Side::Ask);
  EXPECT_DOUBLE_EQ(d2->price, 25.14);
  EXPECT_EQ(d2->exchange, "");
  EXPECT_TRUE(logged(capture, "Depth notice for ABAT: Exchanges - Depth: IEX"));
  EXPECT_TRUE(feed.depth_active->load());

  auto trade = test::next_item(rt, feed.trade_rx);
  ASSERT_TRUE(trade);
  EXPECT_EQ(trade->time, "09:05:03");
  EXPECT_EQ(trade->exchange, "ARCA");
  EXPECT_DOUBLE_EQ(trade->price, 25.12);
  EXPECT_EQ(trade->size, 99);

  auto v1 = test::next_item(rt, feed.volume_rx);
  auto v2 = test::next_item(rt, feed.volume_rx);
  ASSERT_TRUE(v1 && v2);
  EXPECT_DOUBLE_EQ(v1->total_volume, 5000.5);
  EXPECT_DOUBLE_EQ(v1->vwap, 0.0);
  EXPECT_DOUBLE_EQ(v2->total_volume, 0.0);
  EXPECT_DOUBLE_EQ(v2->vwap, 150.1234);
  EXPECT_TRUE(test::receive_within(rt, feed.volume_rx, 50ms).timed_out);

  auto contract = test::next_item(rt, feed.contract_rx);
  ASSERT_TRUE(contract && contract->has_value());
  EXPECT_EQ((*contract)->long_name, "ABAT Holdings Inc");
  EXPECT_EQ((*contract)->industry, "Technology");
  EXPECT_EQ((*contract)->category, "Computers");
  EXPECT_TRUE(logged(capture, "ABAT: ABAT Holdings Inc | Technology / Computers"));
  EXPECT_TRUE(test::closes_within(rt, feed.contract_rx));

  release();
  EXPECT_FALSE(feed.depth_active->load());
  auto released = test::event_of(capture, "IBKR direct connection released for ABAT");
  ASSERT_TRUE(released);
  EXPECT_EQ(released->target, "tarnwell::ibkr_client");
  EXPECT_EQ(released->level, Level::Info);
  EXPECT_TRUE(test::closes_within(rt, feed.depth_rx));
  EXPECT_TRUE(test::closes_within(rt, feed.trade_rx));
  EXPECT_TRUE(test::closes_within(rt, feed.volume_rx));
  for (const char* line : {"Market depth stream ended for ABAT", "Trade tick stream ended for ABAT",
                           "RT Volume stream ended for ABAT"}) {
    EXPECT_TRUE(logged(capture, line)) << line;
    EXPECT_EQ(test::event_of(capture, line)->level, Level::Warn);
  }
  EXPECT_TRUE(gateway->wait_for_live_sessions(0));
}

TEST_F(IbkrFeedTest, ADroppedSignalSenderReleasesToo) {
  auto gateway = start_sim();
  auto feed = connect_ok(*gateway);
  wait_for_subscriptions(*gateway);
  signal.sender.close();
  EXPECT_TRUE(logged(capture, "IBKR direct connection released for ABAT"));
  EXPECT_FALSE(feed.depth_active->load());
  EXPECT_TRUE(test::closes_within(rt, feed.depth_rx));
  EXPECT_TRUE(logged(capture, "RT Volume stream ended for ABAT"));
  EXPECT_TRUE(gateway->wait_for_live_sessions(0));
}

// A gateway too old for SMART depth and tick-by-tick data: those requests are refused (error
// line only, depth_active cleared, the depth refusal's reason on the status line); the rest of
// the feed goes on.
TEST_F(IbkrFeedTest, RefusedRequestsEndOnlyTheirTask) {
  sim::GatewaySimConfig config;
  config.server_version = 136;
  auto gateway = start_sim(config);
  auto feed = connect_ok(*gateway);
  EXPECT_TRUE(
      logged(capture,
             "Failed to subscribe to market depth for ABAT: SMART depth needs gateway server "
             "version 146 or later; the gateway has 136"));
  EXPECT_TRUE(
      logged(capture,
             "Failed to subscribe to trades for ABAT: tick-by-tick data needs gateway server "
             "version 137 or later; the gateway has 136"));
  EXPECT_EQ(test::event_of(
                capture,
                "Failed to subscribe to trades for ABAT: tick-by-tick data needs gateway server "
                "version 137 or later; the gateway has 136")
                ->level,
            Level::Error);
  EXPECT_TRUE(test::closes_within(rt, feed.depth_rx));
  EXPECT_TRUE(test::closes_within(rt, feed.trade_rx));
  EXPECT_FALSE(feed.depth_active->load());
  // The screen shows why the book stays empty.
  auto status = test::next_item(rt, feed.status_rx);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text,
            "SMART depth needs gateway server version 146 or later; the gateway has 136");
  EXPECT_TRUE(test::closes_within(rt, feed.status_rx));

  auto data = gateway->wait_for_request(out::kReqMktData);
  ASSERT_TRUE(data);
  gateway->send(sim::tick_size(136, data->request_id, 8, 700));
  auto volume = test::next_item(rt, feed.volume_rx);
  ASSERT_TRUE(volume);
  EXPECT_DOUBLE_EQ(volume->total_volume, 700);
  auto contract = test::next_item(rt, feed.contract_rx);
  ASSERT_TRUE(contract && contract->has_value());
  EXPECT_EQ((*contract)->long_name, "ABAT Holdings Inc");

  release();
  EXPECT_EQ(test::count_logged(capture, "Market depth stream ended for ABAT"), 0u);
  EXPECT_EQ(test::count_logged(capture, "Trade tick stream ended for ABAT"), 0u);
  EXPECT_TRUE(logged(capture, "RT Volume stream ended for ABAT"));
}

// The gateway's errors for a request are warn lines; each subscription keeps running.
TEST_F(IbkrFeedTest, GatewayErrorsForARequestKeepItsTaskRunning) {
  sim::GatewaySimConfig config;
  config.refuse_depth =
      sim::Refusal{10092, "Deep market data is not supported for this combination"};
  config.refuse_trades =
      sim::Refusal{10089, "Requested market data requires additional subscription"};
  config.refuse_market_data = sim::Refusal{354, "Requested market data is not subscribed"};
  auto gateway = start_sim(config);
  auto feed = connect_ok(*gateway);
  const auto ids = wait_for_subscriptions(*gateway);
  EXPECT_TRUE(logged(capture,
                     "Depth error for ABAT: TWS error 10092: Deep market data is not supported for "
                     "this combination"));
  EXPECT_TRUE(logged(capture,
                     "Trade tick error for ABAT: TWS error 10089: Requested market data requires "
                     "additional subscription"));
  EXPECT_TRUE(logged(
      capture,
      "RT Volume tick error for ABAT: TWS error 354: Requested market data is not subscribed"));
  EXPECT_TRUE(feed.depth_active->load());
  gateway->send(sim::market_depth(193, ids.depth, 0, 0, 1, 25.0, 100));
  EXPECT_TRUE(test::next_item(rt, feed.depth_rx).has_value());
  release();
}

// When a forwarding task has gone, the next record's send fails: debug line, end line, and the
// dropped subscription is cancelled at the gateway.
TEST_F(IbkrFeedTest, AGoneReceiverEndsItsTaskAndCancelsTheRequest) {
  for (bool rt_volume_first : {true, false}) {
    SCOPED_TRACE(rt_volume_first);
    capture->clear();
    signal = feed::ShutdownSignal::create();
    auto gateway = start_sim();
    auto feed = connect_ok(*gateway);
    const auto ids = wait_for_subscriptions(*gateway);
    feed.depth_rx.close();
    feed.trade_rx.close();
    feed.volume_rx.close();
    gateway->send(sim::market_depth(193, ids.depth, 0, 0, 1, 25.0, 100));
    gateway->send(sim::tick_by_tick_trade(193, ids.trades, 1718409600, 25.0, 100, "ARCA"));
    if (rt_volume_first) {
      gateway->send(sim::tick_string(ids.data, 48, "25;100;1;5000;25.01;false"));
    } else {
      gateway->send(sim::tick_size(193, ids.data, 8, 5000));
    }
    EXPECT_TRUE(logged(capture, "Depth receiver dropped for ABAT"));
    EXPECT_TRUE(logged(capture, "Trade receiver dropped for ABAT"));
    EXPECT_TRUE(logged(capture, rt_volume_first ? "RtVolume receiver dropped for ABAT"
                                                : "Volume receiver dropped for ABAT"));
    EXPECT_EQ(test::event_of(capture, "Depth receiver dropped for ABAT")->level, Level::Debug);
    for (const char* line :
         {"Market depth stream ended for ABAT", "Trade tick stream ended for ABAT",
          "RT Volume stream ended for ABAT"}) {
      EXPECT_TRUE(logged(capture, line)) << line;
    }
    EXPECT_FALSE(feed.depth_active->load());
    auto cancel = gateway->wait_for_request(out::kCancelMktDepth);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->request_id, ids.depth);
    EXPECT_TRUE(gateway->wait_for_request(out::kCancelTickByTickData));
    EXPECT_TRUE(gateway->wait_for_request(out::kCancelMktData));
    release();
  }
}

TEST_F(IbkrFeedTest, ContractDetailsWithoutAnAnswerSendNone) {
  struct Case {
    sim::ContractDetailsAnswer::Kind kind;
    std::string line;
  };
  const Case cases[] = {
      {sim::ContractDetailsAnswer::Kind::Records, "No contract details found for ABAT"},
      {sim::ContractDetailsAnswer::Kind::Error,
       "Failed to fetch contract details for ABAT: TWS error 200: No security definition has been "
       "found for the "
       "request"},
      {sim::ContractDetailsAnswer::Kind::Silent,  // the run ends while the request waits
       "Failed to fetch contract details for ABAT: the gateway connection was closed before the "
       "contract details "
       "arrived"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    capture->clear();
    signal = feed::ShutdownSignal::create();
    sim::GatewaySimConfig config;
    config.contract_details.kind = c.kind;
    auto gateway = start_sim(config);
    auto feed = connect_ok(*gateway);
    ASSERT_TRUE(gateway->wait_for_request(out::kReqContractData));
    if (c.kind == sim::ContractDetailsAnswer::Kind::Silent) {
      EXPECT_TRUE(test::receive_within(rt, feed.contract_rx, 50ms).timed_out);
      release();
    }
    EXPECT_TRUE(logged(capture, c.line));
    EXPECT_EQ(test::event_of(capture, c.line)->level, Level::Warn);
    auto item = test::next_item(rt, feed.contract_rx);
    ASSERT_TRUE(item.has_value());
    EXPECT_FALSE(item->has_value());
    EXPECT_TRUE(test::closes_within(rt, feed.contract_rx));
    if (c.kind != sim::ContractDetailsAnswer::Kind::Silent) release();
  }
}

// A connection lost in the middle of the run (a malformed message, or the gateway going away)
// shows up as one error line per subscription, then their end lines.
TEST_F(IbkrFeedTest, ALostConnectionEndsTheSubscriptionsWithItsReason) {
  const tarnwell::test::NoFolding no_folding;  // each of the repeated lines is checked
  for (bool malformed : {true, false}) {
    SCOPED_TRACE(malformed);
    capture->clear();
    signal = feed::ShutdownSignal::create();
    auto gateway = start_sim();
    auto feed = connect_ok(*gateway);
    wait_for_subscriptions(*gateway);
    if (malformed) {
      gateway->send({"12", "1", "bad-id"});
    } else {
      gateway->close_latest();
    }
    const std::string reason =
        malformed
            ? "malformed gateway message: message 12: request id is not an integer: \"bad-id\""
            : "the gateway closed the connection";
    EXPECT_TRUE(
        logged(capture, "Depth error for ABAT: the gateway connection was lost: " + reason));
    EXPECT_TRUE(
        logged(capture, "Trade tick error for ABAT: the gateway connection was lost: " + reason));
    EXPECT_TRUE(logged(
        capture, "RT Volume tick error for ABAT: the gateway connection was lost: " + reason));
    EXPECT_TRUE(logged(capture, "Market depth stream ended for ABAT"));
    EXPECT_FALSE(feed.depth_active->load());
    EXPECT_TRUE(test::closes_within(rt, feed.trade_rx));
    // The header only says DISCONNECTED: the reason goes on the status line.
    auto status = test::next_item(rt, feed.status_rx);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text, "the gateway connection was lost: " + reason);
    release();
  }
}

// A symbol switch connects again while the old connection still holds its id.
TEST_F(IbkrFeedTest, ANewRunWhileTheOldIdIsHeldTakesTheNextId) {
  auto gateway = start_sim();
  auto old_feed = connect_ok(*gateway);
  auto old_signal = std::move(signal);
  signal = feed::ShutdownSignal::create();
  auto feed = connect(args_for(*gateway), "ABAT");
  ASSERT_TRUE(feed.ok());
  EXPECT_EQ(gateway->start_api_client_ids(), (std::vector<std::int32_t>{1100, 1100, 1101}));
  EXPECT_TRUE(
      logged(capture, "Connected with alternate client_id=1101 (original 1100 was in use)"));
  old_signal.sender.send(true);
  release();
  EXPECT_TRUE(gateway->wait_for_live_sessions(0));
}

// The simulator's generated market through the real feed: a lively book, trades and volume.
TEST_F(IbkrFeedTest, GeneratedMarketFlowsThroughTheFeed) {
  sim::GatewaySimConfig config;
  config.lively_market = true;
  config.market_interval = 5ms;
  auto gateway = start_sim(config);
  auto feed = connect_ok(*gateway);
  std::size_t with_maker = 0, without = 0;
  for (int i = 0; i < 40; ++i) {
    auto row = test::next_item(rt, feed.depth_rx);
    ASSERT_TRUE(row);
    (row->exchange.empty() ? without : with_maker) += 1;
  }
  EXPECT_GT(with_maker, 0u);
  EXPECT_GT(without, 0u);
  auto trade = test::next_item(rt, feed.trade_rx);
  ASSERT_TRUE(trade);
  EXPECT_GT(trade->size, 0);
  bool saw_volume = false, saw_vwap = false;
  for (int i = 0; i < 10 && !(saw_volume && saw_vwap); ++i) {
    auto v = test::next_item(rt, feed.volume_rx);
    ASSERT_TRUE(v);
    saw_volume |= v->total_volume > 0 && v->vwap == 0;
    saw_vwap |= v->vwap > 0 && v->total_volume == 0;
  }
  EXPECT_TRUE(saw_volume && saw_vwap);
  release();
  EXPECT_TRUE(test::closes_within(rt, feed.depth_rx));
}

TEST_F(IbkrFeedTest, AFloodingGatewayReachesTheBookInOrderUntilTheRelease) {
  // The gateway writes as fast as the feed reads: depth rows arrive (positions in range, the
  // market makers' rows and the plain ones both), a stalled reader stalls the gateway, and the
  // release still ends the flood.
  sim::GatewaySimConfig config;
  config.lively_market = true;
  config.flood_market = true;
  config.socket_send_buffer = 64 * 1024;  // the gateway is held back sooner
  auto gateway = start_sim(config);
  auto feed = connect_ok(*gateway);
  // Trades and volume are taken as they come; depth is left alone at first.
  auto drain = [](auto rx) -> boost::asio::awaitable<void> {
    while (co_await rx.recv()) {
    }
  };
  core::spawn(rt.executor(), drain(std::move(feed.trade_rx)));
  core::spawn(rt.executor(), drain(std::move(feed.volume_rx)));
  // While nobody takes the depth rows the connection waits, and once the socket's buffers are
  // full the gateway waits too: what it queues for a client that does not read stays bounded.
  // Seen as the gateway looking for room many times over without writing one more message,
  // which holds however fast or loaded the machine is; the time limit only bounds a failure.
  std::uint64_t written = gateway->market_messages();
  std::uint64_t waits_since = gateway->flood_waits();
  const bool settled = test::wait_until(
      [&] {
        const std::uint64_t now_written = gateway->market_messages();
        const std::uint64_t waits = gateway->flood_waits();
        if (now_written != written) {
          written = now_written;
          waits_since = waits;
          return false;
        }
        return feed.depth_rx.queued() == feed::kDepthCapacity && waits - waits_since >= 50;
      },
      120s);
  EXPECT_TRUE(settled) << "the gateway went on queuing for a client that reads nothing";
  std::vector<book::DepthUpdate> rows;
  while (rows.size() < 20000) {
    std::vector<book::DepthUpdate> batch;
    auto got = core::block_on(rt.executor(), [&]() -> boost::asio::awaitable<bool> {
      co_return co_await feed.depth_rx.recv_batch(batch);
    }());
    ASSERT_TRUE(got);
    rows.insert(rows.end(), std::make_move_iterator(batch.begin()),
                std::make_move_iterator(batch.end()));
  }
  std::size_t with_maker = 0;
  for (const auto& row : rows) {
    ASSERT_GE(row.position, 0);
    ASSERT_LT(row.position, 10);
    with_maker += row.exchange.empty() ? 0 : 1;
  }
  EXPECT_GT(with_maker, 0u);
  EXPECT_LT(with_maker, rows.size());
  EXPECT_GE(gateway->market_messages(), rows.size());
  release();
  EXPECT_TRUE(test::closes_within(rt, feed.depth_rx));
}

// Error 317 voids the depth request's book: the rows placed before it (six bids at 999, an ask,
// one of the bids already deleted, one emptied by a size of 0) are removed through the depth
// channel, and the rows after it build the new book. No status is shown for a reset.
TEST_F(IbkrFeedTest, ADepthResetRemovesTheRowsPlacedBeforeIt) {
  auto gateway = start_sim();
  auto feed = connect_ok(*gateway);
  const auto ids = wait_for_subscriptions(*gateway);
  const int sv = 193;
  for (int position = 0; position < 6; ++position)
    gateway->send(sim::market_depth_l2(sv, ids.depth, position, "NSDQ", 0, 1, 999.0, 100));
  gateway->send(sim::market_depth(sv, ids.depth, 0, 0, 0, 1000.0, 50));
  gateway->send(sim::market_depth_l2(sv, ids.depth, 5, "NSDQ", 2, 1, 999.0, 0));
  gateway->send(sim::market_depth_l2(sv, ids.depth, 4, "NSDQ", 1, 1, 999.0, 0));
  gateway->send(sim::error_message(sv, ids.depth, 317,
                                   "Market depth data has been RESET. Please empty deep book "
                                   "contents before applying any new entries."));
  gateway->send(sim::market_depth_l2(sv, ids.depth, 0, "ARCA", 0, 1, 998.0, 300));
  gateway->send(sim::market_depth(sv, ids.depth, 0, 0, 0, 1001.0, 70));
  gateway->send(sim::market_depth(sv, ids.depth, 1, 0, 0, 1002.0, 80));  // the last row

  book::OrderBook book("ABAT");
  ASSERT_TRUE(apply_until(feed, book, [](const book::OrderBook& b) { return b.asks.count(1); }));
  ASSERT_EQ(book.bids.size(), 1u);
  EXPECT_EQ(book.bids.at(0).exchange, "ARCA");
  EXPECT_DOUBLE_EQ(book.bids.at(0).price, 998.0);
  ASSERT_EQ(book.asks.size(), 2u);
  EXPECT_DOUBLE_EQ(book.asks.at(0).price, 1001.0);
  EXPECT_TRUE(logged(capture,
                     "Depth error for ABAT: TWS error 317: Market depth data has been RESET. "
                     "Please empty deep book contents before applying any new entries."));
  EXPECT_TRUE(test::receive_within(rt, feed.status_rx, 50ms).timed_out);
  EXPECT_TRUE(feed.depth_active->load());
  release();
}

// The gateway's word on its link to IB: each line at its level; the flag false from 1100 until
// 1101 or 1102; on 1101 the rows go and depth, trades and volume are asked for again under new
// ids, with the same fields, and no cancel for the requests the gateway already dropped.
TEST_F(IbkrFeedTest, TheGatewaysLinkToIbShowsInTheFlagAndALossOfDataRenewsTheRequests) {
  const test::NoFolding no_folding;  // each of the repeated codes is checked
  auto gateway = start_sim();
  auto feed = connect_ok(*gateway);
  const auto ids = wait_for_subscriptions(*gateway);
  const int sv = 193;
  gateway->send(sim::market_depth(sv, ids.depth, 0, 0, 1, 25.0, 100));
  book::OrderBook book("ABAT");
  ASSERT_TRUE(apply_until(feed, book, [](const book::OrderBook& b) { return b.bids.size() == 1; }));

  // The status line shows every broken farm and a broken link until its OK or restored notice;
  // a link broken by either code shows the feed as not connected.
  const std::string us_broken = "TWS error 2103: Market data farm connection is broken:usfarm";
  const std::string cash_broken = "TWS error 2103: Market data farm connection is broken:cashfarm";
  const std::string server_link =
      "TWS error 2110: Connectivity between Trader Workstation and server is broken.";
  const std::string ib_link =
      "TWS error 1100: Connectivity between IB and Trader Workstation has "
      "been lost.";
  struct Step {
    std::int32_t code;
    const char* text;
    Level level;
    bool connected;
    std::optional<std::string> status;  // the status line's next text; none: unchanged
  };
  const Step steps[] = {
      {2103, "Market data farm connection is broken:usfarm", Level::Warn, true, us_broken},
      {2103, "Market data farm connection is broken:cashfarm", Level::Warn, true,
       us_broken + "; " + cash_broken},
      {2104, "Market data farm connection is OK:usfarm", Level::Info, true, cash_broken},
      // Not in the code table: an info line, nothing shown.
      {2108, "Market data farm connection is inactive but should be available upon demand.:usopt",
       Level::Info, true, std::nullopt},
      {502, "Couldn't connect to TWS.", Level::Info, true, std::nullopt},
      {2104, "Market data farm connection is OK:cashfarm", Level::Info, true, ""},
      {2105, "HMDS data farm connection is broken:ushmds", Level::Warn, true,
       "TWS error 2105: HMDS data farm connection is broken:ushmds"},
      {2106, "HMDS data farm connection is OK:ushmds", Level::Info, true, ""},
      {2157, "Sec-def data farm connection is broken:secdefnj", Level::Warn, true,
       "TWS error 2157: Sec-def data farm connection is broken:secdefnj"},
      {2158, "Sec-def data farm connection is OK:secdefnj", Level::Info, true, ""},
      {2110, "Connectivity between Trader Workstation and server is broken.", Level::Warn, false,
       server_link},
      {1100, "Connectivity between IB and Trader Workstation has been lost.", Level::Warn, false,
       server_link + "; " + ib_link},
      {1102, "Connectivity between IB and TWS has been restored - data maintained.", Level::Info,
       true, ""},
      {1100, "Connectivity between IB and Trader Workstation has been lost.", Level::Warn, false,
       ib_link},
      {1101, "Connectivity between IB and TWS has been restored - data lost.", Level::Warn, true,
       ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.code);
    capture->clear();
    gateway->send(sim::error_message(sv, -1, step.code, step.text));
    const std::string line = fmt::format("Gateway message: TWS error {}: {}", step.code, step.text);
    ASSERT_TRUE(logged(capture, line));
    EXPECT_EQ(test::event_of(capture, line)->level, step.level);
    EXPECT_EQ(feed.depth_active->load(), step.connected);
    if (!step.status) continue;
    // An unwanted text in between shows here as the wrong one.
    auto status = test::next_item(rt, feed.status_rx);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text, *step.status);
  }

  // The row of the dropped request goes first, then the same requests come under new ids.
  ASSERT_TRUE(apply_until(feed, book, [](const book::OrderBook& b) { return b.bids.empty(); }));
  for (int id : {out::kReqMktDepth, out::kReqTickByTickData, out::kReqMktData}) {
    SCOPED_TRACE(id);
    auto first = gateway->wait_for_request(id);
    auto again = gateway->wait_for_request(id, 5s, 1);
    ASSERT_TRUE(first && again);
    EXPECT_NE(again->request_id, first->request_id);
    auto fields = again->fields;
    const std::size_t id_at = id == out::kReqTickByTickData ? 1 : 2;
    fields.at(id_at) = first->fields.at(id_at);
    EXPECT_EQ(fields, first->fields);
  }
  const std::int32_t depth_again = gateway->wait_for_request(out::kReqMktDepth, 5s, 1)->request_id;
  const std::int32_t trades_again =
      gateway->wait_for_request(out::kReqTickByTickData, 5s, 1)->request_id;
  gateway->send(sim::market_depth(sv, depth_again, 0, 0, 1, 26.0, 200));
  ASSERT_TRUE(apply_until(feed, book, [](const book::OrderBook& b) { return b.bids.size() == 1; }));
  EXPECT_DOUBLE_EQ(book.bids.at(0).price, 26.0);
  gateway->send(sim::tick_by_tick_trade(sv, trades_again, 1718409600, 26.0, 10, "ARCA"));
  auto trade = test::next_item(rt, feed.trade_rx);
  ASSERT_TRUE(trade);
  EXPECT_DOUBLE_EQ(trade->price, 26.0);
  EXPECT_TRUE(feed.depth_active->load());

  release();
  EXPECT_TRUE(gateway->wait_for_live_sessions(0));  // everything the feed wrote has been read
  for (const auto& m : gateway->received()) {
    EXPECT_NE(m.message_id, out::kCancelMktDepth);
    EXPECT_NE(m.message_id, out::kCancelTickByTickData);
    EXPECT_NE(m.message_id, out::kCancelMktData);
  }
}

// A depth request the gateway refuses shows the gateway's text with the book, until rows come.
TEST_F(IbkrFeedTest, ARefusedDepthRequestShowsTheGatewaysText) {
  const sim::Refusal refusals[] = {
      {309, "Max number (3) of market depth requests has been reached"},
      {200, "No security definition has been found for the request"},
      {10092, "Deep market data is not supported for this combination of security/exchange"},
      {354, "Requested market data is not subscribed."},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.code);
    capture->clear();
    signal = feed::ShutdownSignal::create();
    sim::GatewaySimConfig config;
    config.refuse_depth = refusal;
    auto gateway = start_sim(config);
    auto feed = connect_ok(*gateway);
    auto status = test::next_item(rt, feed.status_rx);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text, fmt::format("TWS error {}: {}", refusal.code, refusal.text));
    EXPECT_TRUE(feed.depth_active->load());
    const auto ids = wait_for_subscriptions(*gateway);
    gateway->send(sim::market_depth(193, ids.depth, 0, 0, 1, 25.0, 100));
    EXPECT_TRUE(test::next_item(rt, feed.depth_rx).has_value());
    status = test::next_item(rt, feed.status_rx);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text, "");
    release();
  }
}

// What a gateway reports broken as it accepts us shows from the start, before the refusal of the
// depth request, and stays after the rows that end the refusal, until its OK notice.
TEST_F(IbkrFeedTest, NoticesHeldAtStartUpShowWithTheBookFromTheStart) {
  sim::GatewaySimConfig config;
  config.startup_notices = false;  // their OK notices would end the broken ones at once
  config.notices_before_ready = {{2103, "Market data farm connection is broken:usfarm"},
                                 {1100, "Connectivity between IB and TWS has been lost."}};
  config.refuse_depth =
      sim::Refusal{309, "Max number (3) of market depth requests has been reached"};
  auto gateway = start_sim(config);
  auto feed = connect_ok(*gateway);
  EXPECT_FALSE(feed.depth_active->load());
  const std::string notices =
      "TWS error 2103: Market data farm connection is broken:usfarm; TWS error 1100: "
      "Connectivity between IB and TWS has been lost.";
  const std::string refusal =
      "TWS error 309: Max number (3) of market depth requests has been reached";
  const std::string notices_and_refusal = fmt::format("{}; {}", notices, refusal);
  const auto ids = wait_for_subscriptions(*gateway);
  for (const std::string& expected : {notices, notices_and_refusal}) {
    auto status = test::next_item(rt, feed.status_rx);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text, expected);
  }
  gateway->send(sim::market_depth(193, ids.depth, 0, 0, 1, 25.0, 100));
  EXPECT_TRUE(test::next_item(rt, feed.depth_rx).has_value());
  gateway->send(sim::error_message(193, -1, 1102,
                                   "Connectivity between IB and TWS has been "
                                   "restored - data maintained."));
  gateway->send(sim::error_message(193, -1, 2104, "Market data farm connection is OK:usfarm"));
  for (const std::string& expected : {notices,
                                      std::string("TWS error 2103: Market data farm "
                                                  "connection is broken:usfarm"),
                                      std::string()}) {
    auto status = test::next_item(rt, feed.status_rx);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text, expected);
  }
  EXPECT_TRUE(feed.depth_active->load());
  release();
}

// A gateway that reports its link broken and then closes, at every start-up: its notice is the
// only word of why, and it stays in the error the client ids end with.
TEST_F(IbkrFeedTest, AStartUpClosedAfterANoticeKeepsTheNoticeInItsError) {
  sim::GatewaySimConfig config;
  config.startup_closes = 10;
  config.notices_before_close = {
      {2110, "Connectivity between Trader Workstation and server is broken."}};
  auto gateway = start_sim(config);
  auto feed = connect(args_for(*gateway));
  ASSERT_FALSE(feed.ok());
  EXPECT_EQ(feed.error().message,
            "gateway closed the connection during start-up of client id 1109 (early eof) after "
            "its notice TWS error 2110: Connectivity between Trader Workstation and server is "
            "broken.");
  EXPECT_EQ(gateway->start_api_client_ids().size(), 10u);
}

// Only a close with nothing said, or the conflict's code or words, moves on to the next client
// id; a start-up the gateway ended with another error ends at once with that error.
TEST_F(IbkrFeedTest, AStartUpEndedWithAnotherErrorIsNoConflict) {
  struct Case {
    std::int32_t code;
    std::string text;
    bool conflict;
  };
  const Case cases[] = {
      {502,
       "Couldn't connect to TWS. Confirm that \"Enable ActiveX and Socket Clients\" is enabled "
       "and connection port is the same as \"Socket Port\" on the TWS \"Edit->Global "
       "Configuration...->API->Settings\" menu.",
       false},
      {504, "Not connected", false},
      {326, "Unable to connect as the client id is already in use.", true},
      {507, "The client id is already in use", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    capture->clear();
    sim::GatewaySimConfig config;
    config.conflicts = 1;
    config.conflict_code = c.code;
    config.conflict_text = c.text;
    auto gateway = start_sim(config);
    auto feed = connect(args_for(*gateway));
    if (c.conflict) {
      ASSERT_TRUE(feed.ok()) << feed.error().message;
      EXPECT_EQ(gateway->start_api_client_ids(), (std::vector<std::int32_t>{1100, 1101}));
      wait_for_subscriptions(*gateway);
      release();
      signal = feed::ShutdownSignal::create();
      continue;
    }
    ASSERT_FALSE(feed.ok());
    EXPECT_THAT(feed.error().message, HasSubstr(fmt::format("TWS error {}: {}", c.code, c.text)));
    EXPECT_EQ(feed.error().message.find("early eof"), std::string::npos);
    EXPECT_EQ(gateway->start_api_client_ids(), (std::vector<std::int32_t>{1100}));
    EXPECT_EQ(test::count_logged(capture, "Client ID 1100 in use, trying 1101"), 0u);
  }
}

// A gateway whose connection stays up while nothing comes from it: asked for its clock, then
// shown as not connected (the connection stays open, the clock asked for again), and shown
// connected again by the first thing it sends. The start-up before it keeps no time limit.
TEST_F(IbkrFeedTest, ASilentGatewayIsAskedForItsClockAndShownNotConnectedUntilHeard) {
  sim::GatewaySimConfig config;
  config.answer_current_time = false;
  config.hold_startups = true;
  auto gateway = start_sim(config);
  ibkr::FeedOptions options;
  options.liveness = {50ms, 100ms};
  auto connecting =
      std::async(std::launch::async, [&] { return connect(args_for(*gateway), "ABAT", options); });
  ASSERT_TRUE(gateway->wait_for_request(out::kStartApi));
  // Held far longer than a probe and its answer would take: the start-up still waits.
  EXPECT_EQ(connecting.wait_for(300ms), std::future_status::timeout);
  gateway->release_startups();
  auto result = connecting.get();
  ASSERT_TRUE(result.ok()) << result.error().message;
  auto feed = std::move(result).value();
  auto probe = gateway->wait_for_request(out::kReqCurrentTime);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->fields, (sim::Fields{"49", "1"}));
  EXPECT_TRUE(test::wait_until([&] { return !feed.depth_active->load(); }));
  const std::string at = "127.0.0.1:" + std::to_string(gateway->port());
  auto silent = event_starting("Nothing from the gateway at " + at + " for ");
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->level, Level::Warn);
  EXPECT_TRUE(gateway->wait_for_request(out::kReqCurrentTime, 5s, 1));  // asked again
  EXPECT_TRUE(gateway->wait_for_live_sessions(1));

  // The gateway recovers: it speaks, and from now on it answers the clock too, so the flag stays
  // up however late the test looks at it.
  const auto ids = wait_for_subscriptions(*gateway);
  gateway->answer_current_time(true);
  gateway->send(sim::market_depth(193, ids.depth, 0, 0, 1, 25.0, 100));
  EXPECT_TRUE(test::next_item(rt, feed.depth_rx).has_value());
  EXPECT_TRUE(test::wait_until([&] { return feed.depth_active->load(); }));
  auto heard = event_starting("The gateway at " + at + " answers again after ");
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->level, Level::Info);
  release();
}

// Silence is no whole message: a gateway that sends a byte of one now and then is still asked
// for its clock and shown as not connected.
TEST_F(IbkrFeedTest, AGatewayDribblingAMessageThatNeverEndsCountsAsSilent) {
  sim::GatewaySimConfig config;
  config.answer_current_time = false;
  auto gateway = start_sim(config);
  ibkr::FeedOptions options;
  options.liveness = {100ms, 100ms};
  auto feed = connect_ok(*gateway, options);
  wait_for_subscriptions(*gateway);
  gateway->send_raw(std::string("\0\0\x03\xe8", 4));  // a 1000-byte message begins
  bool shown_silent = false;
  for (int i = 0; i < 150 && !shown_silent; ++i) {  // a byte every 20 ms, for 3 s at the most
    gateway->send_raw("x");
    std::this_thread::sleep_for(20ms);
    shown_silent = !feed.depth_active->load();
  }
  EXPECT_TRUE(shown_silent);
  EXPECT_TRUE(gateway->wait_for_request(out::kReqCurrentTime, 1s));
  release();
}

// A quiet gateway that answers the clock stays shown as connected.
TEST_F(IbkrFeedTest, AQuietGatewayThatAnswersItsClockStaysConnected) {
  auto gateway = start_sim();
  ibkr::FeedOptions options;
  options.liveness = {30ms, 5s};
  auto feed = connect_ok(*gateway, options);
  EXPECT_TRUE(gateway->wait_for_request(out::kReqCurrentTime, 5s, 2));
  EXPECT_TRUE(feed.depth_active->load());
  for (const auto& e : capture->events())
    EXPECT_EQ(e.message.rfind("Nothing from the gateway", 0), std::string::npos) << e.message;
  release();
}
