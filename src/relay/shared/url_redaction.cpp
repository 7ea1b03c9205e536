#include "relay/shared/url_redaction.hpp"

#include "core/ascii.hpp"

#include <string>

namespace tarnwell::relay {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query name as the relay reads it: "%XX" stands for that byte ("api%5Fkey" is "api_key"); a
// "%" not followed by two hex digits stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The parameter's name is what precedes its first "=", or the whole parameter. A relay may match
// names without regard to case, so "API_KEY" and "Api_Key" carry the key as well.
bool is_api_key_parameter(std::string_view parameter) {
  return core::equals_ascii_lower(percent_decoded(parameter.substr(0, parameter.find('='))),
                                  "api_key");
}

// Calls `visit` with each non-empty parameter of the URL's query, in order; the fragment is no
// part of the query.
template <class Visit>
void for_each_query_parameter(std::string_view url, Visit&& visit) {
  url = url.substr(0, url.find('#'));
  const auto question = url.find('?');
  if (question == std::string_view::npos) return;
  const std::string_view query = url.substr(question + 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view parameter = query.substr(start, end - start);
    if (!parameter.empty()) visit(parameter);
    start = end + 1;
  }
}

}  // namespace

bool holds_api_key(std::string_view url) {
  bool found = false;
  for_each_query_parameter(url, [&](std::string_view parameter) {
    found |= percent_decoded(parameter.substr(0, parameter.find('='))) == "api_key";
  });
  return found;
}

std::string strip_api_key(std::string_view url) {
  // A fragment never goes to the relay and may hold anything, a key among it ("#api_key=..."):
  // it is left out whole.
  url = url.substr(0, url.find('#'));
  const auto question = url.find('?');
  if (question == std::string_view::npos) return std::string(url);

  std::string kept;
  for_each_query_parameter(url, [&](std::string_view parameter) {
    if (is_api_key_parameter(parameter)) return;
    if (!kept.empty()) kept.push_back('&');
    kept.append(parameter);
  });

  std::string out(url.substr(0, question));
  if (!kept.empty()) {
    out.push_back('?');
    out.append(kept);
  }
  return out;
}

}  // namespace tarnwell::relay
