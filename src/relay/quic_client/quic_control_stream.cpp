/*
 * Authenticates a QUIC connection to the relay. authenticate opens a bidirectional stream, writes
 * auth_line, reads one reply line under a timer through read_reply_line_within, and checks it with
 * reply_accepts. auth_refused and auth_unanswered classify failures by the exact error text
 * authenticate produces, so the messages it builds must stay in step with them.
 */
#include "relay/quic_client/quic_control_stream.hpp"

#include "core/utf8.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwell::quic_client {

namespace asio = boost::asio;

std::string json_string_content(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out.push_back(ch);
    }
  }
  return out;
}

std::string auth_line(const std::optional<std::string>& api_key) {
  // The key goes in as a JSON string, so a quote in it cannot change the command.
  return fmt::format("{{\"action\":\"auth\",\"api_key\":\"{}\"}}\n",
                     json_string_content(api_key.value_or("")));
}

bool reply_accepts(std::string_view reply) {
  // A plain substring test: {"status":"ok"} is accepted, and so is any line holding the quoted
  // word anywhere.
  return reply.find("\"ok\"") != std::string_view::npos;
}

core::Result<std::string> reply_text(std::vector<std::uint8_t> bytes) {
  std::string text(bytes.begin(), bytes.end());
  core::Utf8Fault fault;
  if (!core::is_valid_utf8(text, &fault)) return core::Error(core::describe_utf8_fault(fault));
  return text;
}

bool auth_refused(const core::Error& error, std::string_view refused_label) {
  const std::string_view message = error.message;
  // The message must be longer than the label plus one character and continue with ": ". With
  // "QUIC auth failed", "QUIC auth failed: denied" matches, but the bare label does not.
  return message.size() > refused_label.size() + 1 && message.starts_with(refused_label) &&
         message.substr(refused_label.size(), 2) == ": ";
}

bool auth_unanswered(const core::Error& error) { return error.message == kAuthUnanswered; }

asio::awaitable<std::optional<core::Result<std::string>>> read_reply_line_within(
    quic::RecvStream& recv, std::chrono::nanoseconds limit) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  // The read runs as a coroutine of its own on this strand, which the timer's end cancels: its
  // byte read is then given up (and takes nothing).
  auto [order, thrown, line, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, read_reply_line(recv), asio::deferred),
          asio::bind_executor(ex, timer.async_wait(asio::deferred)))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order[0] is the index of the operation that finished first; a value other than 0 means the
  // timer won and the read was cancelled.
  if (order[0] != 0) co_return std::nullopt;
  // An exception escaping the read coroutine is captured by co_spawn and rethrown here.
  if (thrown) std::rethrow_exception(thrown);
  co_return std::move(line);
}

asio::awaitable<core::Result<RelayControlStream>> authenticate(
    quic::Connection& connection, const std::optional<std::string>& api_key,
    std::string_view refused_label, std::chrono::nanoseconds reply_limit) {
  auto opened = co_await connection.open_bidi();
  if (!opened) co_return std::move(opened).error();
  RelayControlStream control{std::move(opened->send), std::move(opened->recv)};
  const std::string line =
      auth_line(api_key);  // named: see the note on co_await temporaries in l2_routing
  auto written = co_await control.send.write_all(line);
  if (!written) co_return std::move(written).error();
  auto timed = co_await read_reply_line_within(control.recv, reply_limit);
  // The error is exactly kAuthUnanswered, which is what auth_unanswered compares against.
  if (!timed) co_return core::Error(std::string(kAuthUnanswered));
  auto& reply = *timed;
  if (!reply) co_return std::move(reply).error();
  // This "<label>: <reply>" form is the one auth_refused recognises.
  if (!reply_accepts(*reply)) co_return core::Error(fmt::format("{}: {}", refused_label, *reply));
  co_return std::move(control);
}

}  // namespace tarnwell::quic_client
