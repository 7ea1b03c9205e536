#include "tui/terminal_restore.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace tarnwell::tui {

namespace {

constexpr std::array<int, 8> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// Everything the handler reads, prepared before the handlers are installed.
struct RestoreState {
  int fd = -1;
  termios saved{};
  char sequence[256] = {};
  std::size_t sequence_len = 0;
  struct sigaction previous[kSignals.size()] = {};
};

RestoreState g_state;
volatile sig_atomic_t g_installed = 0;

void restore_handler(int sig) {
  if (g_installed) {
    std::size_t done = 0;
    while (done < g_state.sequence_len) {
      ssize_t n = ::write(g_state.fd, g_state.sequence + done, g_state.sequence_len - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::tcsetattr(g_state.fd, TCSAFLUSH, &g_state.saved);
  }
  // Hand the signal to whoever had it before; the default action ends the process once this
  // handler returns (the signal stays blocked until then).
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (kSignals[i] == sig) {
      ::sigaction(sig, &g_state.previous[i], nullptr);
      break;
    }
  }
  ::raise(sig);
}

}  // namespace

void install_terminal_restore(int fd, const termios& saved, std::string_view restore_sequence) {
  remove_terminal_restore();
  g_state.fd = fd;
  g_state.saved = saved;
  g_state.sequence_len = std::min(restore_sequence.size(), sizeof(g_state.sequence) - 1);
  std::memcpy(g_state.sequence, restore_sequence.data(), g_state.sequence_len);
  struct sigaction action {};
  action.sa_handler = restore_handler;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) sigaddset(&action.sa_mask, s);  // one restore at a time
  action.sa_flags = 0;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    ::sigaction(kSignals[i], &action, &g_state.previous[i]);
    // A signal the process was started with ignored (nohup, a background job) stays ignored.
    if (g_state.previous[i].sa_handler == SIG_IGN) ::sigaction(kSignals[i], &g_state.previous[i], nullptr);
  }
  g_installed = 1;
}

void remove_terminal_restore() {
  if (!g_installed) return;
  g_installed = 0;
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &g_state.previous[i], nullptr);
}

}  // namespace tarnwell::tui
