// The UDP side of the transport: a non-blocking socket, and packets read and written in batches
// (recvmmsg and sendmmsg), each through one buffer reused for every batch.
#pragma once

#include "core/result.hpp"
#include "quic/transport_config.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnwell::quic {

// A socket bound to `local`, non-blocking, asking the system for `buffer_bytes` of receive and
// send buffer.
core::Result<std::shared_ptr<boost::asio::ip::udp::socket>> open_udp_socket(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::udp::endpoint& local,
    int buffer_bytes);

// Packets taken from a socket, a batch at a time, without waiting.
class PacketReader {
 public:
  static constexpr std::size_t kBatch = 64;  // packets per recvmmsg
  // Bytes of a packet kept; a larger one is cut short by the socket and must be dropped. What
  // we announce as max_udp_payload_size, so only a peer that ignores it sends more.
  static constexpr std::size_t kSlot = kMaxReceivedPacket;

  // Reads what is queued, at most one batch, and fails only when the socket did: nothing queued,
  // an interrupted call or a moment short of memory are no failures. A connected socket reports
  // an ICMP "port unreachable" from its peer here as connection_refused.
  boost::system::error_code read(int fd);
  // The packets the last read took (0 when it found none or failed).
  std::size_t count() const { return count_; }
  // The packet's bytes, at most kSlot of them.
  std::span<const std::uint8_t> packet(std::size_t i) const;
  // True when the packet did not fit its slot: its bytes are incomplete.
  bool truncated(std::size_t i) const;
  // The packet's size as sent, also when it was cut short.
  std::size_t size_sent(std::size_t i) const;
  boost::asio::ip::udp::endpoint source(std::size_t i) const;

 private:
  std::vector<std::uint8_t> buffer_;
  std::array<mmsghdr, kBatch> msgs_{};
  std::array<iovec, kBatch> iov_{};
  std::array<sockaddr_storage, kBatch> from_{};
  std::size_t count_ = 0;
};

// Packets to one destination, filled in place and sent together.
class PacketWriter {
 public:
  // At least the largest UDP payload ngtcp2 writes unless told to write larger ones.
  static constexpr std::size_t kDefaultSlot = 1500;
  static constexpr std::size_t kBatch = 64;  // packets per write pass and per sendmmsg

  explicit PacketWriter(std::size_t slot_size = kDefaultSlot)
      : slot_size_(slot_size), buffer_(kBatch * slot_size) {}

  // Room for one packet.
  std::size_t slot_size() const { return slot_size_; }
  // Where the next packet goes (slot_size() bytes of room); call only while !full().
  std::uint8_t* slot() { return buffer_.data() + count_ * slot_size_; }
  // The packet in the current slot is `size` bytes long.
  void commit(std::size_t size) { sizes_[count_++] = size; }
  std::size_t count() const { return count_; }
  bool full() const { return count_ == kBatch; }

  // Sends the packets written so far and empties the batch, to `to` (nullptr on a connected
  // socket). A full socket buffer loses the rest of the batch, as the network would (QUIC sends
  // lost data again). Fails only when the sending cannot go on: connection_refused when a
  // connected socket heard "port unreachable" from its peer; anything else leaves the socket
  // unusable.
  boost::system::error_code send(int fd, const sockaddr* to, socklen_t to_size);

 private:
  std::size_t slot_size_;
  std::vector<std::uint8_t> buffer_;
  std::array<std::size_t, kBatch> sizes_{};
  std::size_t count_ = 0;
};

}  // namespace tarnwell::quic
