/*
 * The transport's Errc values are mapped into a Boost.System category named "quic", and peer
 * closes and TLS alerts are put into words for close reasons. The category and the connection_lost
 * code are function-local statics, each made once on first use.
 */
#include "quic/errors.hpp"

#include <fmt/format.h>
#include <gnutls/gnutls.h>

namespace tarnwell::quic {

namespace {

// One static instance, never deleted through the base.
class QuicCategory final  // NOLINT(cppcoreguidelines-virtual-class-destructor)
    : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "quic"; }
  std::string message(int ev) const override {
    // Any int that is not one of the four enumerators falls through to the generic text below.
    switch (static_cast<Errc>(ev)) {
      case Errc::connection_lost: return "connection lost";
      case Errc::stream_reset: return "stream reset by peer";
      case Errc::stream_stopped: return "stream stopped by peer";
      case Errc::datagrams_unsupported: return "datagram not accepted by the peer";
    }
    return "quic error";
  }
};

}  // namespace

const boost::system::error_category& quic_category() {
  static const QuicCategory category;
  return category;
}

boost::system::error_code make_error_code(Errc e) { return {static_cast<int>(e), quic_category()}; }

const boost::system::error_code& connection_lost_error() {
  // Callers get a reference to one stored code instead of building a new error_code each time.
  static const boost::system::error_code lost = make_error_code(Errc::connection_lost);
  return lost;
}

std::string tls_alert_name(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  // GnuTLS gives a null name for an alert it does not know, so the number is printed instead.
  return name ? std::string(name) : fmt::format("alert {}", alert);
}

std::string describe_peer_close(const PeerClose& close) {
  std::string text;
  if (close.application) {
    text = fmt::format("closed by peer: application error {}", close.code);
  } else if (close.code >= 0x100 && close.code <= 0x1ff) {
    // CRYPTO_ERROR: the low byte is the TLS alert.
    text = fmt::format("closed by peer: TLS alert: {}",
                       tls_alert_name(static_cast<std::uint8_t>(close.code - 0x100)));
  } else {
    // This branch takes transport codes outside 0x100 to 0x1ff, and {:#x} prints 10 as 0xa. A code
    // of 0x12a would instead have named alert 0x2a above.
    text = fmt::format("closed by peer: transport error {:#x}", close.code);
  }
  // The reason phrase is added in parentheses only when the peer sent one.
  if (!close.reason.empty()) text += fmt::format(" ({})", close.reason);
  return text;
}

}  // namespace tarnwell::quic
