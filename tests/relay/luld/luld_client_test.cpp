// The LULD client against the relay simulator's LULD endpoint on loopback.
#include "relay/luld/luld_client.hpp"

#include "feed/channels.hpp"
#include "relay-sim/ws_relay_sim.hpp"
#include "relay-sim/ws_sim_text.hpp"
#include "relay/ws_client/ws_raw_relay.hpp"
#include "relay/ws_client/ws_test_support.hpp"
#include "support/no_folding.hpp"
#include "support/tcp_keepalive_check.hpp"

#include <gtest/gtest.h>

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

// The log target of the client's lines; messages(kLuldTarget) and count_lines filter by it.
constexpr auto kLuldTarget = "tarnwell::luld";
// subscribed() counts relay-side texts equal to this one, so each reconnect adds one more copy.
const std::string kSubscription = R"({"action":"subscribe","symbol":"ABAT"})";
// The text the client sends back for a {"type":"Ping"} message.
const std::string kLuldPong = R"({"action":"pong"})";
// Brings display_off_step and read_timeout down to 20 ms and sets the back-off, leaving the other
// fields at their defaults. The back-off value shows up in the log, e.g. "reconnecting in
// 20ms...".
luld::LuldTiming fast_timing(std::chrono::steady_clock::duration reconnect_delay) {
  luld::LuldTiming timing;
  timing.display_off_step = 20ms;
  timing.read_timeout = 20ms;
  timing.reconnect_delay = reconnect_delay;
  return timing;
}
const luld::LuldTiming kFast = fast_timing(20ms);

class LuldClientTest : public ::testing::Test {
 protected:
  void SetUp() override { capture = core::install_capture(); }
  // On failure, every captured line is printed so the run shows the client's log.
  void TearDown() override {
    if (HasFailure())
      for (const auto& m : capture->messages()) std::fprintf(stderr, "LOG %s\n", m.c_str());
    // Tasks left parked when the runtime goes would hold their own frames: let each one end. A
    // task on the default timing may be a read timeout and a Close away from seeing the signal,
    // which a sanitizer build on a busy machine can stretch past the usual wait.
    signal.sender.send(true);
    // The count drops to 1 only once every task that took a copy of the flag has ended, including
    // tasks started on their own shutdown signals. So this waits for all of the test's tasks, not
    // just the last one.
    EXPECT_TRUE(test::eventually([&] { return connected.use_count() == 1; }, 10s));
    core::uninstall();
  }

  std::unique_ptr<relay_sim::WsRelaySim> start_sim(relay_sim::WsRelayConfig config = {}) {
    auto sim = relay_sim::WsRelaySim::start(std::move(config));
    EXPECT_TRUE(sim.ok()) << sim.error().message;
    return std::move(sim).value();
  }

  // Every client started here watches the fixture's signal, so TearDown ends it. Tests that need
  // to stop a client early call start_luld_client themselves with their own signal.
  core::Receiver<feed::LuldBands> start_client(const std::string& url,
                                               std::optional<std::string> key = std::nullopt,
                                               luld::LuldTiming timing = kFast) {
    return luld::start_luld_client(rt.executor(), url, "ABAT", connected, enabled, std::move(key),
                                   signal.receiver, timing);
  }

  // True once the relay has seen at least n subscription texts and exactly one LULD connection is
  // open. n is 2 to see a reconnect on the same simulator.
  static bool subscribed(const relay_sim::WsRelaySim& sim, std::size_t n = 1) {
    return sim.wait_until([&](const WsRelayObserved& o) {
      std::size_t count = 0;
      // The comparison adds 1 or 0.
      for (const auto& t : o.texts(WsEndpointKind::Luld)) count += t == kSubscription;
      return count >= n && o.luld_open == 1;
    });
  }

  // Callers that share a simulator across cases pass the earlier Close count plus one.
  static bool client_closed(const relay_sim::WsRelaySim& sim, std::size_t n = 1) {
    return sim.wait_until([&](const WsRelayObserved& o) {
      return o.count(ReceivedFrame::Kind::Close, WsEndpointKind::Luld) >= n && o.luld_open == 0;
    });
  }

  core::Runtime rt{2};
  std::shared_ptr<core::Capture> capture;
  feed::ShutdownSignal signal = feed::ShutdownSignal::create();
  // The client sets this flag while connected and clears it on loss. A test may set it first to
  // see the client clear it.
  feed::AtomicFlag connected = feed::make_flag(false);
  // The display switch: the client connects only while this is true.
  feed::AtomicFlag enabled = feed::make_flag(false);
};

TEST_F(LuldClientTest, ConnectsOnlyWhileTheDisplayIsOnAndDeliversBands) {
  const std::string key = "k&ey=1";
  auto sim = start_sim({.api_key = key});
  connected->store(true);
  auto bands = start_client(sim->url(relay_sim::kLuldPath), key);
  // The flag was set true before the start, so seeing it false shows the client ran and found the
  // display off.
  ASSERT_TRUE(test::eventually([&] { return !connected->load(); }));  // cleared while off
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sim->observed().tcp_connections, 0u);

  enabled->store(true);
  ASSERT_TRUE(subscribed(*sim));
  ASSERT_TRUE(test::eventually([&] { return connected->load(); }));
  // The '&' and '=' in the key are percent-encoded in the query, so the key cannot break into a
  // second parameter.
  EXPECT_EQ(sim->observed().targets, std::vector<std::string>{"/api/ws/luld?api_key=k%26ey%3D1"});
  sim->push_text(WsEndpointKind::Luld, relay_sim::luld_text("ABAT", 4.62, 3.78));
  sim->push_text(WsEndpointKind::Luld,
                 R"({"type":"Luld","data":{"limit_up":12,"limit_down":"12.5"}})");
  auto first = recv_for(rt.executor(), bands);
  ASSERT_EQ(first.status, RecvStatus::Item);
  EXPECT_EQ(first.item->limit_up, 4.62);
  EXPECT_EQ(first.item->limit_down, 3.78);
  auto second = recv_for(rt.executor(), bands);
  ASSERT_EQ(second.status, RecvStatus::Item);
  EXPECT_EQ(second.item->limit_up, 12.0);
  // The integer 12 reads as 12.0, and a limit given as a string reads as 0 instead of the message
  // being dropped.
  EXPECT_EQ(second.item->limit_down, 0.0);
  EXPECT_TRUE(capture->contains("LULD WS connected, subscribed to ABAT"));
  for (const auto& m : capture->messages()) EXPECT_EQ(m.find("k&ey"), std::string::npos) << m;
}

TEST_F(LuldClientTest, GeneratedMarketSendsBands) {
  enabled->store(true);
  auto sim = start_sim({.generate_market = true, .market_interval = 1ms});
  auto bands = start_client(sim->url(relay_sim::kLuldPath));
  auto got = recv_for(rt.executor(), bands);
  ASSERT_EQ(got.status, RecvStatus::Item);
  EXPECT_GT(got.item->limit_up, got.item->limit_down);
}

// Uses the default timing, so each switch is allowed 1800 ms. The absence of a "reconnecting" line
// shows that neither switch was taken for a lost connection.
TEST_F(LuldClientTest, DisplaySwitchedOffAndOnTakesEffectWithinAboutASecond) {
  enabled->store(true);
  auto sim = start_sim();
  auto bands = start_client(sim->url(relay_sim::kLuldPath), std::nullopt, luld::LuldTiming{});
  ASSERT_TRUE(subscribed(*sim));
  ASSERT_TRUE(test::eventually([&] { return connected->load(); }));

  auto off_at = std::chrono::steady_clock::now();
  enabled->store(false);
  ASSERT_TRUE(client_closed(*sim));
  ASSERT_TRUE(test::eventually([&] { return !connected->load(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - off_at, 1800ms);
  // The task looks at the display right after clearing the flag; switching it on again before
  // that would count as a lost connection and earn the back-off.
  std::this_thread::sleep_for(100ms);

  auto on_at = std::chrono::steady_clock::now();
  enabled->store(true);
  ASSERT_TRUE(subscribed(*sim, 2));
  EXPECT_LT(std::chrono::steady_clock::now() - on_at, 1800ms);
  EXPECT_FALSE(capture->contains("reconnecting"));
}

TEST_F(LuldClientTest, AnswersPingMessagesAndIgnoresEverythingElse) {
  enabled->store(true);
  auto sim = start_sim();
  auto bands = start_client(sim->url(relay_sim::kLuldPath));
  ASSERT_TRUE(subscribed(*sim));
  // A lowercase type, a Luld message without data, and Status make no bands and no log line; Ping
  // is answered with a pong text.
  for (const char* text : {"not json", R"({"type":"luld","data":{"limit_up":1}})",
                           R"({"type":"Luld"})", R"({"type":"Status"})", R"({"type":"Ping"})"}) {
    sim->push_text(WsEndpointKind::Luld, text);
  }
  // 5000 open brackets go past the decoder's nesting limit.
  sim->push_text(WsEndpointKind::Luld, R"({"type":"Luld","data":)" + std::string(5000, '['));
  sim->push_ping(WsEndpointKind::Luld, "x");
  sim->push_binary(WsEndpointKind::Luld, {1, 2, 3});
  sim->push_text(WsEndpointKind::Luld, relay_sim::luld_text("ABAT", 2, 1));
  auto got = recv_for(rt.executor(), bands);
  ASSERT_EQ(got.status, RecvStatus::Item);
  EXPECT_EQ(got.item->limit_up, 2.0);  // nothing before it made bands
  // Waiting for the second text makes sure the pong has been sent before the full list is
  // compared.
  ASSERT_TRUE(sim->wait_until(
      [](const WsRelayObserved& o) { return o.texts(WsEndpointKind::Luld).size() == 2; }));
  EXPECT_EQ(sim->observed().texts(WsEndpointKind::Luld),
            (std::vector<std::string>{kSubscription, kLuldPong}));
  // Only a text too deep to be read has a line of its own.
  EXPECT_EQ(capture->messages(kLuldTarget),
            (std::vector<std::string>{
                "LULD WS connected, subscribed to ABAT",
                "Failed to decode LULD text message: nesting exceeds the limit of 32 levels"}));
}

TEST_F(LuldClientTest, FailedConnectBacksOffAndLogsTheUrlWithoutTheKey) {
  const tarnwell::test::NoFolding no_folding;  // each of the repeated lines is checked
  enabled->store(true);
  auto sim = start_sim({.api_key = "right"});
  auto bands = start_client(sim->url(relay_sim::kLuldPath), "wrongkey");
  ASSERT_TRUE(test::eventually([&] {
    return test::count_lines(*capture, kLuldTarget,
                             "LULD WS disconnected, reconnecting in 20ms...") >= 2;
  }));
  // The prefix ends after "WebSocket handshake: ", so the handshake's reason is not pinned. The
  // URL quoted is the one passed in, without the api_key query the client adds to its target.
  EXPECT_GE(test::count_lines(*capture, kLuldTarget,
                              "LULD WS connect failed (" + sim->url(relay_sim::kLuldPath) +
                                  "): WebSocket handshake: "),
            2u);
  EXPECT_FALSE(connected->load());
  EXPECT_FALSE(capture->contains("wrongkey"));
}

// Each way of ending the connection gets its own simulator and shutdown signal, so the cases share
// no connection. The 300 ms back-off leaves time to see the flag cleared before the reconnect.
// Only a reset gives an "LULD WS error: " line.
TEST_F(LuldClientTest, LostConnectionClearsTheFlagAndReconnects) {
  struct Case {
    const char* name;
    void (relay_sim::WsRelaySim::*end)(WsEndpointKind);
    bool error_line;
  };
  const Case cases[] = {
      {"close frame", &relay_sim::WsRelaySim::close_connections, false},
      {"end of stream", &relay_sim::WsRelaySim::drop_connections, false},
      {"read error", &relay_sim::WsRelaySim::reset_connections, true},
  };
  enabled->store(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture->clear();
    auto sim = start_sim();
    auto shutdown = feed::ShutdownSignal::create();
    auto bands =
        luld::start_luld_client(rt.executor(), sim->url(relay_sim::kLuldPath), "ABAT", connected,
                                enabled, std::nullopt, shutdown.receiver, fast_timing(300ms));
    ASSERT_TRUE(subscribed(*sim));
    ASSERT_TRUE(test::eventually([&] { return connected->load(); }));
    (sim.get()->*c.end)(WsEndpointKind::Luld);
    ASSERT_TRUE(test::log_line_appears(*capture, "LULD WS disconnected, reconnecting in 300ms..."));
    EXPECT_FALSE(connected->load());
    EXPECT_EQ(capture->contains("LULD WS error: "), c.error_line);
    ASSERT_TRUE(subscribed(*sim, 2));
    shutdown.sender.send(true);
    // The task's own shutdown closes its channel before the next case starts.
    EXPECT_EQ(recv_for(rt.executor(), bands).status, RecvStatus::Closed);
  }
}

// The run's shutdown signal ends the task wherever it waits, so a finished run leaves no
// connection behind.
// A path that goes silent both ways is pinged, then taken for lost: the flag goes false and the
// client connects again after its back-off. The TCP connection has keep-alive on besides.
TEST_F(LuldClientTest, ASilentPathIsPingedThenLostAndReconnected) {
  auto sim = start_sim();
  enabled->store(true);
  luld::LuldTiming timing = kFast;
  // 100 ms until the ping plus 300 ms for the answer gives the 400 ms of silence the error line
  // reports.
  timing.liveness = {.ping_after = 100ms, .answer_within = 300ms};
  auto bands = start_client(sim->url(relay_sim::kLuldPath), std::nullopt, timing);
  ASSERT_TRUE(subscribed(*sim));
  ASSERT_TRUE(test::eventually([&] { return connected->load(); }));
  // Exactly one connection to the simulator's port is expected, and it carries the feed's
  // keep-alive settings.
  EXPECT_EQ(test::keepalive_of_connections_to(sim->port()),
            std::vector<test::KeepAliveSettings>{test::kFeedKeepAlive});
  sim->silence_connections(WsEndpointKind::Luld);
  EXPECT_TRUE(test::log_line_appears(
      *capture, "LULD WS error: no data from the relay for 400ms (a ping went unanswered)",
      5000ms));
  EXPECT_TRUE(test::log_line_appears(*capture, "LULD WS disconnected, reconnecting in 20ms..."));
  // Two upgrades with one connection open means exactly one reconnect followed the lost path.
  EXPECT_TRUE(sim->wait_until(
      [](const WsRelayObserved& o) { return o.luld_upgrades == 2 && o.luld_open == 1; }));
}

// Every piece of a large message that is slow to arrive is a sign of life: it outlasts the
// silence limit and is received whole.
TEST_F(LuldClientTest, AMessageTrickledPastTheSilenceLimitIsReceivedWhole) {
  test::RawWsRelay raw;
  // The 40000 'n' characters make the frame long enough to send in 40 pieces of about 1 KB.
  const std::string text = R"({"type":"Luld","data":{"limit_up":4.62,"limit_down":3.78},"note":")" +
                           std::string(40000, 'n') + R"("})";
  const std::string frame = test::text_frame(text);
  std::thread relay([&] {
    ASSERT_TRUE(raw.accept_and_answer());
    ASSERT_TRUE(raw.next_client_frame());  // the subscription
    // In 40 pieces, one every 30 ms: 1.2 s for one message, four times the silence limit.
    test::send_in_pieces(raw, frame, frame.size() / 40 + 1, 30ms);
    raw.client_ends_within(10s);
  });
  enabled->store(true);
  luld::LuldTiming timing = kFast;
  // The silence limit here is 100 + 200 = 300 ms.
  timing.liveness = {.ping_after = 100ms, .answer_within = 200ms};
  auto bands = start_client(raw.url(), std::nullopt, timing);
  auto got = recv_for(rt.executor(), bands, 5000ms);
  EXPECT_FALSE(capture->contains("LULD WS error"));
  EXPECT_TRUE(connected->load());
  // The signal goes out before the join so that the relay thread's wait for the client to end can
  // finish. The checks on got come after the join, so a failing ASSERT cannot return while the
  // thread is still joinable.
  signal.sender.send(true);
  relay.join();
  ASSERT_EQ(got.status, RecvStatus::Item);
  EXPECT_EQ(got.item->limit_up, 4.62);
}

// A single simulator serves four cases, so Close and target counts are taken as baselines first.
// The 10 s back-off keeps the "backing off" case in its wait, and Stall keeps the "connecting"
// case in its handshake, when shutdown arrives. Each channel must close within 1 s, and only the
// connected case sends a Close and clears the flag.
TEST_F(LuldClientTest, ShutdownEndsTheTaskInEveryState) {
  auto sim = start_sim();
  struct Case {
    const char* name;
    bool display_on;
    HandshakeFault fault;
    bool expect_close_frame;
  };
  const Case cases[] = {
      {"display off", false, HandshakeFault::None, false},
      {"connected", true, HandshakeFault::None, true},
      {"connecting", true, HandshakeFault::Stall, false},
      {"backing off", true, HandshakeFault::Refuse, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture->clear();
    sim->set_handshake_fault(c.fault);
    enabled->store(c.display_on);
    const auto closes_before =
        sim->observed().count(ReceivedFrame::Kind::Close, WsEndpointKind::Luld);
    const auto targets_before = sim->observed().targets.size();
    auto shutdown = feed::ShutdownSignal::create();
    auto bands = luld::start_luld_client(rt.executor(), sim->url(relay_sim::kLuldPath), "ABAT",
                                         connected, enabled, std::nullopt, shutdown.receiver,
                                         fast_timing(std::chrono::seconds(10)));
    if (c.fault == HandshakeFault::Refuse) {
      ASSERT_TRUE(test::log_line_appears(*capture, "LULD WS disconnected, reconnecting in 10s..."));
    } else if (c.display_on) {
      ASSERT_TRUE(sim->wait_until(
          [&](const WsRelayObserved& o) { return o.targets.size() > targets_before; }));
      if (c.fault == HandshakeFault::None) {
        ASSERT_TRUE(test::eventually([&] { return connected->load(); }));
      }
    } else {
      // Gives the task a few 20 ms display steps to settle into its display-off wait.
      std::this_thread::sleep_for(60ms);
    }
    shutdown.sender.send(true);
    EXPECT_EQ(recv_for(rt.executor(), bands, 1000ms).status, RecvStatus::Closed);
    if (c.expect_close_frame) {
      EXPECT_TRUE(client_closed(*sim, closes_before + 1));
      EXPECT_FALSE(connected->load());
    }
  }
  // No case leaves a LULD connection open on the simulator.
  EXPECT_EQ(sim->observed().luld_open, 0u);
}

TEST_F(LuldClientTest, GoneReceiverEndsTheTaskAndLeavesTheFlags) {
  enabled->store(true);
  auto sim = start_sim();
  auto bands = start_client(sim->url(relay_sim::kLuldPath));
  ASSERT_TRUE(subscribed(*sim));
  ASSERT_TRUE(test::eventually([&] { return connected->load(); }));
  bands.close();
  // This band gives the task something to deliver to the closed receiver.
  sim->push_text(WsEndpointKind::Luld, relay_sim::luld_text("ABAT", 2, 1));
  ASSERT_TRUE(test::log_line_appears(*capture, "LULD receiver dropped"));
  ASSERT_TRUE(sim->wait_until(
      [](const WsRelayObserved& o) { return o.luld_open == 0; }));  // connection dropped
  // The flag stays true: ending for a gone receiver leaves both flags as they were, and no
  // reconnect follows.
  EXPECT_TRUE(connected->load());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sim->observed().luld_upgrades, 1u);
}

TEST_F(LuldClientTest, FullChannelStopsReadingUntilTheConsumerTakesBands) {
  enabled->store(true);
  auto sim = start_sim();
  auto bands = start_client(sim->url(relay_sim::kLuldPath));
  ASSERT_TRUE(subscribed(*sim));
  // Two bands more than the channel holds, followed by a Ping.
  constexpr int kSent = feed::kLuldCapacity + 2;
  for (int i = 0; i < kSent; ++i)
    sim->push_text(WsEndpointKind::Luld, relay_sim::luld_text("ABAT", i, 0));
  sim->push_text(WsEndpointKind::Luld, R"({"type":"Ping"})");
  ASSERT_TRUE(test::eventually([&] { return bands.queued() == feed::kLuldCapacity; }));
  std::this_thread::sleep_for(100ms);
  // With the channel full, the client stops reading, so the Ping after the bands gets no pong yet.
  EXPECT_EQ(sim->observed().texts(WsEndpointKind::Luld).size(), 1u);  // the Ping waits unread

  for (int i = 0; i < kSent; ++i) {
    auto got = recv_for(rt.executor(), bands);
    ASSERT_EQ(got.status, RecvStatus::Item);
    // Bands arrive in the order they were sent, 0 to kSent - 1, so none were dropped while reading
    // was held back.
    EXPECT_EQ(got.item->limit_up, i);
  }
  EXPECT_TRUE(sim->wait_until(
      [](const WsRelayObserved& o) { return o.texts(WsEndpointKind::Luld).size() == 2; }));
}

}  // namespace
