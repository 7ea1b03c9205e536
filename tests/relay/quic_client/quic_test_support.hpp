// Shared pieces of the QUIC tests and benchmarks: a fresh test CA on disk, a runtime, and waiting
// helpers.
#pragma once

#include "core/runtime.hpp"
#include "sim/test_ca.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::quic_test {

// A CA and a server certificate for "localhost", 127.0.0.1 and ::1, written to a private folder.
struct TestCerts {
  sim::TestPki pki;
  sim::TestPkiFiles files;
  std::filesystem::path dir;

  static TestCerts make(const std::vector<std::string>& dns = {"localhost"},
                        const std::vector<std::string>& ips = {"127.0.0.1", "::1"},
                        const sim::ServerCertificateOptions& options = {}) {
    TestCerts c;
    auto pki = sim::make_test_pki(dns, ips, options);
    if (!pki.ok()) throw std::runtime_error("test CA: " + pki.error().message);
    c.pki = std::move(pki).value();
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwell-quic-XXXXXX").string();
    c.dir = ::mkdtemp(tmpl.data());
    auto files = sim::write_test_pki(c.pki, c.dir);
    if (!files.ok()) throw std::runtime_error("test CA files: " + files.error().message);
    c.files = std::move(files).value();
    return c;
  }
  ~TestCerts() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  TestCerts() = default;
  TestCerts(TestCerts&&) = default;
  TestCerts& operator=(TestCerts&&) = default;
};

// Runs a coroutine to its end from a test thread; unlike core::block_on it takes results that
// have no default value (core::Result).
template <class T>
T run(core::Executor ex, boost::asio::awaitable<T> task) {
  auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  auto out = core::block_on(ex, wrapped(std::move(task)));
  return std::move(*out);
}

// Polls `done` until it holds or the time is up.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A loopback UDP port where nothing listens (bound for a moment, then let go): a packet sent there
// is answered with "port unreachable".
inline std::uint16_t closed_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket probe(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

// A stream message as the relay sends it: the 4-byte big-endian length `n`, then the payload
// (which may be shorter or longer than `n`, for the faults).
inline std::vector<std::uint8_t> length_prefixed(std::uint32_t n,
                                                 std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(n >> 24),
                                static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace tarnwell::quic_test
