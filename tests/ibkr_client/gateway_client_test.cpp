// The TWS API connection against the gateway simulator: start-up, dispatch by request id,
// cancels, close, and what bad input from the gateway does.
#include "ibkr_client/gateway_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "gateway-sim/gateway_sim.hpp"
#include "ibkr/feed_test_support.hpp"
#include "support/tcp_keepalive_check.hpp"

using namespace tarnwell;
using namespace tarnwell::ibkr_client;
using namespace std::chrono_literals;
namespace sim = tarnwell::gateway_sim;
namespace asio = boost::asio;
using ::testing::HasSubstr;

namespace {

// Each test gets its own runtime with three threads and a capture installed before it; capture is
// declared before rt, so it is built first and destroyed after the runtime.
class GatewayClientTest : public ::testing::Test {
 protected:
  // A failed start is recorded as a non-fatal failure, and the simulator is then taken out of the
  // result either way.
  std::unique_ptr<sim::GatewaySim> start_sim(sim::GatewaySimConfig config = {}) {
    auto started = sim::GatewaySim::start(std::move(config));
    EXPECT_TRUE(started.ok());
    return std::move(started).value();
  }

  // Runs the connect coroutine to completion on the runtime. It returns the whole ConnectResult,
  // so failing cases can check both the client's error and what the gateway said.
  ConnectResult connect(const std::string& address, std::int32_t client_id = 1) {
    return test::run(rt, GatewayClient::connect(rt.executor(), address, client_id));
  }
  // On failure this records the error message and returns nullptr, which is why callers
  // ASSERT_TRUE(client) before any use.
  ClientHandle connect_to(const sim::GatewaySim& gateway, std::int32_t client_id = 1) {
    auto c = connect(address_of(gateway), client_id).client;
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
    return c.ok() ? std::move(c).value() : nullptr;
  }
  // Addresses are host:port text; the start-up test shows a missing port and an out-of-range port
  // both being rejected.
  static std::string address_of(const sim::GatewaySim& gateway) {
    return "127.0.0.1:" + std::to_string(gateway.port());
  }

  // The next item of a stream: outer nothing on a timeout, inner nothing at the end.
  template <class Item>
  std::optional<std::optional<Item>> next_of(Subscription<Item>& sub,
                                             std::chrono::milliseconds timeout = 5s) {
    // next() runs on its own strand, and the test thread blocks on the future. So a stream that
    // stays quiet gives an outer nullopt after the timeout, while an ended stream gives an inner
    // nullopt.
    auto future = asio::co_spawn(asio::make_strand(rt.executor()), sub.next(), asio::use_future);
    if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // A missing item, an ended stream or another alternative records one failure and returns a
  // default Alt. The test then goes on, and its field checks fail against default values.
  template <class Item, class Alt>
  Alt next_as(Subscription<Item>& sub) {
    auto item = next_of(sub);
    EXPECT_TRUE(item && *item && std::holds_alternative<Alt>(**item)) << "unexpected stream item";
    if (!item || !*item || !std::holds_alternative<Alt>(**item)) return Alt{};
    return std::get<Alt>(std::move(**item));
  }

  std::shared_ptr<core::Capture> capture = core::install_capture();
  core::Runtime rt{3};
};

const Contract kAbat = stock_contract("ABAT");

}  // namespace

// The configured version, next id and accounts come back through the client's accessors.
// start_api_client_ids shows that the id 42 passed to connect_to reached the gateway.
TEST_F(GatewayClientTest, ConnectsAndLearnsTheSession) {
  sim::GatewaySimConfig config;
  config.server_version = 176;
  config.next_valid_id = 31;
  config.managed_accounts = "DU111,DU222";
  auto gateway = start_sim(config);
  auto client = connect_to(*gateway, 42);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->server_version(), 176);
  EXPECT_EQ(client->connection_time(), "20240614 13:30:00 UTC");
  EXPECT_EQ(client->next_valid_id(), 31);
  EXPECT_EQ(client->managed_accounts(), "DU111,DU222");
  EXPECT_EQ(gateway->start_api_client_ids(), std::vector<std::int32_t>{42});
  EXPECT_TRUE(gateway->wait_for_live_sessions(1));
  // A gateway host that vanishes (a half-open connection) is found by the system's probes.
  EXPECT_EQ(test::keepalive_of_connections_to(gateway->port()),
            std::vector<test::KeepAliveSettings>{test::kFeedKeepAlive});
  // The sessions count dropping to zero shows that releasing the handle closed the socket at the
  // gateway.
  client.reset();  // the last holder gone closes the connection
  EXPECT_TRUE(gateway->wait_for_live_sessions(0));
}

TEST_F(GatewayClientTest, StartUpFailuresNameTheirCause) {
  // Binding an acceptor to port 0 lets the system pick a free port. The acceptor closes at the end
  // of the block, so nothing listens there when the "nothing listening" case connects.
  std::uint16_t free_port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    free_port = probe.local_endpoint().port();
  }
  sim::GatewaySimConfig conflict;
  conflict.conflicts = 1;
  sim::GatewaySimConfig closes;
  closes.startup_closes = 1;
  auto conflicting = start_sim(conflict);
  auto closing = start_sim(closes);
  // holding keeps client id 5 in a live session, so the third case collides with a real session
  // rather than a configured conflict.
  auto holding = start_sim();
  auto held = connect_to(*holding, 5);

  // What the gateway said is kept apart from the text around it, which names the address.
  const std::string in_use = "TWS error 326: " + sim::GatewaySimConfig{}.conflict_text;
  // Every string in parts must appear in the error message. gateway_said holds only the gateway's
  // own words, and it is empty where the failure happens before the gateway says anything.
  struct Case {
    const char* what;
    std::string address;
    std::int32_t client_id;
    std::vector<std::string> parts;
    std::string gateway_said;
  };
  const Case cases[] = {
      {"error 326",
       address_of(*conflicting),
       1,
       {"gateway refused client id 1", "326", "already in use"},
       in_use},
      {"close during start-up", address_of(*closing), 1, {"early eof"}, "early eof"},
      {"id held by a live session", address_of(*holding), 5, {"326"}, in_use},
      {"nothing listening",
       "127.0.0.1:" + std::to_string(free_port),
       1,
       {"connecting to the gateway at 127.0.0.1:" + std::to_string(free_port) + " failed"},
       ""},
      {"no port", "127.0.0.1", 1, {"invalid gateway address"}, ""},
      {"bad port", "127.0.0.1:70000", 1, {"bad port"}, ""},
  };
  for (const auto& c : cases) {
    auto result = connect(c.address, c.client_id);
    ASSERT_FALSE(result.client.ok()) << c.what;
    for (const auto& part : c.parts)
      EXPECT_THAT(result.client.error().message, HasSubstr(part)) << c.what;
    EXPECT_EQ(result.gateway_said, c.gateway_said) << c.what;
  }
  // The refusal is per id: the same gateway still accepts id 6 while id 5 is held.
  EXPECT_TRUE(connect(address_of(*holding), 6).client.ok());  // another id is fine
}

TEST_F(GatewayClientTest, MessagesReachTheStreamOfTheirRequest) {
  auto gateway = start_sim();
  auto client = connect_to(*gateway);
  auto depth = client->market_depth(kAbat, 10, true);
  auto data = client->market_data(kAbat, "233", false, false);
  ASSERT_TRUE(depth.ok() && data.ok());
  const auto depth_req = gateway->wait_for_request(outgoing::kReqMktDepth);
  const auto data_req = gateway->wait_for_request(outgoing::kReqMktData);
  ASSERT_TRUE(depth_req && data_req);
  EXPECT_EQ(depth_req->request_id, depth->request_id());
  EXPECT_EQ(data_req->request_id, data->request_id());
  // sv is the version handed to each simulator builder. d and m are the ids the client assigned,
  // and they are checked above against what the gateway received.
  const int sv = 193, d = depth->request_id(), m = data->request_id();

  gateway->send(sim::market_depth_l2(sv, d, 0, "ARCA", 0, 1, 25.10, 300));
  gateway->send(sim::tick_size(sv, m, 8, 5000));
  // The depth stream takes only depth rows, notices and errors for its id, so a tick for d
  // vanishes. An id the client never issued, like 999, is ignored too.
  gateway->send(sim::tick_size(sv, d, 8, 1));  // wrong kind for a depth stream: dropped
  gateway->send(sim::market_depth(sv, 999, 0, 0, 1, 25.0, 100));  // no such request: dropped
  // The connection-wide -1 message must not surface on either stream; the 50ms check at the end
  // confirms that nothing extra arrived.
  gateway->send(sim::error_message(sv, -1, 2104, "Market data farm connection is OK:usfarm"));
  gateway->send(sim::error_message(sv, d, 2152, "Exchanges - Depth: IEX; Top: BYX"));
  gateway->send(sim::error_message(sv, d, 317, "Market depth data has been RESET"));
  gateway->send(sim::market_depth(sv, d, 1, 1, 0, 25.12, 200));
  gateway->send(sim::tick_string(m, 48, "25.1;100;1;5100;25.05;false"));

  // Each stream keeps the order in which its own messages were sent. 2152 arrives as a
  // GatewayNotice, and 317 arrives as a StreamError whose text is prefixed with "TWS error 317: ".
  EXPECT_EQ((next_as<DepthItem, MarketDepthL2Row>(*depth).market_maker), "ARCA");
  auto notice = next_as<DepthItem, GatewayNotice>(*depth);
  EXPECT_EQ(notice.code, 2152);
  EXPECT_EQ(notice.message, "Exchanges - Depth: IEX; Top: BYX");
  auto error = next_as<DepthItem, StreamError>(*depth);
  EXPECT_EQ(error.code, 317);
  EXPECT_EQ(error.text, "TWS error 317: Market depth data has been RESET");
  EXPECT_EQ((next_as<DepthItem, MarketDepthRow>(*depth).position), 1);
  EXPECT_DOUBLE_EQ((next_as<MarketDataItem, TickSize>(*data).size), 5000);
  EXPECT_EQ((next_as<MarketDataItem, TickString>(*data).value), "25.1;100;1;5100;25.05;false");
  EXPECT_FALSE(next_of(*depth, 50ms).has_value());  // nothing else arrived
}

// With kRows at five times kStreamCapacity, every row is sent before any read. The reader
// therefore has to wait on the full stream instead of dropping rows, and the 2103 notice queues
// behind all of them.
TEST_F(GatewayClientTest, AFullStreamHoldsTheReaderBackWithoutLosingItems) {
  auto gateway = start_sim();
  auto client = connect_to(*gateway);
  auto depth = client->market_depth(kAbat, 10, true);
  ASSERT_TRUE(depth.ok());
  ASSERT_TRUE(gateway->wait_for_request(outgoing::kReqMktDepth));
  constexpr int kRows = 5 * static_cast<int>(kStreamCapacity);
  for (int i = 0; i < kRows; ++i)
    gateway->send(sim::market_depth(193, depth->request_id(), i, 0, 1, 25.0, 100));
  // A connection-wide notice for the status line waits its turn too.
  gateway->send(sim::error_message(193, -1, 2103, "Market data farm connection is broken:usfarm"));
  // The pause lets the reader fill the stream before draining begins, so the waiting path is what
  // gets exercised.
  std::this_thread::sleep_for(50ms);  // let the reader meet the full stream
  for (int i = 0; i < kRows; ++i)
    ASSERT_EQ((next_as<DepthItem, MarketDepthRow>(*depth).position), i);
  EXPECT_EQ((next_as<DepthItem, OpenNoticesText>(*depth).text),
            "TWS error 2103: Market data farm connection is broken:usfarm");
}

// The three subscriptions die at the closing brace of the block. Their ids are saved first, so
// each cancel can be matched to its request.
TEST_F(GatewayClientTest, DroppingASubscriptionCancelsItAtTheGateway) {
  auto gateway = start_sim();
  auto client = connect_to(*gateway);
  std::int32_t ids[3];
  {
    auto depth = client->market_depth(kAbat, 10, true);
    auto trades = client->tick_by_tick(kAbat, "AllLast", 0, false);
    auto data = client->market_data(kAbat, "233", false, false);
    ASSERT_TRUE(depth.ok() && trades.ok() && data.ok());
    ids[0] = depth->request_id();
    ids[1] = trades->request_id();
    ids[2] = data->request_id();
  }
  // Expected fields of each cancel message, with the dropped subscription's request id at the
  // position the gateway sees.
  const std::pair<int, std::vector<std::string>> cancels[] = {
      {outgoing::kCancelMktDepth, {"11", "1", std::to_string(ids[0]), "1"}},
      {outgoing::kCancelTickByTickData, {"98", std::to_string(ids[1])}},
      {outgoing::kCancelMktData, {"2", "1", std::to_string(ids[2])}},
  };
  for (const auto& [id, fields] : cancels) {
    auto cancel = gateway->wait_for_request(id);
    ASSERT_TRUE(cancel) << id;
    EXPECT_EQ(cancel->fields, fields);
  }
  // Late data for a cancelled request is dropped; the connection goes on.
  gateway->send(sim::market_depth(193, ids[0], 0, 0, 1, 25.0, 100));
  // A request answered after the late depth row shows that the connection kept working. The
  // simulator's default answer is a single record.
  auto details = test::run(rt, client->contract_details(kAbat));
  ASSERT_TRUE(details.ok());
  ASSERT_EQ(details->size(), 1u);
  EXPECT_EQ(details->front().long_name, "ABAT Holdings Inc");
}

// Each case gets a fresh simulator configured with its answer. A nullopt record count means the
// request must fail with the given text.
TEST_F(GatewayClientTest, ContractDetailsAnswers) {
  sim::ContractRecord first, second;
  second.long_name = "Second Listing";
  struct Case {
    sim::ContractDetailsAnswer answer;
    std::optional<std::size_t> records;  // nothing: the request fails
    std::string error;
  };
  Case cases[] = {
      {{sim::ContractDetailsAnswer::Kind::Records, {first, second}}, 2, ""},
      {{sim::ContractDetailsAnswer::Kind::Records, {}}, 0, ""},
      {{sim::ContractDetailsAnswer::Kind::Error, {}},
       std::nullopt,
       "TWS error 200: No security definition has been found for the request"},
  };
  for (auto& c : cases) {
    sim::GatewaySimConfig config;
    config.contract_details = c.answer;
    auto gateway = start_sim(config);
    auto client = connect_to(*gateway);
    auto details = test::run(rt, client->contract_details(kAbat));
    if (c.records) {
      ASSERT_TRUE(details.ok()) << details.error().message;
      EXPECT_EQ(details->size(), *c.records);
      if (*c.records == 2) {
        EXPECT_EQ((*details)[1].long_name, "Second Listing");
      }
    } else {
      ASSERT_FALSE(details.ok());
      EXPECT_EQ(details.error().message, c.error);
    }
  }
}

TEST_F(GatewayClientTest, CloseEndsEveryStreamAndFailsAWaitingRequest) {
  sim::GatewaySimConfig config;
  // With a Silent answer the gateway never replies, so the contract-details request is still
  // waiting when close() runs.
  config.contract_details.kind = sim::ContractDetailsAnswer::Kind::Silent;
  auto gateway = start_sim(config);
  auto client = connect_to(*gateway);
  auto depth = client->market_depth(kAbat, 10, true);
  auto trades = client->tick_by_tick(kAbat, "AllLast", 0, false);
  ASSERT_TRUE(depth.ok() && trades.ok());
  // The handle is taken by value, so the suspended coroutine holds its own reference to the
  // client.
  auto wrapped = [](ClientHandle c)
      -> asio::awaitable<std::optional<core::Result<std::vector<ContractDetails>>>> {
    co_return co_await c->contract_details(kAbat);
  };
  auto pending =
      asio::co_spawn(asio::make_strand(rt.executor()), wrapped(client), asio::use_future);
  // Closing only after the gateway has the request makes sure close() meets a request that is
  // really in flight.
  ASSERT_TRUE(gateway->wait_for_request(outgoing::kReqContractData));

  client->close();
  EXPECT_TRUE(client->is_closed());
  // Depth must give a real end, an inner nullopt, after close. For trades the check only requires
  // that something arrives before the timeout.
  auto ended = next_of(*depth);
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->has_value());
  ASSERT_TRUE(next_of(*trades).has_value());
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto answer = *pending.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_THAT(answer.error().message, HasSubstr("closed before the contract details arrived"));
  EXPECT_TRUE(gateway->wait_for_live_sessions(0));

  // After close, new subscriptions fail at once with a fixed message rather than reaching the
  // gateway.
  auto late = client->market_depth(kAbat, 10, true);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "the gateway connection is closed");
  // Assigning over depth and trades drops the subscriptions made before the close. The loop then
  // checks that no cancel message for either kind reached the gateway.
  depth = std::move(late);  // dropping the old subscriptions after the close sends nothing
  trades = client->tick_by_tick(kAbat, "AllLast", 0, false);
  for (const auto& m : gateway->received()) {
    EXPECT_NE(m.message_id, outgoing::kCancelMktDepth);
    EXPECT_NE(m.message_id, outgoing::kCancelTickByTickData);
  }
}

// Bad input from the gateway ends the connection: every stream gets the reason, then its end.
TEST_F(GatewayClientTest, BadInputEndsTheConnectionWithItsReason) {
  // bytes are written raw after a good row. then_close also closes the newest session, and reason
  // is the text expected after the "connection was lost" prefix.
  struct Case {
    const char* what;
    std::string bytes;
    bool then_close;
    const char* reason;
  };
  // Each case breaks the framing or a field differently. The "closed" case sends no bytes and
  // relies on the close alone.
  const Case cases[] = {
      {"malformed number", sim::frame({"12", "1", "1", "0", "0", "1", "abc", "100"}), false,
       "malformed gateway message: message 12: price is not a number: \"abc\""},
      {"cut-short message", sim::frame({"13", "1", "1", "0"}), false,
       "malformed gateway message: message 13 ends"},
      {"unterminated field",
       std::string("\0\0\0\x03"
                   "9\0"
                   "1",
                   7),
       false, "malformed gateway message: its last field is not terminated"},
      {"oversized", std::string("\x01\x00\x00\x01", 4), false,
       "gateway message of 16777217 bytes exceeds"},
      {"truncated",
       std::string("\0\0\0\x20"
                   "12\0",
                   7),
       true, "the gateway closed the connection in the middle of a message"},
      {"closed", "", true, "the gateway closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto gateway = start_sim();
    auto client = connect_to(*gateway);
    auto depth = client->market_depth(kAbat, 10, true);
    ASSERT_TRUE(depth.ok());
    ASSERT_TRUE(gateway->wait_for_request(outgoing::kReqMktDepth));
    // An unknown message id is skipped without ending the connection, and the depth row sent after
    // it must still arrive.
    gateway->send({"777", "a message we do not read"});
    gateway->send(sim::market_depth(193, depth->request_id(), 4, 0, 1, 25.0, 100));
    if (!c.bytes.empty()) gateway->send_raw(c.bytes);
    if (c.then_close) gateway->close_latest();
    // Order on the stream: the row sent before the bad input, then a StreamError with code 0
    // carrying the reason, then the end. The client reports itself closed, and the gateway sees no
    // live session.
    EXPECT_EQ((next_as<DepthItem, MarketDepthRow>(*depth).position), 4);
    auto error = next_as<DepthItem, StreamError>(*depth);
    EXPECT_EQ(error.code, 0);
    EXPECT_THAT(error.text, HasSubstr(std::string("the gateway connection was lost: ") + c.reason));
    auto end = next_of(*depth);
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
    EXPECT_TRUE(client->is_closed());
    EXPECT_TRUE(gateway->wait_for_live_sessions(0));
  }
}
