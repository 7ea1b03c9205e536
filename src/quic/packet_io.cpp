// Driving ngtcp2 from the strand: packets read from the socket, the expiry timer, write passes
// and their packets sent, the closing packet, and the end of the I/O.
#include "quic/connection_core.hpp"

#include "core/log.hpp"
#include "core/strand.hpp"
#include "quic/transport_params.hpp"
#include "quic/url.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

namespace tarnwell::quic::detail {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr int kMaxReadRounds = 16;  // batches read per wake-up before the writes get a turn
constexpr int kMaxWriteRounds = 4;  // write passes per drive before others get the strand

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}

}  // namespace

std::size_t ConnectionCore::largest_packet_locked() const {
  if (!conn) return 1200;
  std::size_t packet = ngtcp2_conn_get_max_tx_udp_payload_size2(conn);
  // Packets larger than ngtcp2's own choice (a simulator's) are capped by what the peer takes.
  if (handshake_done) {
    if (const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn))
      packet = std::min<std::uint64_t>(packet, remote->max_udp_payload_size);
  }
  return std::max<std::size_t>(packet, 1200);
}

error_code ConnectionCore::datagram_fits_locked(std::size_t size) const {
  if (size + kDatagramOverhead > largest_packet_locked()) {
    return make_error_code(Errc::datagrams_unsupported);
  }
  if (handshake_done) {
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn);
    if (!remote || remote->max_datagram_frame_size == 0 ||
        size + 16 > remote->max_datagram_frame_size) {
      return make_error_code(Errc::datagrams_unsupported);
    }
  }
  return {};
}

void ConnectionCore::schedule_flush_locked() {
  if (flush_scheduled || io_stopped) return;
  flush_scheduled = true;
  core::post_to(strand, [self = shared_from_this()] { self->flush(); });
}

void ConnectionCore::flush() {
  std::lock_guard lock(mutex);
  flush_scheduled = false;
  drive_locked();
}

void ConnectionCore::start_wait_read_locked() {
  if (io_stopped || !owns_socket) return;
  socket->async_wait(udp::socket::wait_read,
                     asio::bind_executor(strand, [self = shared_from_this()](error_code ec) {
                       self->on_readable(ec);
                     }));
}

void ConnectionCore::on_readable(const error_code& ec) {
  std::lock_guard lock(mutex);
  if (ec || io_stopped) return;
  std::size_t cut = 0;
  std::size_t largest_cut = 0;
  udp::endpoint cut_from;
  for (int round = 0; round < kMaxReadRounds && !terminal; ++round) {
    if (const auto failed = reader.read(socket->native_handle())) {
      socket_failed_locked(failed);
      break;
    }
    const std::size_t n = reader.count();
    for (std::size_t i = 0; i < n && !terminal; ++i) {
      if (reader.truncated(i)) {
        // Its bytes are incomplete, so ngtcp2 could only discard it.
        ++cut;
        largest_cut = std::max(largest_cut, reader.size_sent(i));
        cut_from = reader.source(i);
        continue;
      }
      const auto packet = reader.packet(i);
      read_packet_locked(packet.data(), packet.size());
    }
    if (n < PacketReader::kBatch) break;
  }
  if (cut) report_cut_packets_locked(cut, largest_cut, cut_from);
  notify_incoming_locked();
  drive_locked();
  start_wait_read_locked();
}

void ConnectionCore::report_cut_packets_locked(std::size_t cut, std::size_t largest,
                                               const udp::endpoint& from) {
  packets_cut += cut;
  // One line per wake-up at most, however many packets it found cut.
  TW_ERROR_FOLDED(
      kLogTarget,
      "QUIC packets larger than the {} bytes we take were dropped: {} (up to {} bytes, from "
      "{}); {} on this connection",
      PacketReader::kSlot, cut, largest, endpoint_text(from), packets_cut);
}

void ConnectionCore::read_packet_locked(const std::uint8_t* data, std::size_t size) {
  if (terminal || !conn) return;
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, size, now_ts());
  if (rv == 0) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      const ngtcp2_ccerr& ccerr = *ngtcp2_conn_get_ccerr(conn);
      if (ccerr.type == NGTCP2_CCERR_TYPE_IDLE_CLOSE) {
        terminate_locked("timed out", EndCause::timed_out);
        return;
      }
      if (stateless_reset) {
        // No CONNECTION_CLOSE came: the peer no longer knows the connection (restarted, say).
        terminate_locked(kStatelessResetText, EndCause::peer_closed);
        return;
      }
      PeerClose pc;
      pc.application = ccerr.type == NGTCP2_CCERR_TYPE_APPLICATION;
      pc.code = ccerr.error_code;
      if (ccerr.reason && ccerr.reasonlen) {
        pc.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      }
      std::string why = describe_peer_close(pc);
      peer_close = std::move(pc);
      terminate_locked(std::move(why), EndCause::peer_closed);
      return;
    }
    case NGTCP2_ERR_CRYPTO: {
      std::string why;
      if (auto failure = tls.verification_failure()) {
        why = "TLS handshake failed: certificate verification failed: " + trim(*failure);
      } else {
        const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
        why = fmt::format("TLS handshake failed: {}",
                          alert ? tls_alert_name(alert) : ngtcp2_strerror(rv));
      }
      LocalClose close;
      close.tls_alert = ngtcp2_conn_get_tls_alert(conn);
      request_close_locked(std::move(close), std::move(why));
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_CLOSING:
      terminate_locked(fmt::format("connection error: {}", ngtcp2_strerror(rv)));
      return;
    case NGTCP2_ERR_DISCARD_PKT: return;
    default: fail_locked(rv, fmt::format("connection error: {}", ngtcp2_strerror(rv))); return;
  }
}

void ConnectionCore::on_timer(const error_code& ec) {
  std::lock_guard lock(mutex);
  if (ec || io_stopped) return;
  timer_armed = false;
  handle_expiry_locked();
}

void ConnectionCore::on_expiry_posted() {
  std::lock_guard lock(mutex);
  expiry_posted = false;
  if (io_stopped) return;
  handle_expiry_locked();
}

void ConnectionCore::handle_expiry_locked() {
  if (!terminal) {
    const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      terminate_locked("timed out", EndCause::timed_out);
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      terminate_locked("timed out during the handshake", EndCause::timed_out);
    } else if (rv != 0) {
      fail_locked(rv, fmt::format("connection error: {}", ngtcp2_strerror(rv)));
    }
  }
  drive_locked();
}

void ConnectionCore::arm_timer_locked() {
  if (io_stopped) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  if (expiry == UINT64_MAX) return;
  const auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry));
  // An expiry already due (mostly the pacer's, which ngtcp2 sets a few microseconds after each
  // send) is handled by a post: a timer would cost two system calls on the shared timer queue.
  if (at <= std::chrono::steady_clock::now()) {
    if (!expiry_posted) {
      expiry_posted = true;
      core::post_to(strand, [self = shared_from_this()] { self->on_expiry_posted(); });
    }
    return;
  }
  // Re-arming costs a system call, and the expiry mostly moves later: a timer already set for
  // an earlier moment stays, and when it fires early the expiry is simply looked up again.
  if (timer_armed && timer_at <= at) return;
  timer_armed = true;
  timer_at = at;
  timer.expires_at(at);
  timer.async_wait(asio::bind_executor(
      strand, [self = shared_from_this()](error_code e) { self->on_timer(e); }));
}

void ConnectionCore::drive_locked() {
  if (io_stopped || !conn) return;
  if (pending_close) write_close_locked();
  if (terminal) {
    stop_io_locked();
    return;
  }
  // Whatever byte credit was owed goes with this pass, if ngtcp2 finds it worth a frame.
  owed_bytes = 0;
  bool more = false;
  for (int round = 0; round < kMaxWriteRounds; ++round) {
    more = write_pass_locked();
    send_packets_locked();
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

void ConnectionCore::write_close_locked() {
  auto close = std::move(*pending_close);
  pending_close.reset();
  if (ngtcp2_conn_in_closing_period(conn) || ngtcp2_conn_in_draining_period(conn)) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  if (close.application) {
    ngtcp2_ccerr_set_application_error(&ccerr, close.code,
                                       reinterpret_cast<const std::uint8_t*>(close.reason.data()),
                                       close.reason.size());
  } else if (close.tls_alert) {
    ngtcp2_ccerr_set_tls_alert(&ccerr, close.tls_alert, nullptr, 0);
  } else {
    ngtcp2_ccerr_set_liberr(&ccerr, close.liberr, nullptr, 0);
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, writer.slot(),
                                                            writer.slot_size(), &ccerr, now_ts());
  if (n > 0) {
    writer.commit(static_cast<std::size_t>(n));
    send_packets_locked();
  }
}

void ConnectionCore::send_packets_locked() {
  if (writer.count() == 0) return;
  // A client's socket is connected to the server; a server's is shared by every client.
  const sockaddr* to = owns_socket ? nullptr : &remote_sa.sa;
  if (const auto ec = writer.send(socket->native_handle(), to, owns_socket ? 0 : remote_len))
    socket_failed_locked(ec);
}

void ConnectionCore::socket_failed_locked(const error_code& ec) {
  if (ec == boost::system::errc::connection_refused) {
    // Only a connected socket hears it: the server's port is closed, so this attempt is over
    // (waiting for the idle timeout would only delay the same end).
    if (owns_socket) terminate_locked(kRefusedText, EndCause::refused);
    return;
  }
  terminate_locked(fmt::format("socket error: {}", ec.message()));
}

void ConnectionCore::stop_io_locked() {
  if (io_stopped) return;
  io_stopped = true;
  timer.cancel();
  if (owns_socket) {
    error_code ignored;
    socket->close(ignored);
  }
  // Nothing of the connection is needed any more but what its handles still read.
  send_queue.clear();
  out_datagrams.clear();
  if (on_finished) core::post_to(strand, on_finished);
}

}  // namespace tarnwell::quic::detail
