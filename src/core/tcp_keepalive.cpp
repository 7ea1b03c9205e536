/*
 * Applies the TcpKeepAlive figures to a socket through setsockopt, one option at a time. It stops
 * at the first failure, returning an error that names the option and the system's reason.
 */
#include "core/tcp_keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tarnwell::core {

namespace {

Status set_option(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) == 0) return {};
  // errno is read at once, before any string is built, since later calls may change it.
  const int err = errno;
  return Error{std::string("set TCP keep-alive: ") + what, {std::strerror(err)}};
}

}  // namespace

Status enable_tcp_keepalive(int fd, const TcpKeepAlive& keep_alive) {
  if (auto s = set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(keep_alive.idle.count()),
                          "idle");
      !s) {
    return s;
  }
  if (auto s = set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL,
                          static_cast<int>(keep_alive.interval.count()), "interval");
      !s) {
    return s;
  }
  if (auto s = set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, keep_alive.probes, "probes"); !s) return s;
  return set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "on");
}

}  // namespace tarnwell::core
