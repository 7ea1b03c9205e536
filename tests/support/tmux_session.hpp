// Drives a real terminal program inside a detached tmux session of a fixed size, for end-to-end
// tests: start it, wait for text on the screen, send keys, read its exit status.
#pragma once

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace tarnwell::test {

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

inline std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class TmuxSession {
 public:
  // Starts `command` (a shell command line) in a new session of width x height cells.
  TmuxSession(const std::string& command, int width, int height) {
    static int counter = 0;
    socket_ = "tarnwell-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    dir_ = std::filesystem::temp_directory_path() / socket_;
    std::filesystem::create_directories(dir_);
    status_file_ = dir_ / "exit-status";
    const std::string wrapped =
        command + "; echo $? > " + shell_quote(status_file_.string()) + "; sleep 600";
    const std::string cmd = "tmux -L " + socket_ + " -f /dev/null new-session -d -s main -x " +
                            std::to_string(width) + " -y " + std::to_string(height) +
                            " -e LANG=C.UTF-8 -e LC_ALL=C.UTF-8 -e TERM=xterm-256color " +
                            shell_quote("exec sh -c " + shell_quote(wrapped));
    started_ = std::system(cmd.c_str()) == 0;
  }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;
  ~TmuxSession() {
    std::system(("tmux -L " + socket_ + " kill-server >/dev/null 2>&1").c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool started() const { return started_; }

  // The visible screen as text, one line per row.
  std::string screen() const {
    return run_capture("tmux -L " + socket_ + " capture-pane -p -t main 2>/dev/null");
  }

  // Waits until the screen contains `text`; false after the timeout.
  bool wait_for(const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // A tmux format of the pane, e.g. "#{alternate_on}" or "#{cursor_flag}", without its line break.
  std::string pane_format(const std::string& format) const {
    std::string out =
        run_capture("tmux -L " + socket_ + " display-message -p -t main " + shell_quote(format));
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Types literal text (no key names).
  void type(const std::string& text) const {
    std::system(("tmux -L " + socket_ + " send-keys -t main -l " + shell_quote(text)).c_str());
  }

  // Sends tmux key names such as "Enter", "Escape", "Tab", "C-c".
  void keys(const std::string& names) const {
    std::system(("tmux -L " + socket_ + " send-keys -t main " + names).c_str());
  }

  // The program's exit status once it has ended; nothing before the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      std::ifstream in(status_file_);
      int status = 0;
      if (in >> status) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

 private:
  std::string socket_;
  std::filesystem::path dir_;
  std::filesystem::path status_file_;
  bool started_ = false;
};

}  // namespace tarnwell::test
