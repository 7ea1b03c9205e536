#include "quic/transport_params.hpp"

#include "quic/library_log.hpp"

#include <algorithm>
#include <chrono>

namespace tarnwell::quic {

ngtcp2_tstamp now_ts() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

void fill_settings(const TransportConfig& config, ngtcp2_tstamp now, ngtcp2_settings& settings) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  settings.handshake_timeout = static_cast<ngtcp2_duration>(config.idle_timeout.count());
  settings.log_printf = ngtcp2_log_callback();
  if (config.largest_packet_sent > settings.max_tx_udp_payload_size) {
    settings.max_tx_udp_payload_size =
        std::min<std::size_t>(config.largest_packet_sent, NGTCP2_MAX_TX_UDP_PAYLOAD_SIZE);
    // Packets of that size from the start rather than 1,200 bytes until path MTU discovery
    // raises them (it never goes beyond 1,452).
    settings.no_tx_udp_payload_size_shaping = 1;
  }
}

void fill_transport_params(const TransportConfig& config, ngtcp2_transport_params& params) {
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = config.max_streams_bidi;
  params.initial_max_streams_uni = config.max_streams_uni;
  params.initial_max_stream_data_bidi_local = config.stream_window;
  params.initial_max_stream_data_bidi_remote = config.stream_window;
  params.initial_max_stream_data_uni = config.uni_stream_window;
  params.initial_max_data = config.connection_window;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(config.idle_timeout.count());
  params.max_datagram_frame_size = config.max_datagram_frame_size;
  // Left at ngtcp2's default (65,527) a peer could send packets the reader cuts short.
  params.max_udp_payload_size = kMaxReceivedPacket;
}

}  // namespace tarnwell::quic
