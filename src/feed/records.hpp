// The records that travel from a feed, through a channel and a forwarding task, to the screen.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwell::feed {

// One trade.
struct TradeTick {
  std::string time;      // the trade's time of day as the feed gives it
  std::string exchange;  // the venue that printed it
  double price = 0.0;
  std::int64_t size = 0;
};

// The instrument's description.
struct ContractSummary {
  std::string long_name;
  std::string industry;
  std::string category;
};

// The day's cumulative volume and VWAP (the broker feed sends one of them per record, 0 in the
// other).
struct VolumeTick {
  double total_volume = 0.0;
  double vwap = 0.0;
};

// One status text of a relay feed; an empty text is a valid status.
struct FeedStatus {
  std::string text;
};

// The limit-up / limit-down price band.
struct LuldBands {
  double limit_up = 0.0;
  double limit_down = 0.0;
};

}  // namespace tarnwell::feed
