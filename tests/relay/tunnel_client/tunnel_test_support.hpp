// Peers of the tunnel tests: a loopback TCP "gateway" behind the relay simulator, and a plain
// blocking TCP client standing in for the broker feed.
#pragma once

#include "core/runtime.hpp"
#include "core/strand.hpp"
#include "relay/quic_client/quic_test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace tarnwell::tunnel_test {

// Echoes every byte it receives; once its client has closed its sending side it writes the
// farewell (its last bytes) and closes. With hold_farewell the farewell waits for release().
class EchoGateway {
 public:
  struct Shared {
    std::atomic<int> connections{0};
    std::atomic<int> ends_seen{0};  // clients whose end of stream arrived
    std::atomic<bool> released{true};
    std::string farewell = "bye\n";
  };

  explicit EchoGateway(core::Executor ex, bool hold_farewell = false)
      : strand_(core::make_task_strand(std::move(ex))),
        acceptor_(std::make_shared<boost::asio::ip::tcp::acceptor>(
            strand_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0))),
        shared_(std::make_shared<Shared>()) {
    shared_->released = !hold_farewell;
    boost::asio::co_spawn(strand_, accept_loop(acceptor_, shared_), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  // The acceptor is closed on the accept loop's strand: closed from this thread, it would race
  // the loop starting its next accept on a worker.
  ~EchoGateway() {
    core::post_to(strand_, [acceptor = acceptor_] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  }

  std::uint16_t port() const { return acceptor_->local_endpoint().port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  int connections() const { return shared_->connections; }
  int ends_seen() const { return shared_->ends_seen; }
  void release() { shared_->released = true; }

 private:
  static boost::asio::awaitable<void> accept_loop(
      std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, std::shared_ptr<Shared> shared) {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor->async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      ++shared->connections;
      core::spawn(acceptor->get_executor(), echo(std::move(socket), shared));
    }
  }

  static boost::asio::awaitable<void> echo(boost::asio::ip::tcp::socket socket,
                                           std::shared_ptr<Shared> shared) {
    namespace asio = boost::asio;
    std::array<char, 4096> buf{};
    for (;;) {
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) break;
      if (ec) co_return;
      auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buf.data(), n),
                                                 asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
    ++shared->ends_seen;
    while (!shared->released) co_await core::sleep_for(std::chrono::milliseconds(2));
    co_await asio::async_write(socket, asio::buffer(shared->farewell),
                               asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }

  core::Executor strand_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<Shared> shared_;
};

// A blocking loopback TCP client with bounded waits.
class LocalClient {
 public:
  explicit LocalClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;
  ~LocalClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }

  // "127.0.0.1:<port>" of this client's side, as the tunnel's lines name it.
  std::string local_address() const {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &len);
    return "127.0.0.1:" + std::to_string(ntohs(me.sin_port));
  }

  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  void close_sending() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `n` bytes have come, the stream ended or the time is up.
  std::string read(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n && read_some(out, n - out.size(), until) == Got::Data) {
    }
    return out;
  }

  // Reads until the end of the stream (true) or until the time is up (false).
  bool read_to_end(std::string& out, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const Got got = read_some(out, 65536, until);
      if (got == Got::End) return true;
      if (got == Got::Timeout) return false;
    }
  }

 private:
  enum class Got { Data, End, Timeout };

  Got read_some(std::string& out, std::size_t max, std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return Got::Timeout;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, std::min(max, sizeof buf), 0);
    if (n <= 0) return Got::End;
    out.append(buf, static_cast<std::size_t>(n));
    return Got::Data;
  }

  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace tarnwell::tunnel_test
