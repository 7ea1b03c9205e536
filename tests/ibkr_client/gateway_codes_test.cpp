// The gateway's codes: what the connect loop reads from a failed start-up.
#include "ibkr_client/gateway_codes.hpp"

#include <gtest/gtest.h>

#include <utility>

using namespace tarnwell::ibkr_client;

TEST(ClientIdConflict, ThreeCaseSensitiveSubstrings) {
  const std::pair<const char*, bool> cases[] = {
      {"gateway refused client id 1100: TWS error 326: Unable to connect", true},
      {"error 13261", true},
      {"the client id is already in use", true},
      {"gateway closed the connection during start-up (early eof)", true},
      {"The Client Id Is Already In Use", false},
      {"Early EOF", false},
      {"connecting to the gateway at 127.0.0.1:4001 failed: Connection refused", false},
  };
  for (const auto& [text, conflict] : cases)
    EXPECT_EQ(is_client_id_conflict(text), conflict) << text;
}

// A code acts only in the place its kind belongs to: a start-up or request code arriving as a
// connection-wide message is a plain info line, and a connection notice refuses nothing.
TEST(GatewayCodes, ACodeActsOnlyWhereItsKindBelongs) {
  for (const std::int32_t code : {326, 317, 502, 0}) {
    const ConnectionNotice notice = connection_notice_of(code);
    EXPECT_EQ(notice.level, tarnwell::core::Level::Info) << code;
    EXPECT_FALSE(notice.ib_connectivity_lost.has_value()) << code;
    EXPECT_FALSE(notice.subscriptions_lost) << code;
  }
  EXPECT_TRUE(refuses_client_id(326));
  EXPECT_TRUE(voids_request_rows(317));
  for (const std::int32_t code : {317, 1100, 1101, 2104, 0}) {
    EXPECT_FALSE(refuses_client_id(code)) << code;
  }
  for (const std::int32_t code : {326, 1101, 2103, 0}) {
    EXPECT_FALSE(voids_request_rows(code)) << code;
    EXPECT_EQ(request_message_level(code), tarnwell::core::Level::Warn) << code;
  }
}
