#include "core/log.hpp"
#include "core/result.hpp"
#include "support/scratch_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Standard error sent to a file for the life of the object; text() is what was written to it.
class StderrToFile {
 public:
  explicit StderrToFile(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace

// The log holds hosts, account ids and URLs: only its owner may read it, whatever the creation
// mask and whatever mode an old file had. A device given as the log keeps its own mode.
TEST(LogFile, IsReadableByTheUserAloneAlsoWhenItExisted) {
  const tarnwell::test::ScratchDir dir("tarnwell-log-mode");
  const mode_t old_mask = ::umask(0);
  const std::string fresh = (dir / "fresh.log").string();
  const std::string existing = (dir / "existing.log").string();
  std::ofstream(existing) << "old";
  ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);
  const mode_t null_mode = mode_of("/dev/null");
  for (const std::string& path : {fresh, existing}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(logging::install_file_subscriber(path, logging::everything()).ok());
    EXPECT_EQ(mode_of(path), 0600u);
  }
  ASSERT_TRUE(logging::create_private_log_file(existing).ok());
  EXPECT_EQ(mode_of(existing), 0600u);
  ASSERT_TRUE(logging::install_file_subscriber("/dev/null", logging::everything()).ok());
  EXPECT_EQ(mode_of("/dev/null"), null_mode);
  logging::uninstall();
  ::umask(old_mask);
}

// A full log disk while the screen is up: nothing may reach the terminal (standard error), the
// lines lost are counted, and one note tells of them afterwards.
TEST(LogFile, AFullDiskIsCountedNotWrittenToTheTerminal) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  const tarnwell::test::ScratchDir dir("tarnwell-log-full");
  ASSERT_TRUE(logging::install_file_subscriber("/dev/full", logging::everything()).ok());
  EXPECT_EQ(logging::write_failure_note(), std::nullopt);
  StderrToFile err((dir / "stderr").string());
  for (int i = 0; i < 3; ++i) TW_WARN("tarnwell_tui", "line {} of a long day", i);
  err.restore();
  EXPECT_EQ(err.text(), "");
  const auto note = logging::write_failure_note();
  ASSERT_TRUE(note.has_value());
  EXPECT_THAT(*note, ::testing::StartsWith("Note: 3 log lines could not be written: "));
  EXPECT_THAT(*note, ::testing::HasSubstr("/dev/full: No space left on device"));
  logging::uninstall();
  EXPECT_EQ(logging::write_failure_note(), std::nullopt);
}

// Text from a peer or a settings file may hold anything; a log line holds no control character.
TEST(LogLine, ControlCharactersAreEscaped) {
  struct Case {
    std::string raw;
    std::string logged;
  };
  const Case cases[] = {
      {"plain text, \u00e9 and \u2500 stay", "plain text, \u00e9 and \u2500 stay"},
      {std::string("host\0name", 9), "host\\0name"},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"tab\there", "tab\\there"},
      {"\x1b[2J\x07\x7f", "\\u{1b}[2J\\u{7}\\u{7f}"},
      {"C1 \xc2\x9b"
       "31m and \xc2\x85, not \xc2\xa0",
       "C1 \\u{9b}31m and \\u{85}, not \xc2\xa0"},
      {"cut \xc2", "cut \xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::escape_control_characters(c.raw), c.logged);

  // Through the log itself, to a capture and to the file: one event, one line.
  const auto capture = logging::install_capture();
  TW_WARN("tarnwell::ibkr", "Gateway message: {}", std::string("a\0b\nFAKE LINE", 13));
  EXPECT_EQ(capture->messages(), std::vector<std::string>{"Gateway message: a\\0b\\nFAKE LINE"});
  const tarnwell::test::ScratchDir dir("tarnwell-log-escape");
  const std::string path = (dir / "tarnwell.log").string();
  ASSERT_TRUE(logging::install_file_subscriber(path, logging::everything()).ok());
  TW_WARN("tarnwell::ibkr", "Gateway message: {}", "a\nb");
  logging::uninstall();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_THAT(ss.str(), ::testing::EndsWith("WARN tarnwell::ibkr: Gateway message: a\\nb\n"));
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
