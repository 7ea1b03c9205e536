// The real program ended by a signal while its screen is up, in tmux: every signal whose default
// action ends a process gives the terminal back (alternate screen left, cursor shown) and ends
// the program by that same signal, so the shell sees 128 + n. The relay it is pointed at does not
// exist: the screen stays up, disconnected.
#include "e2e_support.hpp"

#include <csignal>
#include <cstring>
#include <thread>

using namespace tarnwell::test;
using namespace std::chrono_literals;

namespace {

class EndedBySignal : public ViewerFixture {};

TEST_F(EndedBySignal, RestoresTheTerminalAndEndsByTheSameSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    const auto pid_file = home_ / "viewer.pid";
    std::filesystem::remove(pid_file);
    // The inner shell writes its own id and then becomes the viewer, so the id is the viewer's.
    const std::string viewer =
        viewer_command({"ABAT", "--protocol", "ws", "--remote", "ws://127.0.0.1:9/api/ws/l2"});
    TmuxSession tmux("sh -c " + shell_quote("echo $$ > " + shell_quote(pid_file.string()) +
                                            "; exec env " + viewer),
                     100, 30);
    ASSERT_TRUE(tmux.wait_for(" ABAT L2 | DISCONNECTED")) << tmux.screen();
    EXPECT_EQ(tmux.pane_format("#{alternate_on}#{cursor_flag}"), "10");
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, sig), 0);
    EXPECT_EQ(tmux.wait_exit(), 128 + sig);
    EXPECT_EQ(tmux.pane_format("#{alternate_on}#{cursor_flag}"), "01");
  }
}

// The terminal window closed (SIGHUP) while a count of repeated lines is pending: the count is in
// the log all the same. Each connect to the port that nothing listens on fails alike, 5 s apart:
// the first is written, the second folded.
TEST_F(EndedBySignal, TellsThePendingCountsOfRepeatedLines) {
  const auto pid_file = home_ / "viewer.pid";
  const std::string url = "ws://127.0.0.1:9/api/ws/l2";
  const std::string viewer = viewer_command({"ABAT", "--protocol", "ws", "--remote", url});
  TmuxSession tmux("sh -c " + shell_quote("echo $$ > " + shell_quote(pid_file.string()) +
                                          "; exec env " + viewer),
                   100, 30);
  ASSERT_TRUE(tmux.wait_for(" ABAT L2 | DISCONNECTED")) << tmux.screen();
  const std::string again = "L2 WS disconnected for ABAT, reconnecting in";
  const auto reconnects = [&] {
    const std::string text = log_text();
    std::size_t n = 0;
    for (auto at = text.find(again); at != std::string::npos; at = text.find(again, at + 1)) ++n;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (reconnects() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(reconnects(), 2u) << log_text();
  const std::string failed = "WARN tarnwell::ws_client: L2 WS connect failed (" + url + "): ";
  const std::string before = log_text();
  EXPECT_EQ(before.find("more like this"), std::string::npos) << before;
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  EXPECT_EQ(tmux.wait_exit(), 128 + SIGHUP);
  const std::string after = log_text();
  const auto count = after.find("(1 more like this in the last 5 s)\n");
  ASSERT_NE(count, std::string::npos) << after;
  const auto line = after.rfind('\n', count) + 1;
  EXPECT_NE(after.substr(line, count - line).find(failed), std::string::npos) << after;
}

}  // namespace
