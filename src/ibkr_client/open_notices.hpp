// The gateway's connection-wide notices that still hold: a data farm, or its link to the
// broker's servers, reported broken and not yet back. The screen shows them with the book, as the
// connected flag alone cannot tell "no changes" from "no data". Socket-free: the connection's
// reader hands over each connection-wide message and passes the text on when it changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::ibkr_client {

class OpenNotices {
 public:
  // Takes one connection-wide message; true when the text to show changed.
  bool take(std::int32_t code, std::string_view text);

  // Every notice that still holds, oldest first, each as the gateway worded it ("TWS error
  // 2103: Market data farm connection is broken:usfarm"), joined by "; "; empty when none holds.
  std::string shown() const;

 private:
  struct Open {
    std::int32_t code = 0;
    std::string farm;  // the farm the notice names after its last ':' (may be empty)
    std::string text;
  };
  std::vector<Open> open_;
};

}  // namespace tarnwell::ibkr_client
