// The relay's control stream: the first bidirectional stream of a connection, carrying the
// authentication line and its one-line reply (and, on the relay client, the subscriptions).
#pragma once

#include "core/result.hpp"
#include "quic/connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::quic_client {

// The longest reply line accepted, without its line feed.
inline constexpr std::size_t kReplyLineLimit = 4096;

struct RelayControlStream {
  quic::SendStream send;
  quic::RecvStream recv;
};

// The text of a JSON string value without its quotes: '"', '\' and control characters escaped,
// every other byte unchanged (so ordinary keys and symbols come out byte for byte).
std::string json_string_content(std::string_view text);

// {"action":"auth","api_key":"<key>"} and a line feed; an absent key is sent as "".
std::string auth_line(const std::optional<std::string>& api_key);

// True when the reply holds "ok" with both double quotes, anywhere in the line.
bool reply_accepts(std::string_view reply);

// The bytes of a reply line as text; invalid UTF-8 fails with the decoder's description.
core::Result<std::string> reply_text(std::vector<std::uint8_t> bytes);

// Reads one line from a receive half, one byte at a time so nothing after the line feed is
// consumed: the bytes before the first line feed (a carriage return stays), at most
// kReplyLineLimit of them, as UTF-8 text. Works over anything with
// `awaitable<core::Status> read_exact(std::span<std::uint8_t>)`.
template <class RecvHalf>
boost::asio::awaitable<core::Result<std::string>> read_reply_line(RecvHalf& recv) {
  std::vector<std::uint8_t> line;
  line.reserve(256);
  for (;;) {
    std::array<std::uint8_t, 1> byte{};
    auto read = co_await recv.read_exact(std::span<std::uint8_t>(byte));
    if (!read) co_return core::Error(fmt::format("read_line failed: {}", read.error().message));
    if (byte[0] == '\n') break;
    line.push_back(byte[0]);
    if (line.size() > kReplyLineLimit) co_return core::Error("Response too large");
  }
  co_return reply_text(std::move(line));
}

// read_reply_line on a stream, given up once `limit` has passed without the whole line: nothing
// then. Packets that keep the connection alive (datagrams, keep-alives) bring no reply, so the
// connection's idle timeout alone would never end this wait.
boost::asio::awaitable<std::optional<core::Result<std::string>>> read_reply_line_within(
    quic::RecvStream& recv, std::chrono::nanoseconds limit);

// Opens the control stream, writes the authentication line, reads and checks the reply, which
// must come within `reply_limit`. A reply without "ok" fails with "<refused_label>: <reply>"
// ("QUIC auth failed", "Tunnel auth failed"); none in time fails with kAuthUnanswered.
boost::asio::awaitable<core::Result<RelayControlStream>> authenticate(
    quic::Connection& connection, const std::optional<std::string>& api_key,
    std::string_view refused_label, std::chrono::nanoseconds reply_limit);

inline constexpr std::string_view kAuthUnanswered = "no reply to the authentication line in time";

// True when authenticate failed because the relay's reply refused the key (not for want of a
// reply): its error is then "<refused_label>: <reply>".
bool auth_refused(const core::Error& error, std::string_view refused_label);

// True when authenticate failed because no reply came within its limit.
bool auth_unanswered(const core::Error& error);

}  // namespace tarnwell::quic_client
