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

}  // namespace tarnwell::relay
