/*
 * Opens a bound, non-blocking UDP socket and moves packets through it in batches. PacketReader
 * fills up to 64 fixed-size slots with one recvmmsg call, and its accessors then read each packet
 * by index. Its buffer and headers are reused on every read, so a span from packet() is valid only
 * until the next read(). PacketWriter's committed slots all go to one destination through repeated
 * sendmmsg calls, and send() always empties the batch.
 */
#include "quic/udp_endpoint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarnwell::quic {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

boost::system::error_code system_error(int error) {
  return {error, boost::system::system_category()};
}

}  // namespace

core::Result<std::shared_ptr<udp::socket>> open_udp_socket(const asio::any_io_executor& executor,
                                                           const udp::endpoint& local,
                                                           int buffer_bytes) {
  auto socket = std::make_shared<udp::socket>(executor);
  boost::system::error_code ec;
  socket->open(local.protocol(), ec);
  if (ec) return core::Error(fmt::format("cannot create a UDP socket: {}", ec.message()));
  socket->bind(local, ec);
  if (ec) {
    return core::Error(fmt::format("cannot bind the UDP socket to {}: {}",
                                   local.address().to_string(), ec.message()));
  }
  socket->non_blocking(true, ec);
  if (ec)
    return core::Error(fmt::format("cannot make the UDP socket non-blocking: {}", ec.message()));
  // A request only: the system caps it at its own maximum, which is fine.
  const int fd = socket->native_handle();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
  return socket;
}

boost::system::error_code PacketReader::read(int fd) {
  // Allocated on the first read only (64 × 4096 = 262,144 bytes), then reused for every batch.
  if (buffer_.empty()) buffer_.resize(kBatch * kSlot);
  // Every header is rebuilt before each call because recvmmsg overwrites msg_namelen and msg_flags
  // with the last packet's values.
  for (std::size_t i = 0; i < kBatch; ++i) {
    iov_[i] = {buffer_.data() + i * kSlot, kSlot};
    msgs_[i].msg_hdr = {};
    msgs_[i].msg_hdr.msg_name = &from_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  // MSG_TRUNC: a packet's length comes back as sent even when it was cut to its slot.
  const int n = ::recvmmsg(fd, msgs_.data(), kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  // Nothing queued, an interrupted call and a moment short of memory are no failures.
  const bool failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                      errno != ENOMEM && errno != ENOBUFS;
  // Any negative return, failure or not, leaves count() at 0, so no stale index from an earlier
  // batch stays readable.
  count_ = n > 0 ? static_cast<std::size_t>(n) : 0;
  return failed ? system_error(errno) : boost::system::error_code{};
}

std::span<const std::uint8_t> PacketReader::packet(std::size_t i) const {
  // The length is clamped to the slot: a 5,000-byte packet reports msg_len 5000 with MSG_TRUNC,
  // and the span covers only the 4,096 bytes kept.
  return {buffer_.data() + i * kSlot, std::min<std::size_t>(msgs_[i].msg_len, kSlot)};
}

bool PacketReader::truncated(std::size_t i) const {
  return (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
}

std::size_t PacketReader::size_sent(std::size_t i) const { return msgs_[i].msg_len; }

udp::endpoint PacketReader::source(std::size_t i) const {
  udp::endpoint peer;
  // The kernel's msg_namelen tells how many address bytes are meaningful, and the endpoint takes
  // that as its length.
  const auto size = static_cast<std::size_t>(msgs_[i].msg_hdr.msg_namelen);
  std::memcpy(peer.data(), &from_[i], std::min<std::size_t>(size, sizeof(sockaddr_storage)));
  peer.resize(size);
  return peer;
}

boost::system::error_code PacketWriter::send(int fd, const sockaddr* to, socklen_t to_size) {
  // Headers live on the stack for this call only; every packet of the batch shares the one
  // destination.
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  for (std::size_t i = 0; i < count_; ++i) {
    iov[i] = {buffer_.data() + i * slot_size_, sizes_[i]};
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to);
    msgs[i].msg_hdr.msg_namelen = to_size;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  boost::system::error_code failure;
  std::size_t done = 0;
  // sendmmsg may accept only part of the batch; the loop resumes at the first unsent packet.
  while (done < count_) {
    const int n =
        ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(count_ - done), MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // An interrupted call retries the same remaining packets.
    if (errno == EINTR) continue;
    // A full socket buffer ends the loop with no error and drops the rest; any other errno is
    // reported.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) failure = system_error(errno);
    break;
  }
  // Cleared on every path, so packets not sent are discarded, not kept for the next call.
  count_ = 0;
  return failure;
}

}  // namespace tarnwell::quic
