// Where the relay's LULD endpoint is, derived from its WebSocket depth URL.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell::luld {

// First rule that applies: a URL ending in "/api/ws/l2" ends in "/api/ws/luld" instead; one
// ending in "/l2" ends in "/luld"; any other loses its trailing "/"s and gains "/api/ws/luld".
// Only the end of the text is looked at: scheme, host, port and any query stay as they are.
std::string luld_url_from_relay_url(std::string_view relay_url);

}  // namespace tarnwell::luld
