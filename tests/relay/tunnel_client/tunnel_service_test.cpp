// The per-stream service handshake of the tunnel: the request line and the test of the answer.
#include "relay/tunnel_client/tunnel_service.hpp"
#include "relay/tunnel_client/tunnel_copy.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tarnwell::tunnel_client;

TEST(TunnelService, RequestLineCarriesTheNameAsAJsonString) {
  EXPECT_EQ(service_request_line("ibkr"), "{\"service\":\"ibkr\"}\n");
  // A name cannot close the string early or add a second line.
  EXPECT_EQ(service_request_line("ib\"kr\n\\"), "{\"service\":\"ib\\\"kr\\n\\\\\"}\n");
}

TEST(TunnelService, AnswerMustHoldConnectedWithBothQuotes) {
  struct Case {
    const char* reply;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"status":"connected"})", true},
      {R"({"result":{"state":"connected"},"note":1})", true},
      {R"("connected")", true},
      {R"({"status":connected})", false},
      {R"({"status":"connected_not"})", false},
      {R"({"status":"disconnected"})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_connected(c.reply), c.accepted) << c.reply;
}

TEST(TunnelService, LegTextShowsTheCountOrTheFailure) {
  EXPECT_EQ(leg_text(LegResult(std::uint64_t{1234})), "Ok(1234)");
  EXPECT_EQ(leg_text(LegResult(
                tarnwell::core::Error("quic read failed: stream reset by peer: error code 3"))),
            "Err(quic read failed: stream reset by peer: error code 3)");
}

}  // namespace
