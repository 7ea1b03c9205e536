// The inside of a connection: the ngtcp2 connection, its TLS session, the stream table, the
// datagram queues and the parked waiters, all behind one mutex; the socket, the timer and the
// write passes on the connection's strand. Internal to the QUIC module: the application holds
// Connection, SendStream and RecvStream.
//
// Its work is spread over files by concern: connection_core.cpp (handles, ending, releasing,
// flow-control credit), ngtcp2_events.cpp (what the library reports), packet_io.cpp (socket,
// timer, driving the library), write_pass.cpp (packing datagrams and stream data into packets).
#pragma once

#include "core/parked_sweep.hpp"
#include "quic/connection.hpp"
#include "quic/datagram_queue.hpp"
#include "quic/library_memory.hpp"
#include "quic/stream_buffers.hpp"
#include "quic/tls.hpp"
#include "quic/transport_config.hpp"
#include "quic/udp_endpoint.hpp"
#include "quic/waiters.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnwell::quic::detail {

using boost::system::error_code;

// The transport's own log lines (the libraries' have targets of their own).
inline constexpr std::string_view kLogTarget = "tarnwell::quic";

// What a packet adds to a datagram at most: short header, packet number, AEAD tag, frame header.
inline constexpr std::size_t kDatagramOverhead = 48;

// One stream's state; guarded by the connection's mutex.
struct StreamState {
  std::int64_t id = -1;
  bool remote = false;  // opened by the peer
  bool bidi = false;

  // Receiving side.
  ReceiveBuffer received;
  bool fin = false;    // the end of the stream has been received (after the buffered bytes)
  bool reset = false;  // RESET_STREAM received, or the stream closed without its end
  std::uint64_t reset_code = 0;
  bool recv_released = false;
  std::optional<ReadWaiter> reader;
  std::uint64_t datagrams_before = 0;  // datagrams queued for the event loop before it opened

  // Sending side.
  SendBuffer sending;
  bool fin_requested = false;
  bool fin_sent = false;
  bool stopped = false;  // STOP_SENDING received, reset by us, or the stream closed
  std::uint64_t stop_code = 0;
  bool send_released = false;
  WaiterList<error_code> writers;
  bool queued = false;  // in the connection's send queue

  bool closed = false;    // ngtcp2 closed it
  bool credited = false;  // a peer-opened stream whose slot was handed back

  bool send_pending() const {
    return !stopped && (!sending.all_sent() || (fin_requested && !fin_sent));
  }
};

class ConnectionCore;

// What every application handle shares; the last one gone closes the connection.
struct ConnectionOwner {
  std::shared_ptr<ConnectionCore> core;
  ~ConnectionOwner();
};

// A close we still have to write: an application close, or a transport error of our own.
struct LocalClose {
  bool application = false;
  std::uint64_t code = 0;
  std::string reason;
  int liberr = 0;
  std::uint8_t tls_alert = 0;
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore>,
                       public core::ParksHandlers {
 public:
  ConnectionCore(boost::asio::any_io_executor strand, const TransportConfig& config);
  ~ConnectionCore() override;

  // The runtime is going away: the tasks parked here are dropped unrun.
  void drop_parked() override;

  // --- set-up (connection_core.cpp) ---
  void set_path(const boost::asio::ip::udp::endpoint& local,
                const boost::asio::ip::udp::endpoint& remote);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static Connection make_connection(const std::shared_ptr<ConnectionCore>& core);
  static RecvStream make_recv(std::shared_ptr<ConnectionOwner> o, std::shared_ptr<StreamState> s);
  static SendStream make_send(std::shared_ptr<ConnectionOwner> o, std::shared_ptr<StreamState> s);
  std::shared_ptr<ConnectionOwner> live_owner() const { return owner.lock(); }
  std::shared_ptr<StreamState> new_stream(std::int64_t id, bool remote);
  StreamState* find(std::int64_t id);

  // --- ngtcp2 events, on the strand under the mutex (ngtcp2_events.cpp) ---
  static void fill_callbacks(ngtcp2_callbacks& callbacks, bool server);
  void on_handshake_completed();
  void on_remote_stream(std::int64_t id);
  void on_stream_data(std::int64_t id, std::uint32_t flags, const std::uint8_t* data,
                      std::size_t size);
  void on_acked(std::int64_t id, std::uint64_t acked_to);
  void on_stream_close(std::int64_t id, bool has_code, std::uint64_t code);
  void on_stream_reset(std::int64_t id, std::uint64_t code);
  void on_stop_sending(std::int64_t id, std::uint64_t code);
  void on_stream_credit(std::int64_t id);
  void on_datagram(const std::uint8_t* data, std::size_t size);

  // --- serving parked waiters (connection_core.cpp) ---
  void serve_reader(StreamState& s);
  void serve_writers(StreamState& s);
  void serve_open_waiters();
  // Wakes the event-loop waiters once something is queued for them or the connection ended.
  void notify_incoming_locked();

  // --- reading, releasing, credit (connection_core.cpp) ---
  // Copies buffered bytes out and gives their flow-control credit back.
  std::size_t take(StreamState& s, boost::asio::mutable_buffer out);
  void release_recv(const std::shared_ptr<StreamState>& s);
  void release_send(const std::shared_ptr<StreamState>& s);
  void maybe_erase(const std::shared_ptr<StreamState>& s);
  // Byte credit given back starts a write pass once a quarter of a window has gathered; smaller
  // amounts ride along with the packets the strand writes anyway (ACKs among them), so reading
  // costs no wake-up of the strand. A peer can only be blocked by credit it has not heard of
  // when that much is owed: what is owed is under a quarter of a window and a reader that waits
  // has nothing buffered.
  void owe_credit_locked(std::uint64_t bytes);
  // The slot of a finished peer stream. Slots are handed to ngtcp2 a quarter of the stream limit
  // at a time: each one given at once put a MAX_STREAMS frame into the next ACK, which made that
  // ACK one the peer must acknowledge in turn (a packet each way per stream, and a loss timer
  // armed for each). Slots are held back only while the peer may still open a quarter of the
  // limit besides its open streams, or while the streams being read (not waiting for the peer)
  // will bring a batch back by themselves; with long-lived streams open (slow or stalled
  // messages) a slot held back could otherwise be the one the peer waits for.
  void give_back_stream_slot_locked(bool bidi);
  // Peer streams of a kind that are not waiting for the peer's bytes: queued, buffered or read.
  std::uint64_t soon_back_locked(bool bidi) const;
  void queue_for_send(const std::shared_ptr<StreamState>& s);

  // --- ending (connection_core.cpp) ---
  // Records why the connection ended and fails everything that waits.
  void terminate_locked(std::string why, EndCause cause = EndCause::failed);
  // Asks for a CONNECTION_CLOSE to be written on the strand; the connection counts as ended now.
  void request_close_locked(LocalClose close, std::string why, EndCause cause = EndCause::failed);
  void fail_locked(int liberr, std::string why);
  // ngtcp2's keep-alive period (UINT64_MAX: none), while the connection is up.
  void set_keep_alive_locked(ngtcp2_duration period);
  // Closes at once from any thread: the CONNECTION_CLOSE goes to the socket before it returns.
  void close_now(std::uint64_t code, std::string reason);

  // --- I/O on the strand (packet_io.cpp) ---
  void schedule_flush_locked();
  void flush();
  void start_wait_read_locked();
  void on_readable(const error_code& ec);
  void read_packet_locked(const std::uint8_t* data, std::size_t size);
  // Counts and logs the packets of a batch that the reader had to cut short.
  void report_cut_packets_locked(std::size_t cut, std::size_t largest,
                                 const boost::asio::ip::udp::endpoint& from);
  void on_timer(const error_code& ec);
  void on_expiry_posted();
  void handle_expiry_locked();
  void arm_timer_locked();
  // After any event: the close if one is due, else write passes until nothing is left.
  void drive_locked();
  void write_close_locked();
  void send_packets_locked();
  // A read or send that failed on the socket: a refused port ends the attempt.
  void socket_failed_locked(const error_code& ec);
  void stop_io_locked();
  // The largest packet this side sends now, at least 1,200 bytes.
  std::size_t largest_packet_locked() const;
  // A datagram must fit one packet: one that never can would block every datagram after it.
  error_code datagram_fits_locked(std::size_t size) const;

  // --- packing (write_pass.cpp) ---
  // One pass of packets; true when the batch filled up (more may be ready).
  bool write_pass_locked();

  // Fixed at creation.
  boost::asio::any_io_executor strand;
  boost::asio::steady_timer timer;
  std::shared_ptr<boost::asio::ip::udp::socket> socket;
  bool owns_socket = false;  // a client reads and closes its own socket
  boost::asio::ip::udp::endpoint local_ep;
  boost::asio::ip::udp::endpoint remote_ep;
  ngtcp2_sockaddr_union local_sa{};
  ngtcp2_sockaddr_union remote_sa{};
  ngtcp2_socklen local_len = 0;
  ngtcp2_socklen remote_len = 0;
  ngtcp2_path path{};
  TransportConfig cfg;
  std::uint64_t credit_flush_bytes;   // owed connection credit that is sent at once
  std::uint64_t uni_slots_given_at;   // finished peer streams of a kind whose slots go back
  std::uint64_t bidi_slots_given_at;  // at once: a quarter of the kind's limit
  std::function<void()> on_finished;  // posted once the I/O has stopped (servers forget the peer)
  LibraryMemory memory;               // ngtcp2's allocator for `conn`, counted

  mutable std::mutex mutex;
  TlsSession tls;
  ngtcp2_crypto_conn_ref conn_ref{};
  ngtcp2_conn* conn = nullptr;
  std::weak_ptr<ConnectionOwner> owner;

  bool handshake_done = false;
  std::optional<std::string> terminal;
  EndCause end_cause = EndCause::open;
  std::optional<PeerClose> peer_close;
  std::optional<LocalClose> pending_close;
  bool io_stopped = false;
  bool flush_scheduled = false;
  bool timer_armed = false;
  bool expiry_posted = false;  // an expiry already due waits in the strand's queue
  std::chrono::steady_clock::time_point timer_at{};
  bool incoming_woken = false;  // wake_incoming_wait() found no loop waiting
  std::uint64_t owed_bytes = 0;
  std::uint64_t held_uni_slots = 0;  // finished peer streams not yet given back
  std::uint64_t packets_cut = 0;     // packets larger than the reader takes, dropped
  std::uint64_t held_bidi_slots = 0;
  std::uint64_t remote_uni_open = 0;  // peer streams in the table, of each kind
  std::uint64_t remote_bidi_open = 0;
  std::size_t keep_alive_holds = 0;  // KeepAlive holds alive
  bool stateless_reset = false;      // the peer answered with a stateless reset

  InboundDatagrams datagrams;
  std::deque<std::shared_ptr<StreamState>> incoming_uni;
  std::deque<std::shared_ptr<StreamState>> incoming_bidi;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::size_t library_streams = 0;  // opened (by either side) and not yet closed by ngtcp2
  std::deque<std::shared_ptr<StreamState>> send_queue;  // streams with bytes to send, in turn
  std::vector<std::shared_ptr<StreamState>> blocked_scratch;
  std::deque<Datagram> out_datagrams;

  std::uint64_t next_waiter_id = 1;
  WaiterList<error_code> handshake_waiters;
  WaiterList<error_code> closed_waiters;
  WaiterList<error_code> incoming_waiters;
  WaiterList<error_code, Datagram> datagram_waiters;
  WaiterList<error_code, RecvStream> uni_waiters;
  WaiterList<error_code, BidiStream> bidi_waiters;
  WaiterList<error_code, BidiStream> open_bidi_waiters;
  WaiterList<error_code, SendStream> open_uni_waiters;

  PacketWriter writer;
  PacketReader reader;  // a client's own socket only
};

}  // namespace tarnwell::quic::detail
