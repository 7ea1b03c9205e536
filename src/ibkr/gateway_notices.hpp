// What the gateway's connection-wide messages (errors with id -1) say about its road to IB, and
// how loudly each is logged. Socket-free: the connection's reader acts on the answer.
#pragma once

#include <cstdint>
#include <optional>

#include "core/log.hpp"

namespace tarnwell::ibkr_client {

namespace gateway_code {
inline constexpr std::int32_t kConnectivityLost = 1100;      // TWS lost its link to IB
inline constexpr std::int32_t kRestoredDataLost = 1101;      // back; market data requests lost
inline constexpr std::int32_t kRestoredDataKept = 1102;      // back; requests maintained
inline constexpr std::int32_t kMarketFarmBroken = 2103;      // a market data farm is broken
inline constexpr std::int32_t kMarketFarmOk = 2104;          // a market data farm is OK
inline constexpr std::int32_t kHistoricalFarmBroken = 2105;  // a historical data farm is broken
inline constexpr std::int32_t kHistoricalFarmOk = 2106;      // a historical data farm is OK
inline constexpr std::int32_t kServerLinkBroken = 2110;      // TWS to server link broken
inline constexpr std::int32_t kSecDefFarmBroken = 2157;      // a sec-def data farm is broken
inline constexpr std::int32_t kSecDefFarmOk = 2158;          // a sec-def data farm is OK
}  // namespace gateway_code

struct ConnectionNotice {
  logging::Level level = logging::Level::Debug;  // how the message is logged
  std::optional<bool> ib_connectivity_lost;      // set: the link to IB went (true) or came back
  bool subscriptions_lost = false;  // the gateway dropped every market data request: ask again
};

ConnectionNotice connection_notice_of(std::int32_t code);

}  // namespace tarnwell::ibkr_client
