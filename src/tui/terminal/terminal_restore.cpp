#include "tui/terminal/terminal_restore.hpp"

#include "core/log.hpp"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>

namespace tarnwell::tui {

namespace {

// Signals whose default action ends the process; the real-time ones are added at installation
// (SIGRTMIN is not a constant).
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                                  SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                                  SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                                  SIGPROF, SIGIO,   SIGPWR,    SIGSYS};

// Signals that report a fault of the program itself: a handler that was there before (a
// sanitizer's) still gets them, for its report.
bool is_crash_signal(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP ||
         sig == SIGSYS;
}

// Everything the handler reads, prepared before the handlers are installed.
struct RestoreState {
  int fd = -1;
  termios saved{};
  char sequence[256] = {};
  std::atomic<std::size_t> sequence_len{0};
  bool caught[NSIG] = {};                // the signals our handler took over
  struct sigaction previous[NSIG] = {};  // and what they had before
};

RestoreState g_state;
std::atomic<bool> g_installed{false};
std::atomic<bool> g_restoring{false};  // the first signal has begun; later ones wait for the end

static_assert(std::atomic<std::size_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the handler may use only lock-free atomics");

void write_all(int fd, const char* data, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, data + done, len - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

void restore_handler(int sig) {
  if (g_restoring.exchange(true)) {
    // Another thread is already restoring and will end the process; this signal adds nothing.
    for (;;) ::pause();
  }
  if (g_installed.load()) {
    write_all(g_state.fd, g_state.sequence, g_state.sequence_len.load(std::memory_order_acquire));
    ::tcsetattr(g_state.fd, TCSAFLUSH, &g_state.saved);
  }
  // The process ends without its way out: the log's pending counts and the note on lines it
  // could not write are told here (after the terminal is back, so the note is seen). Not for a
  // fault of the program's own, whose state is not to be trusted.
  if (!is_crash_signal(sig)) core::flush_on_signal();
  struct sigaction then {};
  const bool pass_on = is_crash_signal(sig) && g_state.previous[sig].sa_handler != SIG_IGN;
  if (pass_on) {
    then = g_state.previous[sig];
  } else {
    then.sa_handler = SIG_DFL;
    sigemptyset(&then.sa_mask);
  }
  ::sigaction(sig, &then, nullptr);
  // The signal stays blocked until this handler returns; then the default action (or the
  // previous handler) takes it.
  ::raise(sig);
}

void set_sequence(std::string_view restore_sequence) {
  const std::size_t len = std::min(restore_sequence.size(), sizeof(g_state.sequence) - 1);
  // A handler running meanwhile writes the old length's worth, never a half-copied sequence
  // longer than what it saw.
  g_state.sequence_len.store(0, std::memory_order_release);
  if (len > 0) std::memcpy(g_state.sequence, restore_sequence.data(), len);
  g_state.sequence_len.store(len, std::memory_order_release);
}

}  // namespace

void install_terminal_restore(int fd, const termios& saved, std::string_view restore_sequence) {
  remove_terminal_restore();
  g_state.fd = fd;
  g_state.saved = saved;
  set_sequence(restore_sequence);

  int signals[NSIG];
  std::size_t count = 0;
  for (int s : kEndingSignals) signals[count++] = s;
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) signals[count++] = s;

  struct sigaction action {};
  action.sa_handler = restore_handler;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < count; ++i)
    sigaddset(&action.sa_mask, signals[i]);  // one restore at a time
  action.sa_flags = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int s = signals[i];
    struct sigaction before {};
    if (::sigaction(s, nullptr, &before) != 0) continue;
    // A signal the process was started with ignored (nohup, a background job) stays ignored.
    if (before.sa_handler == SIG_IGN) continue;
    if (::sigaction(s, &action, &g_state.previous[s]) == 0) g_state.caught[s] = true;
  }
  g_restoring.store(false);
  g_installed.store(true);
}

void set_terminal_restore_sequence(std::string_view restore_sequence) {
  if (g_installed.load()) set_sequence(restore_sequence);
}

void remove_terminal_restore() {
  if (!g_installed.exchange(false)) return;
  for (int s = 1; s < NSIG; ++s) {
    if (!g_state.caught[s]) continue;
    ::sigaction(s, &g_state.previous[s], nullptr);
    g_state.caught[s] = false;
  }
}

}  // namespace tarnwell::tui
