// ngtcp2's and GnuTLS's own lines in our log: under their own targets, behind the same filter as
// every other event, and not produced at all unless the filter admits them.
#include "quic/library_log.hpp"
#include "core/log.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace core = tarnwell::core;
using tarnwell::core::Runtime;
using tarnwell::quic::Connection;
using tarnwell::quic_test::TestCerts;
using tarnwell::quic_test::TestServer;
using tarnwell::quic_test::until_closed;

bool any_event_of(const core::Capture& capture, std::string_view target) {
  for (const auto& e : capture.events()) {
    if (e.target == target) return true;
  }
  return false;
}

TEST(LibraryLog, EachLibrarysLinesAppearExactlyWhenItsTargetIsAdmitted) {
  struct Case {
    const char* directives;
    bool ngtcp2;
    bool gnutls;
  };
  const Case cases[] = {
      {"tarnwell=trace", false, false},  // the program's own filter admits no library
      {"ngtcp2=debug", true, false},
      {"gnutls=debug", false, true},
      {"ngtcp2=info,gnutls=info", false, false},  // their lines are debug and trace
      {"debug", true, true},                      // a directive without a target admits all
  };
  auto certs = TestCerts::make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    auto filter = core::filter_from_directive_list(c.directives, [](const std::string&) {});
    auto capture = core::install_capture(std::move(filter));
    EXPECT_EQ(tarnwell::quic::ngtcp2_log_callback() != nullptr, c.ngtcp2);
    EXPECT_EQ(tarnwell::quic::admitted_gnutls_log_level() != 0, c.gnutls);
    {
      // Both ends are made, closed and gone (with the runtime that ran them) under this filter,
      // before the next one is installed.
      Runtime rt(2);
      TestServer server(rt, certs, [](Connection c) -> asio::awaitable<void> {
        if (co_await c.handshake()) co_await until_closed(c);
      });
      auto conn = tarnwell::quic_test::connect(rt, server.endpoint(), certs);
      ASSERT_TRUE(conn.ok()) << conn.error().message;
      conn->close(0, "done");
    }
    EXPECT_EQ(any_event_of(*capture, tarnwell::quic::kNgtcp2LogTarget), c.ngtcp2);
    EXPECT_EQ(any_event_of(*capture, tarnwell::quic::kGnutlsLogTarget), c.gnutls);
    for (const auto& e : capture->events()) {
      EXPECT_FALSE(e.message.empty());
      EXPECT_NE(e.message.back(), '\n');
    }
  }
  core::uninstall();
  tarnwell::quic::apply_gnutls_log_level();  // back to silence for the tests that follow
}

TEST(LibraryLog, GnutlsVerbosityMapsToDebugThenTrace) {
  EXPECT_EQ(tarnwell::quic::gnutls_line_level(2), core::Level::Debug);
  EXPECT_EQ(tarnwell::quic::gnutls_line_level(3), core::Level::Debug);
  EXPECT_EQ(tarnwell::quic::gnutls_line_level(4), core::Level::Trace);
}

}  // namespace
