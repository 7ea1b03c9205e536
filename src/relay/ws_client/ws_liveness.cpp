/*
 * Formats SilenceWatch's dead-connection text from the whole silence, ping_after plus
 * answer_within: the default 15s and 10s give 25s.
 */
#include "relay/ws_client/ws_liveness.hpp"

#include <fmt/format.h>

namespace tarnwell::ws_client {

std::string SilenceWatch::dead_text() const {
  return fmt::format("no data from the relay for {} (a ping went unanswered)",
                     relay::duration_text(liveness_.ping_after + liveness_.answer_within));
}

}  // namespace tarnwell::ws_client
