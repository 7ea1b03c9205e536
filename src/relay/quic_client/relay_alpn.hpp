// The application protocols of the relay's two QUIC endpoints.
#pragma once

#include <string_view>

namespace tarnwell::quic_client {

inline constexpr std::string_view kRelayAlpn = "sablecrest-l2";       // depth feed
inline constexpr std::string_view kTunnelAlpn = "sablecrest-tunnel";  // broker gateway tunnel

}  // namespace tarnwell::quic_client
