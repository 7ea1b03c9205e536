// The two copy legs of a tunnelled TCP connection: raw bytes between a TCP stream and one
// bidirectional QUIC stream, each direction through its own 8192-byte buffer, with the end of
// each direction passed on (QUIC finish, TCP half-close). The tunnel and the relay simulator's
// gateway side both use them.
#pragma once

#include "core/result.hpp"
#include "quic/streams.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tarnwell::tunnel_client {

inline constexpr std::size_t kCopyBufferSize = 8192;

// What one leg did: the number of bytes it copied, or the failure that ended it.
using LegResult = core::Result<std::uint64_t>;

// Told of a leg that the QUIC side ended (a read or write that failed: a reset or stopped stream,
// a closed or lost connection), with the leg's error, before the leg passes the end on to TCP.
using QuicLegFailed = std::function<void(const core::Error&)>;

// "Ok(1234)" or "Err(<failure>)", as the tunnel's closing line shows a leg.
std::string leg_text(const LegResult& result);

// TCP to QUIC until the TCP side ends (its peer closed its sending side) or a read or write
// fails; then the QUIC send half is finished, whatever the reason (the finish's own result is
// ignored).
boost::asio::awaitable<LegResult> copy_tcp_to_quic(boost::asio::ip::tcp::socket& from,
                                                   quic::SendStream& to,
                                                   const QuicLegFailed& on_quic_failure = {});

// QUIC to TCP until the QUIC peer finishes its side or a read or write fails (a reset stream or
// a lost connection included); then the TCP write half is shut down (its result ignored).
boost::asio::awaitable<LegResult> copy_quic_to_tcp(quic::RecvStream& from,
                                                   boost::asio::ip::tcp::socket& to,
                                                   const QuicLegFailed& on_quic_failure = {});

struct CopyResults {
  LegResult tcp_to_quic;
  LegResult quic_to_tcp;
};

// Both legs at once, on the calling coroutine's executor; completes when both have ended. One
// leg's end does not stop the other.
boost::asio::awaitable<CopyResults> copy_both_ways(boost::asio::ip::tcp::socket& tcp,
                                                   quic::BidiStream& stream,
                                                   const QuicLegFailed& on_quic_failure = {});

}  // namespace tarnwell::tunnel_client
