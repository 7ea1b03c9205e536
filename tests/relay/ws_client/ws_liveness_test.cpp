// The silence watch of the WebSocket clients, step by step over a made-up clock.
#include "relay/ws_client/ws_liveness.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tarnwell::ws_client::SilenceWatch;
using Due = SilenceWatch::Due;

TEST(SilenceWatch, PingsOnceAfterTheQuietThenGivesUpUnlessSomethingComes) {
  const auto t0 = SilenceWatch::Clock::time_point{} + 1h;
  SilenceWatch watch({15s, 10s}, t0);
  struct Step {
    std::chrono::seconds at;
    bool heard;  // something came at this moment
    Due due;
  };
  const Step steps[] = {
      {14s, false, Due::Nothing}, {15s, false, Due::Ping},   {16s, false, Due::Nothing},
      {24s, false, Due::Nothing}, {24s, true, Due::Nothing},  // the answer: counting starts again
      {38s, false, Due::Nothing}, {39s, false, Due::Ping},   {48s, false, Due::Nothing},
      {49s, false, Due::Dead},
  };
  for (const auto& s : steps) {
    if (s.heard) watch.heard(t0 + s.at);
    EXPECT_EQ(watch.due(t0 + s.at), s.due) << s.at.count();
  }
  EXPECT_EQ(watch.dead_text(), "no data from the relay for 25s (a ping went unanswered)");
}

}  // namespace
