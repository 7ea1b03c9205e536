// The transport's own failure codes, and how the end of a connection is told in words.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <type_traits>

namespace tarnwell::quic {

// Completion codes of the transport's own failures (the end of a stream is asio::error::eof).
enum class Errc {
  connection_lost = 1,    // the connection ended; Connection::close_reason() says why
  stream_reset,           // the peer reset the stream (RESET_STREAM)
  stream_stopped,         // the peer asked us to stop sending (STOP_SENDING)
  datagrams_unsupported,  // the peer accepts no datagrams, or the datagram is too large for it
};
const boost::system::error_category& quic_category();
boost::system::error_code make_error_code(Errc e);
// make_error_code(Errc::connection_lost), made once.
const boost::system::error_code& connection_lost_error();

// Why a connection ended, for callers that put the failure in words of their own.
enum class EndCause {
  open,         // it has not ended
  timed_out,    // nothing came from the peer for the idle timeout (or during the handshake)
  refused,      // the peer's address answered "port unreachable": nothing listens there
  peer_closed,  // the peer sent CONNECTION_CLOSE, or a stateless reset
  local,        // closed by this side's application
  failed,       // a protocol, TLS or socket failure
};

// The end of a connection that the peer's port refused, as close_reason() words it.
inline constexpr const char* kRefusedText = "refused by the relay (port unreachable)";

// The end of a connection that the peer answered with a stateless reset, as close_reason() words
// it: the peer has no state for it any more (a relay that restarted).
inline constexpr const char* kStatelessResetText =
    "reset by the relay (stateless reset: it no longer knows the connection)";

// How the peer closed the connection (CONNECTION_CLOSE received).
struct PeerClose {
  bool application = false;  // an application close (false: a transport error)
  std::uint64_t code = 0;    // the application's or the transport's error code
  std::string reason;        // the reason phrase, often empty
};

// "closed by peer: application error 7 (maintenance)", "closed by peer: TLS alert: Bad
// certificate", "closed by peer: transport error 0xa".
std::string describe_peer_close(const PeerClose& close);

// GnuTLS's name of a TLS alert, or "alert <n>" for one it does not know.
std::string tls_alert_name(std::uint8_t alert);

}  // namespace tarnwell::quic

template <>
struct boost::system::is_error_code_enum<tarnwell::quic::Errc> : std::true_type {};
