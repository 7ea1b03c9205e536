// The QUIC relay client against the relay simulator on loopback.
#include "relay/quic_client/quic_relay_client.hpp"
#include "book/order_book.hpp"
#include "core/log.hpp"
#include "feed/shutdown_signal.hpp"
#include "quic/test_server.hpp"
#include "quic/udp_forwarder.hpp"
#include "quic_test_support.hpp"
#include "relay-sim/quic_relay_endpoint.hpp"
#include "relay/quic_client/quic_control_stream.hpp"
#include "sim/l2_encode.hpp"
#include "support/ladder_check.hpp"
#include "support/no_folding.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <set>

namespace {

using namespace std::chrono_literals;
using namespace tarnwell;
namespace asio = boost::asio;
using quic_test::eventually;
using quic_test::length_prefixed;
using quic_test::TestCerts;
using relay_sim::QuicRelaySim;

constexpr std::string_view kTarget = "tarnwell::quic_client";

std::vector<std::uint8_t> envelope(std::uint64_t seq, wire::L2Message message) {
  return sim::encode_l2_envelope(wire::L2Envelope{seq, std::move(message)});
}

wire::Depth depth(std::int32_t position, double price, std::string side = "bid") {
  return wire::Depth{"ABAT", position, 0, std::move(side), price, 100, "NSDQ"};
}

// Takes records from a receiver until `n` have arrived or the time is up.
template <class T>
std::vector<T> take(core::Receiver<T>& rx, std::size_t n,
                    std::chrono::milliseconds timeout = 5000ms) {
  std::vector<T> out;
  eventually(
      [&] {
        while (out.size() < n) {
          auto item = rx.try_receive();
          if (!item) break;
          out.push_back(std::move(*item));
        }
        return out.size() >= n;
      },
      timeout);
  return out;
}

class QuicRelayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = core::install_capture();
    sim_ = start_sim(certs_);
  }
  void TearDown() override {
    // Stop the client task and wait for its end (it holds the only other copy of the flag), so
    // nothing is left waiting when the runtime goes.
    signal_.sender.send(true);
    signal_.sender.close();
    if (handle_) {
      relay::ConnectionFlag flag = handle_->connected;
      handle_.reset();  // a send waiting for room fails now
      EXPECT_TRUE(eventually([&] { return flag.use_count() == 1; }));
    }
    sim_.reset();
    core::uninstall();
  }

  std::unique_ptr<QuicRelaySim> start_sim(const TestCerts& certs) {
    relay_sim::QuicRelaySimOptions options;
    options.cert_pem = certs.pki.server_cert_pem;
    options.key_pem = certs.pki.server_key_pem;
    auto sim = QuicRelaySim::start(rt_.executor(), options);
    EXPECT_TRUE(sim.ok());
    return std::move(sim).value();
  }

  relay::RelayClientHandle& start(std::string url, bool luld = false,
                                  std::optional<std::string> key = std::string("s3cret-key")) {
    handle_ = quic_client::start_quic_client(rt_.executor(), std::move(url), "ABAT", std::move(key),
                                             luld, signal_.receiver, config_);
    return *handle_;
  }

  // A new relay and a new client for the next case of a table, with the log cleared.
  relay::RelayClientHandle& start_afresh() {
    capture_->clear();
    handle_.reset();
    sim_ = start_sim(certs_);
    return start(sim_->url());
  }
  // Stops the client and waits for its end; a fresh signal for the next one.
  bool stop_client(relay::RelayClientHandle& h) {
    signal_.sender.send(true);
    const bool ended = eventually([&] { return h.depth_rx.senders_gone(); });
    signal_ = feed::ShutdownSignal::create();
    return ended;
  }

  bool subscribed() {
    return eventually([&] { return sim_->subscribers() == 1 && handle_->connected->load(); });
  }

  bool logged(std::string_view text, std::chrono::milliseconds timeout = 5000ms) {
    return eventually([&] { return has_line(text); }, timeout);
  }
  bool has_line(std::string_view text) {
    const auto lines = capture_->messages(kTarget);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  std::size_t count_lines(std::string_view text) {
    const auto lines = capture_->messages(kTarget);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
  }
  std::optional<core::Level> level_of(std::string_view text) {
    for (const auto& e : capture_->events()) {
      if (e.message == text) return e.level;
    }
    return std::nullopt;
  }

  // A quit as the shell makes it: the signal set, a short wait for the feed to let go of it,
  // then the process gone (here the client's own runtime). By then the relay must have the
  // close: code 0 and "shutdown", with the shutdown line in the log and no error line.
  void expect_quit_sends_the_close(feed::ShutdownSignal& signal,
                                   std::unique_ptr<core::Runtime>& client_rt) {
    signal.sender.send(true);
    EXPECT_TRUE(signal.sender.wait_unwatched(2s)) << "the client still holds the signal";
    client_rt.reset();
    ASSERT_TRUE(eventually([&] { return !sim_->client_closes().empty(); }, 2s));
    const auto close = sim_->client_closes().front();
    EXPECT_TRUE(close.application);
    EXPECT_EQ(close.code, 0u);
    EXPECT_EQ(close.reason, "shutdown");
    EXPECT_TRUE(has_line("L2 QUIC: shutdown signal for ABAT"));
    EXPECT_TRUE(has_line("L2 QUIC: clean disconnect for ABAT"));
    EXPECT_FALSE(capture_->contains("connection error"));
  }

  core::Runtime rt_{4};
  TestCerts certs_ = TestCerts::make();
  std::shared_ptr<core::Capture> capture_;
  std::unique_ptr<QuicRelaySim> sim_;
  feed::ShutdownSignal signal_ = feed::ShutdownSignal::create();
  quic_client::QuicClientConfig config_{certs_.files.ca_cert,         100ms, 10s, {}, 30s, 10s,
                                        quic_client::kStreamWaitBound};
  std::optional<relay::RelayClientHandle> handle_;
};

TEST_F(QuicRelayClientTest, SubscribesAndDeliversEveryKindOfRecord) {
  auto& h = start(sim_->url(), /*luld=*/true);
  ASSERT_TRUE(subscribed());
  ASSERT_TRUE(eventually([&] { return sim_->command_lines().size() == 3; }));
  EXPECT_EQ(sim_->command_lines(),
            (std::vector<std::string>{R"({"action":"auth","api_key":"s3cret-key"})",
                                      R"({"action":"subscribe","symbol":"ABAT"})",
                                      R"({"action":"subscribe_luld","symbol":"ABAT"})"}));
  EXPECT_TRUE(logged(fmt::format("L2 QUIC: connected to 127.0.0.1:{}", sim_->port())));
  EXPECT_TRUE(logged("L2 QUIC: authenticated and subscribed to ABAT (with LULD)"));

  sim_->send_datagram(envelope(1, depth(3, 4.21)));
  wire::Snapshot snap{"ABAT",
                      {{0, "bid", 4.20, 300, "ARCA"}, {1, "bid", 4.19, 200, ""}},
                      {{0, "ask", 4.22, 100, "EDGX"}}};
  sim_->send_stream(envelope(2, snap));
  auto updates = take(h.depth_rx, 4);
  ASSERT_EQ(updates.size(), 4u);
  EXPECT_EQ(updates[0].position, 3);
  EXPECT_EQ(updates[0].side, book::Side::Bid);
  EXPECT_DOUBLE_EQ(updates[0].price, 4.21);
  EXPECT_EQ(updates[0].exchange, "NSDQ");
  EXPECT_EQ(updates[1].exchange, "ARCA");
  EXPECT_EQ(updates[2].price, 4.19);
  EXPECT_EQ(updates[3].side, book::Side::Ask);

  sim_->send_datagram(envelope(3, wire::Trade{"ABAT", "09:30:01", 4.21, 50, "NSDQ"}));
  sim_->send_datagram(envelope(4, wire::RtVolume{"ABAT", 12345.0, 4.2}));
  sim_->send_datagram(
      envelope(5, wire::ContractInfo{"ABAT", "ABAT HOLDINGS", "Industrial", "Electrical"}));
  sim_->send_datagram(envelope(6, wire::DepthStatus{"ABAT", "depth delayed"}));
  sim_->send_datagram(envelope(7, wire::Luld{"ABAT", 5.0, 3.5, std::string("A")}));
  auto trades = take(h.trade_rx, 1);
  auto volumes = take(h.volume_rx, 1);
  auto contracts = take(h.contract_rx, 1);
  auto statuses = take(h.status_rx, 1);
  auto bands = take(h.luld_rx, 1);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].time, "09:30:01");
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_DOUBLE_EQ(volumes[0].total_volume, 12345.0);
  ASSERT_EQ(contracts.size(), 1u);
  EXPECT_EQ(contracts[0]->long_name, "ABAT HOLDINGS");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].text, "depth delayed");
  ASSERT_EQ(bands.size(), 1u);
  EXPECT_DOUBLE_EQ(bands[0].limit_down, 3.5);

  sim_->send_datagram({0xc1, 0x00});  // not MessagePack at all
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : capture_->events()) {
      if (e.message.rfind("Failed to decode QUIC datagram: ", 0) == 0)
        return e.level == core::Level::Debug;
    }
    return false;
  }));
  EXPECT_FALSE(capture_->contains("s3cret-key"));  // the key is never logged
}

TEST_F(QuicRelayClientTest, WithoutKeyOrLuldTheCommandsAreTheEmptyAuthAndOneSubscribe) {
  start(sim_->url(), false, std::nullopt);
  ASSERT_TRUE(subscribed());
  EXPECT_EQ(sim_->command_lines(),
            (std::vector<std::string>{R"({"action":"auth","api_key":""})",
                                      R"({"action":"subscribe","symbol":"ABAT"})"}));
  EXPECT_TRUE(logged("L2 QUIC: authenticated and subscribed to ABAT"));
}

TEST_F(QuicRelayClientTest, DatagramsAndStreamsShareOneSequence) {
  auto& h = start(sim_->url());
  ASSERT_TRUE(subscribed());
  sim_->send_datagram(envelope(10, depth(0, 1.0)));
  ASSERT_EQ(take(h.depth_rx, 1).size(), 1u);
  sim_->send_stream(envelope(12, depth(1, 1.0)));
  ASSERT_EQ(take(h.depth_rx, 1).size(), 1u);
  sim_->send_datagram(envelope(11, depth(2, 1.0)));  // older: silent
  ASSERT_EQ(take(h.depth_rx, 1).size(), 1u);
  EXPECT_TRUE(logged("L2 QUIC seq gap: 1 messages missed (last=10, got=12)"));
  std::size_t gaps = 0;
  for (const auto& m : capture_->messages(kTarget)) gaps += m.find("seq gap") != std::string::npos;
  EXPECT_EQ(gaps, 1u);
}

TEST_F(QuicRelayClientTest, StreamFaultsDropOnlyTheirStream) {
  config_.stream_stall_limit = 1500ms;  // long enough for a 1 MB payload on a slow, sanitized build
  auto& h = start(sim_->url());
  ASSERT_TRUE(subscribed());

  // Each fault is followed by a good envelope, which must still arrive.
  sim_->send_stream_bytes(length_prefixed(1'000'001, {}), true);
  sim_->send_stream(envelope(1, depth(1, 1.0)));
  ASSERT_EQ(take(h.depth_rx, 1).size(), 1u);
  EXPECT_TRUE(logged("QUIC reliable stream payload too large: 1000001 bytes"));
  EXPECT_EQ(level_of("QUIC reliable stream payload too large: 1000001 bytes"), core::Level::Warn);

  auto padded = envelope(2, depth(2, 2.0));
  padded.resize(1'000'000, 0);  // exactly the cap; bytes after the envelope are ignored
  sim_->send_stream(padded);
  auto at_cap = take(h.depth_rx, 1);
  ASSERT_EQ(at_cap.size(), 1u);
  EXPECT_EQ(at_cap[0].position, 2);

  sim_->send_stream({});  // an empty payload does not decode
  sim_->send_stream_bytes(length_prefixed(50, {1, 2, 3}), true);  // ends early: dropped silently
  auto two = envelope(3, depth(3, 3.0));
  auto second = envelope(4, depth(4, 4.0));
  two.insert(two.end(), second.begin(), second.end());
  sim_->send_stream(two);  // only the first envelope counts
  auto first_only = take(h.depth_rx, 1);
  ASSERT_EQ(first_only.size(), 1u);
  EXPECT_EQ(first_only[0].position, 3);
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : capture_->events()) {
      if (e.message.rfind("Failed to decode QUIC stream payload: ", 0) == 0) return true;
    }
    return false;
  }));

  // A stream whose payload stops coming, with nothing behind it, is dropped at the stall limit.
  sim_->send_stream_bytes(length_prefixed(100, std::vector<std::uint8_t>(10, 7)), false);
  const std::string stalled =
      "QUIC uni stream stalled before its 100-byte payload arrived; dropped";
  EXPECT_TRUE(logged(stalled));
  EXPECT_EQ(level_of(stalled), core::Level::Warn);
  sim_->send_datagram(envelope(5, depth(5, 5.0)));
  auto after_stall = take(h.depth_rx, 1, 3000ms);
  ASSERT_EQ(after_stall.size(), 1u);
  EXPECT_EQ(after_stall[0].position, 5);
  EXPECT_TRUE(take(h.depth_rx, 1, 200ms).empty());  // nothing else came out of the faults
}

// The stall limit counts from the last byte that came, not from the stream's start: a message
// trickling in for longer than the limit is delivered; one whose bytes stop is dropped once the
// limit has passed after its last byte, and the session goes on.
TEST_F(QuicRelayClientTest, SlowStreamIsReadWhileItsBytesKeepComingAndDroppedOnceTheyStop) {
  config_.stream_stall_limit = 1s;
  auto& h = start(sim_->url());
  ASSERT_TRUE(subscribed());
  auto slow = envelope(1, depth(1, 1.0));
  slow.resize(30'000, 0);  // bytes after the envelope are ignored
  // 30 pieces 50 ms apart: about 1.5 s in all, each gap a twentieth of the limit.
  sim_->trickle_stream_bytes(length_prefixed(30'000, slow), 30, 50ms, true);
  auto delivered = take(h.depth_rx, 1, 10s);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].position, 1);
  EXPECT_FALSE(capture_->contains("stalled"));

  // The same pace, but the payload's last part never comes.
  auto cut = length_prefixed(30'000, envelope(2, depth(2, 2.0)));
  cut.resize(20'000, 0);
  sim_->trickle_stream_bytes(cut, 5, 50ms, false);
  EXPECT_TRUE(
      logged("QUIC uni stream stalled before its 30000-byte payload arrived; dropped", 10s));
  sim_->send_datagram(envelope(3, depth(3, 3.0)));
  auto after = take(h.depth_rx, 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].position, 3);
}

// Stream messages are read beside the session's pass: while one stream trickles in for longer
// than the stall limit, or while streams that stopped after their first bytes hold every stream
// slot the client grants, datagrams still reach the book in order, held back no longer than the
// wait bound. The streams they waited for are dropped with their warning, and their slots go
// back, so a later stream message arrives.
TEST_F(QuicRelayClientTest, DatagramsWaitForAStalledStreamOnlyUntilTheBound) {
  const tarnwell::test::NoFolding no_folding;  // every dropped stream's line is counted
  config_.stream_stall_limit = 2s;
  struct Case {
    const char* what;
    std::function<void(QuicRelaySim&)> hold_up;
    std::size_t dropped;  // warnings once the datagrams have waited the bound
    std::string line;
  };
  const Case cases[] = {
      {"one stream trickling",
       [](QuicRelaySim& sim) {
         // 30 bytes 100 ms apart, for longer than the stall limit: never whole, never stalled.
         sim.trickle_stream_bytes(length_prefixed(1'000'000, std::vector<std::uint8_t>(26, 1)), 30,
                                  100ms, false);
       },
       1,
       "QUIC uni stream overtaken: later messages waited 100 ms for its 1000000-byte payload; "
       "dropped"},
      {"100 streams stalled",
       [](QuicRelaySim& sim) {
         for (int i = 0; i < 100; ++i)
           sim.send_stream_bytes(length_prefixed(100, std::vector<std::uint8_t>(10, 7)), false);
       },
       100,
       "QUIC uni stream overtaken: later messages waited 100 ms for its 100-byte payload; "
       "dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& h = start_afresh();
    ASSERT_TRUE(subscribed());
    c.hold_up(*sim_);
    std::int32_t position = 0;
    for (int round = 0; round < 6; ++round) {
      std::this_thread::sleep_for(250ms);
      for (int i = 0; i < 10; ++i) sim_->send_datagram(envelope(0, depth(++position, 1.0)));
      // Well within the stall limit: a pass that read the streams would hold these until then.
      auto got = take(h.depth_rx, 10, 1500ms);
      ASSERT_EQ(got.size(), 10u) << "round " << round;
      for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i].position, position - 9 + i);
    }
    EXPECT_EQ(count_lines(c.line), c.dropped);
    EXPECT_FALSE(capture_->contains("stalled"));
    sim_->send_stream(envelope(0, depth(99, 9.0)));
    auto after = take(h.depth_rx, 1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].position, 99);
    ASSERT_TRUE(stop_client(h));
  }
}

// The relay's order is the book's. A snapshot whose stream is still arriving when the updates
// sent after it are whole, on streams of their own or as datagrams, is applied before them; a
// stream stalled ahead of both holds them back for the wait bound and is then dropped with its
// warning, never applied over them.
TEST_F(QuicRelayClientTest, MessagesAreAppliedInTheOrderTheRelaySentThem) {
  const tarnwell::test::NoFolding no_folding;  // each case's warning is its own
  config_.stream_wait_bound = 1s;  // room for a loaded machine: the snapshot takes 200 ms
  wire::Snapshot snapshot{"ABAT", {}, {}};
  for (int i = 0; i < 500; ++i) {
    snapshot.bids.push_back({i, "bid", 10.00 - 0.01 * i, 100, "NSDQ"});
    snapshot.asks.push_back({i, "ask", 11.00 + 0.01 * i, 100, "NSDQ"});
  }
  const auto snapshot_envelope = envelope(1, snapshot);
  const auto snapshot_bytes =
      length_prefixed(static_cast<std::uint32_t>(snapshot_envelope.size()), snapshot_envelope);
  struct Case {
    const char* what;
    bool stalled_first;
    bool updates_as_datagrams;
  };
  const Case cases[] = {
      {"snapshot then updates on streams", false, false},
      {"snapshot on a stream then updates as datagrams", false, true},
      {"a stalled stream ahead of the snapshot and the updates on streams", true, false},
      {"a stalled stream ahead of the snapshot and the datagrams", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& h = start_afresh();
    ASSERT_TRUE(subscribed());
    if (c.stalled_first)
      sim_->send_stream_bytes(length_prefixed(5'000, std::vector<std::uint8_t>(10, 7)), false);
    // The snapshot in three pieces 100 ms apart; the updates once its first piece is out.
    sim_->trickle_stream_bytes(snapshot_bytes, 3, 100ms, true);
    std::this_thread::sleep_for(50ms);
    // Ten updates of the top five bids, the last five at 10.90: the spread becomes $0.10.
    for (int i = 0; i < 10; ++i) {
      const double price = (i < 5 ? 10.80 : 10.90) - 0.01 * (i % 5);
      auto update = envelope(2 + i, wire::Depth{"ABAT", i % 5, 1, "bid", price, 200, "NSDQ"});
      if (c.updates_as_datagrams) {
        sim_->send_datagram(update);
      } else {
        sim_->send_stream(update);
      }
    }
    const auto got = take(h.depth_rx, 1010, 10s);
    ASSERT_EQ(got.size(), 1010u);
    book::OrderBook book("ABAT");
    for (const auto& u : got) book.apply_update(u);
    ASSERT_TRUE(book.spread());
    EXPECT_NEAR(*book.spread(), 0.10, 1e-9);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(got[1000 + i].size, 200) << i;
    EXPECT_FALSE(capture_->contains("seq gap"));
    EXPECT_EQ(capture_->contains("QUIC uni stream overtaken: later messages waited 1000 ms for "
                                 "its 5000-byte payload; dropped"),
              c.stalled_first);
    ASSERT_TRUE(stop_client(h));
  }
}

// 36 MB on 40 streams at once, the bytes of all of them interleaved: more than the payloads that
// unfinished messages may announce together, so streams wait to be read, and more than a
// connection window that does not cover every stream the relay may open, so the one-at-a-time
// reader would never get the credit to finish the stream it reads. Every message arrives, in
// the order of its stream, and a datagram sent after them too.
TEST_F(QuicRelayClientTest, LargeStreamMessagesOpenedTogetherAllArriveInTheirOrder) {
  // Later messages, whole first, wait for the earlier ones however long 36 MB takes here: what
  // is looked at is that the streams held back by the cap all get their credit.
  config_.stream_wait_bound = 30s;
  auto& h = start(sim_->url());
  ASSERT_TRUE(subscribed());
  constexpr int kStreams = 40;
  std::vector<std::vector<std::uint8_t>> bigs;
  for (int seq = 1; seq <= kStreams; ++seq) {
    auto big = envelope(seq, depth(seq, 1.0));
    big.resize(900'000, 0);  // bytes after the envelope are ignored
    bigs.push_back(std::move(big));
  }
  sim_->send_streams(bigs);
  std::vector<int> positions;
  for (const auto& u : take(h.depth_rx, kStreams, 30s)) positions.push_back(u.position);
  std::vector<int> expected(kStreams);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(positions, expected);
  sim_->send_datagram(envelope(kStreams + 1, depth(kStreams + 1, 1.0)));
  auto after = take(h.depth_rx, 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].position, kStreams + 1);
  EXPECT_FALSE(capture_->contains("dropped"));
}

TEST_F(QuicRelayClientTest, RefusedAuthIsAConnectionErrorAndIsRetried) {
  sim_->set_auth_reply(R"({"status":"denied","hint":"okay"})");
  auto& h = start(sim_->url());
  const std::string warn =
      R"(L2 QUIC connection error for ABAT: QUIC auth failed: {"status":"denied","hint":"okay"})";
  ASSERT_TRUE(logged(warn));
  EXPECT_EQ(level_of(warn), core::Level::Warn);
  EXPECT_TRUE(logged("L2 QUIC disconnected for ABAT, reconnecting in 0.1s..."));
  ASSERT_TRUE(eventually([&] { return sim_->handshakes() >= 2; }));
  for (const auto& line : sim_->command_lines())
    EXPECT_EQ(line.find("subscribe"), std::string::npos) << line;
  EXPECT_FALSE(h.connected->load());
}

// Each refusal names the verification's own reason, so a trader can tell an expired certificate
// from a relay of another name.
TEST_F(QuicRelayClientTest, ARefusedCertificateSaysWhy) {
  const tarnwell::test::NoFolding no_folding;  // each case's line is checked
  using Validity = sim::ServerCertificateOptions::Validity;
  const auto other = TestCerts::make();
  struct Case {
    const char* name;
    std::vector<std::string> dns, ips;
    sim::ServerCertificateOptions options;
    bool trust_its_ca;  // false: only a CA that did not issue it is trusted
    const char* host;
    const char* reason;
  };
  const Case cases[] = {
      {"expired",
       {"localhost"},
       {"127.0.0.1"},
       {Validity::Expired},
       true,
       "127.0.0.1",
       "The certificate chain uses expired certificate."},
      {"not yet valid",
       {"localhost"},
       {"127.0.0.1"},
       {Validity::NotYetValid},
       true,
       "localhost",
       "The certificate chain uses not yet valid certificate."},
      {"for another name",
       {"relay.example"},
       {"192.0.2.1"},
       {},
       true,
       "localhost",
       "The name in the certificate does not match the expected."},
      {"for another address",
       {"relay.example"},
       {"192.0.2.1"},
       {},
       true,
       "127.0.0.1",
       "The name in the certificate does not match the expected."},
      {"self-signed",
       {"localhost"},
       {"127.0.0.1"},
       {Validity::Current, true},
       false,
       "localhost",
       "The certificate issuer is unknown (the certificate is self-signed)."},
      {"issued by an unknown CA",
       {"localhost"},
       {"127.0.0.1"},
       {},
       false,
       "localhost",
       "The certificate issuer is unknown."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->clear();
    const auto certs = TestCerts::make(c.dns, c.ips, c.options);
    auto sim = start_sim(certs);
    auto config = config_;
    config.ca_file = c.trust_its_ca ? certs.files.ca_cert : other.files.ca_cert;
    auto shutdown = feed::ShutdownSignal::create();
    const std::string url = fmt::format("quic://{}:{}", c.host, sim->port());
    auto handle = quic_client::start_quic_client(rt_.executor(), url, "ABAT", std::nullopt, false,
                                                 shutdown.receiver, config);
    const std::string line = fmt::format(
        "L2 QUIC connection error for ABAT: Relay connection to {}: TLS handshake failed: "
        "certificate verification failed: The certificate is NOT trusted. {}",
        url, c.reason);
    EXPECT_TRUE(logged(line)) << ::testing::PrintToString(capture_->messages(kTarget));
    EXPECT_EQ(sim->handshakes(), 0u);
    shutdown.sender.send(true);
    relay::ConnectionFlag flag = handle.connected;
    handle = {};
    EXPECT_TRUE(eventually([&] { return flag.use_count() == 1; }));
  }
}

TEST_F(QuicRelayClientTest, RelayClosingTheConnectionLeadsToAReconnect) {
  auto& h = start(sim_->url());
  ASSERT_TRUE(subscribed());
  sim_->close_connections(7, "maintenance");
  const std::string text = "closed by peer: application error 7 (maintenance)";
  ASSERT_TRUE(logged("QUIC datagram read error: " + text));
  EXPECT_EQ(level_of("QUIC datagram read error: " + text), core::Level::Error);
  // The session's failure names the relay and the step, as a failed connect does.
  EXPECT_TRUE(logged("L2 QUIC connection error for ABAT: Relay connection to " + sim_->url() +
                     ": feed lost: " + text));
  EXPECT_TRUE(logged("L2 QUIC disconnected for ABAT, reconnecting in 0.1s..."));
  ASSERT_TRUE(eventually(
      [&] { return sim_->handshakes() == 2 && sim_->subscribers() == 1 && h.connected->load(); }));
  sim_->send_datagram(envelope(1, depth(0, 1.0)));
  EXPECT_EQ(take(h.depth_rx, 1).size(), 1u);
}

// A reconnect whose snapshot is shifted (fewer levels, other prices): while the client is
// disconnected the lost session's rows stay; once the new session has subscribed they are
// deleted before its snapshot, so the book holds the new session's rows alone.
TEST_F(QuicRelayClientTest, ANewSessionsBookHoldsNoRowOfTheLostSession) {
  config_.reconnect_delay = 500ms;  // room to look at the book while disconnected
  auto& h = start(sim_->url());
  ASSERT_TRUE(subscribed());
  book::OrderBook book("ABAT");
  auto apply = [&](std::size_t n) {
    auto got = take(h.depth_rx, n);
    for (auto& u : got) book.apply_update(std::move(u));
    return got;
  };
  sim_->send_stream(envelope(1, sim::ladder_snapshot("ABAT", 10, 10.00, 10.02)));
  ASSERT_EQ(apply(20).size(), 20u);
  sim_->close_connections(7, "maintenance");
  ASSERT_TRUE(logged("L2 QUIC disconnected for ABAT, reconnecting in 0.5s..."));
  EXPECT_EQ(h.depth_rx.queued(), 0u);  // nothing removed while disconnected
  ASSERT_TRUE(eventually(
      [&] { return sim_->handshakes() == 2 && sim_->subscribers() == 1 && h.connected->load(); }));
  sim_->send_stream(envelope(1, sim::ladder_snapshot("ABAT", 5, 11.00, 11.02)));
  const auto after = apply(30);  // 20 deletes, then the 10 rows of the new snapshot
  ASSERT_EQ(after.size(), 30u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(after[i].operation, book::DepthOperation::Delete);
  EXPECT_TRUE(take(h.depth_rx, 1, 200ms).empty());
  tarnwell::test::expect_only_ladder(book, 5, 11.00, 11.02);
}

// A session lost once subscribed fails in the connect steps' words, with the relay's URL: a
// relay process that is gone (its port answers "port unreachable") is noticed at the next
// keep-alive, long before the idle timeout; a relay that stops answering, after the idle timeout.
TEST_F(QuicRelayClientTest, ALostSessionNamesTheRelayAndHowItWasLost) {
  const tarnwell::test::NoFolding no_folding;  // each case's warning is looked for
  config_.keep_alive = 100ms;
  struct Case {
    const char* what;
    std::chrono::milliseconds idle_timeout;
    bool silent;  // else the relay's port goes away
    std::string error;
  };
  const Case cases[] = {
      {"relay gone", 30s, false, "refused by the relay (port unreachable)"},
      {"relay silent", 300ms, true, "no answer from the relay in 0.3 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture_->clear();
    sim_ = start_sim(certs_);
    config_.transport.idle_timeout = c.idle_timeout;
    auto forwarder = std::make_unique<quic_test::UdpForwarder>(sim_->port());
    const std::string url = fmt::format("quic://127.0.0.1:{}", forwarder->port());
    auto& h = start(url);
    ASSERT_TRUE(subscribed());
    std::this_thread::sleep_for(500ms);  // keep-alives hold a quiet session up
    ASSERT_TRUE(h.connected->load());
    if (c.silent) {
      sim_->set_silent(true);
    } else {
      forwarder.reset();
    }
    const std::string warn =
        "L2 QUIC connection error for ABAT: Relay connection to " + url + ": " + c.error;
    ASSERT_TRUE(logged(warn, 3s)) << fmt::format("{}",
                                                 fmt::join(capture_->messages(kTarget), "\n"));
    EXPECT_FALSE(h.connected->load());
    signal_.sender.send(true);
    ASSERT_TRUE(eventually([&] { return h.depth_rx.senders_gone(); }));
    signal_ = feed::ShutdownSignal::create();
  }
}

TEST_F(QuicRelayClientTest, ShutdownWhileSubscribedClosesWithShutdown) {
  auto& h = start(sim_->url());
  ASSERT_TRUE(subscribed());
  signal_.sender.send(true);
  ASSERT_TRUE(logged("L2 QUIC: shutdown signal for ABAT"));
  EXPECT_TRUE(logged("L2 QUIC: clean disconnect for ABAT"));
  ASSERT_TRUE(eventually([&] { return !sim_->client_closes().empty(); }));
  const auto close = sim_->client_closes().front();
  EXPECT_TRUE(close.application);
  EXPECT_EQ(close.code, 0u);
  EXPECT_EQ(close.reason, "shutdown");
  ASSERT_TRUE(eventually([&] { return h.depth_rx.senders_gone(); }));  // the task ended
  EXPECT_FALSE(h.connected->load());
  EXPECT_FALSE(capture_->contains("reconnecting"));
}

// A quit: the shell sets the signal, waits briefly for the feed to let go of it, and the process
// ends. By the time the client has let go, its close must be on the wire: nothing of it runs
// afterwards.
TEST_F(QuicRelayClientTest, QuitSendsTheCloseBeforeTheClientLetsGoOfTheSignal) {
  auto client_rt = std::make_unique<core::Runtime>(2);
  auto h = quic_client::start_quic_client(client_rt->executor(), sim_->url(), "ABAT", std::nullopt,
                                          false, signal_.receiver, config_);
  signal_.receiver = {};  // as in the shell, only the feed holds the signal
  ASSERT_TRUE(eventually([&] { return sim_->subscribers() == 1 && h.connected->load(); }));
  signal_.sender.send(true);
  ASSERT_TRUE(signal_.sender.wait_unwatched(5s));
  client_rt.reset();
  ASSERT_TRUE(eventually([&] { return !sim_->client_closes().empty(); }));
  const auto close = sim_->client_closes().front();
  EXPECT_TRUE(close.application);
  EXPECT_EQ(close.code, 0u);
  EXPECT_EQ(close.reason, "shutdown");
}

// The waits that do not look at the signal: a quit while a stream message has stopped coming
// (the stall limit is 10 s) or while the relay leaves the auth line unanswered still sends the
// close at once.
TEST_F(QuicRelayClientTest, QuitWhileAStreamMessageStallsSendsTheClose) {
  auto client_rt = std::make_unique<core::Runtime>(2);
  auto signal = feed::ShutdownSignal::create();
  auto h = quic_client::start_quic_client(client_rt->executor(), sim_->url(), "ABAT", std::nullopt,
                                          false, signal.receiver, config_);
  signal.receiver = {};
  ASSERT_TRUE(eventually([&] { return sim_->subscribers() == 1 && h.connected->load(); }));
  // One whole message first: once it is out, the session goes on to the stalled one.
  sim_->send_stream(envelope(1, depth(1, 1.0)));
  sim_->send_stream_bytes(length_prefixed(100, std::vector<std::uint8_t>(10, 7)), false);
  ASSERT_EQ(take(h.depth_rx, 1).size(), 1u);
  std::this_thread::sleep_for(200ms);
  expect_quit_sends_the_close(signal, client_rt);
  EXPECT_FALSE(capture_->contains("stalled"));
}

TEST_F(QuicRelayClientTest, QuitWhileTheAuthReplyIsAwaitedSendsTheClose) {
  sim_->set_auth_unanswered(true);
  auto client_rt = std::make_unique<core::Runtime>(2);
  auto signal = feed::ShutdownSignal::create();
  auto h = quic_client::start_quic_client(client_rt->executor(), sim_->url(), "ABAT", std::nullopt,
                                          false, signal.receiver, config_);
  signal.receiver = {};
  ASSERT_TRUE(eventually([&] { return sim_->command_lines().size() == 1; }));  // the auth line
  expect_quit_sends_the_close(signal, client_rt);
  EXPECT_FALSE(h.connected->load());
}

// A relay that reads the auth line, never answers it, and sends datagrams meanwhile: they keep
// the connection from timing out, so only the answer's own limit ends the wait, and the usual
// reconnect follows.
TEST_F(QuicRelayClientTest, AnAuthLineLeftUnansweredWhileDatagramsComeIsGivenUpAndTriedAgain) {
  const tarnwell::test::NoFolding no_folding;  // the repeated warning is counted
  config_.auth_reply_limit = 300ms;
  auto datagram = envelope(1, depth(0, 1.0));
  quic_test::TestServer relay(rt_, certs_, [datagram](quic::Connection c) -> asio::awaitable<void> {
    auto [ec, control] = co_await c.async_accept_bidi(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    (void)co_await quic_client::read_reply_line(control.recv);  // the auth line, never answered
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!c.is_closed()) {
      (void)c.send_datagram(datagram);
      timer.expires_after(50ms);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  });
  ASSERT_TRUE(relay.server);
  const std::string url = fmt::format("quic://127.0.0.1:{}", relay.endpoint().port());
  auto& h = start(url);
  const std::string warn = "L2 QUIC connection error for ABAT: Relay connection to " + url +
                           ": no answer to the authentication in 0.3 s";
  ASSERT_TRUE(eventually([&] { return count_lines(warn) >= 2; }));
  EXPECT_EQ(level_of(warn), core::Level::Warn);
  EXPECT_TRUE(has_line("L2 QUIC disconnected for ABAT, reconnecting in 0.1s..."));
  EXPECT_FALSE(h.connected->load());
  EXPECT_TRUE(h.depth_rx.queued() == 0);  // nothing of an unauthenticated session is used
  signal_.sender.send(true);
  ASSERT_TRUE(eventually([&] { return h.depth_rx.senders_gone(); }));
}

TEST_F(QuicRelayClientTest, ShutdownDuringTheHandshakeEndsCleanly) {
  sim_->set_silent(true);  // the handshake never completes
  auto& h = start(sim_->url());
  std::this_thread::sleep_for(100ms);
  signal_.sender.send(true);
  ASSERT_TRUE(logged("L2 QUIC: clean disconnect for ABAT"));
  ASSERT_TRUE(eventually([&] { return h.depth_rx.senders_gone(); }));
  EXPECT_FALSE(capture_->contains("reconnecting"));
  EXPECT_FALSE(capture_->contains("connected to"));
}

TEST_F(QuicRelayClientTest, ShutdownBeforeTheFirstConnect) {
  signal_.sender.send(true);
  auto& h = start(sim_->url());
  ASSERT_TRUE(eventually([&] { return h.depth_rx.senders_gone(); }));
  EXPECT_EQ(capture_->messages(kTarget),
            (std::vector<std::string>{"L2 QUIC task: shutdown before connect for ABAT"}));
  EXPECT_EQ(sim_->handshakes(), 0u);
}

// Every failure to connect is that attempt's, retried after the delay; the line names the relay
// and what went wrong where the transport's text alone would not.
TEST_F(QuicRelayClientTest, AFailedConnectIsRetriedAfterEveryDelay) {
  const tarnwell::test::NoFolding no_folding;  // each of the repeated lines is checked
  config_.reconnect_delay = 30ms;
  config_.transport.idle_timeout = 300ms;  // a relay that does not answer is given up soon
  const std::string closed_url = fmt::format("quic://127.0.0.1:{}", quic_test::closed_udp_port());
  struct Case {
    const char* what;
    std::string url;
    bool silent;
    std::string error;
  };
  const Case cases[] = {
      {"bad URL", "http://relay:4433", false, "QUIC URL must start with quic://"},
      {"nothing listens", closed_url, false,
       "Relay connection to " + closed_url + ": refused by the relay (port unreachable)"},
      {"no answer", sim_->url(), true,
       "Relay connection to " + sim_->url() + ": no answer from the relay in 0.3 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture_->clear();
    sim_->set_silent(c.silent);
    auto& h = start(c.url);
    const std::string warn = "L2 QUIC connection error for ABAT: " + c.error;
    ASSERT_TRUE(eventually([&] { return count_lines(warn) >= 2; }));
    EXPECT_EQ(level_of(warn), core::Level::Warn);
    EXPECT_GE(count_lines("L2 QUIC disconnected for ABAT, reconnecting in 0.03s..."), 1u);
    EXPECT_FALSE(h.connected->load());
    signal_.sender.send(true);
    ASSERT_TRUE(eventually([&] { return h.depth_rx.senders_gone(); }));
    signal_ = feed::ShutdownSignal::create();
  }
}

TEST_F(QuicRelayClientTest, KeyInTheUrlsQueryIsNotLogged) {
  config_.reconnect_delay = 30ms;
  start("quic://127.0.0.1:4433?api_key=SECRET");
  ASSERT_TRUE(logged(
      "L2 QUIC connection error for ABAT: Invalid port '4433?...': invalid digit found in string"));
  EXPECT_FALSE(capture_->contains("SECRET"));
}

TEST_F(QuicRelayClientTest, FullChannelMakesTheClientWaitWithoutLoss) {
  auto& h = start(sim_->url());
  ASSERT_TRUE(subscribed());
  constexpr std::uint64_t kCount = 1500;  // more than the depth channel holds
  for (std::uint64_t seq = 1; seq <= kCount; ++seq)
    sim_->send_datagram(envelope(seq, depth(0, double(seq))));
  // The 1001st update waits in a send for room; the signal is set only then, so the client
  // cannot have seen it before that datagram.
  ASSERT_TRUE(eventually([&] { return h.depth_rx.waiting_sends() == 1; }));
  EXPECT_EQ(h.depth_rx.queued(), feed::kDepthCapacity);

  // The signal is not looked at while a send waits for room.
  signal_.sender.send(true);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sim_->client_closes().empty());
  EXPECT_FALSE(has_line("L2 QUIC: shutdown signal for ABAT"));

  auto updates = take(h.depth_rx, 1001, 2000ms);  // room for the waiting send
  ASSERT_GE(updates.size(), 1001u);
  for (std::size_t i = 0; i < updates.size(); ++i)
    ASSERT_DOUBLE_EQ(updates[i].price, double(i + 1));
  ASSERT_TRUE(logged("L2 QUIC: shutdown signal for ABAT"));
  EXPECT_FALSE(capture_->contains("seq gap"));
}

TEST_F(QuicRelayClientTest, GoneDepthReceiverEndsTheSessionCleanlyAndReconnects) {
  auto& h = start(sim_->url());
  ASSERT_TRUE(subscribed());
  h.depth_rx.close();
  sim_->send_datagram(envelope(1, depth(0, 1.0)));
  ASSERT_TRUE(logged("L2 QUIC: clean disconnect for ABAT"));
  EXPECT_TRUE(logged("L2 QUIC disconnected for ABAT, reconnecting in 0.1s..."));
  EXPECT_TRUE(eventually([&] { return sim_->handshakes() >= 2; }));
}

}  // namespace
