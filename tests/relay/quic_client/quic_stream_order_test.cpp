// The order of a relay session's messages and the cap on what unfinished stream messages
// announce, driven by events alone.
#include "relay/quic_client/quic_stream_order.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tarnwell::quic_client::StreamOrder;
using Clock = StreamOrder::Clock;

constexpr auto kBound = 100ms;
constexpr std::size_t kCap = 1000;

// One event of a session, at a time in milliseconds. A message's bytes are its name.
struct Event {
  enum Kind { Accept, Complete, Drop, Datagram } kind;
  std::string name;  // streams are named by their accept; datagrams and payloads by their bytes
  int at_ms = 0;
};

std::vector<std::uint8_t> bytes_of(const std::string& name) { return {name.begin(), name.end()}; }

// Plays the events, asking for what to handle after each one (at its time), at each deadline
// and once more at `end_ms`; what was handled, in order, and the streams given up.
struct Played {
  std::vector<std::string> handled;
  std::vector<std::string> overtaken;
};
Played play(const std::vector<Event>& events, int end_ms) {
  StreamOrder order({kBound, kCap});
  const Clock::time_point t0{};
  std::vector<std::pair<std::string, StreamOrder::Ticket>> streams;
  auto ticket_of = [&](const std::string& name) {
    for (auto& [n, t] : streams)
      if (n == name) return t;
    ADD_FAILURE() << "no stream " << name;
    return StreamOrder::Ticket{};
  };
  Played out;
  auto drain = [&](int ms) {
    while (auto m = order.next(t0 + std::chrono::milliseconds(ms)))
      out.handled.emplace_back(m->bytes.begin(), m->bytes.end());
    for (auto t : order.take_overtaken()) {
      for (auto& [n, s] : streams)
        if (s == t) out.overtaken.push_back(n);
    }
  };
  // As the session does, it also looks when the order's deadline comes.
  auto wake_by = [&](int ms) {
    while (auto d = order.deadline()) {
      if (*d > t0 + std::chrono::milliseconds(ms)) break;
      drain(
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*d - t0).count()));
    }
  };
  for (const auto& e : events) {
    wake_by(e.at_ms);
    const auto now = t0 + std::chrono::milliseconds(e.at_ms);
    switch (e.kind) {
      case Event::Accept: streams.emplace_back(e.name, order.accepted()); break;
      case Event::Complete: order.completed(ticket_of(e.name), bytes_of(e.name), now); break;
      case Event::Drop: order.dropped(ticket_of(e.name)); break;
      case Event::Datagram:
        if (order.holds_back()) {
          order.datagram(bytes_of(e.name), now);
        } else {
          out.handled.push_back(e.name);  // handled at once, as the session does
        }
        break;
    }
    drain(e.at_ms);
  }
  wake_by(end_ms);
  drain(end_ms);
  return out;
}

TEST(StreamOrder, MessagesAreHandledInTheOrderTheirStreamsWereAccepted) {
  using E = Event;
  struct Case {
    const char* what;
    std::vector<Event> events;
    int end_ms;
    std::vector<std::string> handled;
    std::vector<std::string> overtaken;
  };
  const Case cases[] = {
      {"a snapshot finishing after the updates sent behind it on streams",
       {{E::Accept, "snap"},
        {E::Accept, "u1"},
        {E::Accept, "u2"},
        {E::Complete, "u1", 1},
        {E::Complete, "u2", 2},
        {E::Complete, "snap", 50}},
       60,
       {"snap", "u1", "u2"},
       {}},
      {"a snapshot on a stream, the updates as datagrams",
       {{E::Accept, "snap"},
        {E::Datagram, "d1", 1},
        {E::Datagram, "d2", 2},
        {E::Complete, "snap", 90}},
       200,
       {"snap", "d1", "d2"},
       {}},
      {"datagrams before the stream go at once; a dropped stream lets the rest go",
       {{E::Datagram, "d1", 0},
        {E::Accept, "bad"},
        {E::Datagram, "d2", 1},
        {E::Drop, "bad", 5},
        {E::Datagram, "d3", 6}},
       10,
       {"d1", "d2", "d3"},
       {}},
      {"a stalled stream is given up once a message behind it waited the bound",
       {{E::Accept, "stalled"},
        {E::Datagram, "d1", 10},
        {E::Accept, "u1"},
        {E::Complete, "u1", 20},
        {E::Datagram, "d2", 30},
        {E::Complete, "stalled", 200}},  // too late: never applied
       300,
       {"d1", "u1", "d2"},
       {"stalled"}},
      {"the bound counts from when a message became ready, not from the accept",
       {{E::Accept, "slow"},
        {E::Accept, "u1"},
        {E::Complete, "u1", 500},
        {E::Complete, "slow", 590}},
       700,
       {"slow", "u1"},
       {}},
      {"only streams ahead of the message that waited are given up",
       {{E::Accept, "stalled"},
        {E::Datagram, "d1", 0},
        {E::Accept, "later"},
        {E::Datagram, "d2", 150},  // waits behind "later" from here on
        {E::Complete, "later", 200}},
       220,
       {"d1", "later", "d2"},
       {"stalled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto played = play(c.events, c.end_ms);
    EXPECT_EQ(played.handled, c.handled);
    EXPECT_EQ(played.overtaken, c.overtaken);
  }
}

TEST(StreamOrder, TheDeadlineIsWhenTheLongestWaitReachesTheBound) {
  StreamOrder order({kBound, kCap});
  const Clock::time_point t0{};
  EXPECT_FALSE(order.holds_back());
  const auto stream = order.accepted();
  EXPECT_TRUE(order.holds_back());
  EXPECT_FALSE(order.deadline());  // nothing waits behind it yet
  order.datagram(bytes_of("d1"), t0 + 10ms);
  order.datagram(bytes_of("d2"), t0 + 40ms);
  EXPECT_EQ(order.deadline(), t0 + 110ms);
  EXPECT_FALSE(order.next(t0 + 109ms));
  ASSERT_TRUE(order.next(t0 + 110ms));
  EXPECT_EQ(order.take_overtaken(), std::vector<StreamOrder::Ticket>{stream});
  EXPECT_EQ(order.reading(), 0u);
  ASSERT_TRUE(order.next(t0 + 110ms));
  EXPECT_FALSE(order.holds_back());
  EXPECT_EQ(order.waiting_datagram_bytes(), 0u);
}

// Streams announce their payloads in any order and finish in any order; at no point do the
// admitted ones announce more than the cap, but for the first in line, which is never held back.
TEST(StreamOrder, AdmittedPayloadsStayUnderTheCapAndTheFirstInLineNeverWaits) {
  StreamOrder order({kBound, kCap});
  const Clock::time_point t0{};
  constexpr std::uint32_t kLength = 300;  // three fit under the cap
  std::vector<StreamOrder::Ticket> tickets;
  for (int i = 0; i < 12; ++i) tickets.push_back(order.accepted());
  std::vector<bool> admitted(tickets.size(), false);
  // Lengths arrive last stream first: the first in line comes after the cap is full.
  for (std::size_t i = tickets.size(); i-- > 0;) admitted[i] = order.admit(tickets[i], kLength);
  EXPECT_TRUE(admitted[0]) << "the first in line waits for nothing";
  EXPECT_EQ(std::count(admitted.begin(), admitted.end(), true), 4);
  EXPECT_LE(order.announced(), kCap + kLength);

  // Finish the admitted ones as they come, newest first; each finished one lets another in.
  std::size_t handled = 0;
  for (int round = 0; round < 40 && handled < tickets.size(); ++round) {
    for (auto t : order.take_admitted()) admitted[t - tickets[0]] = true;
    for (std::size_t i = tickets.size(); i-- > 0;) {
      if (!admitted[i]) continue;
      admitted[i] = false;
      order.completed(tickets[i], bytes_of(std::to_string(i)), t0);
      EXPECT_LE(order.announced(), kCap + kLength);
      break;
    }
    while (auto m = order.next(t0)) {
      EXPECT_EQ(std::string(m->bytes.begin(), m->bytes.end()), std::to_string(handled));
      ++handled;
    }
    EXPECT_LE(order.announced(), kCap + kLength);
  }
  EXPECT_EQ(handled, tickets.size());
  EXPECT_EQ(order.announced(), 0u);
}

// What a stream announced leaves the count however it ends: dropped, given up by the order, or
// whole; a stream waiting for room is admitted once it is first in line.
TEST(StreamOrder, EveryEndGivesTheAnnouncedBytesBack) {
  StreamOrder order({kBound, kCap});
  const Clock::time_point t0{};
  const auto a = order.accepted();
  const auto b = order.accepted();
  const auto c = order.accepted();
  EXPECT_TRUE(order.admit(b, 900));
  EXPECT_FALSE(order.admit(c, 900));
  EXPECT_TRUE(order.take_admitted().empty());
  order.dropped(b);
  EXPECT_EQ(order.take_admitted(), std::vector<StreamOrder::Ticket>{c});
  EXPECT_EQ(order.announced(), 900u);
  EXPECT_TRUE(order.admit(a, 900));  // first in line: over the cap
  EXPECT_EQ(order.announced(), 1800u);
  order.datagram(bytes_of("d"), t0);
  ASSERT_TRUE(order.next(t0 + kBound));  // gives up a and c
  EXPECT_EQ(order.take_overtaken(), (std::vector<StreamOrder::Ticket>{a, c}));
  EXPECT_EQ(order.announced(), 0u);
  order.completed(c, bytes_of("late"), t0 + kBound);  // given up: nothing to handle
  EXPECT_FALSE(order.next(t0 + kBound));
  EXPECT_FALSE(order.holds_back());
}

}  // namespace
