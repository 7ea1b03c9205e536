#include "relay/ws_client/ws_liveness.hpp"

#include <fmt/format.h>

namespace tarnwell::relay {

std::string SilenceWatch::dead_text() const {
  return fmt::format("no data from the relay for {} (a ping went unanswered)",
                     duration_text(liveness_.ping_after + liveness_.answer_within));
}

std::string duration_text(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

}  // namespace tarnwell::relay
