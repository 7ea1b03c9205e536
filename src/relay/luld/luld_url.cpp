/*
 * Derives the LULD WebSocket URL by rewriting only the end of the relay's depth URL.
 */
#include "relay/luld/luld_url.hpp"

namespace tarnwell::luld {

std::string luld_url_from_relay_url(std::string_view relay_url) {
  constexpr std::string_view kDepthPath = "/api/ws/l2";
  constexpr std::string_view kLuldPath = "/api/ws/luld";
  if (relay_url.ends_with(kDepthPath)) {
    return std::string(relay_url.substr(0, relay_url.size() - kDepthPath.size())) +
           std::string(kLuldPath);
  }
  if (relay_url.ends_with("/l2")) {
    return std::string(relay_url.substr(0, relay_url.size() - 2)) + "luld";
  }
  while (relay_url.ends_with('/')) relay_url.remove_suffix(1);
  return std::string(relay_url) + std::string(kLuldPath);
}

}  // namespace tarnwell::luld
