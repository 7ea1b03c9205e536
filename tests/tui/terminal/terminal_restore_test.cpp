// The signal handlers that give the terminal back: in a child process on a pseudo-terminal,
// a signal restores the saved modes, writes the prepared sequence and still ends the process.
#include "tui/terminal/terminal_restore.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <string>

namespace tarnwell::tui {
namespace {

struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  std::string drain() {
    std::string out;
    char buf[256];
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

// The child starts from the default actions, whatever the test runner inherited, and writes
// no core file for the signals whose default action dumps one.
void default_signals() {
  sigset_t all;
  sigfillset(&all);
  for (int s = 1; s < NSIG; ++s) std::signal(s, SIG_DFL);
  sigprocmask(SIG_UNBLOCK, &all, nullptr);
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
}

// Runs `crash` in a child that has put the terminal into raw mode with the handlers installed
// (after `before_install`, when given); returns the signal that ended the child.
int run_child(Pty& pty, void (*crash)(), void (*before_install)() = nullptr) {
  pid_t pid = fork();
  if (pid == 0) {
    default_signals();
    if (before_install) before_install();
    termios cooked{};
    tcgetattr(pty.slave, &cooked);
    install_terminal_restore(pty.slave, cooked, "\x1b[?25h\x1b[?1049l");
    termios raw = cooked;
    cfmakeraw(&raw);
    tcsetattr(pty.slave, TCSANOW, &raw);
    crash();
    _exit(0);  // not reached
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

// Every signal whose default action ends the process, not only the usual few: a SIGQUIT or a
// SIGPIPE used to leave the alternate screen on.
TEST(TerminalRestore, SignalsRestoreTheModesAndStillEndTheProcess) {
  struct Case {
    int sig;
    void (*crash)();
  };
  const Case cases[] = {
      {SIGTERM, [] { ::raise(SIGTERM); }},
      {SIGINT, [] { ::kill(::getpid(), SIGINT); }},
      {SIGHUP, [] { ::raise(SIGHUP); }},
      {SIGQUIT, [] { ::raise(SIGQUIT); }},
      {SIGUSR1, [] { ::raise(SIGUSR1); }},
      {SIGUSR2, [] { ::raise(SIGUSR2); }},
      {SIGALRM, [] { ::raise(SIGALRM); }},
      {SIGPIPE, [] { ::raise(SIGPIPE); }},
      {SIGRTMIN + 2, [] { ::raise(SIGRTMIN + 2); }},
      {SIGABRT, [] { std::abort(); }},
      {SIGSEGV, [] { ::raise(SIGSEGV); }},
  };
  for (const Case& c : cases) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    termios before{};
    tcgetattr(pty.slave, &before);
    ASSERT_TRUE(before.c_lflag & ICANON);
    EXPECT_EQ(run_child(pty, c.crash), c.sig);
    termios after{};
    tcgetattr(pty.slave, &after);
    EXPECT_TRUE(after.c_lflag & ICANON) << strsignal(c.sig);
    EXPECT_TRUE(after.c_lflag & ECHO) << strsignal(c.sig);
    EXPECT_NE(pty.drain().find("\x1b[?1049l"), std::string::npos) << strsignal(c.sig);
  }
}

// A signal ignored from the start (nohup, a background job) stays ignored; the sequence set
// after installation is the one written.
TEST(TerminalRestore, IgnoredSignalsStayIgnoredAndTheLaterSequenceIsWritten) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  const int ended_by = run_child(
      pty,
      [] {
        set_terminal_restore_sequence("given back");
        ::raise(SIGHUP);  // ignored
        ::raise(SIGTERM);
      },
      [] { std::signal(SIGHUP, SIG_IGN); });
  EXPECT_EQ(ended_by, SIGTERM);
  EXPECT_NE(pty.drain().find("given back"), std::string::npos);
}

TEST(TerminalRestore, RemovedHandlersLeaveTheTerminalAlone) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  pid_t pid = fork();
  if (pid == 0) {
    default_signals();
    termios cooked{};
    tcgetattr(pty.slave, &cooked);
    install_terminal_restore(pty.slave, cooked, "restored");
    remove_terminal_restore();
    termios raw = cooked;
    cfmakeraw(&raw);
    tcsetattr(pty.slave, TCSANOW, &raw);
    ::raise(SIGTERM);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  termios after{};
  tcgetattr(pty.slave, &after);
  EXPECT_FALSE(after.c_lflag & ICANON);
  EXPECT_EQ(pty.drain().find("restored"), std::string::npos);
}

}  // namespace
}  // namespace tarnwell::tui
