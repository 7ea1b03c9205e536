/*
 * Maps a connection-wide gateway code to its log level, to whether it reports the IB link as lost
 * or restored, and to whether every market data request must be made again.
 */
#include "ibkr/gateway_notices.hpp"

namespace tarnwell::ibkr_client {

ConnectionNotice connection_notice_of(std::int32_t code) {
  using logging::Level;
  namespace c = gateway_code;
  switch (code) {
    case c::kConnectivityLost: return {Level::Warn, true, false};
    case c::kRestoredDataLost: return {Level::Warn, false, true};
    case c::kRestoredDataKept: return {Level::Info, false, false};
    case c::kMarketFarmBroken:
    case c::kHistoricalFarmBroken:
    case c::kSecDefFarmBroken:
    // Farm and server-link codes leave the link state unset.
    case c::kServerLinkBroken: return {Level::Warn, std::nullopt, false};
    case c::kMarketFarmOk:
    case c::kHistoricalFarmOk:
    case c::kSecDefFarmOk: return {Level::Info, std::nullopt, false};
    // An unknown code gets the defaults: Debug level and no change of state.
    default: return {};
  }
}

}  // namespace tarnwell::ibkr_client
