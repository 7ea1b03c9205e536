#include "quic/url.hpp"

#include "core/name_lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>
#include <optional>

namespace tarnwell::quic {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::string_view kPrefix = "quic://";

// A piece of the URL as an error text quotes it: anything from a query or fragment on is left
// out, since the API key may travel there ("4433?api_key=..." becomes "4433?...").
std::string quoted_part(std::string_view text) {
  // "4433?api_key=x" gives cut 4 and returns "4433?...".
  const auto cut = text.find_first_of("?#");
  if (cut == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, cut + 1)) + "...";
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A literal port: decimal digits only, no sign, at most 65535.
std::optional<std::uint16_t> literal_port(std::string_view s) {
  // The digit check runs first, so "+1", "-1" and " 1" are refused even though from_chars alone
  // would handle some of them differently.
  if (!all_digits(s)) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port" / "[v6%scope]:port", nothing else.
std::optional<QuicTarget> socket_address_literal(std::string_view rest) {
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    // Needs ']' followed by ':'; "[::1]" is refused here, and "[::1]:" fails later on its empty
    // port.
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return std::nullopt;
    auto port = literal_port(rest.substr(close + 2));
    if (!port) return std::nullopt;
    std::string_view inside = rest.substr(1, close - 1);
    std::string_view scope;
    if (const auto pct = inside.find('%'); pct != std::string_view::npos) {
      scope = inside.substr(pct + 1);
      inside = inside.substr(0, pct);
      // Only a numeric scope counts as a literal; "[fe80::1%eth0]:4433" is not one and falls
      // through to the host-and-port path.
      if (!all_digits(scope)) return std::nullopt;
    }
    in6_addr raw{};
    const std::string text(inside);
    if (inet_pton(AF_INET6, text.c_str(), &raw) != 1) return std::nullopt;
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &raw, bytes.size());
    unsigned long scope_id = 0;
    if (!scope.empty()) {
      auto [end, ec] = std::from_chars(scope.data(), scope.data() + scope.size(), scope_id);
      // A scope id must fit in 32 bits.
      if (ec != std::errc() || scope_id > 0xffffffffUL) return std::nullopt;
    }
    asio::ip::address_v6 v6(bytes, static_cast<asio::ip::scope_id_type>(scope_id));
    // The endpoint carries the scope but the name does not: "[fe80::1%2]:4433" gives scope 2 and
    // server_name "fe80::1".
    return QuicTarget{udp::endpoint(v6, *port), asio::ip::address_v6(bytes).to_string()};
  }
  // An unbracketed IPv6 such as "::1:4433" fails the character filter below and is split later as
  // host "::1".
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = literal_port(rest.substr(colon + 1));
  if (!port) return std::nullopt;
  const std::string host(rest.substr(0, colon));
  in_addr raw{};
  // inet_pton takes exactly four decimal parts, which is the dotted form the URL allows.
  if (host.find_first_not_of("0123456789.") != std::string::npos ||
      inet_pton(AF_INET, host.c_str(), &raw) != 1) {
    return std::nullopt;
  }
  // s_addr is in network order; the address_v4 constructor takes a host-order integer.
  asio::ip::address_v4 v4(ntohl(raw.s_addr));
  return QuicTarget{udp::endpoint(v4, *port), v4.to_string()};
}

}  // namespace

core::Result<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return core::Error("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return core::Error("invalid digit found in string");
  }
  std::uint32_t value = 0;
  // Every character is checked before any value is built, so "99999x" reports an invalid digit
  // rather than an overflow.
  for (char c : digits) {
    if (c < '0' || c > '9') return core::Error("invalid digit found in string");
  }
  for (char c : digits) {
    // Stops as soon as the value passes 65535, so the 32-bit total never overflows: "65536" fails
    // on its last digit, and a long run of digits fails after six.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return core::Error("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

core::Result<ParsedQuicUrl> parse_quic_url_text(std::string_view url) {
  if (url.size() < kPrefix.size() || url.substr(0, kPrefix.size()) != kPrefix) {
    return core::Error("QUIC URL must start with quic://");
  }
  const std::string_view rest = url.substr(kPrefix.size());
  // The literal is tried first so that "[::1]:4433" is not split at its last colon into host
  // "[::1]".
  if (auto literal = socket_address_literal(rest)) return ParsedQuicUrl(std::move(*literal));
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos)
    return core::Error(fmt::format("QUIC URL must include port: {}", quoted_part(rest)));
  const std::string_view host = rest.substr(0, colon);
  const std::string_view port_text = rest.substr(colon + 1);
  auto port = parse_port(port_text);
  if (!port)
    return core::Error(
        fmt::format("Invalid port '{}': {}", quoted_part(port_text), port.error().message));
  return ParsedQuicUrl(QuicHostPort{std::string(host), *port});
}

asio::awaitable<core::Result<QuicTarget>> parse_quic_url(std::string url) {
  auto parsed = parse_quic_url_text(url);
  if (!parsed) co_return std::move(parsed).error();
  // A literal needs no lookup and returns without suspending on the resolver.
  if (auto* literal = std::get_if<QuicTarget>(&*parsed)) co_return std::move(*literal);
  auto& hp = std::get<QuicHostPort>(*parsed);
  udp::resolver resolver(co_await asio::this_coro::executor);
  // numeric_service treats the port as digits only, with no service-name lookup.
  auto [ec, results] = co_await core::resolve_name(resolver, hp.host, std::to_string(hp.port),
                                                   udp::resolver::numeric_service);
  if (ec)
    co_return core::Error(
        fmt::format("DNS resolution failed for '{}': {}", quoted_part(hp.host), ec.message()));
  if (results.empty())
    co_return core::Error(fmt::format("No addresses found for '{}'", quoted_part(hp.host)));
  // Only the first resolved address is used; there is no fallback to later ones.
  co_return QuicTarget{results.begin()->endpoint(), hp.host};
}

std::string address_text(const asio::ip::address& address, unsigned short port) {
  // The brackets keep an IPv6 address's colons apart from the port's.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

std::string endpoint_text(const udp::endpoint& endpoint) {
  return address_text(endpoint.address(), endpoint.port());
}

}  // namespace tarnwell::quic
