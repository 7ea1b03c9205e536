#include "relay/tunnel_client/tunnel_copy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <exception>

namespace tarnwell::tunnel_client {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::string leg_text(const LegResult& result) {
  if (result.ok()) return fmt::format("Ok({})", *result);
  return fmt::format("Err({})", result.error().message);
}

asio::awaitable<LegResult> copy_tcp_to_quic(tcp::socket& from, quic::SendStream& to,
                                            const QuicLegFailed& on_quic_failure) {
  std::array<std::uint8_t, kCopyBufferSize> buffer{};
  std::uint64_t copied = 0;
  LegResult result = copied;
  for (;;) {
    auto [ec, n] =
        co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) break;
    if (ec) {
      result = core::Error(fmt::format("tcp read failed: {}", ec.message()));
      break;
    }
    auto written = co_await to.write_all(std::span<const std::uint8_t>(buffer.data(), n));
    if (!written) {
      result = core::Error(fmt::format("quic write failed: {}", written.error().message));
      if (on_quic_failure) on_quic_failure(result.error());
      break;
    }
    copied += n;
  }
  if (result.ok()) result = copied;
  (void)to.finish();
  co_return result;
}

asio::awaitable<LegResult> copy_quic_to_tcp(quic::RecvStream& from, tcp::socket& to,
                                            const QuicLegFailed& on_quic_failure) {
  std::array<std::uint8_t, kCopyBufferSize> buffer{};
  std::uint64_t copied = 0;
  LegResult result = copied;
  for (;;) {
    auto [ec, n] =
        co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) break;
    if (ec) {
      result = core::Error(fmt::format("quic read failed: {}", from.describe(ec)));
      // Before the shutdown below, which the local client may take for the gateway's answer.
      if (on_quic_failure) on_quic_failure(result.error());
      break;
    }
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                                                     asio::as_tuple(asio::use_awaitable));
    if (wec) {
      result = core::Error(fmt::format("tcp write failed: {}", wec.message()));
      break;
    }
    copied += written;
  }
  if (result.ok()) result = copied;
  error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
  co_return result;
}

asio::awaitable<CopyResults> copy_both_ways(tcp::socket& tcp, quic::BidiStream& stream,
                                            const QuicLegFailed& on_quic_failure) {
  const auto ex = co_await asio::this_coro::executor;
  // Each leg is its own coroutine on this strand, so the socket's read and write halves are used
  // at the same time but never from two threads at once. A spawned coroutine completes on the
  // executor it was spawned on, so the group's handlers run on this strand without a binding.
  auto [order, up_failure, up, down_failure, down] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, copy_tcp_to_quic(tcp, stream.send, on_quic_failure), asio::deferred),
          asio::co_spawn(ex, copy_quic_to_tcp(stream.recv, tcp, on_quic_failure), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // The legs report failures as values; an escaped exception is a defect.
  if (up_failure) std::rethrow_exception(up_failure);
  if (down_failure) std::rethrow_exception(down_failure);
  co_return CopyResults{std::move(up), std::move(down)};
}

}  // namespace tarnwell::tunnel_client
