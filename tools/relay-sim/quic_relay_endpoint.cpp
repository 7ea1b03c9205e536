/*
 * Runs a QUIC relay simulator on top of QuicServer. Each accepted connection becomes a Peer with
 * its own strand and a session coroutine that counts handshakes, records control lines, answers
 * the first line with the auth reply and marks the peer subscribed on a subscribe line. The send
 * methods take a snapshot of the live subscribers under the shared mutex. Datagrams go out
 * directly; streams are posted as OutgoingStream entries to each peer's strand, where a single
 * pump coroutine opens unidirectional streams in queue order. State is shared by shared_ptr, so
 * connection tasks can outlive the simulator, and the destructor waits for the sessions to remove
 * their peers.
 */
#include "relay-sim/quic_relay_endpoint.hpp"

#include "relay/quic_client/quic_control_stream.hpp"
#include "relay/quic_client/relay_alpn.hpp"
#include "sim/l2_encode.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <tuple>

namespace tarnwell::relay_sim {

namespace asio = boost::asio;

// The bytes of one stream to open, and whether it is finished after them.
struct QuicRelaySim::OutgoingStream {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;  // shared by every subscriber's copy
  bool finish = true;
  bool reset = false;                    // reset at once instead, before its first byte
  // More than one piece sends the stream through trickle instead of a single write.
  std::size_t pieces = 1;                // writes the bytes are spread over
  std::chrono::milliseconds interval{};  // between two of those writes
  std::size_t lead = 0;                  // bytes written at once before the pieces
};

// One client connection; its uni streams are opened by one pump on its strand, in call order.
struct QuicRelaySim::Peer {
  quic::Connection connection;
  asio::strand<core::Executor> strand;
  bool subscribed = false;                  // guarded by the simulator's mutex
  std::deque<OutgoingStream> pending;       // streams still to open (strand only)
  bool pumping = false;                     // the pump runs (strand only)
  std::vector<quic::SendStream> held_open;  // streams left unfinished on purpose (strand only)
  // Points at the simulator's own counter, so the pump can count resets without reaching State.
  std::shared_ptr<std::atomic<std::uint64_t>> streams_reset;  // the simulator's count
  std::vector<quic::RecvStream> held_recv;  // other halves of held bidirectional ones (strand)
};

// Shared by the simulator, the server's connection callback and every session coroutine; all
// fields but the atomic counter are read and written under mutex.
struct QuicRelaySim::State {
  core::Executor executor;
  std::mutex mutex;
  std::string auth_reply;
  bool auth_unanswered = false;
  std::vector<std::string> lines;
  std::size_t handshakes = 0;
  std::vector<quic::PeerClose> closes;
  std::vector<std::shared_ptr<Peer>> peers;
  std::shared_ptr<std::atomic<std::uint64_t>> streams_reset =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

namespace {

// Prepends the payload size as four big-endian bytes: a 300-byte payload becomes 00 00 01 2C
// followed by the 300 bytes.
std::vector<std::uint8_t> length_prefixed(const std::vector<std::uint8_t>& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> out(4 + payload.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

}  // namespace

core::Result<std::unique_ptr<QuicRelaySim>> QuicRelaySim::start(core::Executor executor,
                                                                QuicRelaySimOptions options) {
  std::unique_ptr<QuicRelaySim> sim(new QuicRelaySim());
  sim->state_ = std::make_shared<State>();
  sim->state_->executor = executor;
  sim->state_->auth_reply = options.auth_reply;
  // Port 0 lets the system choose the port, which port() later reads back from the server; the
  // only ALPN offered is the relay's.
  QuicServerConfig config{options.host,
                          0,
                          options.cert_pem,
                          options.key_pem,
                          {std::string(quic_client::kRelayAlpn)},
                          options.transport};
  // The callback captures State, not the simulator object, so connections arriving during or after
  // destruction never touch the object.
  auto server = QuicServer::start(
      executor, std::move(config),
      [state = sim->state_](quic::Connection c) { on_connection(state, std::move(c)); });
  if (!server) return std::move(server).error();
  sim->server_ = std::move(*server);
  return sim;
}

QuicRelaySim::~QuicRelaySim() {
  // Stopping the server first means no new peer is added while the existing ones are being closed.
  server_->stop();
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard lock(state_->mutex);
    // Copied under the lock and closed outside it, because each session takes the same mutex to
    // erase its peer once its connection ends.
    peers = state_->peers;
  }
  // Closing makes each session's datagram loop end, which is what lets the sessions remove their
  // peers.
  for (auto& p : peers) p->connection.close(0, "relay simulator stopped");
  // Drops this function's references so the sessions' copies are the last ones.
  peers.clear();
  // The connection tasks end once their connections have; a task still waiting when the
  // runtime goes would keep its connection (and itself) alive for good.
  wait_until(
      [&] {
        std::lock_guard lock(state_->mutex);
        return state_->peers.empty();
      },
      std::chrono::milliseconds(2000));
}

std::string QuicRelaySim::url() const { return fmt::format("quic://127.0.0.1:{}", port()); }

// Read by a session only when a connection's first line arrives, so it affects connections that
// authenticate after the change.
void QuicRelaySim::set_auth_reply(std::string reply) {
  std::lock_guard lock(state_->mutex);
  state_->auth_reply = std::move(reply);
}

void QuicRelaySim::set_auth_unanswered(bool unanswered) {
  std::lock_guard lock(state_->mutex);
  state_->auth_unanswered = unanswered;
}

std::vector<std::string> QuicRelaySim::command_lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

std::size_t QuicRelaySim::handshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->handshakes;
}

std::size_t QuicRelaySim::subscribers() const { return live_subscribers().size(); }

// Read with an atomic load, without the mutex.
std::uint64_t QuicRelaySim::streams_reset() const { return state_->streams_reset->load(); }

std::vector<quic::PeerClose> QuicRelaySim::client_closes() const {
  std::lock_guard lock(state_->mutex);
  return state_->closes;
}

// The condition is checked before the clock, so one already true returns true even with a zero
// timeout; otherwise it is re-checked every 2 ms until the deadline passes.
bool QuicRelaySim::wait_until(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A peer whose connection has closed but whose session has not yet erased it is left out.
std::vector<std::shared_ptr<QuicRelaySim::Peer>> QuicRelaySim::live_subscribers() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::shared_ptr<Peer>> out;
  for (const auto& p : state_->peers) {
    if (p->subscribed && !p->connection.is_closed()) out.push_back(p);
  }
  return out;
}

// Called from the server's read handler; the peer is registered before its session starts, so the
// destructor and close_connections see it at once.
void QuicRelaySim::on_connection(const std::shared_ptr<State>& state, quic::Connection connection) {
  // Positional initialisation in the order of Peer's fields: not subscribed, empty queue, no pump,
  // nothing held, the shared reset counter.
  auto peer = std::make_shared<Peer>(Peer{std::move(connection),
                                          asio::make_strand(state->executor),
                                          false,
                                          {},
                                          false,
                                          {},
                                          state->streams_reset,
                                          {}});
  {
    std::lock_guard lock(state->mutex);
    state->peers.push_back(peer);
  }
  // The relay's side of the control stream: the auth reply, then every line recorded.
  auto session = [](std::shared_ptr<State> state,
                    std::shared_ptr<Peer> peer) -> asio::awaitable<void> {
    quic::Connection conn = peer->connection;
    // A failed handshake skips straight to recording the close and erasing the peer.
    if (co_await conn.handshake()) {
      {
        std::lock_guard lock(state->mutex);
        ++state->handshakes;
      }
      // The first bidirectional stream the client opens is taken as the control stream; an error
      // here skips the read loop.
      auto [ec, control] = co_await conn.async_accept_bidi(asio::as_tuple(asio::use_awaitable));
      bool first = true;
      while (!ec) {
        auto line = co_await quic_client::read_reply_line(control.recv);
        if (!line) break;
        std::string reply;
        // Only the first line is treated as the auth line; later lines are recorded but never
        // answered.
        bool answer = first;
        {
          std::lock_guard lock(state->mutex);
          state->lines.push_back(*line);
          if (first) reply = state->auth_reply;
          // With auth_unanswered set, even the auth line gets no reply, and the loop keeps
          // reading.
          if (first && state->auth_unanswered) answer = false;
          // Subscription is found by a plain substring match on the JSON text, so
          // {"action":"subscribe",...} counts only without spaces around the colon; once set it
          // stays set.
          if (line->find("\"action\":\"subscribe\"") != std::string::npos) peer->subscribed = true;
        }
        first = false;
        if (answer) {
          reply += '\n';
          // A failed write ends the reading of control lines.
          if (!co_await control.send.write_all(reply)) break;
        }
      }
      // Wait for the end of the connection to learn how the client closed it.
      while (!conn.is_closed()) {
        // Incoming datagrams and their errors are discarded; the loop only waits for the
        // connection to close.
        auto [e, d] = co_await conn.async_receive_datagram(asio::as_tuple(asio::use_awaitable));
        (void)e;
      }
    }
    std::lock_guard lock(state->mutex);
    // Records the client's CONNECTION_CLOSE, if there was one, before removing the peer the
    // destructor is waiting on.
    if (auto pc = conn.peer_close()) state->closes.push_back(*pc);
    std::erase(state->peers, peer);
  };
  // Spawned on the executor, not the peer's strand; the session never touches the strand-only
  // fields.
  core::spawn(state->executor, session(state, peer));
}

void QuicRelaySim::send_datagram(const std::vector<std::uint8_t>& payload) {
  // The result of each send is ignored; a failing peer does not stop the others.
  for (auto& p : live_subscribers()) (void)p->connection.send_datagram(payload);
}

void QuicRelaySim::send_datagrams(const std::vector<std::vector<std::uint8_t>>& payloads) {
  for (auto& p : live_subscribers()) (void)p->connection.send_datagrams(payloads);
}

void QuicRelaySim::send_stream(const std::vector<std::uint8_t>& payload) {
  send_stream_bytes(length_prefixed(payload), true);
}

void QuicRelaySim::send_streams(const std::vector<std::vector<std::uint8_t>>& payloads) {
  std::vector<OutgoingStream> streams;
  streams.reserve(payloads.size());
  for (const auto& p : payloads) {
    // Only bytes and finish are given, so pieces stays 1 and the pump writes the whole stream at
    // once.
    streams.push_back(
        {std::make_shared<const std::vector<std::uint8_t>>(length_prefixed(p)), true});
  }
  queue_streams(std::move(streams));
}

void QuicRelaySim::send_stream_bytes(const std::vector<std::uint8_t>& bytes, bool finish) {
  std::vector<OutgoingStream> one;
  one.push_back({std::make_shared<const std::vector<std::uint8_t>>(bytes), finish});
  queue_streams(std::move(one));
}

void QuicRelaySim::trickle_stream_bytes(const std::vector<std::uint8_t>& bytes, std::size_t pieces,
                                        std::chrono::milliseconds interval, bool finish,
                                        std::size_t lead) {
  std::vector<OutgoingStream> one;
  // Pieces is raised to at least 1 so trickle never divides by zero, and lead is capped at the
  // byte count.
  one.push_back({std::make_shared<const std::vector<std::uint8_t>>(bytes), finish, false,
                 std::max<std::size_t>(pieces, 1), interval, std::min(lead, bytes.size())});
  queue_streams(std::move(one));
}

void QuicRelaySim::reset_new_streams(std::size_t count) {
  // One empty buffer serves every entry; with reset set, the pump never writes to these streams.
  const auto nothing = std::make_shared<const std::vector<std::uint8_t>>();
  queue_streams(std::vector<OutgoingStream>(count, OutgoingStream{nothing, false, true}));
}

namespace {

// Writes a stream's bytes piece by piece, `interval` apart, on the peer's strand.
template <class Peer, class Outgoing>
asio::awaitable<void> trickle(std::shared_ptr<Peer> p, quic::SendStream stream, Outgoing out) {
  // The reference stays valid because out, owned by this coroutine frame, holds the shared buffer.
  const std::vector<std::uint8_t>& bytes = *out.bytes;
  // A true result from write_nowait is treated as failure and ends the stream's writing.
  if (out.lead > 0 && stream.write_nowait(std::span<const std::uint8_t>(bytes.data(), out.lead)))
    co_return;
  // Ceiling division of what follows the lead: 10 bytes, lead 2, 3 pieces gives (8+2)/3 = 3,
  // written at offsets 2, 5 and 8 as 3, 3 and 2 bytes; with lead equal to the size, the loop does
  // not run.
  const std::size_t piece = (bytes.size() - out.lead + out.pieces - 1) / out.pieces;
  for (std::size_t at = out.lead; at < bytes.size(); at += piece) {
    // Every piece but the first waits an interval; with a lead, the first one waits too, so the
    // lead is seen alone for a while.
    if (at > out.lead || out.lead > 0) co_await core::sleep_for(out.interval);
    const std::size_t n = std::min(piece, bytes.size() - at);
    if (stream.write_nowait(std::span<const std::uint8_t>(bytes.data() + at, n))) co_return;
  }
  if (out.finish) {
    (void)stream.finish();
    co_return;
  }
  // Left open (stalled) until the connection ends.
  co_await p->connection.async_wait_closed(asio::as_tuple(asio::use_awaitable));
}

// Opens bidirectional streams towards the peer, each with the bytes and left open, while the
// peer's limit lets them open.
template <class Peer>
asio::awaitable<void> open_held_bidi(std::shared_ptr<Peer> p,
                                     std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                     std::size_t count) {
  // Spawned on the peer's strand, so held_open and held_recv are only touched there; it stops at
  // the first failed open or write.
  for (std::size_t i = 0; i < count; ++i) {
    auto [ec, stream] = co_await p->connection.async_open_bidi(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (stream.send.write_nowait(*bytes)) co_return;
    p->held_open.push_back(std::move(stream.send));
    p->held_recv.push_back(std::move(stream.recv));
  }
}

// Opens the peer's pending streams in order: at once while the client's stream limit allows,
// otherwise waiting for it to give a slot back.
template <class Peer>
asio::awaitable<void> pump_streams(std::shared_ptr<Peer> p) {
  // Entries appended by queue_streams while the pump is suspended in async_open_uni are picked up
  // by this same loop.
  while (!p->pending.empty()) {
    auto next = std::move(p->pending.front());
    p->pending.pop_front();
    // A non-blocking open first; only when the client's limit is reached does the pump suspend for
    // a slot.
    auto [ec, stream] = p->connection.try_open_uni();
    if (ec == asio::error::would_block) {
      std::tie(ec, stream) =
          co_await p->connection.async_open_uni(asio::as_tuple(asio::use_awaitable));
    }
    if (ec) {
      // An open error drops the whole queue, including entries behind this one.
      p->pending.clear();
      break;
    }
    if (next.reset) {
      // Reset with application code 0, and counted on the simulator's shared counter.
      stream.reset(0);
      ++*p->streams_reset;
      continue;
    }
    if (next.pieces > 1) {
      // Spawned separately so the pump goes on opening the next streams while this one trickles.
      asio::co_spawn(p->strand, trickle(p, std::move(stream), std::move(next)), asio::detached);
      continue;
    }
    // A failed write drops the stream without finishing it.
    if (stream.write_nowait(*next.bytes)) continue;
    if (next.finish) (void)stream.finish();
    else p->held_open.push_back(std::move(stream));
  }
  // Cleared only once the queue is empty; since queue_streams checks this flag on the same strand,
  // there is never a second pump.
  p->pumping = false;
}

}  // namespace

void QuicRelaySim::queue_streams(std::vector<OutgoingStream> streams) {
  if (streams.empty()) return;
  for (auto& p : live_subscribers()) {
    // Each subscriber gets its own copy of the entries, but the byte buffers are shared through
    // their shared_ptr.
    asio::post(p->strand, [p, streams] {
      p->pending.insert(p->pending.end(), streams.begin(), streams.end());
      // A running pump will reach the appended entries itself.
      if (p->pumping) return;
      p->pumping = true;
      asio::co_spawn(p->strand, pump_streams(p), asio::detached);
    });
  }
}

void QuicRelaySim::open_bidi_streams(std::size_t count, const std::vector<std::uint8_t>& bytes) {
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(bytes);
  for (auto& p : live_subscribers())
    asio::co_spawn(p->strand, open_held_bidi(p, shared, count), asio::detached);
}

void QuicRelaySim::send_generated(sim::Market& market, std::size_t count, bool all_as_streams) {
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::vector<std::vector<std::uint8_t>> streams;
  for (std::size_t i = 0; i < count; ++i) {
    // Messages come from the market in order, and the same envelopes go to every subscriber.
    auto envelope = market.next();
    auto bytes = sim::encode_l2_envelope(envelope);
    // As the relay does: depth updates as datagrams, every other message on a stream.
    if (all_as_streams || !std::holds_alternative<wire::Depth>(envelope.message)) {
      streams.push_back(std::move(bytes));
    } else {
      datagrams.push_back(std::move(bytes));
    }
  }
  // Datagrams are sent before streams, so a batch's original order between the two kinds is not
  // kept.
  if (!datagrams.empty()) send_datagrams(datagrams);
  if (!streams.empty()) send_streams(streams);
}

void QuicRelaySim::close_connections(std::uint64_t code, const std::string& reason) {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard lock(state_->mutex);
    peers = state_->peers;
  }
  // Every peer is closed, subscribed or not and even before its handshake, outside the lock as in
  // the destructor.
  for (auto& p : peers) p->connection.close(code, reason);
}

}  // namespace tarnwell::relay_sim
