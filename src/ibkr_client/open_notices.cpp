#include "ibkr_client/open_notices.hpp"

#include "ibkr_client/gateway_codes.hpp"
#include "ibkr_client/tws_protocol.hpp"

#include <algorithm>

namespace tarnwell::ibkr_client {

namespace {

// "Market data farm connection is broken:usfarm" names the farm "usfarm"; its OK notice names
// the same one.
std::string_view farm_of(std::string_view text) {
  const auto colon = text.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
}

}  // namespace

bool OpenNotices::take(std::int32_t code, std::string_view text) {
  const GatewayCode* row = find_gateway_code(code);
  if (row == nullptr || row->kind != CodeKind::ConnectionNotice) return false;
  const std::string before = shown();
  const std::string_view farm = farm_of(text);
  switch (row->effect) {
    case CodeEffect::IbLinkLost:
    case CodeEffect::FarmBroken: {
      // A repeat of a notice that holds takes the place of the one before.
      std::erase_if(open_, [&](const Open& o) { return o.code == code && o.farm == farm; });
      open_.push_back({code, std::string(farm), gateway_error_text(code, text)});
      break;
    }
    case CodeEffect::IbLinkBack:
    case CodeEffect::IbLinkBackRequestsLost:
      std::erase_if(open_, [](const Open& o) {
        return find_gateway_code(o.code)->effect == CodeEffect::IbLinkLost;
      });
      break;
    case CodeEffect::FarmBack:
      // An OK notice without a farm's name, or for a broken one that named none, ends them all.
      std::erase_if(open_, [&](const Open& o) {
        return o.code == row->pairs_with && (o.farm.empty() || farm.empty() || o.farm == farm);
      });
      break;
    default: break;
  }
  return shown() != before;
}

std::string OpenNotices::shown() const {
  std::string text;
  for (const Open& o : open_) {
    if (!text.empty()) text += "; ";
    text += o.text;
  }
  return text;
}

}  // namespace tarnwell::ibkr_client
