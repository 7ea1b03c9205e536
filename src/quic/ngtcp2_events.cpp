// What ngtcp2 reports while it reads packets: the callback table and what each event does to
// the streams, the datagram queue and the parked waiters. Runs on the strand, under the mutex.
#include "quic/connection_core.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace tarnwell::quic::detail {

namespace {

// Fills ngtcp2's random requests, new connection IDs and stateless reset tokens from the GnuTLS
// generator.
void random_bytes(std::uint8_t* dest, std::size_t size) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, size);
}

// ngtcp2 hands back the user data the connection was made with, which is taken to be this
// ConnectionCore.
ConnectionCore& core_of(void* user) { return *static_cast<ConnectionCore*>(user); }

}  // namespace

void ConnectionCore::fill_callbacks(ngtcp2_callbacks& cb, bool server) {
  // Zeroing first means any callback not assigned below stays null.
  cb = {};
  // A server receives the client's Initial. A client sends its own Initial and handles Retry
  // packets.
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
  cb.rand = [](std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
    random_bytes(dest, size);
  };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                std::size_t cidlen, void*) {
    // The connection ID takes cidlen random bytes, and the reset token always takes
    // NGTCP2_STATELESS_RESET_TOKENLEN bytes.
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  };
  cb.recv_stateless_reset2 = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset2*, void* user) {
    // read_packet_locked later checks this flag to word the end as a stateless reset rather than a
    // peer close.
    core_of(user).stateless_reset = true;  // ngtcp2 then drains the connection
    return 0;
  };
  cb.handshake_completed = [](ngtcp2_conn*, void* user) {
    core_of(user).on_handshake_completed();
    return 0;
  };
  cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                           const std::uint8_t* data, std::size_t size, void* user, void*) {
    // The stream offset argument is unused: bytes are appended in the order ngtcp2 delivers them.
    core_of(user).on_stream_data(id, flags, data, size);
    return 0;
  };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                   std::uint64_t size, void* user, void*) {
    // offset + size is the end of the acknowledged range. For example, 1000 + 200 means everything
    // up to 1200 is acked.
    core_of(user).on_acked(id, offset + size);
    return 0;
  };
  cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* user) {
    core_of(user).on_remote_stream(id);
    return 0;
  };
  cb.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                       void* user, void*) {
    // The code counts only when ngtcp2 flags it as set; on_stream_close otherwise uses 0.
    core_of(user).on_stream_close(id, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0,
                                  code);
    return 0;
  };
  cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user,
                       void*) {
    core_of(user).on_stream_reset(id, code);
    return 0;
  };
  cb.stream_stop_sending = [](ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user,
                              void*) {
    core_of(user).on_stop_sending(id, code);
    return 0;
  };
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* user) {
    // More allowed bidirectional streams lets parked stream openers try again.
    core_of(user).serve_open_waiters();
    return 0;
  };
  cb.extend_max_local_streams_uni = [](ngtcp2_conn*, std::uint64_t, void* user) {
    // The unidirectional limit rising serves the same openers.
    core_of(user).serve_open_waiters();
    return 0;
  };
  cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    // New flow-control credit for a stream puts it back on the send queue.
    core_of(user).on_stream_credit(id);
    return 0;
  };
  cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t size,
                        void* user) {
    core_of(user).on_datagram(data, size);
    return 0;
  };
}

void ConnectionCore::on_handshake_completed() {
  handshake_done = true;
  // Handshake waiters complete successfully first, then the parked stream openers are retried.
  complete_all(handshake_waiters, error_code{});
  serve_open_waiters();
}

void ConnectionCore::on_remote_stream(std::int64_t id) {
  auto s = new_stream(id, true);
  // Recording the datagram count here lets a reader place the stream among batches through
  // first_arrival.
  s->datagrams_before = datagrams.arrived();
  auto o = live_owner();
  if (s->bidi) {
    // A waiter is served only while an owner is still alive. Otherwise the stream waits in
    // incoming_bidi.
    if (o && !bidi_waiters.empty()) {
      auto w = std::move(bidi_waiters.front());
      bidi_waiters.pop_front();
      // Waiters are served oldest first, each receiving both halves of the stream.
      w.handler.complete({}, BidiStream{make_send(o, s), make_recv(o, s)});
    } else {
      incoming_bidi.push_back(s);
    }
  } else if (o && !uni_waiters.empty()) {
    auto w = std::move(uni_waiters.front());
    uni_waiters.pop_front();
    w.handler.complete({}, make_recv(o, s));
  } else {
    incoming_uni.push_back(s);  // event-loop waiters hear of it once the batch is read
  }
}

void ConnectionCore::on_stream_data(std::int64_t id, std::uint32_t flags, const std::uint8_t* data,
                                    std::size_t size) {
  StreamState* s = find(id);
  // This covers unknown streams, streams whose receiving side was released, and streams already
  // reset.
  if (!s || s->recv_released || s->reset) {
    // Nobody will read these bytes: their connection credit goes straight back.
    if (size) ngtcp2_conn_extend_max_offset(conn, size);
    return;
  }
  s->received.append(data, size);
  // A FIN sets fin, and serve_reader then wakes a parked reader with the new bytes or the end.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin = true;
  serve_reader(*s);
}

void ConnectionCore::on_acked(std::int64_t id, std::uint64_t acked_to) {
  StreamState* s = find(id);
  if (!s) return;
  s->sending.acked_to(acked_to);
  serve_writers(*s);
}

void ConnectionCore::on_stream_close(std::int64_t id, bool has_code, std::uint64_t code) {
  // The check keeps the unsigned count from going below zero.
  if (library_streams > 0) --library_streams;  // ngtcp2 frees the stream after this callback
  auto it = streams.find(id);
  if (it == streams.end()) return;
  auto s = it->second;
  s->closed = true;
  // A receiver that never saw FIN or a reset is told the stream was reset, with code 0 when ngtcp2
  // gave none.
  if (!s->recv_released && !s->fin && !s->reset) {
    s->reset = true;
    s->reset_code = has_code ? code : 0;
    serve_reader(*s);
  }
  // The stream is marked stopped only if something was still unsent or a writer was waiting, and
  // those writers are then woken.
  if (!s->stopped && (s->send_pending() || !s->writers.empty())) {
    s->stopped = true;
    s->stop_code = has_code ? code : 0;
  }
  s->sending.drop();  // ngtcp2 holds no more pointers into the send buffer
  serve_writers(*s);
  // maybe_erase decides whether the stream's entry can now be removed.
  maybe_erase(s);
}

void ConnectionCore::on_stream_reset(std::int64_t id, std::uint64_t code) {
  StreamState* s = find(id);
  if (!s) return;
  if (!s->recv_released) {
    // Unread bytes are thrown away and their connection credit returned, since no reader will take
    // them.
    if (const std::size_t unread = s->received.discard())
      ngtcp2_conn_extend_max_offset(conn, unread);
  }
  s->reset = true;
  s->reset_code = code;
  // The reset is recorded even after a release, so later data for this stream takes the early
  // return in on_stream_data.
  serve_reader(*s);
}

void ConnectionCore::on_stop_sending(std::int64_t id, std::uint64_t code) {
  StreamState* s = find(id);
  if (!s) return;
  s->stopped = true;
  s->stop_code = code;
  // Parked writers are woken and can see the stop and its code.
  serve_writers(*s);
}

void ConnectionCore::on_stream_credit(std::int64_t id) {
  auto it = streams.find(id);
  if (it != streams.end()) queue_for_send(it->second);
}

void ConnectionCore::on_datagram(const std::uint8_t* data, std::size_t size) {
  if (!datagram_waiters.empty()) {
    auto w = std::move(datagram_waiters.front());
    datagram_waiters.pop_front();
    // A parked waiter takes the datagram directly as a copy, bypassing the queue and its byte
    // limit.
    w.handler.complete({}, Datagram(data, data + size));
    return;
  }
  // Queued datagrams count against the byte limit, so older ones may be dropped here.
  datagrams.push({data, size});  // event-loop waiters hear of it once the batch is read
}

}  // namespace tarnwell::quic::detail
