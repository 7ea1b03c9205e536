// A UDP forwarder on loopback between a QUIC client and server, as a relay behind a NAT or a
// load balancer looks to the client: the client sends to the forwarder's port, the forwarder
// passes packets on both ways, and it can inject packets of its own from that port or send the
// server's packets from another port (a server whose source port changed).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarnwell::quic_test {

class UdpForwarder {
 public:
  explicit UdpForwarder(std::uint16_t server_port) {
    server_.sin_family = AF_INET;
    server_.sin_port = htons(server_port);
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    front_ = bound_socket();
    back_ = bound_socket();
    other_ = bound_socket();
    thread_ = std::thread([this] { run(); });
  }
  UdpForwarder(const UdpForwarder&) = delete;
  UdpForwarder& operator=(const UdpForwarder&) = delete;
  ~UdpForwarder() {
    stop_ = true;
    thread_.join();
    for (int fd : {front_, back_, other_}) ::close(fd);
  }

  // The port the client sends to.
  std::uint16_t port() const { return port_of(front_); }
  // The port the server's packets come from while switch_source(true).
  std::uint16_t other_port() const { return port_of(other_); }

  // Sends these bytes to the client from the forwarder's port (once the client has sent one).
  void inject(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    if (client_known_) send_to(front_, bytes.data(), bytes.size(), client_);
  }
  // From now on the server's packets reach the client from another port (true) or again from
  // the one it sends to (false).
  void switch_source(bool other) { other_source_ = other; }

 private:
  static int bound_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
      throw std::runtime_error("the forwarder cannot bind a loopback UDP socket");
    return fd;
  }
  static std::uint16_t port_of(int fd) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    return ntohs(me.sin_port);
  }
  static void send_to(int fd, const std::uint8_t* data, std::size_t size, const sockaddr_in& to) {
    ::sendto(fd, data, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  void run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) {
          {
            std::lock_guard lock(mutex_);
            client_ = from;
            client_known_ = true;
          }
          send_to(back_, buf.data(), static_cast<std::size_t>(n), server_);
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::recv(back_, buf.data(), buf.size(), 0);
        std::lock_guard lock(mutex_);
        if (n >= 0 && client_known_) {
          send_to(other_source_ ? other_ : front_, buf.data(), static_cast<std::size_t>(n),
                  client_);
        }
      }
    }
  }

  sockaddr_in server_{};
  int front_ = -1;  // the client's side
  int back_ = -1;   // the server's side
  int other_ = -1;  // another source for the server's packets
  std::mutex mutex_;
  sockaddr_in client_{};
  bool client_known_ = false;
  std::atomic<bool> other_source_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tarnwell::quic_test
