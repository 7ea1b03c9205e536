// What the relay learns of the feed's limits from its transport parameters.
#include "quic/transport_params.hpp"
#include "relay/quic_client/quic_relay_client.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tarnwell;

// The client never takes a stream the relay opens for both directions, so the relay may open
// none (each would hold its bytes for the whole connection). A unidirectional stream opens with
// a small window, raised to its whole message once the client admits the payload under the cap;
// the connection's window still covers every stream's largest message, so a stream admitted is
// never held back there.
TEST(RelayFeedTransport, NoBidirectionalStreamsAndSmallOpeningWindows) {
  quic::TransportConfig given;
  given.idle_timeout = std::chrono::seconds(5);
  const auto transport = quic_client::relay_feed_transport(given);
  ngtcp2_transport_params params;
  quic::fill_transport_params(transport, params);
  EXPECT_EQ(params.initial_max_streams_bidi, 0u);
  EXPECT_EQ(params.initial_max_streams_uni, 100u);
  EXPECT_EQ(params.initial_max_stream_data_uni, quic_client::kStreamOpeningWindow);
  EXPECT_GE(params.initial_max_data, params.initial_max_streams_uni * 1'000'004u);
  EXPECT_EQ(params.max_idle_timeout, 5 * NGTCP2_SECONDS);  // the rest as given
}

}  // namespace
