/*
 * Keeps one deque of entries, one per accepted stream or held-back datagram, where queue_[i] holds
 * ticket first_ + i. A second deque, ready_, records when each entry became ready. The session
 * reports events through accepted, admit, completed, dropped and datagram, then calls next to pop
 * the front entry in order. finish_reading and admit_waiting keep announced_, reading_ and
 * waiting_for_cap_ in step. take_overtaken and take_admitted hand out the tickets those decisions
 * produce.
 */
#include "relay/quic_client/quic_stream_order.hpp"

#include <utility>

namespace tarnwell::quic_client {

StreamOrder::Ticket StreamOrder::accepted() {
  queue_.emplace_back();
  ++reading_;
  // The new entry is at the back, so its ticket is first_ + size - 1: with first_ 5 and one entry
  // already queued, the new one gets 6.
  return first_ + queue_.size() - 1;
}

bool StreamOrder::admit(Ticket stream, std::uint32_t length) {
  if (!holds(stream)) return false;
  Entry& e = at(stream);
  // A repeated call for a stream already admitted or waiting returns what it had without counting
  // the length twice; a stream no longer Reading returns false, since finish_reading cleared its
  // flag.
  if (e.state != State::Reading || e.admitted || e.waits) return e.admitted;
  e.announced = length;
  // With a cap of 1000 and 700 announced, a length of 400 waits unless this stream is first in
  // line; the first is admitted over the cap so the order can always move.
  if (stream == first_ || announced_ + length <= limits_.payload_cap) {
    e.admitted = true;
    announced_ += length;
    return true;
  }
  e.waits = true;
  ++waiting_for_cap_;
  return false;
}

void StreamOrder::completed(Ticket stream, std::vector<std::uint8_t> payload,
                            Clock::time_point now) {
  if (!holds(stream)) return;
  Entry& e = at(stream);
  if (e.state != State::Reading) return;
  finish_reading(e);
  e.state = State::Ready;
  e.bytes = std::move(payload);
  ready_.push_back({stream, now});
  admit_waiting();
}

void StreamOrder::dropped(Ticket stream) {
  if (!holds(stream)) return;
  Entry& e = at(stream);
  if (e.state != State::Reading) return;
  finish_reading(e);
  e.state = State::Gone;
  pop_gone();
  admit_waiting();
}

void StreamOrder::datagram(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  Entry& e = queue_.emplace_back();
  e.state = State::Ready;
  e.stream = false;
  e.bytes.assign(bytes.begin(), bytes.end());
  datagram_bytes_ += bytes.size();
  ready_.push_back({first_ + queue_.size() - 1, now});
}

std::optional<StreamOrder::Message> StreamOrder::next(Clock::time_point now) {
  pop_gone();
  if (queue_.empty()) return std::nullopt;
  if (queue_.front().state == State::Reading) {
    // pop_gone has removed every ready record below first_, so ready_.front() is the oldest
    // message still queued; nothing is given up before it has waited wait_bound.
    if (ready_.empty() || now < ready_.front().at + limits_.wait_bound) return std::nullopt;
    // The message that has waited longest has waited the bound: every stream still being read
    // ahead of it is given up.
    const Ticket waited = ready_.front().ticket;
    // Only entries ahead of the waited message are given up; entries behind it keep reading.
    for (Ticket t = first_; t < waited; ++t) {
      Entry& e = at(t);
      if (e.state != State::Reading) continue;
      finish_reading(e);
      e.state = State::Gone;
      overtaken_.push_back(t);
    }
    pop_gone();
  }
  Entry& front = queue_.front();
  Message out{std::move(front.bytes), front.stream};
  // Keeps datagram_bytes_ equal to the bytes of the datagram copies still held.
  if (!out.from_stream) datagram_bytes_ -= out.bytes.size();
  queue_.pop_front();
  ++first_;
  pop_gone();
  admit_waiting();  // the first in line never waits for the cap
  return out;
}

std::optional<StreamOrder::Clock::time_point> StreamOrder::deadline() const {
  if (queue_.empty() || queue_.front().state != State::Reading || ready_.empty())
    return std::nullopt;
  return ready_.front().at + limits_.wait_bound;
}

std::vector<StreamOrder::Ticket> StreamOrder::take_overtaken() {
  return std::exchange(overtaken_, {});
}

std::vector<StreamOrder::Ticket> StreamOrder::take_admitted() {
  return std::exchange(admitted_, {});
}

void StreamOrder::finish_reading(Entry& e) {
  if (e.admitted) announced_ -= e.announced;
  if (e.waits) --waiting_for_cap_;
  e.admitted = false;
  e.waits = false;
  --reading_;
}

void StreamOrder::admit_waiting() {
  if (waiting_for_cap_ == 0) return;
  for (std::size_t i = 0; i < queue_.size() && waiting_for_cap_ > 0; ++i) {
    Entry& e = queue_[i];
    if (!e.waits) continue;
    // The front entry is admitted regardless of the cap. A later entry that would exceed it is
    // skipped, but the loop goes on, so a smaller one behind it may still fit.
    if (i != 0 && announced_ + e.announced > limits_.payload_cap) continue;
    e.waits = false;
    --waiting_for_cap_;
    e.admitted = true;
    announced_ += e.announced;
    admitted_.push_back(first_ + i);
  }
}

void StreamOrder::pop_gone() {
  while (!queue_.empty() && queue_.front().state == State::Gone) {
    queue_.pop_front();
    ++first_;
  }
  while (!ready_.empty() && ready_.front().ticket < first_) ready_.pop_front();
}

}  // namespace tarnwell::quic_client
