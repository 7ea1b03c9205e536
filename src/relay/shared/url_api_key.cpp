/*
 * Builds the URL a relay client connects to: the API key is percent-encoded byte by byte and added
 * as one more query parameter, unless the URL's query already names one.
 */
#include "relay/shared/url_api_key.hpp"

#include "relay/shared/url_redaction.hpp"

namespace tarnwell::relay {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percent_encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // Unsigned, so c >> 4 stays within kHex for high bytes: a space (0x20) becomes "%20", and 0xC3
    // becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string append_api_key(std::string_view url, const std::optional<std::string>& api_key) {
  std::string out(url);
  // A key written into the URL wins: the relay gets one key, not two to choose from.
  if (!api_key || holds_api_key(url)) return out;
  // The "?" is searched over the whole URL, a fragment included.
  out.append(url.find('?') == std::string_view::npos ? "?api_key=" : "&api_key=");
  out.append(percent_encode_query_value(*api_key));
  return out;
}

}  // namespace tarnwell::relay
