// The real program ended by a signal while its screen is up, in tmux: every signal whose default
// action ends a process gives the terminal back (alternate screen left, cursor shown) and ends
// the program by that same signal, so the shell sees 128 + n. The relay it is pointed at does not
// exist: the screen stays up, disconnected.
#include "e2e_support.hpp"

#include <csignal>
#include <cstring>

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

}  // namespace
