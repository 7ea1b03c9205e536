// The form of a relay URL that may be written to the log: the API key taken out.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell::relay {

// The URL without its fragment and without any "api_key" query parameter: with or without a
// value, its name in any letter case ("API_KEY", "Api_Key") and also percent-encoded as the relay
// would decode it (e.g. "api%5Fkey"). The other parameters keep their order; a query left empty
// loses its "?". Empty parameters ("a=1&&b=2") are dropped too. A URL without a query or a
// fragment is returned unchanged.
std::string strip_api_key(std::string_view url);

// Whether the URL's query holds a parameter named "api_key" as the relay reads names (decoded,
// "api%5Fkey" too; the letter case as written). Narrower than strip_api_key on purpose: this
// tells that the relay surely gets a key, that one hides every form that might be one.
bool holds_api_key(std::string_view url);

}  // namespace tarnwell::relay
