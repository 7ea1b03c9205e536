// TCP keep-alive for the connections to a feed: a path that goes silent both ways (a dropped
// Wi-Fi or NAT entry, a peer host gone) is found by the system's probes and ends the connection
// with a read error, instead of leaving it open and quiet for as long as it lasts.
#pragma once

#include "core/result.hpp"

#include <chrono>

namespace tarnwell::core {

struct TcpKeepAlive {
  std::chrono::seconds idle{15};     // quiet time before the first probe
  std::chrono::seconds interval{5};  // time between two unanswered probes
  int probes = 3;                    // unanswered probes after which the connection is dead
};

// Switches keep-alive on for the connected TCP socket `fd` with these figures.
Status enable_tcp_keepalive(int fd, const TcpKeepAlive& keep_alive);

}  // namespace tarnwell::core
