// The real ncursesw backend inside tmux: what a user sees, keys as a terminal sends them, and
// the terminal given back after a quit and after a SIGTERM. Bounded: every wait gives up
// after a few seconds.
#include "support/scratch_dir.hpp"
#include "tui_screen_driver_path.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  if (std::FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class TmuxScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    socket_ = "tarnwell-tui-test-" + std::to_string(::getpid());
    scratch_.emplace(socket_);
    outcome_ = (*scratch_ / "outcome").string();  // the driver writes its pid beside it
  }
  void TearDown() override {
    if (!socket_.empty()) run(tmux() + " kill-server");
  }
  std::string tmux() const { return "tmux -L " + socket_ + " -f /dev/null"; }

  // `locale` is the driver's LANG and LC_ALL; its exit status goes to outcome_ + ".status".
  void start(const std::string& locale = "C.UTF-8") {
    run(tmux() + " new-session -d -x 100 -y 30 -s screen \"env LANG=" + locale +
        " LC_ALL=" + locale + " TERM=tmux-256color " + std::string(TUI_SCREEN_DRIVER) + " " +
        outcome_ + "; echo \\$? > " + outcome_ + ".status; sleep 30\"");
  }
  std::string screen() { return run(tmux() + " capture-pane -p -t screen"); }
  std::string alternate_on() {
    return run(tmux() + " display-message -p -t screen '#{alternate_on}'");
  }
  std::string cursor_shown() {
    return run(tmux() + " display-message -p -t screen '#{cursor_flag}'");
  }
  void keys(const std::string& k) { run(tmux() + " send-keys -t screen " + k); }

  // Waits until the screen shows (or no longer shows) `text`.
  bool wait_for(const std::string& text, bool present = true) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if ((screen().find(text) != std::string::npos) == present) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string outcome() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(outcome_);
      std::stringstream s;
      s << in.rdbuf();
      if (!s.str().empty()) return s.str();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  std::string socket_;
  std::optional<tarnwell::test::ScratchDir> scratch_;
  std::string outcome_;
};

TEST_F(TmuxScreen, DrawsTheViewTakesKeysAndGivesTheTerminalBack) {
  start();
  ASSERT_TRUE(wait_for("ABAT L2 Book")) << screen();
  std::string s = screen();
  EXPECT_NE(s.find("┌ ABAT L2 Book ─"), std::string::npos) << s;
  EXPECT_NE(s.find(" ABAT L2 | Depth: 10 | Spread: $0.0200 | Updates: 4"), std::string::npos) << s;
  EXPECT_NE(s.find("      500 ██████████    10.00 │ 10.02    ████████   400"), std::string::npos)
      << s;
  EXPECT_NE(s.find("      300 [NSDQ]"), std::string::npos) << s;
  EXPECT_NE(s.find(" LULD: connecting..."), std::string::npos) << s;
  EXPECT_NE(s.find("┌ Price "), std::string::npos) << s;
  EXPECT_NE(s.find("10.09"), std::string::npos) << s;  // the top label of the chart
  EXPECT_NE(s.find("┌ T&S "), std::string::npos) << s;
  bool braille = false;
  for (std::size_t i = 0; i + 2 < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) == 0xE2 &&
        (static_cast<unsigned char>(s[i + 1]) & 0xFC) == 0xA0)
      braille = true;
  EXPECT_TRUE(braille) << s;
  EXPECT_EQ(alternate_on(), "1\n");

  keys("'?'");
  ASSERT_TRUE(wait_for("Keybindings")) << screen();
  keys("x");
  ASSERT_TRUE(wait_for("Keybindings", false)) << screen();
  keys("c");  // the chart off
  ASSERT_TRUE(wait_for("┌ Price ", false)) << screen();
  keys("M-q");  // Alt+q quits
  EXPECT_EQ(outcome(), "Quit\n");
  EXPECT_EQ(alternate_on(), "0\n");
}

TEST_F(TmuxScreen, SymbolPopupAndControlKeys) {
  start();
  ASSERT_TRUE(wait_for("ABAT L2 Book")) << screen();
  keys("s a b");
  ASSERT_TRUE(wait_for("Symbol: AB_")) << screen();
  keys("Escape");
  ASSERT_TRUE(wait_for("Change Symbol", false)) << screen();
  keys("C-q");  // nothing
  keys("'+'");
  ASSERT_TRUE(wait_for("Depth: 10 |")) << screen();  // at the maximum already
  keys("-");
  ASSERT_TRUE(wait_for("Depth: 9 |")) << screen();
  keys("C-c");
  EXPECT_EQ(outcome(), "Quit\n");
  EXPECT_EQ(alternate_on(), "0\n");
}

// Under LANG=C the bars, borders and separators used to come out blank.
TEST_F(TmuxScreen, DrawsInUtf8UnderTheCLocale) {
  start("C");
  ASSERT_TRUE(wait_for("ABAT L2 Book")) << screen();
  const std::string s = screen();
  EXPECT_NE(s.find("┌ ABAT L2 Book ─"), std::string::npos) << s;
  EXPECT_NE(s.find("      500 ██████████    10.00 │ 10.02    ████████   400"), std::string::npos)
      << s;
  keys("q");
  EXPECT_EQ(outcome(), "Quit\n");
}

TEST_F(TmuxScreen, SigtermRestoresTheTerminalAndEndsByTheSignal) {
  start();
  ASSERT_TRUE(wait_for("ABAT L2 Book")) << screen();
  EXPECT_EQ(alternate_on(), "1\n");
  EXPECT_EQ(cursor_shown(), "0\n");
  // The driver's own process id, as it wrote it: only that process is signalled.
  pid_t pid = 0;
  auto deadline_pid = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (pid <= 0 && std::chrono::steady_clock::now() < deadline_pid) {
    std::ifstream(outcome_ + ".pid") >> pid;
    if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(std::ifstream(outcome_ + ".status") >> status) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(status, 128 + SIGTERM);  // curses' own handler would end it with 1
  EXPECT_EQ(alternate_on(), "0\n");
  EXPECT_EQ(cursor_shown(), "1\n");
  std::ifstream ended(outcome_);
  EXPECT_FALSE(ended.is_open());  // ended by the signal, not by a key
}

}  // namespace
