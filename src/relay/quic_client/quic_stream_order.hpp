// The order in which a relay session handles its messages, and the memory its unfinished stream
// messages may hold. No sockets: the session tells it what happened (a stream accepted, its
// length read, its message whole, the stream dropped, a datagram arrived) and asks it what to
// handle next as of now.
//
// Stream messages are handled in the order their streams were accepted, and a datagram or stream
// message that comes while an earlier stream is still being read waits behind it: a snapshot that
// takes longer to arrive than the updates sent after it is not applied over them. That wait is
// bounded: once a waiting message has waited the wait bound, every stream still being read ahead
// of it is given up (overtaken), since its message, if it came later, would be older than rows
// already shown.
//
// The payloads that unfinished stream messages announce are counted against a cap. A stream
// whose payload would take the count over the cap waits before reading it, and so gives the
// relay no credit for its bytes, until messages complete or are dropped; the stream first in the
// order never waits for it, so the order always moves on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace tarnwell::quic_client {

class StreamOrder {
 public:
  using Clock = std::chrono::steady_clock;
  using Ticket = std::uint64_t;  // a stream's place in the order

  struct Limits {
    Clock::duration wait_bound;  // longest a message waits behind a stream still being read
    std::size_t payload_cap;     // payload bytes unfinished stream messages may announce together
  };

  explicit StreamOrder(Limits limits) : limits_(limits) {}

  // A stream was accepted: its place, after everything that came before it.
  Ticket accepted();
  // The stream's length arrived: true when it may read its payload now; otherwise it waits until
  // take_admitted() names it.
  bool admit(Ticket stream, std::uint32_t length);
  // The stream's message is whole.
  void completed(Ticket stream, std::vector<std::uint8_t> payload, Clock::time_point now);
  // The stream ended without a message (failed, stalled, too large). Nothing for a stream given
  // up already.
  void dropped(Ticket stream);

  // True while a datagram that arrives now must wait (a stream ahead of it is being read, or
  // messages wait already); otherwise it is handled at once, without a copy.
  bool holds_back() const { return !queue_.empty(); }
  // A datagram that must wait: a copy of its bytes takes its place.
  void datagram(std::span<const std::uint8_t> bytes, Clock::time_point now);

  struct Message {
    std::vector<std::uint8_t> bytes;  // an envelope
    bool from_stream = false;         // a stream's payload, else a datagram
  };
  // The next message to handle as of `now`, in order; nothing while the first in line is still
  // being read and no message has waited the bound for it.
  std::optional<Message> next(Clock::time_point now);
  // When next() will give something up unless a stream completes first.
  std::optional<Clock::time_point> deadline() const;

  // Streams given up since the last call, first in order first; their readers drop them.
  std::vector<Ticket> take_overtaken();
  // Streams that may read their payload now, having waited for the cap.
  std::vector<Ticket> take_admitted();

  // Payload bytes the unfinished stream messages announced.
  std::size_t announced() const { return announced_; }
  // Streams still being read.
  std::size_t reading() const { return reading_; }
  // Bytes of the datagrams that wait.
  std::size_t waiting_datagram_bytes() const { return datagram_bytes_; }

 private:
  enum class State { Reading, Ready, Gone };
  struct Entry {
    State state = State::Reading;
    bool stream = true;
    bool admitted = false;        // its announced payload counts against the cap
    bool waits = false;           // its payload waits for room under the cap
    std::uint32_t announced = 0;  // its length, once read
    std::vector<std::uint8_t> bytes;
  };

  Entry& at(Ticket t) { return queue_[t - first_]; }
  bool holds(Ticket t) const { return t >= first_ && t - first_ < queue_.size(); }
  void ready(Ticket t, Clock::time_point now);
  void finish_reading(Entry& e);
  void admit_waiting();
  void pop_gone();

  Limits limits_;
  std::deque<Entry> queue_;  // queue_[i] has ticket first_ + i
  Ticket first_ = 0;
  // Messages in the order they became ready, with when: the first still queued is the one that
  // has waited longest.
  struct ReadyAt {
    Ticket ticket;
    Clock::time_point at;
  };
  std::deque<ReadyAt> ready_;
  std::size_t announced_ = 0;
  std::size_t reading_ = 0;
  std::size_t waiting_for_cap_ = 0;
  std::size_t datagram_bytes_ = 0;
  std::vector<Ticket> overtaken_;
  std::vector<Ticket> admitted_;
};

}  // namespace tarnwell::quic_client
