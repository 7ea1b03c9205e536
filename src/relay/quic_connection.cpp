/*
 * Runs QUIC connections over ngtcp2 with GnuTLS. ConnectionCore holds the ngtcp2 connection, the
 * per-stream StreamState buffers and the lists of parked waiters, all guarded by one mutex, and
 * runs socket reads, timers and writes on a strand. ngtcp2 callbacks fill stream buffers and
 * complete waiting readers, writers and acceptors. Calls through Connection, SendStream and
 * RecvStream queue bytes or datagrams and schedule a flush, which drive_locked turns into batched
 * sendmmsg writes. A ConnectionOwner shared by all handles requests the close when the last handle
 * goes, and a stream's entry is erased only after ngtcp2 closed it and both its halves were
 * released.
 */
#include "relay/quic_connection.hpp"

#include "core/parked_sweep.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

namespace tarnwell::quic {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

// Maps each Errc value to its message; a value outside the enumerators reads "quic error".
class QuicCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "quic"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::connection_lost: return "connection lost";
      case Errc::stream_reset: return "stream reset by peer";
      case Errc::stream_stopped: return "stream stopped by peer";
      case Errc::datagrams_unsupported: return "datagram not accepted by the peer";
    }
    return "quic error";
  }
};

}  // namespace

// The function-local static gives one category object, and error codes compare by category
// identity, so every make_error_code(Errc::…) comparison in this file depends on it.
const boost::system::error_category& quic_category() {
  static const QuicCategory category;
  return category;
}

error_code make_error_code(Errc e) { return {static_cast<int>(e), quic_category()}; }

namespace detail {

namespace {

constexpr std::size_t kPacketSlot = 1500;  // at least the largest UDP payload ngtcp2 writes (1452)
constexpr std::size_t kMaxBatch = 64;      // packets per write pass and per sendmmsg
constexpr std::size_t kDatagramOverhead = 48;  // short header, packet number, AEAD tag and DATAGRAM frame header at most
constexpr std::size_t kRecvSlot = 2048;    // larger packets are truncated and fail decryption
constexpr std::size_t kRecvBatch = 64;     // packets per recvmmsg
constexpr int kMaxReadRounds = 16;         // recvmmsg calls per wake-up before the writes get a turn
// At most this many send chunks go into one ngtcp2_conn_writev_stream call; bytes beyond them wait
// for the next packet.
constexpr std::size_t kMaxVecs = 16;

// ngtcp2 timestamps are steady_clock nanoseconds since its epoch; arm_timer_locked turns the
// expiry back into a steady_clock time_point the same way, so both must stay on one clock.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Supplies the random bytes for connection IDs, stateless reset tokens and ngtcp2's rand callback.
void random_bytes(std::uint8_t* dest, std::size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// Drops trailing spaces and newlines from the certificate verification text before it is put into
// a one-line reason.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}

std::string tls_alert_name(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  // An alert GnuTLS has no name for is shown by its number.
  return name ? std::string(name) : fmt::format("alert {}", alert);
}

// Describes the peer's CONNECTION_CLOSE. Application codes are shown as they are. Transport codes
// 0x100 to 0x1ff carry a TLS alert in their low byte, so code 0x12a is shown as the name of alert
// 42. Any other code is shown in hex. The peer's reason, if any, is appended in parentheses.
std::string describe_peer_close(const PeerClose& pc) {
  std::string text;
  if (pc.application) {
    text = fmt::format("closed by peer: application error {}", pc.code);
  } else if (pc.code >= 0x100 && pc.code <= 0x1ff) {
    text = fmt::format("closed by peer: TLS alert: {}", tls_alert_name(static_cast<std::uint8_t>(pc.code - 0x100)));
  } else {
    text = fmt::format("closed by peer: transport error {:#x}", pc.code);
  }
  if (!pc.reason.empty()) text += fmt::format(" ({})", pc.reason);
  return text;
}

void set_sockaddr(ngtcp2_sockaddr_union& out, socklen_t& len, const udp::endpoint& ep) {
  // The union is zeroed first so the bytes past the endpoint's own size are defined; `len` records
  // the real size, which differs for IPv4 and IPv6.
  std::memset(&out, 0, sizeof out);
  std::memcpy(&out, ep.data(), ep.size());
  len = static_cast<socklen_t>(ep.size());
}

}  // namespace

// A copy of one write, with its offset in the stream; on_acked drops it once the acknowledged
// offset reaches its end.
struct SendChunk {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

// The single parked read a stream may have, with the caller's buffer that serve_reader fills when
// bytes arrive.
struct ReadWaiter {
  std::uint64_t id = 0;
  asio::mutable_buffer buffer;
  core::ParkedHandler<error_code, std::size_t> handler;
};

// The id lets a cancellation hook find this waiter again in its list after others were added or
// removed.
template <class... A>
struct Waiter {
  std::uint64_t id = 0;
  core::ParkedHandler<A...> handler;
};

// One stream's buffers; guarded by the connection's mutex.
struct StreamState {
  std::int64_t id = -1;
  bool remote = false;  // opened by the peer
  bool bidi = false;

  // Receiving side.
  std::vector<std::uint8_t> rbuf;  // unread bytes are rbuf[rpos, end)
  std::size_t rpos = 0;
  bool fin = false;    // the end of the stream has been received (after the buffered bytes)
  bool reset = false;  // RESET_STREAM received, or the stream closed without its end
  std::uint64_t reset_code = 0;
  // The RecvStream handle was let go: later data is not buffered and its connection credit goes
  // straight back.
  bool recv_released = false;
  std::optional<ReadWaiter> reader;

  // Sending side. Bytes [acked, written) live in `chunks`; [sent, written) are not yet with ngtcp2.
  std::deque<SendChunk> chunks;
  std::uint64_t acked = 0;
  std::uint64_t sent = 0;
  std::uint64_t written = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool stopped = false;  // STOP_SENDING received or the stream closed
  std::uint64_t stop_code = 0;
  // The SendStream handle was let go; for a peer-opened unidirectional stream new_stream sets it
  // at once, since there is no send half.
  bool send_released = false;
  // Writers parked by back-pressure; serve_writers completes all of them together.
  std::list<Waiter<error_code>> writers;
  bool queued = false;  // in the connection's send queue

  bool closed = false;    // ngtcp2 closed it
  bool credited = false;  // a peer-opened stream whose slot was handed back

  std::size_t unread() const { return rbuf.size() - rpos; }
  // A stopped stream never has anything pending, so a stream stopped by the peer or reset locally
  // drops out of the send queue at the next pass.
  bool send_pending() const { return !stopped && (sent < written || (fin_requested && !fin_sent)); }
};

// Shared by the Connection and every stream handle; the core refers to it only weakly, so the
// connection stays open exactly while some handle lives.
struct ConnectionOwner {
  std::shared_ptr<ConnectionCore> core;
  ~ConnectionOwner();
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore>, public core::ParksHandlers {
 public:
  // tx_buf has room for a full batch: kMaxBatch slots of kPacketSlot bytes each.
  ConnectionCore(asio::any_io_executor ex, const TransportConfig& config)
      : strand(std::move(ex)), timer(strand), cfg(config), tx_buf(kMaxBatch * kPacketSlot) {}

  ~ConnectionCore() override {
    // The ngtcp2 connection is freed only here, once no shared_ptr to the core remains.
    if (conn) ngtcp2_conn_del(conn);
  }

  // The runtime is going away: the tasks parked here are dropped unrun, which also ends the
  // ownership cycles through their frames (a reader's frame holds this connection).
  void drop_parked() override {
    // Everything taken out of the core lands here under the lock and is destroyed only when this
    // function returns, after the lock is released.
    struct Dropped {
      std::list<Waiter<error_code>> plain;
      std::list<Waiter<error_code, Datagram>> datagrams;
      std::list<Waiter<error_code, RecvStream>> uni;
      std::list<Waiter<error_code, BidiStream>> bidi;
      std::list<Waiter<error_code, SendStream>> open_uni;
      std::vector<ReadWaiter> readers;
      std::function<void()> on_finished;
    } dropped;
    {
      std::lock_guard lock(mutex);
      dropped.plain.splice(dropped.plain.end(), handshake_waiters);
      dropped.plain.splice(dropped.plain.end(), closed_waiters);
      dropped.datagrams.splice(dropped.datagrams.end(), datagram_waiters);
      dropped.uni.splice(dropped.uni.end(), uni_waiters);
      dropped.bidi.splice(dropped.bidi.end(), bidi_waiters);
      dropped.bidi.splice(dropped.bidi.end(), open_bidi_waiters);
      dropped.open_uni.splice(dropped.open_uni.end(), open_uni_waiters);
      // Takes a stream's parked reader and writers; streams can be reached through the map and
      // through the incoming and send queues, so each place is swept.
      auto take = [&](const std::shared_ptr<StreamState>& s) {
        if (s->reader) dropped.readers.push_back(std::move(*s->reader));
        s->reader.reset();
        dropped.plain.splice(dropped.plain.end(), s->writers);
      };
      for (auto& [id, s] : streams) take(s);
      for (auto& s : incoming_uni) take(s);
      for (auto& s : incoming_bidi) take(s);
      for (auto& s : send_queue) take(s);
      // on_finished goes out with the waiters, so whatever it captures is destroyed outside the
      // lock as well.
      dropped.on_finished = std::move(on_finished);
      on_finished = nullptr;
    }
    // `dropped` goes here, outside the lock: a dropped frame may let go of handles to this connection.
  }

  // --- set-up -------------------------------------------------------------------------------

  void set_path() {
    set_sockaddr(local_sa, local_len, local_ep);
    set_sockaddr(remote_sa, remote_len, remote_ep);
    // The path's addresses point at local_sa and remote_sa inside this core.
    path.local.addr = &local_sa.sa;
    path.local.addrlen = local_len;
    path.remote.addr = &remote_sa.sa;
    path.remote.addrlen = remote_len;
    path.user_data = nullptr;
  }

  // The crypto helpers call this with conn_ref to reach the ngtcp2 connection; conn_ref's user
  // data is set to this core when the connection is created.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnectionCore*>(ref->user_data)->conn; }

  void fill_settings(ngtcp2_settings& settings) const {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    // The handshake is bounded by the same value as the idle timeout.
    settings.handshake_timeout = static_cast<ngtcp2_duration>(cfg.idle_timeout.count());
  }

  // Every stream direction gets the same stream_window, and the whole connection gets
  // connection_window.
  void fill_params(ngtcp2_transport_params& params) const {
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = cfg.max_streams_bidi;
    params.initial_max_streams_uni = cfg.max_streams_uni;
    params.initial_max_stream_data_bidi_local = cfg.stream_window;
    params.initial_max_stream_data_bidi_remote = cfg.stream_window;
    params.initial_max_stream_data_uni = cfg.stream_window;
    params.initial_max_data = cfg.connection_window;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.idle_timeout.count());
    params.max_datagram_frame_size = cfg.max_datagram_frame_size;
  }

  // Client and server differ only in the initial-packet callbacks. Every lambda below returns 0,
  // so no callback ever fails the connection itself.
  static void fill_callbacks(ngtcp2_callbacks& cb, bool server) {
    std::memset(&cb, 0, sizeof cb);
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); };
    // Each new connection ID and its stateless reset token are filled with random bytes.
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
      random_bytes(cid->data, cidlen);
      cid->datalen = cidlen;
      random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* user) {
      static_cast<ConnectionCore*>(user)->on_handshake_completed();
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                             std::size_t len, void* user, void*) {
      static_cast<ConnectionCore*>(user)->on_stream_data(id, flags, data, len);
      return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                                     void*) {
      // ngtcp2 reports an acknowledged range; only its end offset is passed on, since on_acked
      // tracks acknowledgement as one moving offset.
      static_cast<ConnectionCore*>(user)->on_acked(id, offset + len);
      return 0;
    };
    // Every stream announced here is treated as opened by the peer.
    cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* user) {
      static_cast<ConnectionCore*>(user)->on_remote_stream(id);
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user, void*) {
      static_cast<ConnectionCore*>(user)->on_stream_close(id, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0,
                                                          code);
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
      static_cast<ConnectionCore*>(user)->on_stream_reset(id, code);
      return 0;
    };
    cb.stream_stop_sending = [](ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
      static_cast<ConnectionCore*>(user)->on_stop_sending(id, code);
      return 0;
    };
    // More stream IDs allowed by the peer: the parked open requests are tried again.
    cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* user) {
      static_cast<ConnectionCore*>(user)->serve_open_waiters();
      return 0;
    };
    cb.extend_max_local_streams_uni = [](ngtcp2_conn*, std::uint64_t, void* user) {
      static_cast<ConnectionCore*>(user)->serve_open_waiters();
      return 0;
    };
    // The peer granted more credit for one stream, so its pending bytes are queued for the next
    // write pass.
    cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
      static_cast<ConnectionCore*>(user)->on_stream_credit(id);
      return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
      static_cast<ConnectionCore*>(user)->on_datagram(data, len);
      return 0;
    };
  }

  // --- handles --------------------------------------------------------------------------------

  std::shared_ptr<ConnectionOwner> live_owner() const { return owner.lock(); }

  // The owner holds the only strong link from handles to the core's lifetime as a connection; the
  // core stores it weakly so the last handle's drop runs ~ConnectionOwner.
  static Connection make_connection(const std::shared_ptr<ConnectionCore>& core) {
    auto o = std::make_shared<ConnectionOwner>();
    o->core = core;
    core->owner = o;
    Connection c;
    c.owner_ = std::move(o);
    c.core_ = core;
    return c;
  }
  // A PacketPort holds the core directly, not the owner, so feeding packets never keeps the
  // connection open.
  static PacketPort make_port(const std::shared_ptr<ConnectionCore>& core) {
    PacketPort p;
    p.core_ = core;
    return p;
  }

  static RecvStream make_recv(std::shared_ptr<ConnectionOwner> o, std::shared_ptr<StreamState> s) {
    RecvStream r;
    r.owner_ = std::move(o);
    r.state_ = std::move(s);
    return r;
  }
  static SendStream make_send(std::shared_ptr<ConnectionOwner> o, std::shared_ptr<StreamState> s) {
    SendStream w;
    w.owner_ = std::move(o);
    w.state_ = std::move(s);
    return w;
  }

  // Registers the stream in `streams` and counts it in library_streams. For a unidirectional
  // stream the absent half is marked released, so maybe_erase waits only for the real one.
  std::shared_ptr<StreamState> new_stream(std::int64_t id, bool remote) {
    auto s = std::make_shared<StreamState>();
    s->id = id;
    s->remote = remote;
    s->bidi = ngtcp2_is_bidi_stream(id) != 0;
    if (!s->bidi) {
      // A unidirectional stream has one side only.
      if (remote) s->send_released = true;
      else s->recv_released = true;
    }
    streams.emplace(id, s);
    ++library_streams;
    return s;
  }

  // The raw pointer stays valid only while the mutex is held and the entry is in the map.
  StreamState* find(std::int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  // --- ngtcp2 events (on the strand, under the mutex) -----------------------------------------

  void on_handshake_completed() {
    handshake_done = true;
    for (auto& w : handshake_waiters) w.handler.complete({});
    handshake_waiters.clear();
    // Open requests parked before the handshake finished are served now.
    serve_open_waiters();
  }

  // Without a live owner no handle can be built, so the stream is kept in the incoming queue
  // instead of being handed to a waiter.
  void on_remote_stream(std::int64_t id) {
    auto s = new_stream(id, true);
    auto o = live_owner();
    if (s->bidi) {
      if (o && !bidi_waiters.empty()) {
        auto w = std::move(bidi_waiters.front());
        bidi_waiters.pop_front();
        w.handler.complete({}, BidiStream{make_send(o, s), make_recv(o, s)});
      } else {
        incoming_bidi.push_back(s);
      }
    } else {
      if (o && !uni_waiters.empty()) {
        auto w = std::move(uni_waiters.front());
        uni_waiters.pop_front();
        w.handler.complete({}, make_recv(o, s));
      } else {
        incoming_uni.push_back(s);
      }
    }
  }

  void on_stream_data(std::int64_t id, std::uint32_t flags, const std::uint8_t* data, std::size_t len) {
    StreamState* s = find(id);
    // Bytes for an unknown, released or reset stream are dropped, but their connection-level
    // credit is returned so the peer is not starved on other streams.
    if (!s || s->recv_released || s->reset) {
      // Nobody will read these bytes: hand their connection credit straight back.
      if (len) ngtcp2_conn_extend_max_offset(conn, len);
      return;
    }
    if (len) {
      // An emptied buffer is simply reset. Otherwise the read prefix is cut off once it is at
      // least 64 KiB and at least half the buffer: rpos 70 000 in 120 000 bytes leaves 50 000
      // bytes at offset 0.
      if (s->rpos > 0 && s->rpos == s->rbuf.size()) {
        s->rbuf.clear();
        s->rpos = 0;
      } else if (s->rpos >= 65536 && s->rpos * 2 >= s->rbuf.size()) {
        s->rbuf.erase(s->rbuf.begin(), s->rbuf.begin() + static_cast<std::ptrdiff_t>(s->rpos));
        s->rpos = 0;
      }
      s->rbuf.insert(s->rbuf.end(), data, data + len);
    }
    // A FIN may arrive with zero bytes; it is still recorded and may wake the reader with eof.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin = true;
    serve_reader(*s);
  }

  void on_acked(std::int64_t id, std::uint64_t acked_to) {
    StreamState* s = find(id);
    if (!s) return;
    // The acknowledged offset only moves forward; chunks wholly below it are freed and writers may
    // be released.
    if (acked_to > s->acked) s->acked = acked_to;
    while (!s->chunks.empty() && s->chunks.front().offset + s->chunks.front().bytes.size() <= s->acked) {
      s->chunks.pop_front();
    }
    serve_writers(*s);
  }

  void on_stream_close(std::int64_t id, bool has_code, std::uint64_t code) {
    // Counted down even for a stream whose entry was already erased, since ngtcp2 frees its own
    // stream after this callback either way.
    if (library_streams > 0) --library_streams;  // ngtcp2 frees the stream after this callback
    auto it = streams.find(id);
    if (it == streams.end()) return;
    // A local copy keeps the state alive while maybe_erase removes the map's reference.
    auto s = it->second;
    s->closed = true;
    // A close with no FIN and no reset counts as a reset, with the peer's code if one was set and
    // 0 otherwise, so a waiting reader is not left waiting.
    if (!s->recv_released && !s->fin && !s->reset) {
      s->reset = true;
      s->reset_code = has_code ? code : 0;
      serve_reader(*s);
    }
    // The send side is marked stopped only if bytes, a FIN or writers were still outstanding; a
    // stream whose sending had finished stays unstopped.
    if (!s->stopped && (s->sent < s->written || (s->fin_requested && !s->fin_sent) || !s->writers.empty())) {
      s->stopped = true;
      s->stop_code = has_code ? code : 0;
    }
    // ngtcp2 holds no more references into the send buffer.
    s->chunks.clear();
    serve_writers(*s);
    maybe_erase(s);
  }

  void on_stream_reset(std::int64_t id, std::uint64_t code) {
    StreamState* s = find(id);
    if (!s) return;
    // Unread bytes are thrown away with their connection credit returned; the reader then sees
    // stream_reset rather than the old bytes.
    if (!s->recv_released) {
      if (s->unread()) ngtcp2_conn_extend_max_offset(conn, s->unread());
      s->rbuf.clear();
      s->rpos = 0;
    }
    s->reset = true;
    s->reset_code = code;
    serve_reader(*s);
  }

  void on_stop_sending(std::int64_t id, std::uint64_t code) {
    StreamState* s = find(id);
    if (!s) return;
    s->stopped = true;
    s->stop_code = code;
    serve_writers(*s);
  }

  void on_stream_credit(std::int64_t id) {
    auto it = streams.find(id);
    if (it != streams.end()) queue_for_send(it->second);
  }

  void on_datagram(const std::uint8_t* data, std::size_t len) {
    Datagram d(data, data + len);
    // A waiting receiver gets the datagram directly and it never enters the buffer.
    if (!datagram_waiters.empty()) {
      auto w = std::move(datagram_waiters.front());
      datagram_waiters.pop_front();
      w.handler.complete({}, std::move(d));
      return;
    }
    // datagram_bytes tracks the buffer's total so the trim below can keep it within
    // datagram_receive_buffer, always keeping the newest datagram even if it alone is larger.
    datagram_bytes += d.size();
    datagrams.push_back(std::move(d));
    // Room for a bounded number of bytes: the oldest datagrams make way for new ones.
    while (datagram_bytes > cfg.datagram_receive_buffer && datagrams.size() > 1) {
      datagram_bytes -= datagrams.front().size();
      datagrams.pop_front();
    }
  }

  // --- serving parked waiters -----------------------------------------------------------------

  void serve_reader(StreamState& s) {
    if (!s.reader) return;
    // Buffered bytes come before a reset or eof, so everything received before the FIN is read
    // first.
    if (s.unread()) {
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

  void serve_writers(StreamState& s) {
    if (s.writers.empty()) return;
    // All writers complete together: with connection_lost once the connection ended, with
    // stream_stopped once the stream is stopped, otherwise with success only when the
    // unacknowledged bytes are within send_buffer. With a 65 536 limit and 70 000 unacknowledged,
    // they stay parked.
    error_code ec;
    if (terminal) ec = make_error_code(Errc::connection_lost);
    else if (s.stopped) ec = make_error_code(Errc::stream_stopped);
    else if (s.written - s.acked > cfg.send_buffer) return;
    for (auto& w : s.writers) w.handler.complete(ec);
    s.writers.clear();
  }

  // Each loop stops at the first refused open, which means the peer's stream limit is reached; the
  // rest stay parked until an extend callback calls this again.
  void serve_open_waiters() {
    auto o = live_owner();
    if (!o) return;
    while (!open_bidi_waiters.empty()) {
      std::int64_t id = -1;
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

  // Copies buffered bytes out and gives their flow-control credit back.
  std::size_t take(StreamState& s, asio::mutable_buffer out) {
    // A read of 4096 bytes with 1000 unread copies 1000, empties the buffer and returns 1000 bytes
    // of stream and connection credit.
    const std::size_t n = std::min(s.unread(), out.size());
    if (n == 0) return 0;
    std::memcpy(out.data(), s.rbuf.data() + s.rpos, n);
    s.rpos += n;
    if (s.rpos == s.rbuf.size()) {
      s.rbuf.clear();
      s.rpos = 0;
    }
    // Stream credit is skipped once ngtcp2 has closed the stream; connection credit is returned in
    // every case.
    if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
    // The flush lets the widened windows reach the peer.
    schedule_flush_locked();
    return n;
  }

  void queue_for_send(const std::shared_ptr<StreamState>& s) {
    // The queued flag keeps a stream in the send queue at most once; write_pass_locked clears it.
    if (s->queued || !s->send_pending()) return;
    s->queued = true;
    send_queue.push_back(s);
    schedule_flush_locked();
  }

  void maybe_erase(const std::shared_ptr<StreamState>& s) {
    // The entry goes once ngtcp2 has closed the stream and the application let go of both halves.
    if (!s->closed || !s->recv_released || !s->send_released) return;
    streams.erase(s->id);
    // A peer-opened stream gives its slot back once, and not after the connection ended.
    if (s->remote && !s->credited && !terminal) {
      // The peer may open another stream in this one's place.
      s->credited = true;
      if (s->bidi) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      else ngtcp2_conn_extend_max_streams_uni(conn, 1);
      schedule_flush_locked();
    }
  }

  // --- releasing handles (any thread) ---------------------------------------------------------

  void release_recv(const std::shared_ptr<StreamState>& s) {
    // Called from handle destructors on any thread, hence the lock.
    std::lock_guard lock(mutex);
    if (s->recv_released) return;
    s->recv_released = true;
    // A parked read is aborted: its handle no longer exists to receive the bytes.
    if (s->reader) {
      auto w = std::move(*s->reader);
      s->reader.reset();
      w.handler.complete(asio::error::operation_aborted, 0);
    }
    if (!terminal) {
      if (s->unread()) ngtcp2_conn_extend_max_offset(conn, s->unread());
      // If the peer may still send, reading is shut down with code 0 so it stops; after a FIN, a
      // reset or a close there is nothing more to stop.
      if (!s->closed && !s->fin && !s->reset) ngtcp2_conn_shutdown_stream_read(conn, 0, s->id, 0);
      schedule_flush_locked();
    }
    s->rbuf.clear();
    // The handle is gone, so the buffer's memory is freed, not just cleared.
    s->rbuf.shrink_to_fit();
    s->rpos = 0;
    maybe_erase(s);
  }

  void release_send(const std::shared_ptr<StreamState>& s) {
    std::lock_guard lock(mutex);
    if (s->send_released) return;
    s->send_released = true;
    // Letting go of the send half ends the stream with a FIN after its queued bytes, unless it was
    // stopped or already finished.
    if (!terminal && !s->stopped && !s->fin_requested) {
      s->fin_requested = true;
      queue_for_send(s);
    }
    maybe_erase(s);
  }

  // --- ending ---------------------------------------------------------------------------------

  // Records why the connection ended and fails everything that waits.
  void terminate_locked(std::string why) {
    // The first reason wins; later failures and closes are ignored, so close_reason() reports what
    // ended the connection first.
    if (terminal) return;
    terminal = std::move(why);
    const error_code lost = make_error_code(Errc::connection_lost);
    for (auto& w : handshake_waiters) w.handler.complete(lost);
    handshake_waiters.clear();
    // Closed waiters complete with success: the end of the connection is what they wait for.
    for (auto& w : closed_waiters) w.handler.complete({});
    closed_waiters.clear();
    for (auto& w : datagram_waiters) w.handler.complete(lost, Datagram{});
    datagram_waiters.clear();
    for (auto& w : uni_waiters) w.handler.complete(lost, RecvStream{});
    uni_waiters.clear();
    for (auto& w : bidi_waiters) w.handler.complete(lost, BidiStream{});
    bidi_waiters.clear();
    for (auto& w : open_bidi_waiters) w.handler.complete(lost, BidiStream{});
    open_bidi_waiters.clear();
    for (auto& w : open_uni_waiters) w.handler.complete(lost, SendStream{});
    open_uni_waiters.clear();
    for (auto& [id, s] : streams) {
      if (s->reader) {
        auto w = std::move(*s->reader);
        s->reader.reset();
        w.handler.complete(lost, 0);
      }
      // serve_writers sees `terminal` now and fails each stream's writers with connection_lost.
      serve_writers(*s);
    }
    // The flush runs drive_locked on the strand, which writes any pending close and stops the I/O.
    schedule_flush_locked();
  }

  // Asks for a CONNECTION_CLOSE to be written on the strand; the connection counts as ended now.
  void request_close_locked(bool application, std::uint64_t code, std::string reason, std::string why) {
    if (terminal) return;
    // Only the pending close is recorded here; write_close_locked builds the packet on the strand.
    pending_close = LocalClose{application, code, std::move(reason), 0, 0};
    terminate_locked(std::move(why));
  }

  void fail_locked(int liberr, std::string why) {
    if (terminal) return;
    pending_close = LocalClose{false, 0, {}, liberr, 0};
    terminate_locked(std::move(why));
  }

  // --- I/O on the strand ----------------------------------------------------------------------

  // A datagram must fit one packet: one that never can would stay at the head of the queue and
  // hold back every datagram after it.
  error_code datagram_fits_locked(std::size_t size) const {
    // Before the connection exists, 1200 bytes are assumed, and 1200 is the floor in any case.
    // With a 1200-byte packet, a 1153-byte datagram plus 48 bytes of overhead exceeds it and is
    // refused.
    const std::size_t packet = conn ? ngtcp2_conn_get_max_tx_udp_payload_size(conn) : 1200;
    if (size + kDatagramOverhead > std::max<std::size_t>(packet, 1200)) return make_error_code(Errc::datagrams_unsupported);
    if (handshake_done) {
      const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn);
      // Once the handshake is done, the peer's limit also applies: 0 means the peer takes no
      // datagrams, and a limit of 1200 allows at most 1184 bytes of datagram.
      if (!remote || remote->max_datagram_frame_size == 0 || size + 16 > remote->max_datagram_frame_size) {
        return make_error_code(Errc::datagrams_unsupported);
      }
    }
    return {};
  }

  // At most one flush is posted at a time. flush clears the flag before driving, so a request made
  // during a pass posts a new one.
  void schedule_flush_locked() {
    if (flush_scheduled || io_stopped) return;
    flush_scheduled = true;
    // The captured shared_ptr keeps the core alive until the posted flush has run.
    asio::post(strand, [self = shared_from_this()] { self->flush(); });
  }

  void flush() {
    std::lock_guard lock(mutex);
    flush_scheduled = false;
    drive_locked();
  }

  void start_wait_read_locked() {
    // A server connection never waits on the socket itself; its packets come in through
    // PacketPort.
    if (io_stopped || !owns_socket) return;
    socket->async_wait(udp::socket::wait_read,
                       asio::bind_executor(strand, [self = shared_from_this()](error_code ec) { self->on_readable(ec); }));
  }

  void on_readable(error_code ec) {
    std::lock_guard lock(mutex);
    if (ec || io_stopped) return;
    // The receive buffer is allocated on the first wake-up: 64 slots of 2048 bytes.
    if (rx_buf.empty()) rx_buf.resize(kRecvBatch * kRecvSlot);
    std::array<mmsghdr, kRecvBatch> msgs{};
    std::array<iovec, kRecvBatch> iov{};
    for (int round = 0; round < kMaxReadRounds && !terminal; ++round) {
      for (std::size_t i = 0; i < kRecvBatch; ++i) {
        iov[i] = {rx_buf.data() + i * kRecvSlot, kRecvSlot};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      // MSG_DONTWAIT drains what is queued without blocking the strand.
      const int n = ::recvmmsg(socket->native_handle(), msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      for (int i = 0; i < n && !terminal; ++i) {
        // A truncated packet is skipped, since it would fail decryption anyway.
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        read_packet_locked(rx_buf.data() + static_cast<std::size_t>(i) * kRecvSlot, msgs[i].msg_len);
      }
      // A batch shorter than 64 means the socket is drained. Otherwise reading goes on for at most
      // 16 rounds, 1024 packets, before the writes get a turn.
      if (static_cast<std::size_t>(n) < kRecvBatch) break;
    }
    drive_locked();
    // The read wait is re-armed after every wake-up, so packets keep being read until the I/O
    // stops.
    start_wait_read_locked();
  }

  void read_packet_locked(const std::uint8_t* data, std::size_t len) {
    if (terminal || !conn) return;
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ts());
    if (rv == 0) return;
    switch (rv) {
      // Draining means the connection is ending on the peer's side. An idle close reads "timed
      // out"; a peer close is described and kept for peer_close().
      case NGTCP2_ERR_DRAINING: {
        const ngtcp2_ccerr& ccerr = *ngtcp2_conn_get_ccerr(conn);
        if (ccerr.type == NGTCP2_CCERR_TYPE_IDLE_CLOSE) {
          terminate_locked("timed out");
          return;
        }
        PeerClose pc;
        pc.application = ccerr.type == NGTCP2_CCERR_TYPE_APPLICATION;
        pc.code = ccerr.error_code;
        if (ccerr.reason && ccerr.reasonlen) pc.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
        std::string why = describe_peer_close(pc);
        peer_close = std::move(pc);
        terminate_locked(std::move(why));
        return;
      }
      case NGTCP2_ERR_CRYPTO: {
        std::string why;
        // A certificate verification failure is reported in preference to the alert, since it says
        // why the handshake failed.
        if (auto failure = tls.verification_failure()) {
          why = "TLS handshake failed: certificate verification failed: " + trim(*failure);
        } else {
          const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
          why = fmt::format("TLS handshake failed: {}", alert ? tls_alert_name(alert) : ngtcp2_strerror(rv));
        }
        // The close carries the TLS alert, so write_close_locked sends it to the peer.
        pending_close = LocalClose{false, 0, {}, 0, ngtcp2_conn_get_tls_alert(conn)};
        terminate_locked(std::move(why));
        return;
      }
      // No close packet is written for these: with no pending close, drive_locked only stops the
      // I/O.
      case NGTCP2_ERR_DROP_CONN:
      case NGTCP2_ERR_CLOSING:
        terminate_locked(fmt::format("connection error: {}", ngtcp2_strerror(rv)));
        return;
      // A discarded packet leaves the connection as it was.
      case NGTCP2_ERR_DISCARD_PKT:
        return;
      // Any other error is sent to the peer as a library error in the CONNECTION_CLOSE.
      default:
        fail_locked(rv, fmt::format("connection error: {}", ngtcp2_strerror(rv)));
        return;
    }
  }

  void on_timer(error_code ec) {
    std::lock_guard lock(mutex);
    if (ec || io_stopped) return;
    // Cleared first, so arm_timer_locked, called from drive_locked below, sets a new timer for the
    // next expiry.
    timer_armed = false;
    if (!terminal) {
      const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        terminate_locked("timed out");
      } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        terminate_locked("timed out during the handshake");
      } else if (rv != 0) {
        fail_locked(rv, fmt::format("connection error: {}", ngtcp2_strerror(rv)));
      }
    }
    drive_locked();
  }

  void arm_timer_locked() {
    if (io_stopped) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    // UINT64_MAX means ngtcp2 has nothing timed, so no timer is armed.
    if (expiry == UINT64_MAX) return;
    const auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry));
    // Re-arming costs a system call, and the expiry mostly moves later: a timer already set for
    // an earlier moment stays, and when it fires early the expiry is simply looked up again.
    if (timer_armed && timer_at <= at) return;
    timer_armed = true;
    timer_at = at;
    timer.expires_at(at);
    timer.async_wait(asio::bind_executor(strand, [self = shared_from_this()](error_code e) { self->on_timer(e); }));
  }

  // After any event: the close if one is due, else one write pass (more if the batch filled up).
  void drive_locked() {
    // Once the I/O has stopped, or before the ngtcp2 connection exists, nothing is written.
    if (io_stopped || !conn) return;
    if (pending_close) {
      write_close_locked();
      stop_io_locked();
      return;
    }
    if (terminal) {
      stop_io_locked();
      return;
    }
    bool more = false;
    // Up to four write passes run here, each sending its batch at once; if the last one still
    // filled its batch, another flush is posted rather than looping on, so other work on the
    // strand gets a turn.
    for (int round = 0; round < 4; ++round) {
      more = write_pass_locked();
      send_batch_locked();
      // A pass or a send can end the connection; a close that became due is still written before
      // the I/O stops.
      if (terminal) {
        if (pending_close) write_close_locked();
        stop_io_locked();
        return;
      }
      if (!more) break;
    }
    if (more) schedule_flush_locked();
    arm_timer_locked();
  }

  void write_close_locked() {
    auto close = std::move(*pending_close);
    // The pending close is cleared before writing, so it is written once at most.
    pending_close.reset();
    // No close packet is written in the closing or draining period.
    if (ngtcp2_conn_in_closing_period(conn) || ngtcp2_conn_in_draining_period(conn)) return;
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    if (close.application) {
      ngtcp2_ccerr_set_application_error(
          &ccerr, close.code, reinterpret_cast<const std::uint8_t*>(close.reason.data()), close.reason.size());
    } else if (close.tls_alert) {
      ngtcp2_ccerr_set_tls_alert(&ccerr, close.tls_alert, nullptr, 0);
    } else {
      ngtcp2_ccerr_set_liberr(&ccerr, close.liberr, nullptr, 0);
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, tx_buf.data(), kPacketSlot, &ccerr, now_ts());
    if (n > 0) {
      tx_len[0] = static_cast<std::size_t>(n);
      tx_count = 1;
      send_batch_locked();
    }
  }

  void stop_io_locked() {
    if (io_stopped) return;
    io_stopped = true;
    timer.cancel();
    if (owns_socket) {
      error_code ignored;
      // Only a client closes its socket; a server connection shares the socket it was given.
      socket->close(ignored);
    }
    // Nothing of the connection is needed any more but what its handles still read.
    send_queue.clear();
    out_datagrams.clear();
    // on_finished is posted rather than called, since the mutex is held here.
    if (on_finished) asio::post(strand, on_finished);
  }

  // Packs datagrams and stream data into packets; true when the batch filled up.
  bool write_pass_locked() {
    tx_count = 0;
    const ngtcp2_tstamp ts = now_ts();
    const std::size_t max_payload = std::max<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn), 1200);
    const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
    // The batch holds the send quantum in full-size packets, at least one and at most 64: a 12
    // 000-byte quantum with 1200-byte packets gives 10.
    const std::size_t max_pkts = std::clamp<std::size_t>(quantum / max_payload, 1, kMaxBatch);

    std::vector<std::shared_ptr<StreamState>> candidates;
    candidates.reserve(send_queue.size());
    // The send queue is emptied into the candidates; queued flags are cleared so queue_for_send
    // can add a stream again, and streams with nothing pending are left out.
    for (auto& s : send_queue) {
      s->queued = false;
      if (s->send_pending()) candidates.push_back(std::move(s));
    }
    send_queue.clear();
    std::vector<std::shared_ptr<StreamState>> blocked;

    std::size_t ci = 0;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    bool capped = false;
    for (;;) {
      if (tx_count == max_pkts) {
        capped = true;
        break;
      }
      std::uint8_t* buf = tx_buf.data() + tx_count * kPacketSlot;
      ngtcp2_ssize n = 0;
      // Queued datagrams are packed before any stream data.
      if (!out_datagrams.empty()) {
        Datagram& d = out_datagrams.front();
        ngtcp2_vec v{d.data(), d.size()};
        int accepted = 0;
        n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, kPacketSlot, &accepted,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
        // A datagram refused outright, or one that did not fit even an empty packet, is dropped.
        if (accepted || n == NGTCP2_ERR_INVALID_ARGUMENT || (n == 0 && tx_count == 0 && d.size() + kDatagramOverhead > max_payload)) {
          out_datagrams.pop_front();
          // A dropped datagram that wrote nothing uses no slot; the next one is tried at once.
          if (n == 0 && !accepted) continue;
        }
        // WRITE_MORE means the packet still has room, so packing goes on into the same buffer.
        if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT) continue;
        // ngtcp2 takes no datagrams in this state, so every queued datagram is dropped.
        if (n == NGTCP2_ERR_INVALID_STATE) {
          out_datagrams.clear();
          continue;
        }
        if (n < 0) {
          fail_locked(static_cast<int>(n), fmt::format("connection error: {}", ngtcp2_strerror(static_cast<int>(n))));
          return false;
        }
        // Zero bytes means nothing more can be sent now, so the pass ends with the datagram still
        // queued.
        if (n == 0) break;
      } else if (ci < candidates.size()) {
        StreamState& s = *candidates[ci];
        std::array<ngtcp2_vec, kMaxVecs> vecs{};
        std::size_t nvec = 0;
        // Vectors start at the first byte not yet with ngtcp2: with a 50-byte chunk at offset 100
        // and sent at 120, the vector starts 20 bytes in and holds 30.
        std::uint64_t covered = s.sent;
        for (auto& chunk : s.chunks) {
          const std::uint64_t end = chunk.offset + chunk.bytes.size();
          if (end <= covered) continue;
          if (nvec == kMaxVecs) break;
          const std::size_t skip = static_cast<std::size_t>(covered - chunk.offset);
          vecs[nvec++] = {chunk.bytes.data() + skip, chunk.bytes.size() - skip};
          covered = end;
        }
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        // The FIN is offered only when this call's vectors reach the last written byte; with more
        // than 16 chunks outstanding it waits for a later packet.
        const bool with_fin = s.fin_requested && !s.fin_sent && covered == s.written;
        if (with_fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        ngtcp2_ssize datalen = -1;
        n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, kPacketSlot, &datalen, flags, s.id, vecs.data(), nvec,
                                      ts);
        if (datalen >= 0) {
          s.sent += static_cast<std::uint64_t>(datalen);
          // The FIN counts as sent only if ngtcp2 took all the offered bytes with it.
          if (with_fin && s.sent == s.written) s.fin_sent = true;
        }
        const bool done = !s.send_pending();
        // The same stream keeps filling the packet until it has nothing pending; then the next
        // candidate follows.
        if (n == NGTCP2_ERR_WRITE_MORE) {
          if (done) ++ci;
          continue;
        }
        // A stream blocked by the peer's flow control is set aside and requeued at the end of the
        // pass.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          blocked.push_back(candidates[ci++]);
          continue;
        }
        // A stream ngtcp2 can no longer write to counts as stopped and its writers fail.
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          s.stopped = true;
          serve_writers(s);
          ++ci;
          continue;
        }
        if (n < 0) {
          fail_locked(static_cast<int>(n), fmt::format("connection error: {}", ngtcp2_strerror(static_cast<int>(n))));
          return false;
        }
        // A stream with bytes left stays the current candidate for the next packet.
        if (done) ++ci;
        if (n == 0) break;
      } else {
        // With no datagrams and no stream data left, ngtcp2 writes whatever it needs on its own,
        // such as acknowledgements.
        n = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buf, kPacketSlot, ts);
        if (n < 0) {
          fail_locked(static_cast<int>(n), fmt::format("connection error: {}", ngtcp2_strerror(static_cast<int>(n))));
          return false;
        }
        if (n == 0) break;
      }
      // The packet takes its slot; path and packet info are reset for the next one.
      tx_len[tx_count++] = static_cast<std::size_t>(n);
      ngtcp2_path_storage_zero(&ps);
      pi = {};
    }
    // Candidates the pass did not reach go back into the send queue.
    for (; ci < candidates.size(); ++ci) queue_for_send(candidates[ci]);
    for (auto& s : blocked) {
      // Retried at the next pass, which the peer's credit (or any packet) brings.
      s->queued = true;
      send_queue.push_back(std::move(s));
    }
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    // True only when the batch limit was reached, which tells drive_locked to run another pass.
    return capped;
  }

  void send_batch_locked() {
    if (tx_count == 0) return;
    std::array<mmsghdr, kMaxBatch> msgs{};
    std::array<iovec, kMaxBatch> iov{};
    for (std::size_t i = 0; i < tx_count; ++i) {
      iov[i] = {tx_buf.data() + i * kPacketSlot, tx_len[i]};
      // Every packet goes to the one remote address of this connection's path.
      msgs[i].msg_hdr.msg_name = &remote_sa;
      msgs[i].msg_hdr.msg_namelen = remote_len;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t done = 0;
    // A partial send continues from the first packet sendmmsg did not take.
    while (done < tx_count) {
      const int n = ::sendmmsg(socket->native_handle(), msgs.data() + done, static_cast<unsigned>(tx_count - done),
                               MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      // A full socket buffer loses the rest of the batch like the network would; QUIC's loss
      // recovery sends it again. Anything else means the socket is unusable.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != ECONNREFUSED) {
        terminate_locked(fmt::format("socket error: {}", std::strerror(errno)));
      }
      break;
    }
    // The batch is reset whatever happened, so no packet is sent twice.
    tx_count = 0;
  }

  // write_close_locked uses the application code if set, else the TLS alert if nonzero, else the
  // library error.
  struct LocalClose {
    bool application = false;
    std::uint64_t code = 0;
    std::string reason;
    int liberr = 0;
    std::uint8_t tls_alert = 0;
  };

  // Fixed at creation.
  asio::any_io_executor strand;
  asio::steady_timer timer;
  std::shared_ptr<udp::socket> socket;
  bool owns_socket = false;  // a client reads and closes its own socket
  udp::endpoint local_ep;
  udp::endpoint remote_ep;
  ngtcp2_sockaddr_union local_sa{};
  ngtcp2_sockaddr_union remote_sa{};
  socklen_t local_len = 0;
  socklen_t remote_len = 0;
  ngtcp2_path path{};
  TransportConfig cfg;
  std::function<void()> on_finished;  // posted once the I/O has stopped (servers forget the peer)

  mutable std::mutex mutex;
  TlsSession tls;
  ngtcp2_crypto_conn_ref conn_ref{};
  // Freed in the destructor; stays null if ngtcp2 could not create the connection.
  ngtcp2_conn* conn = nullptr;
  // Weak, so the core does not keep its own handles' owner alive.
  std::weak_ptr<ConnectionOwner> owner;

  bool handshake_done = false;
  // Set once, to the reason the connection ended; every later wait or write fails at once.
  std::optional<std::string> terminal;
  std::optional<PeerClose> peer_close;
  std::optional<LocalClose> pending_close;
  bool io_stopped = false;
  bool flush_scheduled = false;
  bool timer_armed = false;
  std::chrono::steady_clock::time_point timer_at{};

  std::deque<Datagram> datagrams;
  std::size_t datagram_bytes = 0;
  std::deque<std::shared_ptr<StreamState>> incoming_uni;
  std::deque<std::shared_ptr<StreamState>> incoming_bidi;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::size_t library_streams = 0;  // opened (by either side) and not yet closed by ngtcp2
  std::deque<std::shared_ptr<StreamState>> send_queue;
  std::deque<Datagram> out_datagrams;

  // One counter for every kind of waiter, so an id is never reused on this connection.
  std::uint64_t next_waiter_id = 1;
  std::list<Waiter<error_code>> handshake_waiters;
  std::list<Waiter<error_code>> closed_waiters;
  std::list<Waiter<error_code, Datagram>> datagram_waiters;
  std::list<Waiter<error_code, RecvStream>> uni_waiters;
  std::list<Waiter<error_code, BidiStream>> bidi_waiters;
  std::list<Waiter<error_code, BidiStream>> open_bidi_waiters;
  std::list<Waiter<error_code, SendStream>> open_uni_waiters;

  std::vector<std::uint8_t> tx_buf;
  std::array<std::size_t, kMaxBatch> tx_len{};
  std::size_t tx_count = 0;
  std::vector<std::uint8_t> rx_buf;
};

ConnectionOwner::~ConnectionOwner() {
  // The last handle may go while the connection's mutex is held (a local copy made under it), so
  // the implicit close runs on the strand rather than here.
  asio::post(core->strand, [c = core] {
    std::lock_guard lock(c->mutex);
    // An application close with code 0 and no reason; it does nothing if the connection already
    // ended.
    c->request_close_locked(true, 0, {}, "closed locally");
  });
}

namespace {

// Parks `handler` in `list` with a cancellation hook that finds it again by id; a cancelled
// waiter completes with operation_aborted and an empty value (none for the error-only waits).
template <class... V>
void park(ConnectionCore& core, std::list<Waiter<error_code, V...>> ConnectionCore::*list,
          core::ParkedHandler<error_code, V...> handler, asio::cancellation_slot slot) {
  // The id is taken under the mutex the caller holds.
  const std::uint64_t id = core.next_waiter_id++;
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<ConnectionCore>(core.shared_from_this()), list, id](asio::cancellation_type t) {
      // A cancellation of type none is not a request and is ignored.
      if (t == asio::cancellation_type::none) return;
      auto c = weak.lock();
      // If the core is already gone there is nothing to cancel.
      if (!c) return;
      std::lock_guard lock(c->mutex);
      auto& waiters = (*c).*list;
      // A waiter that already completed is not found, and the hook does nothing.
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->id == id) {
          auto h = std::move(it->handler);
          waiters.erase(it);
          h.complete(asio::error::operation_aborted, V{}...);
          return;
        }
      }
    });
  }
  ((core).*list).push_back({id, std::move(handler)});
}

}  // namespace

}  // namespace detail

using detail::ConnectionCore;

// --- Connection ----------------------------------------------------------------------------------

void Connection::start_handshake_wait(const std::shared_ptr<ConnectionCore>& core,
                                      core::ParkedHandler<error_code> handler, asio::cancellation_slot slot) {
  if (!core) return handler.complete(make_error_code(Errc::connection_lost));
  std::lock_guard lock(core->mutex);
  // A completed handshake is reported as success even if the connection has ended since.
  if (core->handshake_done) return handler.complete({});
  if (core->terminal) return handler.complete(make_error_code(Errc::connection_lost));
  detail::park(*core, &ConnectionCore::handshake_waiters, std::move(handler), slot);
}

void Connection::start_closed_wait(const std::shared_ptr<ConnectionCore>& core, core::ParkedHandler<error_code> handler,
                                   asio::cancellation_slot slot) {
  // An empty handle or an ended connection counts as closed already.
  if (!core) return handler.complete({});
  std::lock_guard lock(core->mutex);
  if (core->terminal) return handler.complete({});
  detail::park(*core, &ConnectionCore::closed_waiters, std::move(handler), slot);
}

void Connection::start_receive_datagram(core::ParkedHandler<error_code, Datagram> handler,
                                        asio::cancellation_slot slot) {
  if (!core_) return handler.complete(make_error_code(Errc::connection_lost), Datagram{});
  std::lock_guard lock(core_->mutex);
  // Buffered datagrams are still handed out after the connection ended; connection_lost comes only
  // once they are gone.
  if (!core_->datagrams.empty()) {
    Datagram d = std::move(core_->datagrams.front());
    core_->datagrams.pop_front();
    core_->datagram_bytes -= d.size();
    return handler.complete({}, std::move(d));
  }
  if (core_->terminal) return handler.complete(make_error_code(Errc::connection_lost), Datagram{});
  detail::park(*core_, &ConnectionCore::datagram_waiters, std::move(handler), slot);
}

// No value means the caller would have to wait.
std::optional<error_code> Connection::try_receive_datagram(Datagram& out) {
  if (!core_) return make_error_code(Errc::connection_lost);
  std::lock_guard lock(core_->mutex);
  if (!core_->datagrams.empty()) {
    out = std::move(core_->datagrams.front());
    core_->datagrams.pop_front();
    core_->datagram_bytes -= out.size();
    return error_code{};
  }
  if (core_->terminal) return make_error_code(Errc::connection_lost);
  return std::nullopt;
}

void Connection::start_accept_uni(core::ParkedHandler<error_code, RecvStream> handler, asio::cancellation_slot slot) {
  if (!core_) return handler.complete(make_error_code(Errc::connection_lost), RecvStream{});
  std::lock_guard lock(core_->mutex);
  if (!core_->incoming_uni.empty()) {
    auto s = std::move(core_->incoming_uni.front());
    core_->incoming_uni.pop_front();
    // The owner_ given to the handle keeps the connection open while the stream lives.
    return handler.complete({}, ConnectionCore::make_recv(owner_, std::move(s)));
  }
  if (core_->terminal) return handler.complete(make_error_code(Errc::connection_lost), RecvStream{});
  detail::park(*core_, &ConnectionCore::uni_waiters, std::move(handler), slot);
}

std::optional<error_code> Connection::try_accept_uni(RecvStream& out) {
  if (!core_) return make_error_code(Errc::connection_lost);
  std::lock_guard lock(core_->mutex);
  if (!core_->incoming_uni.empty()) {
    auto s = std::move(core_->incoming_uni.front());
    core_->incoming_uni.pop_front();
    out = ConnectionCore::make_recv(owner_, std::move(s));
    return error_code{};
  }
  if (core_->terminal) return make_error_code(Errc::connection_lost);
  return std::nullopt;
}

void Connection::start_accept_bidi(core::ParkedHandler<error_code, BidiStream> handler, asio::cancellation_slot slot) {
  if (!core_) return handler.complete(make_error_code(Errc::connection_lost), BidiStream{});
  std::lock_guard lock(core_->mutex);
  if (!core_->incoming_bidi.empty()) {
    auto s = std::move(core_->incoming_bidi.front());
    core_->incoming_bidi.pop_front();
    return handler.complete({}, BidiStream{ConnectionCore::make_send(owner_, s), ConnectionCore::make_recv(owner_, s)});
  }
  if (core_->terminal) return handler.complete(make_error_code(Errc::connection_lost), BidiStream{});
  detail::park(*core_, &ConnectionCore::bidi_waiters, std::move(handler), slot);
}

void Connection::start_open_bidi(core::ParkedHandler<error_code, BidiStream> handler, asio::cancellation_slot slot) {
  if (!core_) return handler.complete(make_error_code(Errc::connection_lost), BidiStream{});
  std::lock_guard lock(core_->mutex);
  if (core_->terminal) return handler.complete(make_error_code(Errc::connection_lost), BidiStream{});
  // A new open is tried directly only when no one is waiting, so opens complete in the order they
  // were asked for.
  if (core_->open_bidi_waiters.empty()) {
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(core_->conn, &id, nullptr);
    if (rv == 0) {
      auto s = core_->new_stream(id, false);
      return handler.complete({}, BidiStream{ConnectionCore::make_send(owner_, s), ConnectionCore::make_recv(owner_, s)});
    }
    // A stream-ID limit parks the request until the peer allows more; any other refusal reports
    // the connection lost.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return handler.complete(make_error_code(Errc::connection_lost), BidiStream{});
  }
  detail::park(*core_, &ConnectionCore::open_bidi_waiters, std::move(handler), slot);
}

void Connection::start_open_uni(core::ParkedHandler<error_code, SendStream> handler, asio::cancellation_slot slot) {
  if (!core_) return handler.complete(make_error_code(Errc::connection_lost), SendStream{});
  std::lock_guard lock(core_->mutex);
  if (core_->terminal) return handler.complete(make_error_code(Errc::connection_lost), SendStream{});
  if (core_->open_uni_waiters.empty()) {
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_uni_stream(core_->conn, &id, nullptr);
    if (rv == 0) {
      auto s = core_->new_stream(id, false);
      return handler.complete({}, ConnectionCore::make_send(owner_, s));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return handler.complete(make_error_code(Errc::connection_lost), SendStream{});
  }
  detail::park(*core_, &ConnectionCore::open_uni_waiters, std::move(handler), slot);
}

// Datagrams that do not fit are skipped and the rest queued; the last refusal is returned, and a
// flush is scheduled either way.
error_code Connection::send_datagrams(std::vector<Datagram> datagrams) {
  if (!core_) return make_error_code(Errc::connection_lost);
  std::lock_guard lock(core_->mutex);
  if (core_->terminal) return make_error_code(Errc::connection_lost);
  error_code refused;
  for (auto& d : datagrams) {
    if (auto ec = core_->datagram_fits_locked(d.size()); ec) {
      refused = ec;
      continue;
    }
    core_->out_datagrams.push_back(std::move(d));
  }
  core_->schedule_flush_locked();
  return refused;
}

error_code Connection::send_datagram(Datagram datagram) {
  if (!core_) return make_error_code(Errc::connection_lost);
  std::lock_guard lock(core_->mutex);
  if (core_->terminal) return make_error_code(Errc::connection_lost);
  if (auto ec = core_->datagram_fits_locked(datagram.size()); ec) return ec;
  core_->out_datagrams.push_back(std::move(datagram));
  core_->schedule_flush_locked();
  return {};
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  core_->request_close_locked(true, code, std::string(reason), "closed locally");
}

bool Connection::is_closed() const {
  if (!core_) return true;
  std::lock_guard lock(core_->mutex);
  return core_->terminal.has_value();
}

std::string Connection::close_reason() const {
  if (!core_) return "no connection";
  std::lock_guard lock(core_->mutex);
  // Empty while the connection is open.
  return core_->terminal.value_or(std::string());
}

std::optional<PeerClose> Connection::peer_close() const {
  if (!core_) return std::nullopt;
  std::lock_guard lock(core_->mutex);
  return core_->peer_close;
}

Connection::StreamCounts Connection::stream_counts() const {
  if (!core_) return {};
  std::lock_guard lock(core_->mutex);
  // The first count is stream entries still held by handles or ngtcp2, the second those ngtcp2 has
  // not closed.
  return {core_->streams.size(), core_->library_streams};
}

// No lock is taken: remote_ep is fixed when the connection is created.
udp::endpoint Connection::remote_endpoint() const { return core_ ? core_->remote_ep : udp::endpoint{}; }

std::string Connection::alpn() const {
  if (!core_) return {};
  std::lock_guard lock(core_->mutex);
  return core_->tls.selected_alpn();
}

asio::awaitable<core::Status> Connection::handshake() {
  auto [ec] = co_await async_handshake(asio::as_tuple(asio::use_awaitable));
  // The handshake's error text is the connection's close reason, not the error code's message.
  if (ec) co_return core::Error(close_reason());
  co_return core::Status{};
}

asio::awaitable<core::Result<BidiStream>> Connection::open_bidi() {
  auto [ec, stream] = co_await async_open_bidi(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return core::Error(ec == make_error_code(Errc::connection_lost) ? close_reason() : ec.message());
  co_return std::move(stream);
}

// --- streams -------------------------------------------------------------------------------------

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    // The stream this handle held is released before the other's is taken over.
    release();
    owner_ = std::move(other.owner_);
    state_ = std::move(other.state_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() {
  // owner_ is still held during release_send, so the core cannot go away under it.
  if (state_ && owner_) owner_->core->release_send(state_);
  state_.reset();
  owner_.reset();
}

std::int64_t SendStream::id() const { return state_ ? state_->id : -1; }

void SendStream::start_write(asio::const_buffer data, core::ParkedHandler<error_code> handler,
                             asio::cancellation_slot slot) {
  if (!state_) return handler.complete(make_error_code(Errc::connection_lost));
  auto& core = *owner_->core;
  std::lock_guard lock(core.mutex);
  auto& s = *state_;
  if (core.terminal) return handler.complete(make_error_code(Errc::connection_lost));
  if (s.stopped) return handler.complete(make_error_code(Errc::stream_stopped));
  // After finish() the stream takes no more bytes.
  if (s.fin_requested) return handler.complete(asio::error::shut_down);
  if (data.size()) {
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    // The bytes are copied, so the caller's buffer is free once this returns.
    s.chunks.push_back({s.written, std::vector<std::uint8_t>(p, p + data.size())});
    s.written += data.size();
    core.queue_for_send(state_);
  }
  // The write completes at once while unacknowledged bytes are within send_buffer; a write
  // bringing them to 70 000 with a 65 536 limit parks until acknowledgements bring them back down.
  if (s.written - s.acked <= core.cfg.send_buffer) return handler.complete({});
  // Back-pressure: the bytes are queued, the writer waits for acknowledgements.
  const std::uint64_t id = core.next_waiter_id++;
  if (slot.is_connected()) {
    // The hook holds only weak references, so a pending cancellation slot keeps neither the core
    // nor the stream alive.
    slot.assign([weak = std::weak_ptr<ConnectionCore>(core.shared_from_this()),
                 ws = std::weak_ptr<detail::StreamState>(state_), id](asio::cancellation_type t) {
      if (t == asio::cancellation_type::none) return;
      auto c = weak.lock();
      auto st = ws.lock();
      if (!c || !st) return;
      std::lock_guard l(c->mutex);
      for (auto it = st->writers.begin(); it != st->writers.end(); ++it) {
        if (it->id == id) {
          auto h = std::move(it->handler);
          st->writers.erase(it);
          h.complete(asio::error::operation_aborted);
          return;
        }
      }
    });
  }
  s.writers.push_back({id, std::move(handler)});
}

asio::awaitable<core::Status> SendStream::write_all(std::span<const std::uint8_t> data) {
  auto [ec] = co_await async_write(asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return core::Status{};
  // The richer texts need the core's terminal reason or the stream's stop code, read under the
  // lock.
  if (owner_ && state_) {
    std::lock_guard lock(owner_->core->mutex);
    if (ec == make_error_code(Errc::connection_lost)) {
      co_return core::Error(fmt::format("connection lost: {}", owner_->core->terminal.value_or("")));
    }
    if (ec == make_error_code(Errc::stream_stopped)) {
      co_return core::Error(fmt::format("stream stopped by peer: error code {}", state_->stop_code));
    }
  }
  co_return core::Error(ec.message());
}

asio::awaitable<core::Status> SendStream::write_all(std::string_view data) {
  co_return co_await write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

core::Status SendStream::finish() {
  if (!state_) return core::Error("connection lost: no stream");
  auto& core = *owner_->core;
  std::lock_guard lock(core.mutex);
  if (core.terminal) return core::Error(fmt::format("connection lost: {}", *core.terminal));
  if (state_->stopped) return core::Error(fmt::format("stream stopped by peer: error code {}", state_->stop_code));
  // Only the flag is set here; the FIN goes out with the last bytes in a later write pass, and
  // calling again changes nothing.
  if (!state_->fin_requested) {
    state_->fin_requested = true;
    core.queue_for_send(state_);
  }
  return {};
}

void SendStream::reset(std::uint64_t code) {
  if (!state_) return;
  auto& core = *owner_->core;
  std::lock_guard lock(core.mutex);
  if (core.terminal || state_->stopped) return;
  state_->stopped = true;
  state_->stop_code = code;
  // Marking the stream stopped empties its pending sends, and ngtcp2 resets it toward the peer.
  ngtcp2_conn_shutdown_stream_write(core.conn, 0, state_->id, code);
  core.serve_writers(*state_);
  core.schedule_flush_locked();
}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    state_ = std::move(other.state_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (state_ && owner_) owner_->core->release_recv(state_);
  state_.reset();
  owner_.reset();
}

std::int64_t RecvStream::id() const { return state_ ? state_->id : -1; }

void RecvStream::start_read(asio::mutable_buffer buffer, core::ParkedHandler<error_code, std::size_t> handler,
                            asio::cancellation_slot slot) {
  if (!state_) return handler.complete(make_error_code(Errc::connection_lost), 0);
  auto& core = *owner_->core;
  std::lock_guard lock(core.mutex);
  auto& s = *state_;
  // Buffered bytes come first, then a reset, then eof, then a lost connection; a zero-size buffer
  // completes with 0 only when none of these applies.
  if (s.unread()) return handler.complete({}, core.take(s, buffer));
  if (s.reset) return handler.complete(make_error_code(Errc::stream_reset), 0);
  if (s.fin) return handler.complete(asio::error::eof, 0);
  if (core.terminal) return handler.complete(make_error_code(Errc::connection_lost), 0);
  if (buffer.size() == 0) return handler.complete({}, 0);
  // A stream takes one parked read at a time; a second gets in_progress.
  if (s.reader) return handler.complete(asio::error::in_progress, 0);
  const std::uint64_t id = core.next_waiter_id++;
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<ConnectionCore>(core.shared_from_this()),
                 ws = std::weak_ptr<detail::StreamState>(state_), id](asio::cancellation_type t) {
      if (t == asio::cancellation_type::none) return;
      auto c = weak.lock();
      auto st = ws.lock();
      if (!c || !st) return;
      std::lock_guard l(c->mutex);
      if (st->reader && st->reader->id == id) {
        auto w = std::move(*st->reader);
        st->reader.reset();
        w.handler.complete(asio::error::operation_aborted, 0);
      }
    });
  }
  // The buffer is kept until the read completes, so the caller must keep it valid until then.
  s.reader = detail::ReadWaiter{id, buffer, std::move(handler)};
}

ReadSome RecvStream::try_read_some(asio::mutable_buffer buffer) {
  if (!state_) return {make_error_code(Errc::connection_lost), 0, false};
  auto& core = *owner_->core;
  std::lock_guard lock(core.mutex);
  auto& s = *state_;
  if (s.unread()) return {{}, core.take(s, buffer), false};
  if (s.reset) return {make_error_code(Errc::stream_reset), 0, false};
  if (s.fin) return {asio::error::eof, 0, false};
  if (core.terminal) return {make_error_code(Errc::connection_lost), 0, false};
  // would_wait is set only for a non-empty buffer, since an empty read has nothing to wait for.
  return {{}, 0, buffer.size() != 0};
}

StreamReadError RecvStream::describe(const error_code& ec) const {
  // eof here means the stream ended before the requested bytes had all arrived.
  if (ec == asio::error::eof) return {StreamReadError::Kind::Finished, "stream finished early"};
  if (ec == make_error_code(Errc::stream_reset)) {
    std::uint64_t code = 0;
    if (state_ && owner_) {
      std::lock_guard lock(owner_->core->mutex);
      code = state_->reset_code;
    }
    return {StreamReadError::Kind::Reset, fmt::format("stream reset by peer: error code {}", code)};
  }
  std::string why = ec.message();
  if (owner_) {
    std::lock_guard lock(owner_->core->mutex);
    if (owner_->core->terminal) why = *owner_->core->terminal;
  }
  return {StreamReadError::Kind::ConnectionLost, fmt::format("connection lost: {}", why)};
}

asio::awaitable<std::optional<StreamReadError>> RecvStream::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Reading is tried without waiting first; only when nothing is buffered does it await, so a
    // 4-byte prefix already buffered is read without suspending.
    auto some = try_read_some(asio::buffer(out.data() + done, out.size() - done));
    if (some.ec) co_return describe(some.ec);
    if (!some.would_wait) {
      done += some.bytes;
      continue;
    }
    auto [ec, n] = co_await async_read_some(asio::buffer(out.data() + done, out.size() - done),
                                            asio::as_tuple(asio::use_awaitable));
    if (ec) co_return describe(ec);
    done += n;
  }
  co_return std::nullopt;
}

// --- packet port ---------------------------------------------------------------------------------

void PacketPort::receive(std::span<const std::uint8_t> packet) {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  if (core_->io_stopped) return;
  // Packets are only read here; the caller flushes afterwards to send the replies.
  core_->read_packet_locked(packet.data(), packet.size());
}

void PacketPort::flush() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  core_->drive_locked();
}

bool PacketPort::finished() const {
  if (!core_) return true;
  std::lock_guard lock(core_->mutex);
  return core_->io_stopped;
}

// --- creation ------------------------------------------------------------------------------------

namespace {

void tune_socket(udp::socket& socket, int bytes) {
  const int fd = socket.native_handle();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

}  // namespace

core::Result<Connection> start_client_connection(const ClientParams& p) {
  auto core = std::make_shared<ConnectionCore>(asio::make_strand(p.executor), p.transport);
  // Registered so that drop_parked runs when the runtime is going away.
  core::enrol_parked_sweep(core->strand, core);
  auto socket = std::make_shared<udp::socket>(core->strand);
  error_code ec;
  socket->open(p.local.protocol(), ec);
  if (ec) return core::Error(fmt::format("cannot create a UDP socket: {}", ec.message()));
  socket->bind(p.local, ec);
  if (ec) return core::Error(fmt::format("cannot bind the UDP socket to {}: {}", p.local.address().to_string(), ec.message()));
  socket->non_blocking(true, ec);
  if (ec) return core::Error(fmt::format("cannot make the UDP socket non-blocking: {}", ec.message()));
  tune_socket(*socket, p.transport.socket_buffer);
  core->socket = socket;
  core->owns_socket = true;
  // After the bind, the local endpoint has the ephemeral port the system chose.
  core->local_ep = socket->local_endpoint(ec);
  core->remote_ep = p.remote;
  core->set_path();

  // The crypto callbacks find this core through conn_ref and, through get_conn, its ngtcp2
  // connection.
  core->conn_ref = {&ConnectionCore::get_conn, core.get()};
  auto tls = make_client_tls(p.server_name, p.alpn, p.trust, &core->conn_ref);
  if (!tls) return std::move(tls).error();
  core->tls = std::move(*tls);

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  detail::random_bytes(dcid.data, dcid.datalen);
  scid.datalen = 17;
  detail::random_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  core->fill_settings(settings);
  ngtcp2_transport_params params;
  core->fill_params(params);
  ngtcp2_callbacks callbacks;
  ConnectionCore::fill_callbacks(callbacks, false);
  // The core is the user data every callback in fill_callbacks casts back to.
  const int rv = ngtcp2_conn_client_new(&core->conn, &dcid, &scid, &core->path, NGTCP2_PROTO_VER_V1, &callbacks,
                                        &settings, &params, nullptr, core.get());
  if (rv != 0) return core::Error(fmt::format("ngtcp2_conn_client_new failed: {}", ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(core->conn, core->tls.get());

  // The owner exists before any I/O starts, so streams the peer opens can be handed out as soon as
  // they arrive.
  Connection c = ConnectionCore::make_connection(core);
  {
    std::lock_guard lock(core->mutex);
    core->start_wait_read_locked();
    // The first flush writes the client's initial packet.
    core->schedule_flush_locked();
  }
  return c;
}

core::Result<ServerConnection> accept_server_connection(const ServerParams& p, std::span<const std::uint8_t> first_packet) {
  ngtcp2_pkt_hd hd;
  // Only a packet that can begin a connection is accepted here.
  if (ngtcp2_accept(&hd, first_packet.data(), first_packet.size()) != 0) {
    return core::Error("not the first packet of a connection");
  }
  auto core = std::make_shared<ConnectionCore>(p.strand, p.transport);
  core::enrol_parked_sweep(core->strand, core);
  core->socket = p.socket;
  core->owns_socket = false;
  core->local_ep = p.local;
  core->remote_ep = p.remote;
  core->set_path();
  core->conn_ref = {&ConnectionCore::get_conn, core.get()};
  auto tls = p.tls->make_session(&core->conn_ref);
  if (!tls) return std::move(tls).error();
  core->tls = std::move(*tls);

  ngtcp2_cid scid;
  scid.datalen = 18;
  detail::random_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  core->fill_settings(settings);
  if (hd.tokenlen) {
    settings.token = hd.token;  // copied by ngtcp2_conn_server_new
    settings.tokenlen = hd.tokenlen;
  }
  ngtcp2_transport_params params;
  core->fill_params(params);
  // The client's original destination ID is echoed in the transport parameters.
  params.original_dcid = hd.dcid;
  params.original_dcid_present = 1;
  ngtcp2_callbacks callbacks;
  ConnectionCore::fill_callbacks(callbacks, true);
  // The client's source ID becomes this side's destination ID, and the client's version is used.
  const int rv = ngtcp2_conn_server_new(&core->conn, &hd.scid, &scid, &core->path, hd.version, &callbacks, &settings,
                                        &params, nullptr, core.get());
  if (rv != 0) return core::Error(fmt::format("ngtcp2_conn_server_new failed: {}", ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(core->conn, core->tls.get());

  ServerConnection out{ConnectionCore::make_connection(core), ConnectionCore::make_port(core)};
  {
    std::lock_guard lock(core->mutex);
    // The first packet is read and answered here; later packets come in through the PacketPort.
    core->read_packet_locked(first_packet.data(), first_packet.size());
    core->drive_locked();
  }
  return out;
}

}  // namespace tarnwell::quic
