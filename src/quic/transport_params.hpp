// A TransportConfig in ngtcp2's terms: the connection settings and the transport parameters
// that reach the peer. No sockets: tests read the values the relay would see.
#pragma once

#include "quic/transport_config.hpp"

#include <ngtcp2/ngtcp2.h>

namespace tarnwell::quic {

// Now on the clock every connection uses (steady, in nanoseconds).
ngtcp2_tstamp now_ts();

// Settings of a new connection started at `now`; logging as the library log filter admits it.
void fill_settings(const TransportConfig& config, ngtcp2_tstamp now, ngtcp2_settings& settings);

// The transport parameters we announce: idle timeout, stream limits, flow-control windows, the
// largest DATAGRAM frame accepted and the largest packet the reader takes. Nothing else departs
// from ngtcp2's defaults (no keep-alive is ever set).
void fill_transport_params(const TransportConfig& config, ngtcp2_transport_params& params);

}  // namespace tarnwell::quic
