#include "relay/quic_client/quic_control_stream.hpp"

#include "core/utf8.hpp"

namespace tarnwell::quic {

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
  return message.size() > refused_label.size() + 1 && message.starts_with(refused_label) &&
         message.substr(refused_label.size(), 2) == ": ";
}

asio::awaitable<core::Result<RelayControlStream>> authenticate(
    Connection& connection, const std::optional<std::string>& api_key,
    std::string_view refused_label) {
  auto opened = co_await connection.open_bidi();
  if (!opened) co_return std::move(opened).error();
  RelayControlStream control{std::move(opened->send), std::move(opened->recv)};
  const std::string line =
      auth_line(api_key);  // named: see the note on co_await temporaries in l2_routing
  auto written = co_await control.send.write_all(line);
  if (!written) co_return std::move(written).error();
  auto reply = co_await read_reply_line(control.recv);
  if (!reply) co_return std::move(reply).error();
  if (!reply_accepts(*reply)) co_return core::Error(fmt::format("{}: {}", refused_label, *reply));
  co_return std::move(control);
}

}  // namespace tarnwell::quic
