/*
 * Implements the connection core's handles, stream bookkeeping, parked-waiter serving,
 * flow-control credit and ending. Application handles share a ConnectionOwner that holds the core
 * strongly, while the core keeps only a weak reference back, so the owner's destructor can tell
 * when the last handle is gone. Methods ending in _locked, and the serve_ and stream helpers they
 * call, expect the core's mutex held. Credit and stream slots are given back in batches, and
 * schedule_flush_locked hands the actual writing to the strand. Ending goes terminate_locked
 * (record why, fail every waiter), request_close_locked (also store the close to write) and
 * close_now (write it at once).
 */
#include "quic/connection_core.hpp"

#include "core/strand.hpp"

#include <boost/asio/post.hpp>

#include <cstring>

namespace tarnwell::quic::detail {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// The union is zeroed first so that an IPv4 address leaves no stale bytes behind it; size takes
// the endpoint's real length, which ngtcp2 uses to tell the family apart.
void set_sockaddr(ngtcp2_sockaddr_union& out, ngtcp2_socklen& size, const udp::endpoint& ep) {
  std::memset(&out, 0, sizeof out);
  std::memcpy(&out, ep.data(), ep.size());
  size = static_cast<ngtcp2_socklen>(ep.size());
}

}  // namespace

// Each threshold is a quarter with a floor: a 256 KiB stream window flushes credit at 64 KiB, but
// a 32 KiB window gives 8 KiB and is raised to 16 KiB; a stream limit of 100 gives slot batches of
// 25, and a limit of 3 gives 0, which becomes 1.
ConnectionCore::ConnectionCore(asio::any_io_executor ex, const TransportConfig& config)
    : strand(std::move(ex)),
      timer(strand),
      cfg(config),
      credit_flush_bytes(std::max<std::uint64_t>(config.stream_window / 4, 16 * 1024)),
      uni_slots_given_at(std::max<std::uint64_t>(config.max_streams_uni / 4, 1)),
      bidi_slots_given_at(std::max<std::uint64_t>(config.max_streams_bidi / 4, 1)),
      datagrams(config.datagram_receive_buffer),
      writer(std::max(PacketWriter::kDefaultSlot, config.largest_packet_sent)) {}

// conn stays null until the library connection is created, so a core that failed before that point
// frees nothing here.
ConnectionCore::~ConnectionCore() {
  if (conn) ngtcp2_conn_del(conn);
}

void ConnectionCore::drop_parked() {
  // Everything parked is moved out under the lock and destroyed after it: a dropped frame may
  // let go of handles to this connection.
  struct Dropped {
    WaiterList<error_code> plain;
    WaiterList<error_code, Datagram> datagrams;
    WaiterList<error_code, RecvStream> uni;
    WaiterList<error_code, BidiStream> bidi;
    WaiterList<error_code, SendStream> open_uni;
    std::vector<ReadWaiter> readers;
    std::function<void()> on_finished;
  } dropped;
  // dropped is declared before the lock, so it is destroyed after the lock is released, which is
  // what the comment above relies on.
  std::lock_guard lock(mutex);
  dropped.plain.splice(dropped.plain.end(), handshake_waiters);
  dropped.plain.splice(dropped.plain.end(), closed_waiters);
  dropped.plain.splice(dropped.plain.end(), incoming_waiters);
  dropped.datagrams.splice(dropped.datagrams.end(), datagram_waiters);
  dropped.uni.splice(dropped.uni.end(), uni_waiters);
  dropped.bidi.splice(dropped.bidi.end(), bidi_waiters);
  dropped.bidi.splice(dropped.bidi.end(), open_bidi_waiters);
  dropped.open_uni.splice(dropped.open_uni.end(), open_uni_waiters);
  auto take_waiters = [&](const std::shared_ptr<StreamState>& s) {
    if (s->reader) dropped.readers.push_back(std::move(*s->reader));
    s->reader.reset();
    dropped.plain.splice(dropped.plain.end(), s->writers);
  };
  for (auto& [id, s] : streams) take_waiters(s);
  for (auto& s : incoming_uni) take_waiters(s);
  for (auto& s : incoming_bidi) take_waiters(s);
  for (auto& s : send_queue) take_waiters(s);
  // Taking on_finished here means it is destroyed unrun along with the waiters.
  dropped.on_finished = std::move(on_finished);
  on_finished = nullptr;
}

// --- set-up ----------------------------------------------------------------------------------

void ConnectionCore::set_path(const udp::endpoint& local, const udp::endpoint& remote) {
  local_ep = local;
  remote_ep = remote;
  set_sockaddr(local_sa, local_len, local_ep);
  set_sockaddr(remote_sa, remote_len, remote_ep);
  // path points into the member unions, not into the endpoints, so it stays valid for as long as
  // this core does.
  path.local.addr = &local_sa.sa;
  path.local.addrlen = local_len;
  path.remote.addr = &remote_sa.sa;
  path.remote.addrlen = remote_len;
  path.user_data = nullptr;
}

ngtcp2_conn* ConnectionCore::get_conn(ngtcp2_crypto_conn_ref* ref) {
  // user_data of the ref must have been set to this core; ngtcp2's crypto helpers reach the
  // connection through it.
  return static_cast<ConnectionCore*>(ref->user_data)->conn;
}

Connection ConnectionCore::make_connection(const std::shared_ptr<ConnectionCore>& core) {
  auto o = std::make_shared<ConnectionOwner>();
  o->core = core;
  // The core keeps only a weak reference, so handles alone decide when ConnectionOwner dies and
  // the implicit close runs.
  core->owner = o;
  Connection c;
  c.owner_ = std::move(o);
  c.core_ = core;
  return c;
}

RecvStream ConnectionCore::make_recv(std::shared_ptr<ConnectionOwner> o,
                                     std::shared_ptr<StreamState> s) {
  RecvStream r;
  r.owner_ = std::move(o);
  r.state_ = std::move(s);
  return r;
}

SendStream ConnectionCore::make_send(std::shared_ptr<ConnectionOwner> o,
                                     std::shared_ptr<StreamState> s) {
  SendStream w;
  w.owner_ = std::move(o);
  w.state_ = std::move(s);
  return w;
}

// Every stream enters the table here; library_streams and the per-kind remote counts go down again
// in the close and erase paths, and the slot arithmetic depends on the remote counts.
std::shared_ptr<StreamState> ConnectionCore::new_stream(std::int64_t id, bool remote) {
  auto s = std::make_shared<StreamState>();
  s->id = id;
  s->remote = remote;
  s->bidi = ngtcp2_is_bidi_stream(id) != 0;
  // Marking the absent side as released lets maybe_erase wait only for the side that exists.
  if (!s->bidi) {
    // A unidirectional stream has one side only.
    if (remote) s->send_released = true;
    else s->recv_released = true;
  }
  streams.emplace(id, s);
  ++library_streams;
  if (remote) ++(s->bidi ? remote_bidi_open : remote_uni_open);
  return s;
}

StreamState* ConnectionCore::find(std::int64_t id) {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second.get();
}

// --- serving parked waiters --------------------------------------------------------------------

void ConnectionCore::serve_reader(StreamState& s) {
  if (!s.reader) return;
  // Buffered bytes are delivered before a reset or the end, so a reader sees all received data
  // before stream_reset or eof.
  if (s.received.unread()) {
    auto w = std::move(*s.reader);
    s.reader.reset();
    const std::size_t n = take(s, w.buffer);
    w.handler.complete({}, n);
  } else if (s.reset) {
    auto w = std::move(*s.reader);
    s.reader.reset();
    w.handler.complete(make_error_code(Errc::stream_reset), 0);
  } else if (s.fin) {
    auto w = std::move(*s.reader);
    s.reader.reset();
    w.handler.complete(asio::error::eof, 0);
  }
}

void ConnectionCore::serve_writers(StreamState& s) {
  // All writers complete together with one code; while unacknowledged bytes exceed send_buffer and
  // the stream is neither stopped nor ended, they stay parked.
  if (s.writers.empty()) return;
  error_code ec;
  if (terminal) ec = make_error_code(Errc::connection_lost);
  else if (s.stopped) ec = make_error_code(Errc::stream_stopped);
  else if (s.sending.unacked() > cfg.send_buffer) return;
  complete_all(s.writers, ec);
}

void ConnectionCore::serve_open_waiters() {
  auto o = live_owner();
  // Without a live owner no handle can be built, so the waiters stay parked for termination to
  // fail.
  if (!o) return;
  while (!open_bidi_waiters.empty()) {
    std::int64_t id = -1;
    // A nonzero return means the peer's limit is reached; later waiters keep their order and are
    // served when more credit arrives.
    if (ngtcp2_conn_open_bidi_stream(conn, &id, nullptr) != 0) break;
    auto s = new_stream(id, false);
    auto w = std::move(open_bidi_waiters.front());
    open_bidi_waiters.pop_front();
    w.handler.complete({}, BidiStream{make_send(o, s), make_recv(o, s)});
  }
  while (!open_uni_waiters.empty()) {
    std::int64_t id = -1;
    if (ngtcp2_conn_open_uni_stream(conn, &id, nullptr) != 0) break;
    auto s = new_stream(id, false);
    auto w = std::move(open_uni_waiters.front());
    open_uni_waiters.pop_front();
    w.handler.complete({}, make_send(o, s));
  }
}

void ConnectionCore::notify_incoming_locked() {
  if (incoming_waiters.empty()) return;
  // A wake needs something queued or an ended connection; otherwise the loop stays parked.
  if (datagrams.empty() && incoming_uni.empty() && !terminal) return;
  complete_all(incoming_waiters, error_code{});
}

// --- reading, releasing, credit ----------------------------------------------------------------

std::size_t ConnectionCore::take(StreamState& s, asio::mutable_buffer out) {
  const std::size_t n =
      s.received.take(std::span<std::uint8_t>(static_cast<std::uint8_t*>(out.data()), out.size()));
  // Nothing read or an ended connection gives no credit back.
  if (n == 0 || terminal) return n;
  // Stream credit only while ngtcp2 still has the stream; connection credit is given regardless.
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
  owe_credit_locked(n);
  return n;
}

void ConnectionCore::owe_credit_locked(std::uint64_t bytes) {
  // With a 64 KiB threshold, four reads of 16 KiB reach it on the fourth, which resets the count
  // and schedules one flush.
  owed_bytes += bytes;
  if (owed_bytes >= credit_flush_bytes) {
    owed_bytes = 0;
    schedule_flush_locked();
  }
}

void ConnectionCore::give_back_stream_slot_locked(bool bidi) {
  std::uint64_t& held = bidi ? held_bidi_slots : held_uni_slots;
  const std::uint64_t batch = bidi ? bidi_slots_given_at : uni_slots_given_at;
  const std::uint64_t open = bidi ? remote_bidi_open : remote_uni_open;
  const std::uint64_t limit = bidi ? cfg.max_streams_bidi : cfg.max_streams_uni;
  // Trace with limit 100 and batch 25: held becomes 1 with 10 open gives 10+1+25 <= 100, so the
  // slot is held; with 80 open the sum is 106, and it is held only if at least 24 soon-back
  // streams exist, otherwise the single slot goes out now.
  if (++held < batch && (open + held + batch <= limit || soon_back_locked(bidi) + held >= batch))
    return;
  if (bidi) {
    ngtcp2_conn_extend_max_streams_bidi(conn, held);
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn, held);
  }
  held = 0;
  schedule_flush_locked();
}

std::uint64_t ConnectionCore::soon_back_locked(bool bidi) const {
  std::uint64_t busy = 0;
  // This walks the whole stream table, so each call costs time linear in the streams tracked.
  for (const auto& [id, s] : streams) {
    // A read parked on a stream waits for the peer's bytes: its slot comes back only when the
    // peer sends them.
    if (s->remote && s->bidi == bidi && !s->reader) ++busy;
  }
  return busy;
}

void ConnectionCore::queue_for_send(const std::shared_ptr<StreamState>& s) {
  // The queued flag keeps a stream from entering send_queue twice.
  if (s->queued || !s->send_pending()) return;
  s->queued = true;
  send_queue.push_back(s);
  schedule_flush_locked();
}

void ConnectionCore::maybe_erase(const std::shared_ptr<StreamState>& s) {
  // The entry goes once ngtcp2 has closed the stream (its own object is freed with it) and the
  // application let go of both halves.
  if (!s->closed || !s->recv_released || !s->send_released) return;
  streams.erase(s->id);
  // The open count drops before the slot is given back, so the limit check no longer counts this
  // stream.
  if (s->remote) --(s->bidi ? remote_bidi_open : remote_uni_open);
  // credited keeps one stream from giving its slot back twice.
  if (s->remote && !s->credited && !terminal) {
    // The peer may open another stream in this one's place.
    s->credited = true;
    give_back_stream_slot_locked(s->bidi);
  }
}

void ConnectionCore::release_recv(const std::shared_ptr<StreamState>& s) {
  // The aborted reader is completed only after the lock is released.
  ReadWaiter aborted;
  {
    std::lock_guard lock(mutex);
    if (s->recv_released) return;
    s->recv_released = true;
    if (s->reader) {
      aborted = std::move(*s->reader);
      s->reader.reset();
    }
    // Discarded bytes still count against the connection window, so their connection credit is
    // returned as if read.
    const std::size_t unread = s->received.release();
    if (!terminal) {
      if (unread) {
        ngtcp2_conn_extend_max_offset(conn, unread);
        owe_credit_locked(unread);
      }
      if (!s->closed && !s->fin && !s->reset) {
        // Nobody reads the rest: the peer is asked to stop sending it.
        ngtcp2_conn_shutdown_stream_read(conn, 0, s->id, 0);
        schedule_flush_locked();
      }
    }
    maybe_erase(s);
  }
  aborted.handler.complete(asio::error::operation_aborted, 0);
}

void ConnectionCore::release_send(const std::shared_ptr<StreamState>& s) {
  std::lock_guard lock(mutex);
  if (s->send_released) return;
  s->send_released = true;
  // Releasing the send half ends the stream with a FIN after the buffered bytes, unless it was
  // stopped or a FIN was already asked for.
  if (!terminal && !s->stopped && !s->fin_requested) {
    s->fin_requested = true;
    queue_for_send(s);
  }
  maybe_erase(s);
}

// --- ending ----------------------------------------------------------------------------------

void ConnectionCore::terminate_locked(std::string why, EndCause cause) {
  // Only the first ending counts; its reason and cause are what close_reason and end_cause report.
  if (terminal) return;
  terminal = std::move(why);
  end_cause = cause;
  const error_code lost = make_error_code(Errc::connection_lost);
  complete_all(handshake_waiters, lost);
  // Closed and incoming waiters complete with success, since an ended connection is what they wait
  // for; every other waiter gets connection_lost.
  complete_all(closed_waiters, error_code{});
  complete_all(incoming_waiters, error_code{});
  complete_all(datagram_waiters, lost, Datagram{});
  // Stream handles are move-only: each waiter gets an empty one of its own.
  for (auto& w : uni_waiters) w.handler.complete(lost, RecvStream{});
  uni_waiters.clear();
  for (auto* list : {&bidi_waiters, &open_bidi_waiters}) {
    for (auto& w : *list) w.handler.complete(lost, BidiStream{});
    list->clear();
  }
  for (auto& w : open_uni_waiters) w.handler.complete(lost, SendStream{});
  open_uni_waiters.clear();
  for (auto& [id, s] : streams) {
    if (s->reader) {
      auto w = std::move(*s->reader);
      s->reader.reset();
      w.handler.complete(lost, 0);
    }
    serve_writers(*s);
  }
  schedule_flush_locked();
}

void ConnectionCore::request_close_locked(LocalClose close, std::string why, EndCause cause) {
  if (terminal) return;
  // pending_close is stored before terminate_locked schedules its flush, so that pass finds the
  // close to write.
  pending_close = std::move(close);
  terminate_locked(std::move(why), cause);
}

void ConnectionCore::fail_locked(int liberr, std::string why) {
  // A transport-level close carrying the library's error code; the cause defaults to failed.
  LocalClose close;
  close.liberr = liberr;
  request_close_locked(std::move(close), std::move(why));
}

void ConnectionCore::close_now(std::uint64_t code, std::string reason) {
  std::lock_guard lock(mutex);
  if (terminal) return;
  LocalClose close;
  close.application = true;
  close.code = code;
  close.reason = std::move(reason);
  request_close_locked(std::move(close), "closed locally", EndCause::local);
  // Written and sent here rather than on the strand, which a program about to exit may never
  // run again; the strand then only stops the I/O.
  if (!io_stopped && conn) write_close_locked();
}

ConnectionOwner::~ConnectionOwner() {
  // The last handle may go while the connection's mutex is held (a local copy made under it),
  // so the implicit close runs on the strand rather than here.
  core::post_to(core->strand, [c = core] {
    std::lock_guard lock(c->mutex);
    LocalClose close;
    close.application = true;
    c->request_close_locked(std::move(close), "closed locally", EndCause::local);
  });
}

void ConnectionCore::set_keep_alive_locked(ngtcp2_duration period) {
  // Before the library connection exists or after the end there is nothing to keep alive, and the
  // call is skipped.
  if (!conn || terminal) return;
  ngtcp2_conn_set_keep_alive_timeout(conn, period);
  schedule_flush_locked();  // the timer is armed anew for the changed expiry
}

}  // namespace tarnwell::quic::detail
