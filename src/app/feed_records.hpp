// Channel records that only the feeds and the forwarding tasks share.
#pragma once

#include <string>

namespace tarnwell::app {

// The day's cumulative volume and VWAP (the broker feed sends one of them per record, 0 in the other).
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

}  // namespace tarnwell::app
