// A failure on the way to (or on) a relay connection, in words that name the relay's URL and the
// step that failed: "Tunnel connection to quic://relay:4433: no answer from the relay in 30 s".
// The transport's own text ("timed out", "read_line failed: connection lost: timed out") names
// neither.
#pragma once

#include "core/result.hpp"
#include "quic/errors.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace tarnwell::quic_client {

enum class QuicStep {
  Handshake,       // connecting: the QUIC and TLS handshake
  Authentication,  // the auth line and its reply on the control stream
  Subscription,    // the subscribe lines
  OpenStream,      // a tunnel session's own stream
  ServiceRequest,  // writing the service request line
  ServiceReply,    // the relay's answer to it
  TunnelStream,    // the tunnelled bytes, after the relay accepted the service
  Feed,            // the relay client's datagrams and streams, once subscribed
};

// "<label> <url>: <what>", <what> told by how the connection ended: no answer within the idle
// timeout, refused by the relay's port, otherwise the step and the transport's `detail`. The URL
// is shown without an API key.
core::Error quic_step_failure(std::string_view label, std::string_view url, QuicStep step,
                              quic::EndCause cause, std::string_view detail,
                              std::chrono::nanoseconds idle_timeout);

// "30 s", "0.3 s".
std::string seconds_text(std::chrono::nanoseconds duration);

}  // namespace tarnwell::quic_client
