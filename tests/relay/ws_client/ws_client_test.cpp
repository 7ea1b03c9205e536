// The WebSocket relay client against the relay simulator on loopback.
#include "relay/ws_client/ws_client.hpp"

#include "relay-sim/ws_relay_sim.hpp"
#include "relay/ws_client/ws_raw_relay.hpp"
#include "relay/ws_client/ws_test_support.hpp"
#include "sim/l2_encode.hpp"
#include "sim/test_ca.hpp"
#include "support/ladder_check.hpp"
#include "support/no_folding.hpp"
#include "support/scratch_dir.hpp"
#include "support/tcp_keepalive_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

using namespace tarnwell;
using namespace std::chrono_literals;
using relay_sim::HandshakeFault;
using relay_sim::ReceivedFrame;
using relay_sim::WsEndpointKind;
using relay_sim::WsRelayObserved;
using test::recv_for;
using test::RecvStatus;

// Log target of the client's own lines; count_lines and messages filter on it.
constexpr auto kTarget = "tarnwell::ws_client";
// Reconnect delay that start_client passes by default; the log shows it as "reconnecting in
// 20ms...".
constexpr auto kShortDelay = 20ms;
// These are the exact texts the client sends, and the simulator's observed texts are compared to
// them byte for byte, so a change in key order or spacing breaks the tests. kPong is the reply to
// a relay's text "Ping".
const std::string kSubscribe = R"({"action":"subscribe","symbol":"ABAT"})";
const std::string kLuldSubscribe = R"({"action":"subscribe_luld","symbol":"ABAT"})";
const std::string kPong = R"({"action":"pong"})";

// Builds a Depth envelope with only the sequence number and position varied, so tests can open
// sequence gaps and check delivery order by position.
wire::L2Envelope depth(std::uint64_t seq, std::int32_t position, std::string side = "bid") {
  return {seq, wire::Depth{"ABAT", position, 0, std::move(side), 4.2, 100, "NSDQ"}};
}

// Fixture holding a runtime, a log capture and one shutdown signal shared by every client started
// through start_client. The recorded connection flags let TearDown wait for those tasks to end.
class WsClientTest : public ::testing::Test {
 protected:
  // The capture is installed before any client starts, so every line a client logs is recorded.
  void SetUp() override { capture = core::install_capture(); }
  void TearDown() override {
    // Tasks left parked when the runtime goes would hold their own frames: let each one end.
    signal.sender.send(true);
    // A use count of 1 means no owner but `started` is left, which is taken as the task having let
    // go of its flag. Clients made on a test's own signal are not in `started`, and that test must
    // end them itself.
    for (const auto& flag : started)
      EXPECT_TRUE(test::eventually([&] { return flag.use_count() == 1; }));
    // Uninstalled only after the tasks have ended, so a task that is still ending cannot log after
    // the capture is gone.
    core::uninstall();
  }

  std::unique_ptr<relay_sim::WsRelaySim> start_sim(relay_sim::WsRelayConfig config = {}) {
    auto sim = relay_sim::WsRelaySim::start(std::move(config));
    EXPECT_TRUE(sim.ok()) << sim.error().message;
    return std::move(sim).value();
  }

  // Starts a client on the shared signal and records its flag for TearDown. Unless the caller says
  // otherwise, it uses no key, depth only, a 20ms reconnect delay, default liveness and default
  // transport limits.
  relay::RelayClientHandle start_client(const std::string& url,
                                        std::optional<std::string> key = std::nullopt,
                                        bool luld = false,
                                        std::chrono::steady_clock::duration delay = kShortDelay,
                                        ws_client::WsLiveness liveness = {}) {
    auto handle =
        ws_client::start_ws_client(rt.executor(), url, "ABAT", std::move(key), luld,
                                   signal.receiver, ws_client::WsRelayTiming{delay, liveness, {}});
    started.push_back(handle.connected);
    return handle;
  }

  // Waits until the client's `n`th connection has sent its subscription.
  static bool subscribed(const relay_sim::WsRelaySim& sim, std::size_t n = 1) {
    // Counting every exact subscribe text seen so far makes n=2 mean that a reconnect has
    // subscribed again. depth_open >= 1 also requires a connection to be open at that moment.
    return sim.wait_until([&](const WsRelayObserved& o) {
      std::size_t subscribes = 0;
      for (const auto& t : o.texts(WsEndpointKind::Depth)) subscribes += t == kSubscribe;
      return subscribes >= n && o.depth_open >= 1;
    });
  }

  core::Runtime rt{2};
  std::shared_ptr<core::Capture> capture;
  feed::ShutdownSignal signal = feed::ShutdownSignal::create();
  std::vector<relay::ConnectionFlag> started;  // one per client started on `signal`
};

TEST_F(WsClientTest, SubscribesWithTheKeyInTheQueryAndRoutesEveryMessageKind) {
  // The key holds &, = and #, which must be percent-encoded in the query as %26, %3D and %23. Left
  // raw, they would end the value early or start a fragment.
  const std::string key = "s3cr&t=#1";
  auto sim = start_sim({.api_key = key});
  auto handle = start_client(sim->url(), key);
  ASSERT_TRUE(subscribed(*sim));
  ASSERT_TRUE(test::eventually([&] { return handle.connected->load(); }));

  // Sequences 1 to 7 follow each other, so no gap line may appear. One message of each kind is
  // pushed, and each must come out on its own channel.
  sim->push_envelope({1, wire::Snapshot{"ABAT",
                                        {{0, "bid", 4.2, 100, "NSDQ"}, {1, "ask", 4.19, 50, ""}},
                                        {{0, "ask", 4.21, 200, "IEX"}}}});
  sim->push_envelope({2, wire::Depth{"MSFT", 3, 7, "Bid", 4.22, 0, ""}});
  sim->push_envelope({3, wire::Trade{"ABAT", "09:30:01", 4.2, 1500, "ARCA"}});
  sim->push_envelope({4, wire::RtVolume{"ABAT", 123456.0, 4.1875}});
  sim->push_envelope(
      {5, wire::ContractInfo{"ABAT", "ABAT HOLDINGS INC", "Industrial", "Batteries"}});
  sim->push_envelope({6, wire::DepthStatus{"ABAT", "Depth feed live"}});
  sim->push_envelope({7, wire::Luld{"ABAT", 4.62, 3.78, "B"}});

  struct Row {
    std::int32_t position;
    book::DepthOperation operation;
    book::Side side;
    double price;
  };
  using enum book::DepthOperation;
  using enum book::Side;
  // Four depth rows in all: three Inserts from the snapshot, then one from the Depth message. Each
  // snapshot row's side follows its own side text, so the second row of the first list comes out
  // as Ask.
  for (const Row want : {Row{0, Insert, Bid, 4.2}, Row{1, Insert, Ask, 4.19},
                         Row{0, Insert, Ask, 4.21}, Row{3, Update, Ask, 4.22}}) {
    auto got = recv_for(rt.executor(), handle.depth_rx);
    ASSERT_EQ(got.status, RecvStatus::Item);
    EXPECT_EQ(std::tie(got.item->position, got.item->operation, got.item->side, got.item->price),
              std::tie(want.position, want.operation, want.side, want.price));
  }
  auto trade = recv_for(rt.executor(), handle.trade_rx);
  ASSERT_EQ(trade.status, RecvStatus::Item);
  EXPECT_EQ(trade.item->time, "09:30:01");
  EXPECT_EQ(trade.item->exchange, "ARCA");
  EXPECT_EQ(trade.item->size, 1500);
  auto volume = recv_for(rt.executor(), handle.volume_rx);
  ASSERT_EQ(volume.status, RecvStatus::Item);
  EXPECT_EQ(volume.item->total_volume, 123456.0);
  auto contract = recv_for(rt.executor(), handle.contract_rx);
  ASSERT_EQ(contract.status, RecvStatus::Item);
  ASSERT_TRUE(contract.item->has_value());
  EXPECT_EQ((*contract.item)->category, "Batteries");
  auto status = recv_for(rt.executor(), handle.status_rx);
  ASSERT_EQ(status.status, RecvStatus::Item);
  EXPECT_EQ(status.item->text, "Depth feed live");
  auto bands = recv_for(rt.executor(), handle.luld_rx);
  ASSERT_EQ(bands.status, RecvStatus::Item);
  EXPECT_EQ(bands.item->limit_down, 3.78);

  // The simulator saw exactly one text, since luld is false and no LULD subscribe is sent, and
  // exactly one upgrade target.
  const auto seen = sim->observed();
  EXPECT_EQ(seen.texts(WsEndpointKind::Depth), std::vector<std::string>{kSubscribe});
  ASSERT_EQ(seen.targets.size(), 1u);
  EXPECT_EQ(seen.targets[0], "/api/ws/l2?api_key=s3cr%26t%3D%231");
  EXPECT_TRUE(capture->contains("L2 WS connected, subscribed to ABAT"));
  EXPECT_FALSE(capture->contains(" (with LULD)"));
  EXPECT_FALSE(capture->contains("L2 seq gap"));
  // No log line may carry any part of the key; the check looks for its first four characters.
  for (const auto& m : capture->messages()) EXPECT_EQ(m.find("s3cr"), std::string::npos) << m;
}

// The simulator's demo mode: a generated market for the subscribed symbol and periodic "Ping"s.
TEST_F(WsClientTest, GeneratedMarketReachesEveryChannelAndTextPingsAreAnswered) {
  // Market rows arrive every 1ms and a text Ping every 20ms. Two or more pongs show the client
  // answers each Ping, not just the first.
  auto sim =
      start_sim({.generate_market = true, .market_interval = 1ms, .text_ping_interval = 20ms});
  // LULD is on, so the generated bands reach luld_rx.
  auto handle = start_client(sim->url(), std::nullopt, true);
  auto depth = recv_for(rt.executor(), handle.depth_rx);
  ASSERT_EQ(depth.status, RecvStatus::Item);
  EXPECT_EQ(depth.item->operation,
            book::DepthOperation::Insert);  // the opening snapshot's rows are inserts
  EXPECT_EQ(recv_for(rt.executor(), handle.contract_rx).status, RecvStatus::Item);
  EXPECT_EQ(recv_for(rt.executor(), handle.luld_rx).status, RecvStatus::Item);
  EXPECT_EQ(recv_for(rt.executor(), handle.trade_rx).status, RecvStatus::Item);
  EXPECT_EQ(recv_for(rt.executor(), handle.volume_rx).status, RecvStatus::Item);
  EXPECT_TRUE(sim->wait_until([](const WsRelayObserved& o) {
    const auto texts = o.texts(WsEndpointKind::Depth);
    return std::count(texts.begin(), texts.end(), kPong) >= 2;
  }));
  EXPECT_FALSE(capture->contains("Failed to decode"));
}

TEST_F(WsClientTest, WithLuldSubscribesToBothInOrder) {
  auto sim = start_sim();
  auto handle = start_client(sim->url(), std::nullopt, true);
  // Two texts are awaited before comparing, because the LULD subscribe follows the depth subscribe
  // on the same connection.
  ASSERT_TRUE(sim->wait_until(
      [](const WsRelayObserved& o) { return o.texts(WsEndpointKind::Depth).size() >= 2; }));
  EXPECT_EQ(sim->observed().texts(WsEndpointKind::Depth),
            (std::vector<std::string>{kSubscribe, kLuldSubscribe}));
  // Without a key, the target carries no query at all.
  EXPECT_EQ(sim->observed().targets[0], "/api/ws/l2");
  EXPECT_TRUE(test::log_line_appears(*capture, "L2 WS connected, subscribed to ABAT (with LULD)"));
}

TEST_F(WsClientTest, RefusedConnectIsRetriedAndLoggedWithoutTheKey) {
  const tarnwell::test::NoFolding no_folding;  // each of the repeated lines is checked
  auto sim = start_sim({.api_key = "right"});
  // The key in the URL and the key option both differ from the simulator's, so every handshake is
  // refused. Two disconnected lines prove the attempt is repeated.
  auto handle = start_client(sim->url() + "?api_key=inurl", "wrongkey");
  ASSERT_TRUE(test::eventually([&] {
    return test::count_lines(*capture, kTarget,
                             "L2 WS disconnected for ABAT, reconnecting in 20ms...") >= 2;
  }));
  // The logged URL is the simulator's URL without the query, since no line may contain "inurl".
  const std::string expected = "L2 WS connect failed (" + sim->url() + "): WebSocket handshake: ";
  EXPECT_GE(test::count_lines(*capture, kTarget, expected), 2u);
  EXPECT_FALSE(handle.connected->load());
  for (const auto& m : capture->messages()) {
    EXPECT_EQ(m.find("wrongkey"), std::string::npos) << m;
    EXPECT_EQ(m.find("inurl"), std::string::npos) << m;
  }
  // The key written in the URL is the one that goes out; the option's is not added beside it.
  EXPECT_EQ(sim->observed().targets[0], "/api/ws/l2?api_key=inurl");
}

TEST_F(WsClientTest, UrlOfAnotherSchemeFailsAtEveryAttempt) {
  const tarnwell::test::NoFolding no_folding;  // each of the repeated lines is checked
  // The scheme is rejected at every attempt, and each failure is still followed by the usual
  // disconnected line and wait.
  auto handle = start_client("http://127.0.0.1:1/api/ws/l2", "k");
  ASSERT_TRUE(test::eventually([&] {
    return test::count_lines(*capture, kTarget,
                             "L2 WS connect failed (http://127.0.0.1:1/api/ws/l2): ") >= 2;
  }));
  EXPECT_GE(test::count_lines(*capture, kTarget, "L2 WS disconnected for ABAT"), 1u);
}

TEST_F(WsClientTest, AnswersPingsAndSortsTextMessages) {
  auto sim = start_sim();
  auto handle = start_client(sim->url());
  ASSERT_TRUE(subscribed(*sim));
  // Only a text whose type is exactly "Ping" gets a pong; the lower-case "ping" is logged as
  // unknown.
  sim->push_text(WsEndpointKind::Depth, R"({"type":"ping"})");
  // Text that is not JSON is dropped, and its content does not reach the log.
  sim->push_text(WsEndpointKind::Depth, "no json here");
  sim->push_text(WsEndpointKind::Depth, R"({"type":"Status","message":"relay busy"})");
  // A protocol Ping frame is answered with a Pong that carries the same payload, as the check on
  // pongs shows.
  sim->push_ping(WsEndpointKind::Depth, "hb-17");
  // Five thousand open brackets go past the decoder's 32-level nesting limit, so the message is
  // logged as a decode failure and skipped.
  sim->push_text(WsEndpointKind::Depth, R"({"type":"Status","x":)" + std::string(5000, '['));
  sim->push_text(WsEndpointKind::Depth, R"({"type":"Ping"})");
  // Two texts mean that the subscribe and the single pong for "Ping" have both arrived.
  ASSERT_TRUE(sim->wait_until(
      [](const WsRelayObserved& o) { return o.texts(WsEndpointKind::Depth).size() >= 2; }));
  // A trade after everything shows that every earlier frame was handled.
  sim->push_envelope({1, wire::Trade{"ABAT", "09:30:02", 4.2, 1, ""}});
  ASSERT_EQ(recv_for(rt.executor(), handle.trade_rx).status, RecvStatus::Item);

  const auto seen = sim->observed();
  EXPECT_EQ(seen.texts(WsEndpointKind::Depth), (std::vector<std::string>{kSubscribe, kPong}));
  std::vector<std::string> pongs;
  for (const auto& f : seen.frames) {
    if (f.kind == ReceivedFrame::Kind::Pong) pongs.push_back(f.payload);
  }
  EXPECT_EQ(pongs, std::vector<std::string>{"hb-17"});
  const auto lines = capture->messages(kTarget);
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"(L2 WS unknown text message: {"type":"ping"})"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"(L2 WS status message: {"type":"Status","message":"relay busy"})"),
            lines.end());
  EXPECT_FALSE(capture->contains("no json here"));
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "Failed to decode L2 WS text message: nesting exceeds the limit of 32 levels"),
      lines.end());
}

TEST_F(WsClientTest, ReportsSequenceGapsAndDropsUndecodableFrames) {
  auto sim = start_sim();
  auto handle = start_client(sim->url());
  ASSERT_TRUE(subscribed(*sim));
  // Sequence 5 comes first, then a frame with no usable sequence, then 9, so the gap is 9 - 5 - 1
  // = 3 messages. The late 7 and 8 are below the last number seen, so they add no gap line and are
  // still delivered in arrival order.
  sim->push_envelope(depth(5, 0));
  // This binary frame fails to decode; it is logged once and dropped, and the connection goes on.
  sim->push_binary(WsEndpointKind::Depth, {0xC1, 0x00});
  sim->push_envelope(depth(9, 1));
  sim->push_envelope(depth(7, 2));
  sim->push_envelope(depth(8, 3));
  for (std::int32_t position : {0, 1, 2, 3}) {
    auto got = recv_for(rt.executor(), handle.depth_rx);
    ASSERT_EQ(got.status, RecvStatus::Item);
    EXPECT_EQ(got.item->position, position);
  }
  EXPECT_EQ(test::count_lines(*capture, kTarget, "L2 seq gap: "), 1u);
  EXPECT_TRUE(capture->contains("L2 seq gap: 3 messages missed (last=5, got=9)"));
  EXPECT_EQ(test::count_lines(*capture, kTarget, "Failed to decode msgpack L2 message: "), 1u);
}

// How the relay can end a connection, and what the client logs for it before reconnecting.
TEST_F(WsClientTest, LostConnectionClearsTheFlagAndReconnectsWithoutAGapAcrossConnections) {
  // Each case names the simulator method that ends the connection, and which of the two log lines
  // that ending must produce.
  struct Case {
    const char* name;
    void (relay_sim::WsRelaySim::*end)(WsEndpointKind);
    bool error_line;
    bool close_line;  // the relay's reasons, at warn
  };
  // A Close frame logs the relay's code 1000 at warn. A plain end of stream logs neither line, and
  // a reset logs an error line.
  const Case cases[] = {
      {"close frame", &relay_sim::WsRelaySim::close_connections, false, true},
      {"end of stream", &relay_sim::WsRelaySim::drop_connections, false, false},
      {"read error", &relay_sim::WsRelaySim::reset_connections, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture->clear();
    auto sim = start_sim();
    // Each case has its own signal and a 200ms reconnect delay. Its client is not in `started`, so
    // the case ends it itself before the next case begins.
    auto shutdown = feed::ShutdownSignal::create();
    auto handle =
        ws_client::start_ws_client(rt.executor(), sim->url(), "ABAT", std::nullopt, false,
                                   shutdown.receiver, ws_client::WsRelayTiming{200ms, {}, {}});
    ASSERT_TRUE(subscribed(*sim));
    // Sequence 10 is used here and 50 on the next connection. No gap line means sequence tracking
    // starts over with each connection.
    sim->push_envelope(depth(10, 0));
    ASSERT_EQ(recv_for(rt.executor(), handle.depth_rx).status, RecvStatus::Item);
    ASSERT_TRUE(handle.connected->load());

    (sim.get()->*c.end)(WsEndpointKind::Depth);
    ASSERT_TRUE(
        test::log_line_appears(*capture, "L2 WS disconnected for ABAT, reconnecting in 200ms..."));
    EXPECT_FALSE(handle.connected->load());  // cleared before the wait
    EXPECT_EQ(capture->contains("L2 WS error: "), c.error_line);
    EXPECT_EQ(capture->contains("The relay closed the connection: 1000"), c.close_line);

    ASSERT_TRUE(subscribed(*sim, 2));
    ASSERT_TRUE(test::eventually([&] { return handle.connected->load(); }));
    sim->push_envelope(depth(50, 1));
    ASSERT_EQ(recv_for(rt.executor(), handle.depth_rx).status, RecvStatus::Item);
    EXPECT_FALSE(capture->contains("L2 seq gap"));
    shutdown.sender.send(true);
    // Closed on trade_rx shows the task has ended, so its lines cannot reach the next case's
    // cleared capture.
    ASSERT_EQ(recv_for(rt.executor(), handle.trade_rx).status, RecvStatus::Closed);
  }
}

// A path that goes silent both ways (a dropped network, a half-open TCP connection) shows no
// error of its own: the client pings, and a silence that outlasts the answer is a read error.
TEST_F(WsClientTest, ASilentPathIsPingedThenLostAndReconnected) {
  auto sim = start_sim();
  // The silence limit is ping_after + answer_within = 100ms + 300ms = 400ms, the figure in the
  // expected error line.
  auto handle = start_client(sim->url(), std::nullopt, false, kShortDelay,
                             {.ping_after = 100ms, .answer_within = 300ms});
  ASSERT_TRUE(subscribed(*sim));
  ASSERT_TRUE(test::eventually([&] { return handle.connected->load(); }));
  // Silenced connections neither send nor answer, so the ping sent after 100ms of quiet goes
  // unanswered.
  sim->silence_connections(WsEndpointKind::Depth);
  EXPECT_TRUE(test::log_line_appears(
      *capture, "L2 WS error: no data from the relay for 400ms (a ping went unanswered)", 5000ms));
  EXPECT_TRUE(
      test::log_line_appears(*capture, "L2 WS disconnected for ABAT, reconnecting in 20ms..."));
  EXPECT_TRUE(subscribed(*sim, 2));  // a new connection
  EXPECT_TRUE(test::eventually([&] { return handle.connected->load(); }));
}

// A large message that is slow to arrive: every piece of it is a sign of life, so it outlasts the
// silence limit, several times over, and is received whole.
TEST_F(WsClientTest, AMessageTrickledPastTheSilenceLimitIsReceivedWhole) {
  // A hand-driven relay lets the test time each piece of one frame.
  test::RawWsRelay raw;
  // A 40000-byte exchange field makes the frame large enough to split into 40 pieces of about 1000
  // bytes each.
  const std::string exchange(40000, 'X');
  const auto envelope =
      sim::encode_l2_envelope({1, wire::Depth{"ABAT", 7, 0, "ask", 4.2, 100, exchange}});
  const std::string frame = test::binary_frame(
      std::string_view(reinterpret_cast<const char*>(envelope.data()), envelope.size()));
  std::thread relay([&] {
    ASSERT_TRUE(raw.accept_and_answer());
    ASSERT_TRUE(raw.next_client_frame());  // the subscription
    // In 40 pieces, one every 30 ms: 1.2 s for one message, four times the silence limit.
    test::send_in_pieces(raw, frame, frame.size() / 40 + 1, 30ms);
    // After sending, the thread waits up to 10s for the client to end the connection. The shutdown
    // sent below is what ends it, so join returns.
    raw.client_ends_within(10s);
  });
  // The silence limit is 100ms + 200ms = 300ms, while the trickle takes 40 x 30ms = 1.2s. Only
  // counting each piece as a sign of life keeps the connection open that long.
  auto handle = start_client(raw.url(), std::nullopt, false, kShortDelay,
                             {.ping_after = 100ms, .answer_within = 200ms});
  // 5000ms is well past the 1.2s the frame takes to arrive.
  auto got = recv_for(rt.executor(), handle.depth_rx, 5000ms);
  EXPECT_FALSE(capture->contains("L2 WS error"));
  EXPECT_TRUE(handle.connected->load());
  // The shutdown is sent before join because the relay thread waits for the client to end. The
  // received item is checked only after the thread is joined.
  signal.sender.send(true);
  relay.join();
  ASSERT_EQ(got.status, RecvStatus::Item);
  EXPECT_EQ(got.item->position, 7);
  EXPECT_EQ(got.item->exchange, exchange);
}

// A relay that is only quiet answers the ping, and the connection stays; the system's keep-alive
// watches the TCP connection besides.
TEST_F(WsClientTest, AQuietRelayIsPingedAndKeptWithKeepAliveOnTheSocket) {
  auto sim = start_sim();
  // Pings go out after every 50ms of quiet, and the simulator answers them. With 3s to answer,
  // three pings on one upgrade and one open connection show that the connection was never
  // replaced.
  auto handle = start_client(sim->url(), std::nullopt, false, kShortDelay,
                             {.ping_after = 50ms, .answer_within = 3s});
  ASSERT_TRUE(subscribed(*sim));
  // Exactly one connection to the simulator's port, and it carries the feed's TCP keep-alive
  // settings.
  EXPECT_EQ(test::keepalive_of_connections_to(sim->port()),
            std::vector<test::KeepAliveSettings>{test::kFeedKeepAlive});
  EXPECT_TRUE(sim->wait_until([](const WsRelayObserved& o) {
    return o.count(ReceivedFrame::Kind::Ping, WsEndpointKind::Depth) >= 3;
  }));
  const auto seen = sim->observed();
  EXPECT_EQ(seen.depth_upgrades, 1u);
  EXPECT_EQ(seen.depth_open, 1u);
  EXPECT_TRUE(handle.connected->load());
  EXPECT_FALSE(capture->contains("L2 WS error"));
}

TEST_F(WsClientTest, GoneReceiverEndsTheTaskWithACloseFrameWhileIgnoredKindsDoNot) {
  auto sim = start_sim();
  auto handle = start_client(sim->url());
  ASSERT_TRUE(subscribed(*sim));
  // Closing the contract and status receivers must not end the task. Messages of those kinds are
  // dropped, as the trade received afterwards shows.
  handle.contract_rx.close();
  handle.status_rx.close();
  sim->push_envelope({1, wire::ContractInfo{"ABAT", "A", "B", "C"}});
  sim->push_envelope({2, wire::DepthStatus{"ABAT", "up"}});
  // After depth_rx is closed, the snapshot and trade pushed next still leave the task running. The
  // next depth message is the one that ends it.
  handle.depth_rx.close();
  sim->push_envelope(
      {3, wire::Snapshot{"ABAT", {{0, "bid", 4.2, 100, ""}, {1, "bid", 4.1, 100, ""}}, {}}});
  sim->push_envelope({4, wire::Trade{"ABAT", "09:30:03", 4.2, 1, ""}});
  ASSERT_EQ(recv_for(rt.executor(), handle.trade_rx).status, RecvStatus::Item);  // still running
  sim->push_envelope(depth(5, 0));

  ASSERT_EQ(recv_for(rt.executor(), handle.trade_rx).status, RecvStatus::Closed);  // the task ended
  // The task sends one Close frame and ends without clearing the connected flag and without
  // reconnecting.
  EXPECT_TRUE(capture->contains("Receiver dropped, closing WS"));
  EXPECT_TRUE(sim->wait_until([](const WsRelayObserved& o) {
    return o.count(ReceivedFrame::Kind::Close, WsEndpointKind::Depth) == 1;
  }));
  EXPECT_TRUE(handle.connected->load());  // left as it was
  // 100ms is five reconnect delays, long enough for a reconnect to show as a second upgrade.
  std::this_thread::sleep_for(5 * kShortDelay);
  EXPECT_EQ(sim->observed().depth_upgrades, 1u);
  EXPECT_FALSE(capture->contains("reconnecting"));
}

TEST_F(WsClientTest, ShutdownWhileConnectedSendsCloseClearsTheFlagAndEnds) {
  auto sim = start_sim();
  auto handle = start_client(sim->url());
  ASSERT_TRUE(subscribed(*sim));
  ASSERT_TRUE(test::eventually([&] { return handle.connected->load(); }));
  signal.sender.send(true);
  // Closed on depth_rx is taken as the task having ended.
  ASSERT_EQ(recv_for(rt.executor(), handle.depth_rx).status, RecvStatus::Closed);
  EXPECT_FALSE(handle.connected->load());
  EXPECT_TRUE(capture->contains("L2 WS task: shutdown signal for ABAT, closing"));
  EXPECT_TRUE(sim->wait_until([](const WsRelayObserved& o) {
    return o.count(ReceivedFrame::Kind::Close, WsEndpointKind::Depth) == 1;
  }));
  EXPECT_FALSE(capture->contains("reconnecting"));
}

// A quit waits only briefly for the goodbye: a relay that never answers the Close frame does not
// hold the task, which lets go of the signal all the same.
TEST_F(WsClientTest, ShutdownWithARelayThatNeverAnswersTheCloseStillEnds) {
  auto sim = start_sim();
  auto shutdown = feed::ShutdownSignal::create();
  // No timing argument is given, so the defaults apply, and the receiver is moved in. The task
  // holds the only receiver, so wait_unwatched returning true within 3s shows the task let go of
  // it even though the Close went unanswered.
  auto handle = ws_client::start_ws_client(rt.executor(), sim->url(), "ABAT", std::nullopt, false,
                                           std::move(shutdown.receiver));
  ASSERT_TRUE(subscribed(*sim));
  ASSERT_TRUE(test::eventually([&] { return handle.connected->load(); }));
  sim->silence_connections(WsEndpointKind::Depth);
  // Waits until the simulator counts no open depth connection, so the Close sent at shutdown gets
  // no answer.
  ASSERT_TRUE(sim->wait_until([](const WsRelayObserved& o) { return o.depth_open == 0; }));
  shutdown.sender.send(true);
  EXPECT_TRUE(shutdown.sender.wait_unwatched(3s));
  EXPECT_EQ(recv_for(rt.executor(), handle.depth_rx).status, RecvStatus::Closed);
  EXPECT_FALSE(handle.connected->load());
}

TEST_F(WsClientTest, ShutdownBeforeConnectMakesNoConnection) {
  auto sim = start_sim();
  // The signal is already set when the client starts, so the test expects exactly one log line and
  // no TCP connection at all.
  signal.sender.send(true);
  auto handle = start_client(sim->url());
  ASSERT_EQ(recv_for(rt.executor(), handle.depth_rx).status, RecvStatus::Closed);
  EXPECT_EQ(capture->messages(kTarget),
            std::vector<std::string>{"L2 WS task: shutdown before connect for ABAT"});
  EXPECT_EQ(sim->observed().tcp_connections, 0u);
}

// A relay that takes the TCP connection and never answers the upgrade: the attempt fails at its
// time limit and is tried again, as any failed connect.
TEST_F(WsClientTest, AnUpgradeThatNeverComesFailsAtItsTimeLimitAndIsTriedAgain) {
  auto sim = start_sim();
  sim->set_handshake_fault(HandshakeFault::Stall);
  // The client is built by hand to set upgrade_limit, which start_client does not expose. Its flag
  // is recorded so TearDown waits for this task too.
  ws_client::WsRelayTiming timing{kShortDelay, {}, {}};
  timing.transport.upgrade_limit = 200ms;
  auto handle = ws_client::start_ws_client(rt.executor(), sim->url(), "ABAT", std::nullopt, false,
                                           signal.receiver, timing);
  started.push_back(handle.connected);
  EXPECT_TRUE(test::log_line_appears(
      *capture, "L2 WS connect failed (" + sim->url() +
                    "): WebSocket handshake: no answer to the upgrade within 200ms"));
  EXPECT_TRUE(
      test::log_line_appears(*capture, "L2 WS disconnected for ABAT, reconnecting in 20ms..."));
  // A second upgrade target shows the failed attempt was tried again after the 20ms wait.
  EXPECT_TRUE(sim->wait_until([](const WsRelayObserved& o) { return o.targets.size() >= 2; }));
  EXPECT_FALSE(handle.connected->load());
}

// A relay that stops reading and goes on pinging, with the system's own buffer sizes, which take
// in our answers for a long while: the Ping behind them goes unanswered, and at the write limit
// the connection is given up, though the relay is anything but silent; the feed reconnects. Over
// TLS as over plain TCP.
TEST_F(WsClientTest, ARelayThatStopsReadingIsGivenUpAtTheWriteLimit) {
  test::ScratchDir scratch{"tarnwell-ws-unread"};
  // Creates a test CA and a server certificate for localhost and 127.0.0.1. SSL_CERT_FILE points
  // the client at the CA so the wss case can verify the simulator, and it is unset at the end.
  auto pki = sim::make_test_pki({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(pki.ok()) << pki.error().message;
  auto files = sim::write_test_pki(*pki, scratch.path());
  ASSERT_TRUE(files.ok()) << files.error().message;
  setenv("SSL_CERT_FILE", files->ca_cert.c_str(), 1);
  struct Case {
    const char* name;
    bool tls;
  };
  for (const Case c : {Case{"ws", false}, Case{"wss", true}}) {
    SCOPED_TRACE(c.name);
    capture->clear();
    relay_sim::WsRelayConfig config;
    if (c.tls) {
      config.cert_pem = pki->server_cert_pem;
      config.key_pem = pki->server_key_pem;
    }
    auto sim = start_sim(config);
    auto shutdown = feed::ShutdownSignal::create();
    ws_client::WsRelayTiming timing{kShortDelay, {}, {}};
    // Only the write limit is set, to 300ms, which is the figure in the expected error line.
    timing.transport.write_limit = 300ms;
    auto handle = ws_client::start_ws_client(rt.executor(), sim->url(), "ABAT", std::nullopt, false,
                                             shutdown.receiver, timing);
    ASSERT_TRUE(subscribed(*sim));
    // The answer to the first "Ping" text is the last message the relay reads.
    sim->stop_reading(WsEndpointKind::Depth);
    std::atomic<bool> pinging{true};
    // Keeps the relay sending text Pings and 125-byte control Pings; 125 bytes is the largest
    // payload a WebSocket control frame may carry. Each one needs an answer that the client must
    // write, and those answers fill the socket buffers until a write waits past the limit.
    std::thread pings([&] {
      // pinging is atomic because the main thread clears it while this thread reads it. It is
      // cleared only after the new connection has subscribed.
      while (pinging) {
        sim->push_text(WsEndpointKind::Depth, R"({"type":"Ping"})");
        sim->push_ping(WsEndpointKind::Depth, std::string(125, 'p'));
        std::this_thread::sleep_for(1ms);
      }
    });
    EXPECT_TRUE(test::log_line_appears(
        *capture, "L2 WS error: a write not read by the relay within 300ms", 10000ms));
    EXPECT_TRUE(
        test::log_line_appears(*capture, "L2 WS disconnected for ABAT, reconnecting in 20ms..."));
    // The new connection subscribes, so the stopped reading applied only to the connection that
    // was lost.
    EXPECT_TRUE(subscribed(*sim, 2));
    pinging = false;
    pings.join();
    EXPECT_TRUE(test::eventually([&] { return handle.connected->load(); }));
    shutdown.sender.send(true);
    EXPECT_EQ(recv_for(rt.executor(), handle.depth_rx).status, RecvStatus::Closed);
  }
  unsetenv("SSL_CERT_FILE");
}

TEST_F(WsClientTest, ShutdownDuringAStalledHandshakeEndsTheTask) {
  auto sim = start_sim();
  sim->set_handshake_fault(HandshakeFault::Stall);
  auto handle = start_client(sim->url());
  // One upgrade target means the client is inside the stalled handshake when the signal is sent.
  ASSERT_TRUE(sim->wait_until([](const WsRelayObserved& o) { return o.targets.size() == 1; }));
  signal.sender.send(true);
  ASSERT_EQ(recv_for(rt.executor(), handle.depth_rx).status, RecvStatus::Closed);
  // Exactly one line: no connect-failure or reconnect line comes before the shutdown.
  EXPECT_EQ(capture->messages(kTarget),
            std::vector<std::string>{"L2 WS task: shutdown during connect for ABAT"});
}

TEST_F(WsClientTest, ShutdownDuringTheReconnectWaitEndsItAtOnce) {
  auto sim = start_sim();
  // Every handshake is refused, and the real 5s reconnect delay is used.
  sim->set_handshake_fault(HandshakeFault::Refuse);
  auto handle = start_client(sim->url(), std::nullopt, false, ws_client::kReconnectDelay);
  ASSERT_TRUE(
      test::log_line_appears(*capture, "L2 WS disconnected for ABAT, reconnecting in 5s..."));
  signal.sender.send(true);
  // A 1000ms limit, well under the 5s wait, shows the wait ends as soon as the signal arrives.
  ASSERT_EQ(recv_for(rt.executor(), handle.depth_rx, 1000ms).status, RecvStatus::Closed);
  EXPECT_EQ(capture->messages(kTarget).size(),
            2u);  // the connect failure and the disconnected line
}

TEST_F(WsClientTest, FullDepthChannelStopsReadingAndDelaysShutdownUntilThereIsRoom) {
  auto sim = start_sim();
  auto handle = start_client(sim->url());
  ASSERT_TRUE(subscribed(*sim));
  // Five more rows than the depth channel holds, with a Ping text behind them. The task blocks
  // while sending the first row that does not fit and reads nothing more in the meantime.
  constexpr std::int32_t kSent = feed::kDepthCapacity + 5;
  for (std::int32_t i = 0; i < kSent; ++i)
    sim->push_envelope(depth(static_cast<std::uint64_t>(i) + 1, i));
  sim->push_text(WsEndpointKind::Depth, R"({"type":"Ping"})");
  ASSERT_TRUE(test::eventually([&] { return handle.depth_rx.queued() == feed::kDepthCapacity; }));
  std::this_thread::sleep_for(100ms);  // the frames still on their way reach the task, which waits

  signal.sender.send(true);
  std::this_thread::sleep_for(100ms);
  // Only the subscribe has been seen: the blocked task never read the Ping, so it never answered
  // it, and it has not yet seen the signal.
  EXPECT_EQ(sim->observed().texts(WsEndpointKind::Depth).size(), 1u);  // the Ping is not read yet
  EXPECT_FALSE(capture->contains("shutdown signal"));

  // Room for the one waiting send; then the shutdown wins over the frames already read.
  std::int32_t next = 0;
  for (;;) {
    auto got = recv_for(rt.executor(), handle.depth_rx);
    if (got.status != RecvStatus::Item) {
      EXPECT_EQ(got.status, RecvStatus::Closed);
      break;
    }
    EXPECT_EQ(got.item->position, next++);
  }
  // Positions 0 to kDepthCapacity - 1 were queued, and the one waiting send adds position
  // kDepthCapacity, for kDepthCapacity + 1 rows in all. The four frames after it are never
  // delivered.
  EXPECT_EQ(next, static_cast<std::int32_t>(feed::kDepthCapacity) + 1);
  EXPECT_TRUE(capture->contains("L2 WS task: shutdown signal for ABAT, closing"));
  // Still only the subscribe, so the Ping behind the rows was never answered.
  EXPECT_EQ(sim->observed().texts(WsEndpointKind::Depth).size(), 1u);
}

// The frames that find the depth channel full wait for the loop already decoded: each reaches its
// channel once, in order, whatever its kind, and the gap its sequence number opens is told once.
TEST_F(WsClientTest, FramesThatFindTheChannelFullArriveOnceInOrderAndTheirGapIsToldOnce) {
  auto sim = start_sim();
  auto handle = start_client(sim->url());
  ASSERT_TRUE(subscribed(*sim));
  constexpr std::int32_t kFull = feed::kDepthCapacity;
  constexpr std::uint64_t kLast = feed::kDepthCapacity;  // the sequence number that fills it
  for (std::int32_t i = 0; i < kFull; ++i)
    sim->push_envelope(depth(static_cast<std::uint64_t>(i) + 1, i));
  // Sequence kLast + 3 after kLast means kLast + 1 and kLast + 2 are missed, a gap of 2. It is
  // told once even though this frame has to wait for room.
  sim->push_envelope(depth(kLast + 3, kFull));  // two numbers missed
  // A volume message between the two waiting depth rows must reach volume_rx exactly once.
  sim->push_envelope({kLast + 4, wire::RtVolume{"ABAT", 1234, 4.25}});
  sim->push_envelope(depth(kLast + 5, kFull + 1));
  ASSERT_TRUE(test::eventually([&] { return handle.depth_rx.queued() == feed::kDepthCapacity; }));
  std::this_thread::sleep_for(100ms);  // the frames after the full channel reach the task

  for (std::int32_t position = 0; position <= kFull + 1; ++position) {
    auto got = recv_for(rt.executor(), handle.depth_rx);
    ASSERT_EQ(got.status, RecvStatus::Item);
    EXPECT_EQ(got.item->position, position);
  }
  auto volume = recv_for(rt.executor(), handle.volume_rx);
  ASSERT_EQ(volume.status, RecvStatus::Item);
  EXPECT_EQ(volume.item->total_volume, 1234);
  // Nothing further on either channel shows that no frame was delivered twice while it waited.
  EXPECT_EQ(recv_for(rt.executor(), handle.depth_rx, 100ms).status, RecvStatus::TimedOut);
  EXPECT_EQ(handle.volume_rx.queued(), 0u);
  EXPECT_EQ(test::count_lines(*capture, kTarget, "L2 seq gap: "), 1u);
  EXPECT_TRUE(capture->contains("L2 seq gap: 2 messages missed (last=" + std::to_string(kLast) +
                                ", got=" + std::to_string(kLast + 3) + ")"));
}

}  // namespace

// A reconnect whose snapshot is shifted (fewer levels, other prices): the relay closes (1000),
// the lost connection's rows stay while the client is disconnected, and once the next
// connection has subscribed they are deleted before its snapshot, so the book holds the new
// connection's rows alone.
TEST_F(WsClientTest, ANewConnectionsBookHoldsNoRowOfTheLostOne) {
  auto sim = start_sim();
  // A 500ms reconnect delay leaves time to check that nothing is sent on depth_rx while the client
  // is disconnected.
  auto handle = start_client(sim->url(), std::nullopt, false, 500ms);
  ASSERT_TRUE(subscribed(*sim));
  book::OrderBook book("ABAT");
  // Receives up to n rows, applies each to the local book, and returns them. It stops early if the
  // channel reports anything other than an item.
  auto apply = [&](int n) {
    std::vector<book::DepthUpdate> got;
    for (int i = 0; i < n; ++i) {
      auto r = recv_for(rt.executor(), handle.depth_rx);
      if (r.status != RecvStatus::Item) break;
      got.push_back(*r.item);
      book.apply_update(std::move(*r.item));
    }
    return got;
  };
  sim->push_envelope({1, sim::ladder_snapshot("ABAT", 10, 10.00, 10.02)});
  // A ten-level ladder comes out as 20 rows.
  ASSERT_EQ(apply(20).size(), 20u);
  sim->close_connections(WsEndpointKind::Depth);
  ASSERT_TRUE(
      test::log_line_appears(*capture, "L2 WS disconnected for ABAT, reconnecting in 500ms..."));
  EXPECT_EQ(handle.depth_rx.queued(), 0u);  // nothing removed while disconnected
  ASSERT_TRUE(subscribed(*sim, 2));
  sim->push_envelope({1, sim::ladder_snapshot("ABAT", 5, 11.00, 11.02)});
  // The 20 rows from the lost connection are deleted first, then the five-level snapshot adds 10
  // rows, for 30 in all.
  const auto after = apply(30);  // 20 deletes, then the 10 rows of the new snapshot
  ASSERT_EQ(after.size(), 30u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(after[i].operation, book::DepthOperation::Delete);
  // No further row arrives, so the book ends up holding only the new snapshot's five levels.
  EXPECT_EQ(recv_for(rt.executor(), handle.depth_rx, 200ms).status, RecvStatus::TimedOut);
  tarnwell::test::expect_only_ladder(book, 5, 11.00, 11.02);
}
