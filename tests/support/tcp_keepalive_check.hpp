// Finds this process's TCP connections to a local port and reads their keep-alive settings, so
// a test can see that a client switched keep-alive on without reaching into the client.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwell::test {

struct KeepAliveSettings {
  int on = 0, idle = 0, interval = 0, probes = 0;
  bool operator==(const KeepAliveSettings&) const = default;
};

// The settings of every socket of this process whose peer is 127.0.0.1:`port`.
inline std::vector<KeepAliveSettings> keepalive_of_connections_to(std::uint16_t port) {
  std::vector<KeepAliveSettings> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
      continue;
    }
    KeepAliveSettings s;
    socklen_t n = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &s.on, &n);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &s.idle, &n);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &s.interval, &n);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &s.probes, &n);
    found.push_back(s);
  }
  return found;
}

// What the feeds use: probes after 15 s of quiet, every 5 s, 3 of them.
inline const KeepAliveSettings kFeedKeepAlive{1, 15, 5, 3};

}  // namespace tarnwell::test
