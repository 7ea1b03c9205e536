// libFuzzer target: the relay's reply on the QUIC control stream. The bytes are what the stream
// delivers (then it ends); the reply line must come out as the bytes before the first line feed,
// with nothing after it consumed, at most the line limit long and valid UTF-8, or fail with the
// reason that fits the bytes. The same bytes as an API key must give an authentication line that
// is one JSON command carrying exactly that key.
#include "relay/quic_client/quic_control_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace {

namespace asio = boost::asio;

// A receive half over a fixed byte string that finishes when the bytes run out.
struct BytesRecv {
  std::string_view bytes;
  std::size_t taken = 0;

  asio::awaitable<tarnwell::core::Status> read_exact(std::span<std::uint8_t> out) {
    if (bytes.size() - taken < out.size()) co_return tarnwell::core::Error("stream finished early");
    for (auto& b : out) b = static_cast<std::uint8_t>(bytes[taken++]);
    co_return tarnwell::core::Status{};
  }
};

[[noreturn]] void fault(const char* what, std::string_view bytes) {
  std::fprintf(stderr, "%s (input of %zu bytes)\n", what, bytes.size());
  std::abort();
}

void check_reply_line(std::string_view bytes) {
  BytesRecv recv{bytes};
  std::optional<tarnwell::core::Result<std::string>> line;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        line.emplace(co_await tarnwell::quic_client::read_reply_line(recv));
      },
      asio::detached);
  io.run();
  if (!line) fault("read_reply_line did not complete", bytes);

  const std::size_t feed = bytes.find('\n');
  const std::size_t limit = tarnwell::quic_client::kReplyLineLimit;
  if (line->ok()) {
    const std::string& text = **line;
    if (feed == std::string_view::npos || text != bytes.substr(0, feed)) fault("wrong line", bytes);
    if (recv.taken != feed + 1) fault("bytes after the line feed were consumed", bytes);
    if (text.size() > limit) fault("line over the limit accepted", bytes);
    if (!tarnwell::core::is_valid_utf8(text)) fault("invalid UTF-8 accepted", bytes);
    (void)tarnwell::quic_client::reply_accepts(text);
    return;
  }
  const std::string& message = line->error().message;
  if (message == "Response too large") {
    if (feed != std::string_view::npos && feed <= limit)
      fault("short line refused as too large", bytes);
  } else if (message.starts_with("read_line failed: ")) {
    if (feed != std::string_view::npos) fault("stream end reported for a whole line", bytes);
  } else if (feed == std::string_view::npos || feed > limit ||
             tarnwell::core::is_valid_utf8(bytes.substr(0, feed))) {
    fault("a whole valid line refused", bytes);
  }
}

void check_auth_line(std::string_view key) {
  if (!tarnwell::core::is_valid_utf8(key)) return;  // the shell refuses such keys before this
  const std::string line = tarnwell::quic_client::auth_line(std::string(key));
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) {
    fault("authentication line is not one line", key);
  }
  const auto command = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!command.is_object() || command.size() != 2 || command.value("action", "") != "auth" ||
      !command.contains("api_key") || !command["api_key"].is_string() ||
      command["api_key"].get<std::string>() != key) {
    fault("authentication line does not carry the key alone", key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_reply_line(bytes);
  check_auth_line(bytes);
  return 0;
}
