/*
 * Builds the error reported when a relay step fails, worded by how the connection ended. A timeout
 * becomes "no answer … in N s" through unanswered and seconds_text. A refusal takes the
 * transport's fixed refused text. Any other end goes through failed with the transport's detail.
 * The result is prefixed with the label and the URL with its API key stripped.
 */
#include "relay/quic_client/quic_step_failure.hpp"

#include "relay/shared/url_redaction.hpp"

#include <fmt/format.h>

namespace tarnwell::quic_client {

namespace {

// Only the authentication and service steps get wording of their own, and the two service steps
// share one line; every other step, the handshake included, falls to the generic relay line.
std::string_view unanswered(QuicStep step) {
  switch (step) {
    case QuicStep::Authentication: return "no answer to the authentication";
    case QuicStep::ServiceRequest:
    case QuicStep::ServiceReply: return "no answer to the service request";
    default: return "no answer from the relay";
  }
}

// The failure in the step's words; the handshake's own text names its step already.
std::string failed(QuicStep step, std::string_view detail) {
  switch (step) {
    case QuicStep::Handshake: return std::string(detail);
    case QuicStep::Authentication: return fmt::format("authentication failed: {}", detail);
    case QuicStep::Subscription: return fmt::format("subscription failed: {}", detail);
    case QuicStep::OpenStream: return fmt::format("Failed to open tunnel stream: {}", detail);
    case QuicStep::ServiceRequest: return fmt::format("Failed to send service request: {}", detail);
    case QuicStep::ServiceReply: return fmt::format("service reply failed: {}", detail);
    case QuicStep::TunnelStream: return fmt::format("tunnel stream failed: {}", detail);
    case QuicStep::Feed: return fmt::format("feed lost: {}", detail);
  }
  // Reached only for a value outside the enumerators, since every named step returns inside the
  // switch.
  return std::string(detail);
}

}  // namespace

std::string seconds_text(std::chrono::nanoseconds duration) {
  // The duration becomes floating seconds printed with {:g}, which drops trailing zeros: 30 000
  // 000 000 ns gives "30 s" and 300 000 000 ns gives "0.3 s".
  return fmt::format("{:g} s", std::chrono::duration<double>(duration).count());
}

core::Error quic_step_failure(std::string_view label, std::string_view url, QuicStep step,
                              quic::EndCause cause, std::string_view detail,
                              std::chrono::nanoseconds idle_timeout) {
  std::string what;
  if (cause == quic::EndCause::timed_out) {
    // A timeout ignores `detail` and states the idle timeout instead, since the transport's own
    // timeout text names no step.
    what = fmt::format("{} in {}", unanswered(step), seconds_text(idle_timeout));
  } else if (cause == quic::EndCause::refused) {
    what = quic::kRefusedText;
  } else {
    what = failed(step, detail);
  }
  return core::Error(fmt::format("{} {}: {}", label, relay::strip_api_key(url), what));
}

}  // namespace tarnwell::quic_client
