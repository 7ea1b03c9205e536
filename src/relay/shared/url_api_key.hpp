// Putting the API key into a relay URL's query.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::relay {

// Percent-encodes every byte except the unreserved characters (letters, digits, "-", ".", "_",
// "~"), so the value can hold "&", "=", "#", "+" or spaces without changing the query around it.
std::string percent_encode_query_value(std::string_view value);

// The URL the client connects to: without a key the URL unchanged; with one (an empty one too)
// the URL followed by "?api_key=" and the encoded key, or by "&api_key=" when the URL already
// holds a "?" anywhere. A URL whose query already holds an api_key (holds_api_key) is returned
// unchanged: the key written in the URL wins over the option's.
std::string append_api_key(std::string_view url, const std::optional<std::string>& api_key);

}  // namespace tarnwell::relay
