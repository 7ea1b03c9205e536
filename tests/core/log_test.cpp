#include "core/log.hpp"
#include "core/result.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

using namespace tarnwell;

TEST(Filter, LongestMatchingTargetDecides) {
  logging::Filter f;
  f.add(*logging::parse_directive("tarnwell=info"));
  f.add(*logging::parse_directive("tarnwell::ibkr=debug"));
  f.add(*logging::parse_directive("rustls=warn"));
  using L = logging::Level;
  struct Case {
    L level;
    const char* target;
    bool admitted;
  };
  const Case cases[] = {
      {L::Info, "tarnwell::quic_client", true},
      {L::Debug, "tarnwell::quic_client", false},
      {L::Debug, "tarnwell::ibkr", true},
      {L::Debug, "tarnwell::ibkr_client", true},
      {L::Trace, "tarnwell::ibkr", false},
      {L::Info, "tarnwell_tui", true},
      {L::Warn, "rustls::conn", true},
      {L::Info, "rustls::conn", false},
      {L::Error, "asio", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.enabled(c.level, c.target), c.admitted) << c.target;
}

TEST(Filter, DirectiveForms) {
  auto bare_level = logging::parse_directive("debug");
  ASSERT_TRUE(bare_level.ok());
  EXPECT_FALSE(bare_level->target.has_value());
  EXPECT_EQ(bare_level->level, 4);
  auto numeric = logging::parse_directive("tarnwell=0");
  ASSERT_TRUE(numeric.ok());
  EXPECT_EQ(numeric->level, 0);
  auto bare_target = logging::parse_directive("mylib");
  ASSERT_TRUE(bare_target.ok());
  EXPECT_EQ(*bare_target->target, "mylib");
  auto bad = logging::parse_directive("tarnwell=verbose");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message,
            "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
            "\"debug\", "
            "\"trace\", or a number 0-5");
  ASSERT_EQ(bad.error().causes.size(), 1u);
  EXPECT_EQ(bad.error().causes[0], bad.error().message);
}

TEST(Filter, MalformedDirectivesOfTheListAreReportedAndSkipped) {
  std::vector<std::string> reports;
  auto f = logging::filter_from_directive_list(
      "mylib=debug,a=b=c,,x=loud", [&](std::string r) { reports.push_back(std::move(r)); });
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].rfind("ignoring `a=b=c`: ", 0), 0u);
  EXPECT_EQ(reports[1].rfind("ignoring `x=loud`: error parsing level filter", 0), 0u);
  EXPECT_TRUE(f.enabled(logging::Level::Debug, "mylib::x"));
}

TEST(LogFile, LineFormAndTruncation) {
  const tarnwell::test::ScratchDir dir("tarnwell-log-test");
  const std::string path = (dir / "tarnwell.log").string();
  {
    std::ofstream old(path);
    old << "left over from an earlier run\n";
  }
  logging::Filter f;
  f.add(*logging::parse_directive("tarnwell=info"));
  ASSERT_TRUE(logging::install_file_subscriber(path, std::move(f)).ok());
  TW_INFO("tarnwell::quic_client", "L2 QUIC: connected to {}", "127.0.0.1:4433");
  TW_DEBUG("tarnwell::quic_client", "not admitted {}", 1);
  TW_WARN("tarnwell_tui", "Switching symbol: {} -> {}", "ABAT", "MSFT");
  logging::uninstall();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const std::regex line(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO tarnwell::quic_client: L2 QUIC: connected to 127\.0\.0\.1:4433
\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  WARN tarnwell_tui: Switching symbol: ABAT -> MSFT
)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(LogFile, MissingFolderGivesSystemMessage) {
  auto st =
      logging::install_file_subscriber("/nonexistent-folder-xyz/log.txt", logging::everything());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("No such file or directory"), std::string::npos);
}

TEST(FailureReport, OneAndNumberedCauses) {
  EXPECT_EQ(
      core::format_failure_report(core::Error("Symbol is required. Usage: tarnwell-tui ABAT")),
      "Error: Symbol is required. Usage: tarnwell-tui ABAT\n");
  EXPECT_EQ(core::format_failure_report(core::Error("outer", {"inner\nsecond line"})),
            "Error: outer\n\nCaused by:\n    inner\n    second line\n");
  EXPECT_EQ(core::format_failure_report(core::Error("outer", {"a", "b\nc"})),
            "Error: outer\n\nCaused by:\n    0: a\n    1: b\n       c\n");
}
