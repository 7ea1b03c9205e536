// One write pass: queued datagrams first, then the streams with bytes to send, taking turns a
// packet at a time (so a long message on one stream does not hold back the others, as a peer's
// QUIC stack may interleave them too), then whatever else ngtcp2 has to say (ACKs, flow-control
// credit, PINGs). Runs on the strand or in a caller holding the mutex.
#include "quic/connection_core.hpp"
#include "quic/transport_params.hpp"

#include <fmt/format.h>

#include <array>

namespace tarnwell::quic::detail {

namespace {

constexpr std::size_t kMaxVecs = 16;  // runs of one stream's bytes handed to ngtcp2 at once

std::string library_error(ngtcp2_ssize rv) {
  return fmt::format("connection error: {}", ngtcp2_strerror(static_cast<int>(rv)));
}

}  // namespace

bool ConnectionCore::write_pass_locked() {
  const ngtcp2_tstamp ts = now_ts();
  const std::size_t max_payload = largest_packet_locked();
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  const std::size_t max_packets =
      std::clamp<std::size_t>(quantum / max_payload, 1, PacketWriter::kBatch);

  auto& blocked = blocked_scratch;
  blocked.clear();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  bool capped = false;
  for (;;) {
    if (writer.count() == max_packets) {
      capped = true;
      break;
    }
    std::uint8_t* buf = writer.slot();
    ngtcp2_ssize n = 0;
    if (!out_datagrams.empty()) {
      Datagram& d = out_datagrams.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, writer.slot_size(), &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      // A datagram refused outright, or one that did not fit even an empty packet, is dropped.
      const bool never_fits =
          n == 0 && writer.count() == 0 && d.size() + kDatagramOverhead > max_payload;
      if (accepted || n == NGTCP2_ERR_INVALID_ARGUMENT || never_fits) {
        out_datagrams.pop_front();
        if (n == 0 && !accepted) continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT) continue;
      if (n == NGTCP2_ERR_INVALID_STATE) {
        out_datagrams.clear();
        continue;
      }
      if (n < 0) {
        fail_locked(static_cast<int>(n), library_error(n));
        return false;
      }
      if (n == 0) break;
    } else if (!send_queue.empty()) {
      std::shared_ptr<StreamState> s = send_queue.front();
      send_queue.pop_front();
      if (!s->send_pending()) {
        s->queued = false;
        continue;
      }
      std::array<ngtcp2_vec, kMaxVecs> vecs{};
      const auto unsent = s->sending.unsent(vecs);
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      const bool with_fin = s->fin_requested && !s->fin_sent && unsent.to_end;
      if (with_fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      ngtcp2_ssize datalen = -1;
      n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, writer.slot_size(), &datalen, flags,
                                    s->id, vecs.data(), unsent.runs, ts);
      if (datalen >= 0) {
        s->sending.mark_sent(static_cast<std::uint64_t>(datalen));
        if (with_fin && s->sending.all_sent()) s->fin_sent = true;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked.push_back(std::move(s));  // retried once the peer's credit (or any packet) comes
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        s->queued = false;
        s->stopped = true;
        serve_writers(*s);
        continue;
      }
      if (n < 0 && n != NGTCP2_ERR_WRITE_MORE) {
        fail_locked(static_cast<int>(n), library_error(n));
        return false;
      }
      if (!s->send_pending()) {
        s->queued = false;
      } else if (n > 0 && datalen > 0) {
        send_queue.push_back(std::move(s));  // a packet full of it: the next stream's turn
      } else {
        // Room left in this packet, nothing fits now (congestion), or the packet went out with
        // other frames only: the stream keeps its turn.
        send_queue.push_front(std::move(s));
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == 0) break;
    } else {
      n = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buf, writer.slot_size(), ts);
      if (n < 0) {
        fail_locked(static_cast<int>(n), library_error(n));
        return false;
      }
      if (n == 0) break;
    }
    writer.commit(static_cast<std::size_t>(n));
    ngtcp2_path_storage_zero(&ps);
    pi = {};
  }
  for (auto& s : blocked) send_queue.push_back(std::move(s));
  blocked.clear();
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  return capped;
}

}  // namespace tarnwell::quic::detail
