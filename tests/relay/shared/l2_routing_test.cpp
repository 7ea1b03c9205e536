// Relay messages through route_l2_message into real channels.
#include "relay/shared/l2_routing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace tarnwell;

// `pair` is declared before `tx` and `rx`, so it is built first and the two references name its
// halves.
struct Channels {
  std::pair<relay::RelaySenders, relay::RelayClientHandle> pair = relay::make_relay_channels();
  relay::RelaySenders& tx = pair.first;
  relay::RelayClientHandle& rx = pair.second;

  // Drives the whole routing on a fresh io_context and returns its bool: true once handed on,
  // false when the receiving channel is gone.
  bool route(wire::L2Message m) { return finish(relay::route_l2_message(std::move(m), tx)); }

  // Drains every record still queued and keeps only the newest; empty when nothing is queued.
  template <class T>
  static std::optional<T> last_queued(core::Receiver<T>& rx) {
    std::optional<T> last;
    while (auto item = rx.try_receive()) last = std::move(item);
    return last;
  }

  // io.run() returns once the spawned coroutine has finished; `result` keeps false if it never
  // assigns.
  static bool finish(asio::awaitable<bool> wait) {
    asio::io_context io;
    bool result = false;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result = co_await std::move(wait); }, asio::detached);
    io.run();
    return result;
  }
};

// Only the exact lower-case "bid" gives Bid; "Bid", "BID", "bids" and "" all give Ask. Operation
// 0, 1 and 2 give Insert, Update and Delete; 5 and -1 fall to Update.
TEST(L2Routing, DepthSideAndOperation) {
  struct Case {
    const char* side;
    std::int32_t operation;
    book::Side want_side;
    book::DepthOperation want_operation;
  };
  using enum book::Side;
  using enum book::DepthOperation;
  const Case cases[] = {{"bid", 0, Bid, Insert},  {"Bid", 1, Ask, Update},  {"BID", 2, Ask, Delete},
                        {"bids", 5, Ask, Update}, {"ask", -1, Ask, Update}, {"", 0, Ask, Insert}};
  Channels c;
  for (const auto& k : cases) {
    // Each case is read back at once, so the depth queue never holds more than one record here.
    ASSERT_TRUE(c.route(wire::Depth{"OTHER", 4, k.operation, k.side, 1.5, 10, "ARCA"}));
    auto u = c.rx.depth_rx.try_receive();
    ASSERT_TRUE(u.has_value()) << k.side;
    EXPECT_EQ(u->side, k.want_side) << k.side;
    EXPECT_EQ(u->operation, k.want_operation) << k.operation;
    EXPECT_EQ(u->exchange, "ARCA");
  }
}

TEST(L2Routing, TextsSurviveTheTripShortAndLong) {
  Channels c;
  // 200 characters is past any small-string inline buffer, so the long texts must travel on the
  // heap.
  const std::string long_text(200, 'x');
  ASSERT_TRUE(c.route(wire::Trade{"ABAT", "09:30:00", 4.2, 7, "IEX"}));
  ASSERT_TRUE(c.route(wire::Trade{"ABAT", long_text, 4.2, 7, long_text}));
  // The contract channel carries optionals: this record arrives as a held value with long_name
  // "AB" and industry the long text.
  ASSERT_TRUE(c.route(wire::ContractInfo{"ABAT", "AB", long_text, ""}));
  ASSERT_TRUE(c.route(wire::DepthStatus{"ABAT", "ok"}));
  // An empty status text comes through as empty, not dropped.
  ASSERT_TRUE(c.route(wire::DepthStatus{"ABAT", ""}));
  ASSERT_TRUE(c.route(wire::Luld{"ABAT", 5.5, 4.5, std::string("indicator")}));
  ASSERT_TRUE(c.route(wire::RtVolume{"ABAT", 1000.0, 4.25}));
  {
    // Trades come out in the order they were routed.
    auto t1 = c.rx.trade_rx.try_receive();
    auto t2 = c.rx.trade_rx.try_receive();
    ASSERT_TRUE(t1 && t2);
    EXPECT_EQ(t1->time, "09:30:00");
    EXPECT_EQ(t1->exchange, "IEX");
    EXPECT_EQ(t2->time, long_text);
    auto contract = c.rx.contract_rx.try_receive();
    ASSERT_TRUE(contract && contract->has_value());
    EXPECT_EQ((*contract)->long_name, "AB");
    EXPECT_EQ((*contract)->industry, long_text);
    EXPECT_EQ(c.rx.status_rx.try_receive()->text, "ok");
    EXPECT_EQ(c.rx.status_rx.try_receive()->text, "");
    auto bands = c.rx.luld_rx.try_receive();
    ASSERT_TRUE(bands);
    EXPECT_DOUBLE_EQ(bands->limit_up, 5.5);
    EXPECT_DOUBLE_EQ(bands->limit_down, 4.5);
    EXPECT_DOUBLE_EQ(c.rx.volume_rx.try_receive()->vwap, 4.25);
  }
}

// Bid levels come first, then ask levels, each in listed order: sizes read 1, 2, 3, 4, 5. Every
// level is an Insert, and the side comes from each level's own text.
TEST(L2Routing, SnapshotIsBidsThenAsksAsInsertsBySideText) {
  Channels c;
  wire::Snapshot s{"ABAT",
                   {{0, "bid", 4.2, 1, "A"}, {1, "bid", 4.1, 2, "B"}, {2, "ask", 4.0, 3, "C"}},
                   {{0, "ask", 4.3, 4, "D"}, {1, "ask", 4.4, 5, ""}}};
  ASSERT_TRUE(c.route(s));
  std::vector<book::DepthUpdate> got;
  while (auto u = c.rx.depth_rx.try_receive()) got.push_back(*u);
  ASSERT_EQ(got.size(), 5u);
  const std::vector<std::int64_t> sizes{1, 2, 3, 4, 5};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].size, sizes[i]);
    EXPECT_EQ(got[i].operation, book::DepthOperation::Insert);
  }
  EXPECT_EQ(got[2].side, book::Side::Ask);  // listed under bids, but its own side says ask
  // An empty snapshot still reports success and queues nothing.
  ASSERT_TRUE(c.route(wire::Snapshot{"ABAT", {}, {}}));
  EXPECT_EQ(c.rx.depth_rx.queued(), 0u);
}

// A Depth to a closed depth channel reports false, while a Snapshot, ContractInfo, DepthStatus and
// Luld to their closed channels still report true. Trade and RtVolume report false only once their
// own channels are closed.
TEST(L2Routing, GoneReceivers) {
  Channels c;
  c.rx.depth_rx.close();
  c.rx.contract_rx.close();
  c.rx.status_rx.close();
  c.rx.luld_rx.close();
  EXPECT_FALSE(c.route(wire::Depth{"ABAT", 0, 0, "bid", 1, 1, ""}));
  EXPECT_TRUE(c.route(wire::Snapshot{"ABAT", {{0, "bid", 1, 1, ""}, {1, "bid", 1, 1, ""}}, {}}));
  EXPECT_TRUE(c.route(wire::ContractInfo{"ABAT", "", "", ""}));
  EXPECT_TRUE(c.route(wire::DepthStatus{"ABAT", "x"}));
  EXPECT_TRUE(c.route(wire::Luld{"ABAT", 1, 1, std::nullopt}));
  EXPECT_TRUE(c.route(wire::Trade{"ABAT", "t", 1, 1, ""}));
  c.rx.trade_rx.close();
  c.rx.volume_rx.close();
  EXPECT_FALSE(c.route(wire::Trade{"ABAT", "t", 1, 1, ""}));
  EXPECT_FALSE(c.route(wire::RtVolume{"ABAT", 1, 1}));
}

// The frame-free path takes depth updates and trades while their channel has room; a full
// channel leaves the record, built once and whole, to the wait, and any other kind waits too.
TEST(L2Routing, TheQuickPathTakesWhatFitsAndLeavesTheRestWhole) {
  Channels c;
  const std::string venue(40, 'v');  // longer than a short string's inline room
  const std::string time(40, 't');
  // Fills the depth channel to capacity through the quick path; every record reports true at once.
  for (std::size_t i = 0; i < feed::kDepthCapacity; ++i) {
    wire::L2Message m = wire::Depth{"ABAT", 1, 0, "bid", 1.5, 10, venue};
    ASSERT_EQ(relay::start_route_l2_message(m, c.tx).now, std::optional<bool>(true));
  }
  for (std::size_t i = 0; i < feed::kTradeCapacity; ++i) {
    wire::L2Message m = wire::Trade{"ABAT", time, 4.2, 7, venue};
    ASSERT_EQ(relay::start_route_l2_message(m, c.tx).now, std::optional<bool>(true));
  }

  // Both channels are now full, so neither record fits and each `now` is empty.
  wire::L2Message depth = wire::Depth{"ABAT", 2, 1, "ask", 1.6, 20, venue};
  wire::L2Message trade = wire::Trade{"ABAT", time, 4.3, 8, venue};
  auto depth_routing = relay::start_route_l2_message(depth, c.tx);
  auto trade_routing = relay::start_route_l2_message(trade, c.tx);
  EXPECT_EQ(depth_routing.now, std::nullopt);
  EXPECT_EQ(trade_routing.now, std::nullopt);

  // Other kinds wait too; a wait dropped unawaited sends nothing.
  wire::L2Message volume = wire::RtVolume{"ABAT", 100, 4.2};
  wire::L2Message status = wire::DepthStatus{"ABAT", "ok"};
  // The volume and status channels are empty, yet `now` is still empty for them.
  EXPECT_EQ(relay::start_route_l2_message(volume, c.tx).now, std::nullopt);
  EXPECT_EQ(relay::start_route_l2_message(status, c.tx).now, std::nullopt);
  EXPECT_EQ(c.rx.volume_rx.queued(), 0u);
  EXPECT_EQ(c.rx.status_rx.queued(), 0u);

  // With room again the held records go through whole.
  ASSERT_TRUE(c.rx.depth_rx.try_receive().has_value());
  ASSERT_TRUE(Channels::finish(std::move(depth_routing.wait)));
  // The drain passes over the older queued records; the newest must be the held one, with size 20
  // and the full 40-character venue.
  const auto last = Channels::last_queued(c.rx.depth_rx);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->exchange, venue);
  EXPECT_EQ(last->size, 20);

  ASSERT_TRUE(c.rx.trade_rx.try_receive().has_value());
  ASSERT_TRUE(Channels::finish(std::move(trade_routing.wait)));
  const auto last_trade = Channels::last_queued(c.rx.trade_rx);
  ASSERT_TRUE(last_trade.has_value());
  EXPECT_EQ(last_trade->time, time);
  EXPECT_EQ(last_trade->exchange, venue);
  EXPECT_EQ(last_trade->size, 8);

  c.rx.depth_rx.close();
  wire::L2Message gone = wire::Depth{"ABAT", 0, 0, "bid", 1, 1, ""};
  // A closed receiver is reported as false at once, with no wait.
  EXPECT_EQ(relay::start_route_l2_message(gone, c.tx).now, std::optional<bool>(false));
}

}  // namespace
