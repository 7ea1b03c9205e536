// The transport parameters and buffers of one QUIC connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnwell::quic {

// The largest UDP payload we read, and so the max_udp_payload_size we announce: a peer sends no
// larger packet. Room for a packet over a 4,000-byte path (a relay on the same host or on jumbo
// frames, a tuned stack) at 4 KiB per slot of the packet reader.
inline constexpr std::size_t kMaxReceivedPacket = 4096;

// The defaults are the ones the relay expects of its clients; the simulators use them too.
struct TransportConfig {
  // No packet for this long ends the connection; it also bounds the handshake.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  // Bidirectional streams the peer may have open at once.
  std::uint64_t max_streams_bidi = 100;
  // Unidirectional streams the peer may have open at once.
  std::uint64_t max_streams_uni = 100;
  // Bytes the peer may send ahead on one stream (room for the largest relay message).
  std::uint64_t stream_window = 1'250'000;
  // The same for a unidirectional stream the peer opens. A reader that takes more of a stream's
  // bytes than this window raises it itself (RecvStream::extend_window).
  std::uint64_t uni_stream_window = 1'250'000;
  // Bytes the peer may send ahead on all streams together. It covers every stream the peer may
  // have open at once (100 x the stream window), so a reader that takes streams one at a time
  // always gets the credit to finish the one it reads, however the peer spreads its bytes.
  std::uint64_t connection_window = 100 * 1'250'000ULL;
  // Received datagrams held for the application, in bytes; the oldest make way for new ones.
  std::size_t datagram_receive_buffer = 1'250'000;
  // Largest DATAGRAM frame accepted (0 would refuse datagrams).
  std::uint64_t max_datagram_frame_size = 65535;
  // Written, unacknowledged bytes of a stream before a write waits.
  std::size_t send_buffer = 1 << 20;
  // Requested SO_RCVBUF and SO_SNDBUF of the UDP socket.
  int socket_buffer = 4 << 20;
  // Largest UDP payload this side sends, when more than ngtcp2's own choice (at most 1,452
  // bytes, found by path MTU discovery); the peer's max_udp_payload_size still caps it. 0: ngtcp2
  // decides. The simulators set it to send packets as large as a tuned relay's.
  std::size_t largest_packet_sent = 0;
};

}  // namespace tarnwell::quic
