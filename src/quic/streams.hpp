// The two halves of a QUIC stream as the application holds them. Each call locks the stream's
// connection briefly; a wait parks its handler until the connection's strand completes it, and
// every wait supports asio cancellation and takes nothing when cancelled.
#pragma once

#include "core/parked_handler.hpp"
#include "core/result.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

namespace tarnwell::quic {

namespace detail {
class ConnectionCore;
struct StreamState;
struct ConnectionOwner;
}  // namespace detail

// The sending half of a stream. Dropping it finishes the stream (like finish()) unless it was
// finished already or the connection has ended.
class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&& other) noexcept;
  ~SendStream();

  explicit operator bool() const { return state_ != nullptr; }
  std::int64_t id() const;

  // Queues the bytes (copied once into the stream's send buffer, where they stay until acked)
  // and completes when the buffer holds less than the configured limit. Fails with
  // stream_stopped or connection_lost.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_write(boost::asio::const_buffer data, Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, boost::asio::const_buffer d) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          start_write(d, core::ParkedHandler<boost::system::error_code>(std::move(handler)), slot);
        },
        token, data);
  }

  // Coroutine form: success, or the failure's text.
  boost::asio::awaitable<core::Status> write_all(std::span<const std::uint8_t> data);
  boost::asio::awaitable<core::Status> write_all(std::string_view data);

  // Queues the bytes without waiting for room in the send buffer (small messages, one per
  // stream); fails like async_write.
  boost::system::error_code write_nowait(std::span<const std::uint8_t> data);

  // Sends the end of the stream after the queued bytes.
  core::Status finish();

  // Abandons the stream: unsent bytes are dropped and the peer sees a reset with this code.
  void reset(std::uint64_t code);

 private:
  friend class detail::ConnectionCore;
  void start_write(boost::asio::const_buffer data,
                   core::ParkedHandler<boost::system::error_code> handler,
                   boost::asio::cancellation_slot slot);
  core::Error describe_failure(const boost::system::error_code& ec) const;
  void release();
  std::shared_ptr<detail::ConnectionOwner> owner_;
  std::shared_ptr<detail::StreamState> state_;
};

// The receiving half of a stream. Dropping it before the end asks the peer to stop sending and
// gives the unread bytes' flow-control credit back to the connection.
class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&& other) noexcept;
  ~RecvStream();

  explicit operator bool() const { return state_ != nullptr; }
  std::int64_t id() const;

  // Completes with at least one byte, or eof / stream_reset / connection_lost. A cancelled read
  // takes no bytes.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_read_some(boost::asio::mutable_buffer buffer, Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          start_read(
              b, core::ParkedHandler<boost::system::error_code, std::size_t>(std::move(handler)),
              slot);
        },
        token, buffer);
  }

  // Takes what is buffered without waiting: gives what async_read_some completes with, or
  // asio::error::would_block while nothing is buffered.
  std::tuple<boost::system::error_code, std::size_t> try_read_some(
      boost::asio::mutable_buffer buffer);

  // Lets the peer send `bytes` more on this stream than the window it was opened with, which
  // moves on with every byte read (and leaves the connection's window as it is).
  void extend_window(std::uint64_t bytes);

  // For a stream the peer opened: how many datagrams the connection had queued for the event
  // loop before it (see DatagramBatch::first_arrival).
  std::uint64_t datagrams_before() const;

  // Reads exactly `out.size()` bytes. Fails with describe()'s words for what ended the read.
  boost::asio::awaitable<core::Status> read_exact(std::span<std::uint8_t> out);

  // A failed read's code in words, the three endings told apart: "stream finished early",
  // "stream reset by peer: error code 3", "connection lost: <why the connection ended>".
  std::string describe(const boost::system::error_code& ec) const;

 private:
  friend class detail::ConnectionCore;
  void start_read(boost::asio::mutable_buffer buffer,
                  core::ParkedHandler<boost::system::error_code, std::size_t> handler,
                  boost::asio::cancellation_slot slot);
  void release();
  std::shared_ptr<detail::ConnectionOwner> owner_;
  std::shared_ptr<detail::StreamState> state_;
};

struct BidiStream {
  SendStream send;
  RecvStream recv;
};

}  // namespace tarnwell::quic
