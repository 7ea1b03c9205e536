// Bytes through one tunnelled TCP connection on loopback, and what the tunnel adds to one round
// trip compared with a direct TCP connection to the same gateway.
//
// The tunnel (its listener, the shared QUIC connection and the copy legs) runs on a runtime of
// two threads; the relay simulator's tunnel endpoint on another two. The gateway and the local
// client are plain blocking sockets on threads of their own.
#include "feed/shutdown_signal.hpp"
#include "relay-sim/tunnel_endpoint.hpp"
#include "relay/quic_client/quic_test_support.hpp"
#include "relay/tunnel_client/tunnel_client.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace tarnwell;
using namespace std::chrono_literals;

constexpr std::size_t kBulkBytes = 64u << 20;  // per direction and iteration
constexpr int kRoundTrips = 2000;              // per iteration

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool read_exact(int fd, char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::recv(fd, out + done, n - done, 0);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t put = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// The gateway: the first byte of a connection says what it wants. 'D': kBulkBytes sent to it,
// then the end. 'U': everything up to its end counted, then the count (8 bytes) sent back.
// 'E': every byte echoed.
class BenchGateway {
 public:
  BenchGateway() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Loopback only: after a failed bind, listen() would pick a port on every address. Without a
    // port the benchmarks find no gateway and say so.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
    if (::listen(listen_fd_, 16) != 0) return;
    socklen_t len = sizeof at;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~BenchGateway() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    if (accept_thread_.joinable()) accept_thread_.join();
    for (auto& t : sessions_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sessions_.emplace_back([fd] { serve(fd); });
    }
  }

  static void serve(int fd) {
    char mode = 0;
    if (read_exact(fd, &mode, 1)) {
      std::vector<char> buf(1 << 16, 'x');
      if (mode == 'D') {
        for (std::size_t sent = 0; sent < kBulkBytes; sent += buf.size()) {
          if (!write_all(fd, buf.data(), std::min(buf.size(), kBulkBytes - sent))) break;
        }
      } else if (mode == 'U') {
        std::uint64_t count = 0;
        for (;;) {
          const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
          if (got <= 0) break;
          count += static_cast<std::uint64_t>(got);
        }
        write_all(fd, reinterpret_cast<const char*>(&count), sizeof count);
      } else if (mode == 'E') {
        for (;;) {
          const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
          if (got <= 0 || !write_all(fd, buf.data(), static_cast<std::size_t>(got))) break;
        }
      }
    }
    ::close(fd);
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::vector<std::thread> sessions_;
};

struct Rig {
  core::Runtime tunnel_rt{2};
  core::Runtime relay_rt{2};
  quic_test::TestCerts certs = quic_test::TestCerts::make();
  BenchGateway gateway;
  std::unique_ptr<relay_sim::TunnelRelaySim> relay;
  feed::ShutdownSignal signal = feed::ShutdownSignal::create();
  std::uint16_t tunnel_port = 0;

  Rig() {
    relay_sim::TunnelRelaySimOptions options;
    options.cert_pem = certs.pki.server_cert_pem;
    options.key_pem = certs.pki.server_key_pem;
    options.api_key = "bench";
    options.gateway = "127.0.0.1:" + std::to_string(gateway.port());
    auto started = relay_sim::TunnelRelaySim::start(relay_rt.executor(), options);
    if (!started.ok()) return;
    relay = std::move(started).value();
    auto local = tunnel_client::start_tunnel(tunnel_rt.executor(), relay->url(), "bench", "ibkr",
                                             signal.receiver, {certs.files.ca_cert, {}, {}});
    if (local.ok()) tunnel_port = local->port();
  }
  ~Rig() {
    signal.sender.send(true);
    signal.sender.close();
    relay.reset();
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_TunnelGatewayToClient(benchmark::State& state) {
  auto& r = rig();
  if (r.tunnel_port == 0) return state.SkipWithError("the tunnel did not start");
  std::vector<char> buf(1 << 16);
  std::uint64_t total = 0;
  for (auto _ : state) {
    const int fd = connect_loopback(r.tunnel_port);
    if (fd < 0 || !write_all(fd, "D", 1)) return state.SkipWithError("no tunnelled connection");
    std::uint64_t got = 0;
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    if (got != kBulkBytes) return state.SkipWithError("bytes were lost");
    total += got;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

void BM_TunnelClientToGateway(benchmark::State& state) {
  auto& r = rig();
  if (r.tunnel_port == 0) return state.SkipWithError("the tunnel did not start");
  std::vector<char> buf(1 << 16, 'y');
  std::uint64_t total = 0;
  for (auto _ : state) {
    const int fd = connect_loopback(r.tunnel_port);
    if (fd < 0 || !write_all(fd, "U", 1)) return state.SkipWithError("no tunnelled connection");
    for (std::size_t sent = 0; sent < kBulkBytes; sent += buf.size()) {
      if (!write_all(fd, buf.data(), std::min(buf.size(), kBulkBytes - sent))) break;
    }
    ::shutdown(fd, SHUT_WR);
    std::uint64_t counted = 0;
    const bool acked = read_exact(fd, reinterpret_cast<char*>(&counted), sizeof counted);
    ::close(fd);
    if (!acked || counted != kBulkBytes) return state.SkipWithError("bytes were lost");
    total += counted;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

// Round trips of 64 bytes to the echoing gateway, directly (tunnelled = false) or through the
// tunnel; the time per round trip is the reported figure.
void round_trips(benchmark::State& state, bool tunnelled) {
  auto& r = rig();
  if (r.tunnel_port == 0) return state.SkipWithError("the tunnel did not start");
  const int fd = connect_loopback(tunnelled ? r.tunnel_port : r.gateway.port());
  if (fd < 0 || !write_all(fd, "E", 1)) return state.SkipWithError("no connection");
  char ping[64];
  std::memset(ping, 'p', sizeof ping);
  char pong[64];
  // One warm-up trip: the tunnel's set-up is not part of the figure.
  if (!write_all(fd, ping, sizeof ping) || !read_exact(fd, pong, sizeof pong))
    return state.SkipWithError("no echo");
  std::int64_t trips = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      if (!write_all(fd, ping, sizeof ping) || !read_exact(fd, pong, sizeof pong)) {
        ::close(fd);
        return state.SkipWithError("the echo stopped");
      }
    }
    trips += kRoundTrips;
  }
  ::close(fd);
  state.counters["round_trip_us"] = benchmark::Counter(
      static_cast<double>(trips) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RoundTripDirect(benchmark::State& state) { round_trips(state, false); }
void BM_RoundTripTunnel(benchmark::State& state) { round_trips(state, true); }

BENCHMARK(BM_TunnelGatewayToClient)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TunnelClientToGateway)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RoundTripDirect)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RoundTripTunnel)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
