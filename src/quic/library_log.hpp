// ngtcp2's and GnuTLS's own log output, written into our log under the targets "ngtcp2" and
// "gnutls", behind the same filter as every other event. Each library formats nothing unless the
// filter admits its target at a level its lines are written at.
#pragma once

#include "core/log.hpp"

#include <string_view>

namespace tarnwell::quic {

inline constexpr std::string_view kNgtcp2LogTarget = "ngtcp2";
inline constexpr std::string_view kGnutlsLogTarget = "gnutls";

// ngtcp2's log callback type (ngtcp2_printf).
using Ngtcp2Printf = void (*)(void* user_data, const char* format, ...);

// The callback for a new connection's settings when the filter admits "ngtcp2" at debug (its
// lines are written at debug), else null, so the library does not log at all.
Ngtcp2Printf ngtcp2_log_callback();

// GnuTLS's process-wide log level for what the filter admits of "gnutls": 7 at trace (record and
// handshake detail; never the levels that print key material), 3 at debug, else 0 (no logging).
int admitted_gnutls_log_level();

// The level a GnuTLS line of the given verbosity is written at: debug up to 3, trace above.
core::Level gnutls_line_level(int gnutls_level);

// Routes GnuTLS's lines into the log and sets its level to admitted_gnutls_log_level(); called
// before every TLS session is made, so a filter installed later is followed too.
void apply_gnutls_log_level();

}  // namespace tarnwell::quic
