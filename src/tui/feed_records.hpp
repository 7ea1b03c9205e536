// The feed records that the screen shows as they arrive.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwell::tui {

// One trade.
struct TradeTick {
  std::string time;       // the trade's time of day as the feed gives it
  std::string exchange;   // the venue that printed it
  double price = 0.0;
  std::int64_t size = 0;
};

// The instrument's description.
struct ContractSummary {
  std::string long_name;
  std::string industry;
  std::string category;
};

}  // namespace tarnwell::tui
