// A WebSocket relay written by hand for the transport's tests, on 127.0.0.1 with a system-chosen
// port: it answers one client's upgrade and then writes what the test gives it, each piece in
// one send, so a test decides exactly which bytes arrive together, and it reads back the client's
// frames. Blocking, with every wait bounded; run it on a thread of the test's own.
#pragma once

#include "relay/ws_client/ws_handshake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tarnwell::test {

// A frame as a relay writes it (never masked): `first` is the byte of FIN, opcode and flags.
inline std::string server_frame(std::uint8_t first, std::string_view payload) {
  std::string frame(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    frame.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    frame.push_back(126);
    for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
  } else {
    frame.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
  }
  return frame + std::string(payload);
}

inline constexpr std::uint8_t kFin = 0x80;  // the last (or only) frame of a message
inline std::string text_frame(std::string_view t) { return server_frame(kFin | 0x1, t); }
inline std::string binary_frame(std::string_view b) { return server_frame(kFin | 0x2, b); }
inline std::string ping_frame(std::string_view p) { return server_frame(kFin | 0x9, p); }
inline std::string close_frame(std::string_view payload) {
  return server_frame(kFin | 0x8, payload);
}

class RawWsRelay {
 public:
  // With the system's own buffer sizes, as a relay's: a smaller one would hide what piles up.
  RawWsRelay() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without a port the URL names port 0, which no client can reach: the test fails to connect.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_, 1) != 0)
      return;
    socklen_t len = sizeof at;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
  }
  RawWsRelay(const RawWsRelay&) = delete;
  RawWsRelay& operator=(const RawWsRelay&) = delete;
  ~RawWsRelay() {
    if (client_ >= 0) ::close(client_);
    ::close(listener_);
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/api/ws/l2"; }

  // Takes the client and answers its upgrade, with `after` in the same send.
  bool accept_and_answer(const std::string& after = {}) {
    close();
    received_.clear();
    ended_ = reset_ = false;
    if (!wait_readable(listener_, kWait)) return false;
    client_ = ::accept(listener_, nullptr, nullptr);
    // A send to a client that reads nothing gives up instead of waiting for ever.
    timeval limit{static_cast<time_t>(kWait.count() / 1000), 0};
    ::setsockopt(client_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!read_some(request)) return false;
    }
    const std::string_view field = "Sec-WebSocket-Key: ";
    const auto at = request.find(field);
    if (at == std::string::npos) return false;
    const auto end = request.find("\r\n", at);
    const auto key = request.substr(at + field.size(), end - at - field.size());
    return send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        ws_client::ws_accept(key) + "\r\n\r\n" + after);
  }

  // Ends the client's connection, so that a client still waiting sees the end of the stream.
  void close() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }

  bool send(const std::string& bytes) {
    return ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  struct ClientFrame {
    std::uint8_t opcode = 0;
    std::string payload;  // unmasked
  };

  // The client's next frame; nothing once its stream ended or the wait is over. Its Pings are
  // answered on the way, as a relay does, and not handed out.
  std::optional<ClientFrame> next_client_frame() {
    for (;;) {
      if (auto frame = take_frame()) {
        if (frame->opcode != 0x9) return frame;
        send(server_frame(kFin | 0xA, frame->payload));
        continue;
      }
      if (!read_some(received_)) return std::nullopt;
    }
  }

  // True once the client's stream has ended (after any frames it still sent).
  bool client_ended() {
    while (read_some(received_)) {
    }
    return ended_;
  }

  // Whether the client's stream ended by a reset rather than in order.
  bool client_reset() const { return reset_; }

  // True when the client ends its stream within `wait`; what it sends meanwhile is kept.
  bool client_ends_within(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!ended_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !wait_readable(client_, left)) return false;
      read_some(received_);
    }
    return true;
  }

 private:
  static constexpr std::chrono::milliseconds kWait{3000};

  static bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }

  bool read_some(std::string& out) {
    if (ended_ || !wait_readable(client_, kWait)) return false;
    char buf[65536];
    const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = true;
      reset_ = n < 0 && errno == ECONNRESET;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // A client frame from the front of what was received, if it is all there.
  std::optional<ClientFrame> take_frame() {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(received_[i]); };
    if (received_.size() < 2) return std::nullopt;
    std::size_t header = 2;
    std::uint64_t length = byte(1) & 0x7F;
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (received_.size() < header + extra + 4) return std::nullopt;
    if (extra > 0) {
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(2 + i);
    }
    header += extra;
    const std::size_t mask_at = header;
    header += 4;
    if (received_.size() < header + length) return std::nullopt;
    ClientFrame frame{static_cast<std::uint8_t>(byte(0) & 0x0F), {}};
    for (std::size_t i = 0; i < length; ++i)
      frame.payload.push_back(static_cast<char>(byte(header + i) ^ byte(mask_at + i % 4)));
    received_.erase(0, header + length);
    return frame;
  }

  int listener_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  std::string received_;
  bool ended_ = false;
  bool reset_ = false;
};

// Sends `bytes` in pieces of `piece` bytes, `gap` apart; false once a send fails.
inline bool send_in_pieces(RawWsRelay& relay, std::string_view bytes, std::size_t piece,
                           std::chrono::milliseconds gap) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (at > 0) std::this_thread::sleep_for(gap);
    if (!relay.send(std::string(bytes.substr(at, piece)))) return false;
  }
  return true;
}

}  // namespace tarnwell::test
