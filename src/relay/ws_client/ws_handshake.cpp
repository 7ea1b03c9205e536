/*
 * Builds the client's WebSocket upgrade request and checks the relay's answer to it. ws_key turns
 * a 16-byte nonce into the Sec-WebSocket-Key, and ws_upgrade_request puts that key into a bare
 * GET. read_ws_upgrade_answer is then fed the growing buffer of received bytes until it reports
 * Accepted or Refused, and it must get the same key. It parses the header with Beast and compares
 * Sec-WebSocket-Accept with ws_accept(key), the base64 SHA-1 of the key followed by the GUID.
 */
#include "relay/ws_client/ws_handshake.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace tarnwell::ws_client {

namespace {

namespace http = boost::beast::http;

std::string base64(const unsigned char* bytes, std::size_t n) {
  // Four characters for each started group of three bytes, padding included: 16 nonce bytes give
  // 24 characters, and a 20-byte SHA-1 digest gives 28.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(n));
  // EVP_EncodeBlock returns the count it encoded; a non-positive return leaves an empty string
  // rather than a wrapped size.
  out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return out;
}

// The GUID that every WebSocket accept value is made with.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// header_bytes stays 0: a refused answer hands no frame bytes to the caller.
WsUpgradeAnswer refused(std::string why) {
  return {WsUpgradeAnswer::Outcome::Refused, 0, std::move(why)};
}

// Every value of `field` in the answer, trimmed and joined with ", "; empty when it names none.
std::string named_values(const http::response_header<>& answer, http::field field) {
  std::string out;
  // Every header line of that name is visited, so a relay that repeats the header has all of its
  // values joined.
  const auto [first, last] = answer.equal_range(field);
  for (auto f = first; f != last; ++f) {
    std::string_view value = f->value();
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // A value of blanks only names nothing, so an empty header by itself does not lead to a
    // refusal.
    if (value.empty()) continue;
    if (!out.empty()) out += ", ";
    out += value;
  }
  return out;
}

}  // namespace

std::string ws_key(const std::array<std::uint8_t, 16>& nonce) {
  return base64(nonce.data(), nonce.size());
}

std::string ws_accept(std::string_view key) {
  const std::string text = std::string(key) + std::string(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // On success the SHA-1 digest is 20 bytes, which base64 turns into 28 characters.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1) return {};
  return base64(digest, length);
}

std::string ws_upgrade_request(std::string_view host_header, std::string_view target,
                               std::string_view key) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
      target, host_header, key);
}

WsUpgradeAnswer read_ws_upgrade_answer(std::string_view received, std::string_view key) {
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kWsAnswerHeaderLimit);
  // Without this the parser would wait for a body that an upgrade answer never has.
  parser.skip(true);
  boost::system::error_code ec;
  const std::size_t used =
      parser.put(boost::asio::const_buffer(received.data(), received.size()), ec);
  // need_more means the header has not ended yet. Once more than the limit has arrived it is
  // refused, since it can no longer fit.
  if (ec == http::error::need_more) {
    if (received.size() > kWsAnswerHeaderLimit) return refused("answer header too long");
    return {};
  }
  if (ec == http::error::header_limit) return refused("answer header too long");
  if (ec) return refused(fmt::format("unreadable answer: {}", ec.message()));
  // Beast stores the version as ten times the major plus the minor, so 11 is HTTP/1.1.
  if (!parser.is_header_done()) return {};

  const auto& answer = parser.get();
  if (answer.result() != http::status::switching_protocols) {
    return refused(fmt::format("the relay answered {} {}", answer.result_int(),
                               std::string_view(answer.reason())));
  }
  if (answer.version() != 11) return refused("the answer is not HTTP/1.1");
  // The value is read as a comma-separated token list, so "keep-alive, upgrade" also passes.
  if (!http::token_list{answer[http::field::connection]}.exists("upgrade"))
    return refused("the answer's Connection is no upgrade");
  if (!http::token_list{answer[http::field::upgrade]}.exists("websocket"))
    return refused("the answer does not upgrade to websocket");
  if (answer[http::field::sec_websocket_accept] != ws_accept(key))
    return refused("the answer's Sec-WebSocket-Accept does not match the key");
  // The request offers neither, so any the relay names is one it would speak unasked: its frames
  // would not be read right.
  if (const auto named = named_values(answer, http::field::sec_websocket_extensions);
      !named.empty())
    return refused(fmt::format("the relay names an extension that was not asked for ({})", named));
  if (const auto named = named_values(answer, http::field::sec_websocket_protocol); !named.empty())
    return refused(
        fmt::format("the relay names a sub-protocol that was not asked for ({})", named));
  // used is the number of bytes the parser consumed, which is the header's length. Any bytes after
  // it are the first frames.
  return {WsUpgradeAnswer::Outcome::Accepted, used, {}};
}

}  // namespace tarnwell::ws_client
